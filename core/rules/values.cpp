#include "rules/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "common/workers.h"
#include "fields/fields.h"
#include "fields/timezones.h"
#include "rules/sampler.h"
#include "rules/stop_time_values.h"

namespace meridel {

Notice field_notice(const char* code, Severity severity, std::string_view file, uint64_t csv_row_number,
                    std::string_view field, std::string_view value) {
    return Notice(code, severity)
        .with("filename", file)
        .with("csvRowNumber", csv_row_number)
        .with("fieldName", field)
        .with("fieldValue", clip(value));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of a time: an optional '+' and then digits only.
std::optional<uint32_t> time_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : part) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Whether an unsigned decimal number that the parser could not represent was
// too large (rather than too small): its leading significant digit sits at or
// above the units place.
bool overflows(std::string_view number) {
    int64_t before_point = 0;
    int64_t leading_zeros = 0;  // zeros ahead of the first significant digit
    bool point = false, significant = false;
    size_t i = 0;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        char c = number[i];
        if (c == '.') {
            point = true;
            continue;
        }
        if (!point) ++before_point;
        if (!significant) {
            if (c == '0') {
                ++leading_zeros;
                continue;
            }
            significant = true;
        }
    }
    int64_t exponent = 0;
    if (i < number.size()) {
        ++i;
        bool negative = false;
        if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
        for (; i < number.size(); ++i)
            if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (number[i] - '0');
        if (negative) exponent = -exponent;
    }
    return before_point - 1 - leading_zeros + exponent >= 0;
}

}  // namespace

std::optional<uint32_t> parse_gtfs_time(std::string_view text) {
    // The common HH:MM:SS form first, all eight bytes at once: this runs for
    // every time of stop_times.
    if (text.size() == 8) {
        constexpr uint64_t kColonBytes = (uint64_t{0xFF} << 16) | (uint64_t{0xFF} << 40);
        constexpr uint64_t kColons = (uint64_t{':'} << 16) | (uint64_t{':'} << 40);
        constexpr uint64_t kZeros = 0x3030303030303030ull;
        uint64_t w;
        std::memcpy(&w, text.data(), 8);
        if ((w & kColonBytes) == kColons) {
            uint64_t digits = (w & ~kColonBytes) | (kZeros & kColonBytes);
            // Every byte in '0'..'9': neither adding 0x46 nor subtracting 0x30 sets a top bit.
            if ((((digits + 0x4646464646464646ull) | (digits - kZeros)) & 0x8080808080808080ull) == 0) {
                uint64_t x = digits - kZeros;
                // Byte i of `pairs` is 10 * digit i + digit i + 1; no byte carries.
                uint64_t pairs = x * 10 + (x >> 8);
                uint32_t h = pairs & 0xFF, m = (pairs >> 24) & 0xFF, sec = (pairs >> 48) & 0xFF;
                if (m >= 60 || sec >= 60) return std::nullopt;
                return h * 3600 + m * 60 + sec;
            }
        }
    }
    size_t colons[2];
    size_t found = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == ':') {
            if (found == 2) return std::nullopt;
            colons[found++] = i;
        }
    if (found != 2) return std::nullopt;
    std::string_view h = text.substr(0, colons[0]), m = text.substr(colons[0] + 1, colons[1] - colons[0] - 1),
                     s = text.substr(colons[1] + 1);
    if (h.empty() || h.size() > 3 || m.size() != 2 || s.size() != 2) return std::nullopt;
    auto hours = time_part(h), minutes = time_part(m), seconds = time_part(s);
    if (!hours || !minutes || !seconds || *minutes >= 60 || *seconds >= 60) return std::nullopt;
    return *hours * 3600 + *minutes * 60 + *seconds;
}

std::optional<uint32_t> parse_gtfs_date(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    uint32_t year = value / 10000, month = value / 100 % 100, day = value % 100;
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    uint32_t days = month == 2 && leap ? 29 : kDays[month - 1];
    if (day > days) return std::nullopt;
    return value;
}

std::optional<int64_t> parse_int64_general(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    uint64_t magnitude = 0;
    if (text.size() - i <= 18) {
        // Eighteen digits cannot overflow: no range test per digit.
        for (; i < text.size(); ++i) {
            if (!is_digit(text[i])) return std::nullopt;
            magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

std::optional<double> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (!text.empty() && !is_digit(text[0]) && text[0] != '.') {
        if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) return negative ? -kInf : kInf;
        if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    }

    // Integer digits, then an optional point and fraction digits; the
    // mantissa is used only when there are at most 15 digits in all.
    const char* p = text.data();
    const char* const e = p + text.size();
    uint64_t mantissa = 0;
    const char* start = p;
    while (p < e && is_digit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    size_t digits = static_cast<size_t>(p - start), fraction_digits = 0;
    if (p < e && *p == '.') {
        const char* fraction = ++p;
        while (p < e && is_digit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
        fraction_digits = static_cast<size_t>(p - fraction);
        digits += fraction_digits;
    }
    size_t i = static_cast<size_t>(p - text.data());
    if (digits == 0) return std::nullopt;
    if (i == text.size() && digits <= 15) {
        // Mantissa and power of ten are both exact doubles, so one division
        // rounds correctly: the common short coordinates and distances skip
        // the general parser.
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        double value = static_cast<double>(mantissa) / kPow10[fraction_digits];
        return negative ? -value : value;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range)
        value = overflows(text) ? kInf : 0.0;
    else if (error != std::errc() || ptr != end)
        return std::nullopt;
    return negative ? -value : value;
}

namespace {

struct Finding {
    const char* code;
    Severity severity;
};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr Finding kOutOfRange{"number_out_of_range", Severity::ERROR};
constexpr Finding kInvalidFloat{"invalid_float", Severity::ERROR};
constexpr Finding kInvalidInteger{"invalid_integer", Severity::ERROR};

std::optional<Finding> coordinate(std::string_view value, double bound) {
    auto v = parse_decimal(value);
    if (!v) return kInvalidFloat;
    if (!std::isfinite(*v) || std::fabs(*v) > bound) return kOutOfRange;
    return std::nullopt;
}

std::optional<Finding> time_finding(std::optional<uint32_t> v) {
    if (v) return std::nullopt;
    return Finding{"invalid_time", Severity::ERROR};
}

std::optional<Finding> integer_finding(const kinds::Integer& k, std::optional<int64_t> v) {
    if (!v) return kInvalidInteger;
    if (*v < k.min || *v > k.max) return kOutOfRange;
    return std::nullopt;
}

std::optional<Finding> float_finding(const kinds::Float& k, std::optional<double> v) {
    if (!v) return kInvalidFloat;
    if (!std::isfinite(*v) || *v < k.min || *v > k.max) return kOutOfRange;
    return std::nullopt;
}

// The finding of a non-empty value against its kind, if any.
std::optional<Finding> check_kind(const FieldKind& kind, std::string_view value) {
    return std::visit(
        Overloaded{
            [](const kinds::Text&) -> std::optional<Finding> { return std::nullopt; },
            [&](const kinds::Date&) -> std::optional<Finding> {
                if (parse_gtfs_date(value)) return std::nullopt;
                return Finding{"invalid_date", Severity::ERROR};
            },
            [&](const kinds::Time&) { return time_finding(parse_gtfs_time(value)); },
            [&](const kinds::Integer& k) { return integer_finding(k, parse_int64(value)); },
            [&](const kinds::Float& k) { return float_finding(k, parse_decimal(value)); },
            [&](const kinds::Latitude&) { return coordinate(value, 90.0); },
            [&](const kinds::Longitude&) { return coordinate(value, 180.0); },
            [&](const kinds::Enumeration& k) -> std::optional<Finding> {
                auto v = parse_int64(value);
                if (!v) return kInvalidInteger;
                for (int64_t allowed : k.allowed)
                    if (allowed == *v) return std::nullopt;
                return Finding{"unexpected_enum_value", Severity::WARNING};
            },
            [&](const kinds::Timezone&) -> std::optional<Finding> {
                if (is_timezone_name(value)) return std::nullopt;
                return Finding{"invalid_timezone", Severity::ERROR};
            },
        },
        kind);
}

// Eight bytes at a time: this runs for every value of every checked column.
bool has_line_break(std::string_view value) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto has_byte = [](uint64_t word, uint64_t byte) {
        uint64_t x = word ^ (kOnes * byte);
        return (x - kOnes) & ~x & kHighs;
    };
    const char* p = value.data();
    size_t n = value.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (has_byte(word, '\n') | has_byte(word, '\r')) return true;
    }
    for (; n; ++p, --n)
        if (*p == '\n' || *p == '\r') return true;
    return false;
}

}  // namespace

namespace {

struct Checked {
    size_t column;
    const FieldSpec* spec;
    StopTimeValues::Column kept;
    bool text;  // any non-empty value without a line break passes
};

// The field checks of rows [begin, end) of one table.
void check_rows(const std::string& name, const Table& table, const std::vector<Checked>& checked,
                StopTimeValues* kept, size_t begin, size_t end, Sampler& sampler, Notices& out) {
    for (size_t r = begin; r < end; ++r) {
        const RowView row = table.view(r);
        const bool may_break = !row.as_read();
        for (const Checked& c : checked) {
            std::string_view value = row.field(c.column);
            auto emit = [&](Finding f) {
                sampler.push_lazy(out, f.code, f.severity, [&] {
                    return field_notice(f.code, f.severity, name, table.csv_row_number(r), c.spec->name, value);
                });
            };
            if (value.empty()) {
                if (c.kept != StopTimeValues::Column::kNone) kept->put_empty(c.kept, r);
                if (c.spec->required) emit({"missing_required_field", Severity::ERROR});
                continue;
            }
            if (may_break && has_line_break(value)) emit({"new_line_in_value", Severity::WARNING});
            if (c.text) continue;
            std::optional<Finding> finding;
            switch (c.kept) {
                case StopTimeValues::Column::kNone: finding = check_kind(c.spec->kind, value); break;
                case StopTimeValues::Column::kSequence: {
                    auto v = parse_int64(value);
                    kept->put_sequence(r, v);
                    finding = integer_finding(std::get<kinds::Integer>(c.spec->kind), v);
                    break;
                }
                case StopTimeValues::Column::kArrival:
                case StopTimeValues::Column::kDeparture: {
                    auto v = parse_gtfs_time(value);
                    kept->put_time(c.kept, r, v);
                    finding = time_finding(v);
                    break;
                }
                case StopTimeValues::Column::kDistance: {
                    auto v = parse_decimal(value);
                    kept->put_distance(r, v);
                    finding = float_finding(std::get<kinds::Float>(c.spec->kind), v);
                    break;
                }
            }
            if (finding) emit(*finding);
        }
    }
}

// Below this many rows a table is not worth splitting.
constexpr size_t kPieceRows = 65536;

}  // namespace

void field_checks(const ScanResult& result, Samplers& samplers, Notices& out, StopTimeValues* keep) {
    // Rows are checked in pieces, on as many threads as there are; each piece
    // keeps its notices under a cap of its own and they are merged in row
    // order, so the cap keeps what one pass over every row would keep.
    struct Piece {
        const std::string* name;
        const Table* table;
        size_t checks;  // index into `columns`
        StopTimeValues* kept;
        size_t begin, end;
        Sampler sampler;
        Notices found;
    };
    std::vector<std::vector<Checked>> columns;
    std::vector<Piece> pieces;
    const size_t threads = worker_count();
    for (const auto& entry : result.tables) {
        const std::string& name = entry.first;
        const Table& table = entry.second;
        const FileFields* fields = fields_for(name);
        if (!fields) continue;
        StopTimeValues* kept = keep && name == "stop_times.txt" ? keep : nullptr;
        if (kept) kept->start(table);

        const size_t rows = table.size();
        const size_t count = threads > 1 ? std::clamp<size_t>(rows / kPieceRows, 1, threads) : 1;
        const size_t first = pieces.size();
        for (size_t k = 0; k < count; ++k)
            pieces.push_back({&name, &table, columns.size(), kept, rows * k / count, rows * (k + 1) / count,
                              Sampler(samplers.limit()), {}});
        // One thread: straight into the file's sampler, which builds no notice
        // once its cap is reached; else the first piece's, ahead of its rows.
        Sampler& sampler = threads == 1 ? samplers.file(name) : pieces[first].sampler;
        Notices& header_out = threads == 1 ? out : pieces[first].found;
        std::vector<Checked>& checked = columns.emplace_back();
        for (size_t c = 0; c < table.header.size(); ++c) {
            const std::string& header = table.header[c];
            const FieldSpec* spec = nullptr;
            for (const FieldSpec& candidate : fields->fields)
                if (candidate.name == header) {
                    spec = &candidate;
                    break;
                }
            if (spec)
                checked.push_back({c, spec, kept ? kept->keep(c, spec->kind) : StopTimeValues::Column::kNone,
                                   std::holds_alternative<kinds::Text>(spec->kind)});
            else if (fields->report_unknown_columns && !header.empty())
                sampler.push(header_out, Notice("unknown_column", Severity::INFO)
                                             .with("filename", name)
                                             .with("fieldName", clip(header)));
        }
        if (threads == 1) {
            check_rows(name, table, checked, kept, 0, rows, sampler, out);
            pieces.clear();
        }
    }
    if (pieces.empty()) return;
    std::vector<std::function<void()>> tasks;
    tasks.reserve(pieces.size());
    for (Piece& p : pieces)
        tasks.emplace_back([&p, &columns] {
            check_rows(*p.name, *p.table, columns[p.checks], p.kept, p.begin, p.end, p.sampler, p.found);
        });
    run_side_by_side(tasks);
    for (Piece& p : pieces) samplers.file(*p.name).append(std::move(p.sampler), std::move(p.found), out);
}

}  // namespace meridel

/*
 * Checks each value in every column of each known table against its field spec and turns failures
 * into capped notices. field_checks matches header names to FieldSpecs, which gives one Checked
 * list per table. It then runs check_rows directly on one thread, or over row pieces run side by
 * side, each piece with its own Sampler. The pieces are merged back per file in row order. For
 * non-empty values, check_rows calls check_kind, except in the stop_times.txt columns that
 * StopTimeValues keeps; those are parsed once, stored, and checked from that same parse.
 */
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
#include "notice/sampler.h"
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

// A notice code and severity with no location; check_rows adds the file, row, field and value when
// it emits one.
struct Finding {
    const char* code;
    Severity severity;
};

// Merges several lambdas into one visitor, so std::visit in check_kind picks the overload that
// matches the kind's alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr Finding kOutOfRange{"number_out_of_range", Severity::ERROR};
constexpr Finding kInvalidFloat{"invalid_float", Severity::ERROR};
constexpr Finding kInvalidInteger{"invalid_integer", Severity::ERROR};

// "91.5" against bound 90 gives number_out_of_range, "abc" gives invalid_float, and infinite or
// NaN values count as out of range.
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

// The range is inclusive: with min 0 and max 3, "3" passes and "4" is out of range; an unparsable
// value is invalid_integer before any range check.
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
                // Enumerations must parse as integers first: "x" is invalid_integer, while a
                // parsed value missing from allowed is only a warning. The allowed list is
                // searched linearly.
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
    // XOR with the byte repeated turns every matching byte into zero, and (x - ones) & ~x & highs
    // is nonzero exactly when some byte of x is zero.
    auto has_byte = [](uint64_t word, uint64_t byte) {
        uint64_t x = word ^ (kOnes * byte);
        return (x - kOnes) & ~x & kHighs;
    };
    const char* p = value.data();
    size_t n = value.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        // memcpy makes the unaligned 8-byte load well defined.
        std::memcpy(&word, p, 8);
        // Using | rather than || tests both bytes with no branch between them.
        if (has_byte(word, '\n') | has_byte(word, '\r')) return true;
    }
    // The leftover 0 to 7 bytes: an 11-byte value takes one word check and three single-byte
    // checks.
    for (; n; ++p, --n)
        if (*p == '\n' || *p == '\r') return true;
    return false;
}

}  // namespace

namespace {

// One header column matched to its spec, built once per table and shared by every piece of that
// table.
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
                // push_lazy gets a builder rather than a Notice, so the sampler can skip building
                // the notice, as it does once its cap is reached.
                sampler.push_lazy(out, f.code, f.severity, [&] {
                    return field_notice(f.code, f.severity, name, table.csv_row_number(r), c.spec->name, value);
                });
            };
            // Empty values stop here: kept columns still record the row as empty, only required
            // fields report it, and no kind check runs.
            if (value.empty()) {
                if (c.kept != StopTimeValues::Column::kNone) kept->put_empty(c.kept, r);
                if (c.spec->required) emit({"missing_required_field", Severity::ERROR});
                continue;
            }
            if (may_break && has_line_break(value)) emit({"new_line_in_value", Severity::WARNING});
            // Text columns need only the line-break check.
            if (c.text) continue;
            std::optional<Finding> finding;
            // Each kept column is parsed once, and that parse serves both StopTimeValues and the
            // finding.
            switch (c.kept) {
                case StopTimeValues::Column::kNone: finding = check_kind(c.spec->kind, value); break;
                case StopTimeValues::Column::kSequence: {
                    auto v = parse_int64(value);
                    kept->put_sequence(r, v);
                    // std::get assumes the spec's kind is the matching alternative and throws
                    // bad_variant_access otherwise.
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
        // An index rather than a pointer, because columns grows by one inner vector per table and
        // a reallocation moves them.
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
        // Only stop_times.txt feeds keep, and start(table) runs before any row of it is checked.
        StopTimeValues* kept = keep && name == "stop_times.txt" ? keep : nullptr;
        if (kept) kept->start(table);

        const size_t rows = table.size();
        // For example, 200,000 rows on 8 threads give 200000/65536 = 3 pieces, cut at rows 66,666
        // and 133,333. Below 65,536 rows, the clamp still makes one piece.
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
            // A linear search by exact name; a header repeated in the file is matched, and
            // checked, once per occurrence.
            for (const FieldSpec& candidate : fields->fields)
                if (candidate.name == header) {
                    spec = &candidate;
                    break;
                }
            // Columns with no spec never reach check_rows; they yield unknown_column only when the
            // file reports unknown columns and the header is non-empty.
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
            // The single piece pushed above has already been handled here, so it is dropped; with
            // one thread, pieces is empty after the loop.
            pieces.clear();
        }
    }
    if (pieces.empty()) return;
    std::vector<std::function<void()>> tasks;
    tasks.reserve(pieces.size());
    // Tasks take pieces by reference only now, once pieces has stopped growing and its elements no
    // longer move.
    for (Piece& p : pieces)
        tasks.emplace_back([&p, &columns] {
            check_rows(*p.name, *p.table, columns[p.checks], p.kept, p.begin, p.end, p.sampler, p.found);
        });
    run_side_by_side(tasks);
    // The pieces of one table are contiguous and in row order, so appending them in vector order
    // rebuilds the single-pass order for each file, header notices first.
    for (Piece& p : pieces) samplers.file(*p.name).append(std::move(p.sampler), std::move(p.found), out);
}

}  // namespace meridel

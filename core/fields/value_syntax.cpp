#include "fields/value_syntax.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace meridel {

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

std::optional<uint64_t> parse_uint64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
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

}  // namespace meridel

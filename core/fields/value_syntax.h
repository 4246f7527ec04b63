// The syntax of GTFS values: times, dates, integers and decimals, parsed the
// one way every phase reads them.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace meridel {

// Seconds from the start of the service day of H:MM:SS, HH:MM:SS or HHH:MM:SS
// (hours may pass 23), or nothing when `text` is not such a time.
std::optional<uint32_t> parse_gtfs_time(std::string_view text);
// A valid YYYYMMDD date as that eight-digit number, or nothing.
std::optional<uint32_t> parse_gtfs_date(std::string_view text);
// An optional sign and decimal digits within the signed 64-bit range.
std::optional<int64_t> parse_int64_general(std::string_view text);
inline std::optional<int64_t> parse_int64(std::string_view text) {
    // Enumerations and flags are mostly one digit: no call for those.
    if (text.size() == 1) {
        unsigned digit = static_cast<unsigned char>(text[0]) - unsigned{'0'};
        if (digit < 10) return digit;
        return std::nullopt;
    }
    return parse_int64_general(text);
}
// An optional '+' and decimal digits within the unsigned 64-bit range.
std::optional<uint64_t> parse_uint64(std::string_view text);
// The decimal floating-point syntax: an optional sign, then "inf", "infinity"
// or "nan" in any case, or digits with at most one point and an optional
// exponent. Rounds to nearest; too large a number becomes infinite.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace meridel

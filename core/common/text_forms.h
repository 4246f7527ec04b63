// Texts the module and the crop read or write the same way: YYYYMMDD dates
// and quoted values in messages.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace meridel {

// Parses a YYYYMMDD date (greedy year of up to 4 digits, month and day of up
// to 2) that exists in the proleptic Gregorian calendar.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

// A letter of ASCII in lower case; every other byte as it is.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace meridel

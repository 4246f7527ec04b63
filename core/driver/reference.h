// The caller's reference date and time of day.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "scan/limits.h"

namespace meridel {

// Fills the reference fields of `limits`; returns the failure message.
std::optional<std::string> apply_reference(Limits& limits, std::optional<std::string_view> reference_date,
                                           std::optional<std::string_view> reference_time);

// Parses a YYYYMMDD date (greedy year of up to 4 digits, month and day of up
// to 2) that exists in the proleptic Gregorian calendar.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace meridel

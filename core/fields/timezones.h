// Names of the IANA time-zone database (zones and links).
#pragma once
#include <span>
#include <string_view>

namespace meridel {

// Every name, sorted byte-wise.
std::span<const std::string_view> timezone_names();
// True when `name` is exactly (case-sensitively) a zone or link name.
bool is_timezone_name(std::string_view name);

}  // namespace meridel

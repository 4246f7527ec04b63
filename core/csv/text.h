// The trim rules for table values and argument texts.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace meridel::csv {

// The trim predicate: the Unicode White_Space set plus U+001C..U+001F.
bool is_space(char32_t c);

std::string_view trim_slow(std::string_view s);

// Trims is_space characters from both ends of valid UTF-8 text.
inline std::string_view trim(std::string_view s) {
    auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
    return trim_slow(s);
}

// Trims only the Unicode White_Space set (argument texts, not table values).
std::string_view trim_white_space(std::string_view s);

// Whether valid UTF-8 text contains U+FFFD.
inline bool has_replacement(std::string_view s) { return s.find("\xEF\xBF\xBD") != std::string_view::npos; }

}  // namespace meridel::csv

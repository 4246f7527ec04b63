// Comparing the texts riders read: names, languages, URLs.
#pragma once
#include <cstddef>
#include <string_view>

#include "common/text_forms.h"

namespace meridel {

// Equal but for the case of ASCII letters.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Characters, not bytes: every UTF-8 byte but a continuation starts one.
inline size_t utf8_length(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace meridel

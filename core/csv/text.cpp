#include "csv/text.h"

#include "common/utf8.h"

#include <cstdint>

namespace meridel::csv {

namespace {

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_space(char32_t c) { return white_space(c) || (c >= 0x1C && c <= 0x1F); }

namespace {

template <class Pred>
std::string_view trim_with(std::string_view s, Pred pred) {
    size_t b = 0, e = s.size();
    char32_t cp;
    while (b < e) {
        size_t n = utf8::sequence_at(s, b, cp);
        if (!n || !pred(cp)) break;
        b += n;
    }
    while (e > b) {
        size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
        size_t n = utf8::sequence_at(s, start, cp);
        if (n != e - start || !pred(cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

}  // namespace

std::string_view trim_slow(std::string_view s) { return trim_with(s, is_space); }

std::string_view trim_white_space(std::string_view s) { return trim_with(s, white_space); }

}  // namespace meridel::csv

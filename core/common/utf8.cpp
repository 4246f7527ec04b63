#include "common/utf8.h"

namespace meridel::utf8 {

namespace {

// Length of the maximal invalid subpart starting at s[i] (at least 1).
size_t invalid_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 1;
    size_t k = 1;
    if (i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi) {
        ++k;
        while (k < need && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
    }
    return k;
}

}  // namespace

// Length of the valid sequence starting at s[i], or 0 when it is invalid; the
// decoded scalar goes to `cp`.
size_t sequence_at(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
        cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 2) return 0;
        unsigned char c1 = b(i + 1);
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (c1 < lo || c1 > hi) return 0;
        if (n < 3 || (b(i + 2) & 0xC0) != 0x80) return 0;
        cp = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 2) return 0;
        unsigned char c1 = b(i + 1);
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (c1 < lo || c1 > hi) return 0;
        if (n < 3 || (b(i + 2) & 0xC0) != 0x80) return 0;
        if (n < 4 || (b(i + 3) & 0xC0) != 0x80) return 0;
        cp = ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        return 4;
    }
    return 0;
}

bool valid(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = sequence_at(s, i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

void decode_lossy(std::string_view s, std::string& out) {
    char32_t cp;
    size_t run = 0;
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = sequence_at(s, i, cp);
        if (n) {
            i += n;
            continue;
        }
        out.append(s.data() + run, i - run);
        out.append("\xEF\xBF\xBD");
        i += invalid_length(s, i);
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
}

std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    decode_lossy(s, out);
    return out;
}

}  // namespace meridel::utf8

#include "common/utf8.h"

namespace meridel::utf8 {

namespace {

// What a lead byte announces: the sequence length (0 for a byte that cannot
// start one) and the range its second byte must fall in.
struct Lead {
    size_t length;
    unsigned char lo, hi;
};

Lead lead_of(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c >= 0xE0 && c <= 0xEF) return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                                        static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
    if (c >= 0xF0 && c <= 0xF4) return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                                        static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
    return {0, 0, 0};
}

// How many bytes from s[i] (a lead byte) are a well-formed start of its sequence.
size_t well_formed_prefix(std::string_view s, size_t i, const Lead& lead) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    size_t k = 1;
    if (i + 1 < s.size() && b(i + 1) >= lead.lo && b(i + 1) <= lead.hi) {
        k = 2;
        while (k < lead.length && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
    }
    return k;
}

// Length of the maximal invalid subpart starting at s[i] (at least 1).
size_t invalid_length(std::string_view s, size_t i) {
    Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    return lead.length ? well_formed_prefix(s, i, lead) : 1;
}

}  // namespace

size_t sequence_at(std::string_view s, size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    Lead lead = lead_of(c);
    if (!lead.length || well_formed_prefix(s, i, lead) != lead.length) return 0;
    cp = c & (0x7F >> lead.length);
    for (size_t k = 1; k < lead.length; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return lead.length;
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

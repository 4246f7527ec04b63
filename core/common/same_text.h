// Equality and hashing of short identifiers without a library call: the
// checking phases compare and look up trip, stop and service ids per row.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace meridel {

// The bytes of a text shorter than eight as one word, from at most two
// overlapping loads; for a given length, equal words mean equal texts.
[[gnu::always_inline]] inline uint64_t short_word(const char* p, size_t n) {
    if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | uint64_t{hi} << 32;
    }
    if (n >= 2) {
        uint16_t lo, hi;
        std::memcpy(&lo, p, 2);
        std::memcpy(&hi, p + n - 2, 2);
        return lo | uint64_t{hi} << 16;
    }
    return n ? static_cast<unsigned char>(p[0]) : 0;
}

[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) {
        // Two overlapping words cover the whole text.
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a.data(), 8);
        std::memcpy(&b0, b.data(), 8);
        std::memcpy(&a1, a.data() + n - 8, 8);
        std::memcpy(&b1, b.data() + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n < 8) return short_word(a.data(), n) == short_word(b.data(), n);
    // Longer ids (trip ids of 17 to 40 bytes are common): whole words, the
    // last one overlapping, still cheaper than a call for these lengths.
    for (size_t i = 0; i + 8 < n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return false;
    }
    uint64_t x, y;
    std::memcpy(&x, a.data() + n - 8, 8);
    std::memcpy(&y, b.data() + n - 8, 8);
    return x == y;
}

// Byte-wise order (as std::string_view's), a word at a time: groups of
// trips and stops are sorted by id.
[[gnu::always_inline]] inline bool text_less(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

// A hash of the whole text, eight bytes at a time.
[[gnu::always_inline]] inline uint64_t text_hash(std::string_view v) {
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t h = v.size() * k;
    size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, v.data() + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    h = (h ^ short_word(v.data() + i, v.size() - i)) * k;
    // Final mix so that the low bits, which table masks keep, depend on every byte.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

// Hashing for containers of texts looked up by view.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return text_hash(s); }
};
// A set of texts that answers lookups by view without a copy.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace meridel

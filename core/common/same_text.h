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

// Feeds are untrusted: with a fixed hash, ids could be computed whose hashes
// share their low bits, and every table probe would then walk one long run.
// A secret drawn once per process goes into every hash, so such ids cannot be
// made in advance. Nothing reported depends on it: no hashed container's order
// reaches an output.
struct HashKey {
    uint64_t seed, mix;
};
// A fresh key from the system's random source (and, should that fail, the
// clock and this process's addresses).
HashKey draw_hash_key();
// The process's key, drawn on first use, before any table is built, and the
// same on every thread from then on.
inline const HashKey& hash_key() {
    static const HashKey key = draw_hash_key();
    return key;
}

// The 128-bit product of two words folded to one: every bit of either
// reaches the middle of the product, and the fold spreads it to both ends.
[[gnu::always_inline]] inline uint64_t folded_product(uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// A keyed hash of the whole text, sixteen bytes at a time; both its low bits
// (table masks) and its high bits (multiply-shift slots) depend on every byte.
[[gnu::always_inline]] inline uint64_t text_hash(std::string_view v) {
    const HashKey& key = hash_key();
    const char* p = v.data();
    const size_t n = v.size();
    uint64_t seed = key.seed, a, b;
    if (n <= 16) {
        if (n >= 8) {
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n - 8, 8);
        } else {
            a = short_word(p, n);
            b = 0;
        }
    } else {
        size_t i = 0;
        for (; i + 16 < n; i += 16) {
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            seed = folded_product(a ^ key.mix, b ^ seed);
        }
        // The last sixteen bytes, overlapping the ones before when the length is not a multiple of 16.
        std::memcpy(&a, p + n - 16, 8);
        std::memcpy(&b, p + n - 8, 8);
    }
    return folded_product(folded_product(a ^ key.mix, b ^ seed) ^ key.seed, n ^ key.mix);
}

// Hashing for containers of texts looked up by view.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return text_hash(s); }
};
// A set of texts that answers lookups by view without a copy.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace meridel

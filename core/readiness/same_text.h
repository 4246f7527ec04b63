// Equality of short identifiers without a library call: the readiness passes
// compare every stop-time row's trip and stop id with the previous one.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

namespace meridel {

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
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    return std::memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace meridel

#include <chrono>
#include <cstdint>
#include <random>

#include "common/same_text.h"

namespace meridel {

namespace {

// Spreads a word over all bits (a finaliser of splitmix64).
uint64_t spread(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

HashKey draw_hash_key() {
    uint64_t drawn[2] = {0, 0};
    try {
        std::random_device device;
        for (uint64_t& w : drawn) w = uint64_t{device()} << 32 | device();
    } catch (...) {
        // No random source: what varies between runs still keeps ids from being prepared.
    }
    const uint64_t local = reinterpret_cast<uintptr_t>(&drawn) ^ reinterpret_cast<uintptr_t>(&draw_hash_key);
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The top bit set keeps `length ^ mix` (the last factor of every hash) from ever being zero.
    return HashKey{spread(drawn[0] ^ spread(now)), spread(drawn[1] ^ spread(local)) | uint64_t{1} << 63};
}

}  // namespace meridel

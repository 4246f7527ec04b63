#include <cstdint>
#include <vector>

#include "check.h"
#include "common/packed_uints.h"

TEST(packed_values_survive_each_widening) {
    meridel::PackedUints packed;
    std::vector<uint64_t> want;
    const uint64_t samples[] = {0, 7, 255, 256, 65535, 65536, 4294967295ull, 4294967296ull, UINT64_MAX};
    for (uint64_t v : samples) {
        // Runs of small values before each larger one, so every widening
        // copies values of the narrower width.
        for (uint64_t k = 0; k < 40; ++k) {
            uint64_t small = (k * 37) % 200;
            packed.push_back(small);
            want.push_back(small);
        }
        packed.push_back(v);
        want.push_back(v);
        for (size_t i = 0; i < want.size(); ++i)
            if (packed[i] != want[i]) {
                CHECK_EQ(packed[i], want[i]);
                return;
            }
    }
    uint64_t row[] = {3, 9, 1u << 20};
    packed.append(row, 3, 1u << 20);
    packed.shrink_to_fit();
    CHECK_EQ(packed.size(), want.size() + 3);
    CHECK_EQ(packed[want.size() + 2], uint64_t{1} << 20);
    CHECK_EQ(packed[want.size() - 1], UINT64_MAX);
}

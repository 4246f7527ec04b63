#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/packed_uints.h"
#include "common/pod_array.h"
#include "common/same_text.h"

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

// Large arrays live in mappings of their own and small ones on the heap;
// values must survive every move between the two and within each.
TEST(pod_array_keeps_its_values_across_every_kind_of_block) {
    meridel::PodArray<uint32_t> a;
    auto intact = [&](size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != static_cast<uint32_t>(i * 2654435761u)) return false;
        return true;
    };
    // Heap, heap to mapping, mapping growing, then shrinking back to a mapping and to the heap.
    for (size_t n : {size_t{1000}, size_t{3} << 20, size_t{5} << 20}) {
        for (size_t i = a.size(); i < n; ++i) a.push_back(static_cast<uint32_t>(i * 2654435761u));
        CHECK(intact(n));
    }
    for (size_t n : {size_t{2} << 20, size_t{100}, size_t{0}}) {
        a.truncate(n);
        a.shrink_to_fit();
        CHECK_EQ(a.capacity(), n);
        CHECK(intact(n));
    }
    meridel::PodArray<uint32_t> b;
    b.resize(size_t{4} << 20);
    b[(size_t{4} << 20) - 1] = 7;
    a = std::move(b);
    CHECK_EQ(a[(size_t{4} << 20) - 1], 7u);
}

// The word-wise comparison has a separate path per length range; a single
// differing byte anywhere must be seen, whatever the length.
TEST(text_comparisons_see_every_byte_at_every_length) {
    std::string a(48, 'x');
    for (size_t n = 0; n <= 40; ++n) {
        std::string_view left(a.data() + 3, n);  // unaligned on purpose
        std::string b = std::string(left);
        CHECK(meridel::same_text(left, b));
        CHECK(!meridel::same_text(left, b + "x"));
        CHECK((meridel::text_less(left, b + "x") && !meridel::text_less(b + "x", left)));
        for (size_t i = 0; i < n; ++i) {
            std::string c = b;
            // Order as std::string_view's, bytes above 0x7F included.
            for (char byte : {char(b[i] ^ 0x20), char(b[i] ^ 0x01), char(0x80 | i), char(0xFF), 'y'}) {
                c[i] = byte;
                // A later byte that orders the other way must not count.
                if (byte == 'y' && i + 1 < n) c[n - 1] = 'a';
                std::string_view right(c);
                bool bad = meridel::same_text(left, right) != (left == right) ||
                           meridel::text_less(left, right) != (left < right) ||
                           meridel::text_less(right, left) != (right < left);
                if (bad) {
                    CHECK(!bad);
                    return;
                }
            }
        }
    }
}

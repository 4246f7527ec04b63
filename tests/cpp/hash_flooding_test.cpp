// Ids crafted against the id tables: under a fixed, unkeyed hash whose steps
// can all be undone, printable ids sharing their low hash bits are easy to
// compute, and every insert or lookup then walks one run as long as the table.
// With the per-process key the same ids spread out like any others.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/same_text.h"
#include "common/text_sets.h"

namespace {

// The hash the tables used before it took a key (for eight-byte texts).
uint64_t unkeyed_hash8(std::string_view v) {
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t w;
    std::memcpy(&w, v.data(), 8);
    uint64_t h = (8 * k ^ w) * k;
    h ^= h >> 29;
    h *= k;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

uint64_t inverse(uint64_t odd) {
    uint64_t x = odd;
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}

// `n` distinct eight-byte ids of CSV-safe printable ASCII whose unkeyed hashes
// all end in `bits` zero bits: each candidate hash is walked back to its text.
std::vector<std::string> colliding_ids(size_t n, int bits) {
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull, c = 0xFF51AFD7ED558CCDull;
    const uint64_t ik = inverse(k), ic = inverse(c);
    std::vector<std::string> out;
    for (uint64_t r = 1; out.size() < n; ++r) {
        uint64_t h = r << bits;
        h ^= h >> 33;
        h *= ic;
        h ^= h >> 33;
        h *= ik;
        h ^= (h >> 29) ^ (h >> 58);
        h *= ik;
        const uint64_t w = h ^ 8 * k;
        std::string id(8, '\0');
        std::memcpy(id.data(), &w, 8);
        bool printable = true;
        for (unsigned char ch : id) printable &= ch > 0x20 && ch < 0x7F && ch != ',' && ch != '"';
        if (printable) out.push_back(std::move(id));
    }
    return out;
}

}  // namespace

TEST(ids_colliding_under_the_unkeyed_hash_keep_probe_runs_short) {
    constexpr size_t kIds = 8192;
    constexpr int kBits = 24;
    const std::vector<std::string> ids = colliding_ids(kIds, kBits);
    // The fixture is hostile: one home slot for every id in any table up to 2^24 slots.
    size_t sharing = 0;
    for (const std::string& id : ids) sharing += (unkeyed_hash8(id) & ((uint64_t{1} << kBits) - 1)) == 0;
    CHECK_EQ(sharing, kIds);

    meridel::ViewMap<uint32_t> map;
    meridel::HashedIds hashed;
    for (uint32_t i = 0; i < kIds; ++i) {
        map[ids[i]] = i;
        hashed.insert(ids[i]);
    }
    CHECK_EQ(map.size(), kIds);
    CHECK_EQ(hashed.size(), kIds);
    for (uint32_t i = 0; i < kIds; ++i) {
        const uint32_t* found = map.find(ids[i]);
        REQUIRE(found);
        CHECK_EQ(*found, i);
        CHECK(hashed.contains(ids[i]));
    }
    // Under the unkeyed hash the longest run was kIds - 1 slots; half-full
    // tables of well spread hashes stay in the tens.
    CHECK(map.longest_probe() < 256);
    CHECK(hashed.longest_probe() < 256);
}

TEST(text_hash_depends_on_every_byte_and_the_length) {
    std::string text;
    for (size_t n = 0; n <= 72; ++n) {
        const uint64_t h = meridel::text_hash(text);
        // One bit changed anywhere changes the hash.
        for (size_t i = 0; i < n; ++i)
            for (int bit : {0, 7}) {
                std::string other = text;
                other[i] = static_cast<char>(other[i] ^ (1 << bit));
                CHECK(meridel::text_hash(other) != h);
            }
        // A copy elsewhere in memory hashes alike; a trailing zero byte does not.
        CHECK_EQ(meridel::text_hash(std::string(text)), h);
        CHECK(meridel::text_hash(text + '\0') != h);
        text += static_cast<char>('a' + n % 26);
    }
}

TEST(hash_keys_are_drawn_afresh) {
    const meridel::HashKey a = meridel::draw_hash_key(), b = meridel::draw_hash_key();
    CHECK(((a.seed != b.seed) || (a.mix != b.mix)));
}

// The streaming DelimiterGuard against its rules applied one byte at a time,
// on random text fed in random pieces.
#include <string>
#include <vector>

#include "check.h"
#include "csv/delimiter_guard.h"
#include "csv/in_place_parser.h"

using meridel::csv::DelimiterGuard;

namespace {

struct Expected {
    DelimiterGuard::Trip trip = DelimiterGuard::Trip::None;
    uint64_t line = 0;
    uint64_t whole = 0;
    bool any_record = false;
    size_t bom = 0;
};

// The guard's rules, byte by byte: quote states S, U, Q, E; a record ends at
// a line break outside quotes; after each other byte the delimiter count and
// then the record's byte count are checked. A trip fails its whole read block.
Expected reference_guard(const std::string& s, uint64_t guard, uint64_t max) {
    enum { S, U, Q, E } state = S;
    Expected out;
    const size_t start = s.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    out.bom = start;
    uint64_t line = 1, record_line = 1, bytes = 0, delimiters = 0;
    bool after_cr = false;
    struct End {
        uint64_t at;
        bool record;
    };
    std::vector<End> ends;
    uint64_t trip_at = 0;
    for (size_t pos = start; pos < s.size(); ++pos) {
        const char c = s[pos];
        ++bytes;
        if (c == '\r' || (c == '\n' && !after_cr)) ++line;
        after_cr = c == '\r';
        const bool brk = c == '\r' || c == '\n';
        bool ends_record = false;
        switch (state) {
            case U:
                if (brk) ends_record = true;
                else if (c == ',') ++delimiters, state = S;
                break;
            case Q:
                if (c == '"') state = E;
                break;
            case S:
            case E:
                if (brk) ends_record = true;
                else if (c == '"') state = Q;
                else if (c == ',') ++delimiters, state = S;
                else state = U;
                break;
        }
        if (ends_record) {
            ends.push_back({pos, bytes > 1});
            bytes = delimiters = 0;
            state = S;
            record_line = line;
            continue;
        }
        if (delimiters > guard) out.trip = DelimiterGuard::Trip::Delimiters;
        else if (bytes > max) out.trip = DelimiterGuard::Trip::RecordBytes;
        if (out.trip != DelimiterGuard::Trip::None) {
            out.line = record_line;
            trip_at = pos;
            break;
        }
    }
    if (out.trip == DelimiterGuard::Trip::None) {
        out.whole = s.size();
        out.any_record = bytes > 0;
        for (const End& e : ends) out.any_record |= e.record;
        return out;
    }
    for (const End& e : ends) {
        if (e.at >= meridel::csv::read_block_start(trip_at)) break;
        out.whole = e.at + 1;
        out.any_record |= e.record;
    }
    return out;
}

}  // namespace

TEST(delimiter_guard_follows_the_byte_rules_on_random_text_in_random_pieces) {
    check::Random random(99);
    auto pick = [&](unsigned n) { return random.next() % n; };
    const char* pieces[] = {"a", "bc", ",", ",", ",,", "\"", "\"\"", "\r", "\n", "\r\n", "xyz", "\xC3\xA9", "  "};
    const uint64_t guards[] = {1, 3, 10, 100, 4096};
    const uint64_t maxima[] = {2, 15, 16, 17, 40, 300, UINT64_MAX};
    int trips[3] = {0, 0, 0};
    for (int round = 0; round < 3000; ++round) {
        std::string s = pick(4) == 0 ? "\xEF\xBB\xBF" : "";
        const size_t length = pick(3) == 0 ? pick(40) : 2000 + pick(30000);
        const bool quotes = pick(3) != 0;
        // Long plain lines now and then, so that limits fall inside runs of sixteen plain bytes.
        while (s.size() < length) {
            if (pick(200) == 0) s += std::string(pick(400), 'p') + (pick(2) ? "\n" : ",");
            const char* p = pieces[pick(13)];
            if (!quotes && *p == '"') p = "q";
            s += p;
        }
        const uint64_t guard = guards[pick(5)], max = maxima[pick(7)];
        const Expected want = reference_guard(s, guard, max);

        DelimiterGuard g(guard, max);
        for (uint64_t end = 0; end < s.size();) {
            end = std::min<uint64_t>(s.size(), end + 1 + pick(pick(2) ? 20 : 5000));
            g.scan(s.data(), 0, end, end == s.size());
            CHECK(g.whole() <= g.scanned());
            if (g.trip() != DelimiterGuard::Trip::None) break;
        }
        if (s.empty()) g.scan(s.data(), 0, 0, true);
        ++trips[static_cast<int>(g.trip())];
        const std::string got_text = std::to_string(static_cast<int>(g.trip())) + " line " + std::to_string(g.trip_line()) +
                                     " whole " + std::to_string(g.whole()) + " record " + std::to_string(g.any_record()) +
                                     " bom " + std::to_string(g.bom());
        const std::string want_text = std::to_string(static_cast<int>(want.trip)) + " line " + std::to_string(want.line) +
                                      " whole " + std::to_string(want.whole) + " record " +
                                      std::to_string(want.any_record) + " bom " + std::to_string(want.bom);
        CHECK_EQ(got_text, want_text);
        if (got_text != want_text) {
            std::cerr << "round " << round << ", guard " << guard << ", max " << max << "\n";
            break;
        }
    }
    // Every outcome came up often.
    CHECK(trips[0] > 300 && trips[1] > 300 && trips[2] > 300);
}

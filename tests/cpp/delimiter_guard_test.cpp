// The streaming DelimiterGuard against its rules applied one byte at a time,
// on random text fed in random pieces.
#include <string>
#include <vector>

#include "check.h"
#include "csv/delimiter_guard.h"
#include "csv/in_place_parser.h"

using meridel::csv::DelimiterGuard;

namespace {

// The guard's rules applied byte by byte over a whole text.
struct Reference {
    struct End {
        uint64_t at;  // the line break
        bool record;  // not a blank line
    };
    std::vector<End> ends;  // where records end, up to a trip
    DelimiterGuard::Trip trip = DelimiterGuard::Trip::None;
    uint64_t trip_at = UINT64_MAX;
    uint64_t trip_line = 0;
    size_t bom = 0;
    bool trailing_record = false;  // bytes after the last line break, when nothing tripped

    // What the guard should show once it was given the text up to `end`:
    // whole read blocks only, unless `final`; a trip fails its whole block.
    std::string after(uint64_t end, bool final) const {
        using meridel::csv::read_block_start;
        const uint64_t scanned = final ? end : end < 3 ? 0 : read_block_start(end);
        const bool tripped = trip_at < scanned;
        const uint64_t cut = tripped ? read_block_start(trip_at) : scanned;
        uint64_t whole = 0;
        bool any = false;
        for (const End& e : ends) {
            if (e.at >= cut) break;
            whole = e.at + 1;
            any |= e.record;
        }
        if (final && !tripped) {
            whole = end;
            any |= trailing_record;
        }
        return std::to_string(static_cast<int>(tripped ? trip : DelimiterGuard::Trip::None)) + " line " +
               std::to_string(tripped ? trip_line : 0) + " whole " + std::to_string(whole) + " record " +
               std::to_string(any) + " bom " + std::to_string(end >= 3 || final ? bom : 0);
    }
};

// Quote states S, U, Q, E; a record ends at a line break outside quotes;
// after each other byte the delimiter count and then the record's byte count
// are checked.
Reference reference_guard(const std::string& s, uint64_t guard, uint64_t max) {
    enum { S, U, Q, E } state = S;
    Reference out;
    const size_t start = s.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    out.bom = start;
    uint64_t line = 1, record_line = 1, bytes = 0, delimiters = 0;
    bool after_cr = false;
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
            out.ends.push_back({pos, bytes > 1});
            bytes = delimiters = 0;
            state = S;
            record_line = line;
            continue;
        }
        if (delimiters > guard) out.trip = DelimiterGuard::Trip::Delimiters;
        else if (bytes > max) out.trip = DelimiterGuard::Trip::RecordBytes;
        if (out.trip != DelimiterGuard::Trip::None) {
            out.trip_line = record_line;
            out.trip_at = pos;
            return out;
        }
    }
    out.trailing_record = bytes > 0;
    return out;
}

std::string state_of(const DelimiterGuard& g) {
    return std::to_string(static_cast<int>(g.trip())) + " line " + std::to_string(g.trip_line()) + " whole " +
           std::to_string(g.whole()) + " record " + std::to_string(g.any_record()) + " bom " + std::to_string(g.bom());
}

}  // namespace

TEST(delimiter_guard_follows_the_byte_rules_on_random_text_in_random_pieces) {
    check::Random random(99);
    auto pick = [&](unsigned n) { return random.next() % n; };
    const char* pieces[] = {"a", "bc", ",", ",", ",x,y,z,", "\"", "\"\"", "\r", "\n", "\r\n", "xyz", "\xC3\xA9", "  "};
    const uint64_t guards[] = {1, 3, 10, 64, 70, 100, 4096};
    const uint64_t maxima[] = {2, 15, 64, 65, 130, 300, UINT64_MAX};
    int trips[3] = {0, 0, 0};
    for (int round = 0; round < 3000; ++round) {
        std::string s = pick(4) == 0 ? "\xEF\xBB\xBF" : "";
        const size_t length = pick(3) == 0 ? pick(40) : 2000 + pick(30000);
        const bool quotes = pick(3) != 0;
        // Long plain runs and comma runs now and then, so that limits fall inside the guard's wide steps.
        while (s.size() < length) {
            if (pick(100) == 0) s += std::string(pick(400), 'p') + (pick(2) ? "\n" : ",");
            if (pick(100) == 0) s += std::string(50 + pick(30), ',') + "\n";
            const char* p = pieces[pick(13)];
            if (!quotes && *p == '"') p = "q";
            s += p;
        }
        const uint64_t guard = guards[pick(7)], max = maxima[pick(7)];
        const Reference want = reference_guard(s, guard, max);

        DelimiterGuard g(guard, max);
        bool same = true;
        uint64_t end = 0;
        do {
            end = std::min<uint64_t>(s.size(), end + pick(pick(2) ? 20 : 5000));
            const bool final = end == s.size();
            g.scan(s.data(), 0, end, final);
            CHECK(g.whole() <= g.scanned());
            const std::string got = state_of(g), expected = want.after(end, final);
            CHECK_EQ(got, expected);
            same = got == expected;
        } while (same && end < s.size() && g.trip() == DelimiterGuard::Trip::None);
        ++trips[static_cast<int>(g.trip())];
        if (!same) {
            MESSAGE("round ", round, ", guard ", guard, ", max ", max, ", at ", end);
            break;
        }
    }
    // Every outcome came up often.
    CHECK((trips[0] > 300 && trips[1] > 300 && trips[2] > 300));
}

TEST(delimiter_guard_steps_over_runs_without_quotes_exactly) {
    // The guard takes 64 bytes at a time where no quote or limit is near:
    // the state it leaves must be the one byte by byte gives.
    const std::string run = "abc" + std::string("x,") + std::string(62, 'x');  // one step, after the first 3 bytes
    struct Case {
        const char* what;
        std::string text;
        uint64_t guard, max;
    } cases[] = {
        {"a quote after plain bytes is literal", run + "\"\n" + std::string(20, 'y') + "\n", 4096, 70},
        {"a quote after a comma opens a value", "abc" + std::string(63, 'x') + ",\"\n\n" + std::string(9, 'y') + "\"\n", 4096, 80},
        {"a comma last in a step makes a field start, after a literal quote too",
         "abc" + std::string("x\"") + std::string(62, 'x') + std::string(63, 'x') + ",\"\n" + std::string(30, 'y') + "\"\n",
         4096, 150},
        {"a line break last in a step resets the count", "abc" + std::string(10, ',') + std::string(53, 'x') + "\n" +
                                                              std::string(60, ',') + "\n", 69, UINT64_MAX},
        {"commas before a line break do not count after it", "abc" + std::string(40, ',') + "\n" + std::string(22, 'x') +
                                                                 std::string(64, ',') + "\n", 64, UINT64_MAX},
    };
    for (const Case& c : cases) {
        const Reference want = reference_guard(c.text, c.guard, c.max);
        DelimiterGuard g(c.guard, c.max);
        g.scan(c.text.data(), 0, c.text.size(), true);
        CHECK_EQ(state_of(g) + " / " + c.what, want.after(c.text.size(), true) + " / " + c.what);
    }
}

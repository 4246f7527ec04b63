/*
 * Exercises the text grammars for GTFS times, dates, integers and decimals, both with fixed cases
 * and with random text compared against a reference reading. It also checks the per-file field
 * tables and the sorted timezone list. Samplers keep at most a given number of notices per code
 * and file, then emit one notice_limit_reached summary per capped file when finish is called, and
 * merging capped pieces must match a single pass. A final test checks that the stop_times numbers
 * cached by field_checks read exactly as a plain parse of the table text.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "tables.h"
#include "fields/fields.h"
#include "fields/timezones.h"
#include "common/text_sets.h"
#include "notice/sampler.h"
#include "rules/stop_time_values.h"
#include "rules/values.h"

using namespace meridel;

namespace {

// Collects notice codes in output order so a whole notice list can be compared with one vector.
std::vector<std::string> codes(const Notices& notices) {
    std::vector<std::string> out;
    for (const auto& n : notices) out.emplace_back(n.code());
    return out;
}

// The notice must carry suppressedCount as a uint64_t. The value of get is dereferenced unchecked,
// and std::get requires that alternative.
uint64_t count_of(const Notice& n) { return std::get<uint64_t>(*n.get("suppressedCount")); }

}  // namespace

// Hours take one to three digits, and each part may start with '+', which counts toward its width.
// "+12:+5:00" is therefore 12*3600 + 5*60 = 43500, "1:2:03" fails because its minute part has a
// single character, and "+123:00:00" fails because its hour part is four characters long.
TEST(gtfs_time_grammar) {
    struct Case {
        const char* text;
        std::optional<uint32_t> seconds;
    };
    const Case cases[] = {
        {"08:00:00", 28800},     {"0:00:00", 0},           {"25:10:00", 25 * 3600 + 600},
        {"999:59:59", 3599999},  {"+12:+5:00", 43500},     {"+1:00:00", 3600},
        {"24:60:00", {}},        {"1:2:03", {}},           {"1234:00:00", {}},
        {"12:00", {}},           {"12:00:00:00", {}},      {":00:00", {}},
        {"+:00:00", {}},         {"-1:00:00", {}},         {"12:-5:00", {}},
        {"12:00:+", {}},         {"12:0a:00", {}},         {"12:00:60", {}},
        {"", {}},                {"+123:00:00", {}},
    };
    for (const Case& c : cases) {
        if (parse_gtfs_time(c.text) != c.seconds) FAIL_CHECK("time ", c.text);
    }
}

// Only exactly eight digits are accepted, with the month from 1 to 12 and the day checked against
// the month length and Gregorian leap years. A leading sign counts as a non-digit.
TEST(gtfs_date_grammar) {
    CHECK_EQ(parse_gtfs_date("20240229").value_or(0), 20240229u);
    CHECK(!parse_gtfs_date("20230229"));
    CHECK(!parse_gtfs_date("19000229"));  // divisible by 100, not by 400
    CHECK(parse_gtfs_date("20000229"));
    CHECK(parse_gtfs_date("00000101"));
    CHECK(parse_gtfs_date("00000229"));   // year 0 is divisible by 400
    CHECK(!parse_gtfs_date("20241301"));
    CHECK(!parse_gtfs_date("20240100"));
    CHECK(!parse_gtfs_date("20240431"));
    CHECK(!parse_gtfs_date("2024-1-1"));
    CHECK(!parse_gtfs_date("+2024011"));
    CHECK(!parse_gtfs_date("202401011"));
}

// The full int64 range is accepted with an optional sign. One past either end is rejected rather
// than wrapped, as are whitespace, fractions, exponents and hex.
TEST(int64_grammar_and_range) {
    CHECK_EQ(parse_int64("+7").value_or(0), 7);
    CHECK_EQ(parse_int64("-0").value_or(1), 0);
    CHECK_EQ(parse_int64("9223372036854775807").value_or(0), std::numeric_limits<int64_t>::max());
    CHECK_EQ(parse_int64("-9223372036854775808").value_or(0), std::numeric_limits<int64_t>::min());
    for (const char* bad : {"9223372036854775808", "-9223372036854775809", "99999999999999999999", "", "+", "-",
                            "1.0", "1e3", " 1", "+-1", "0x10"})
        if (parse_int64(bad)) FAIL_CHECK("integer ", bad);
}

// Dots may lead or trail, and exponent digits may carry many leading zeros. Values below the
// double range read as zero, while words and values beyond the range become infinities.
TEST(decimal_grammar) {
    struct Case {
        const char* text;
        double value;
    };
    const Case good[] = {{"12", 12}, {"12.", 12}, {".5", 0.5}, {"12.5", 12.5}, {"+.5e-3", 0.0005},
                         {"1E+2", 100}, {"-0.25", -0.25}, {"00012", 12}, {"1e0000000000000000000002", 100},
                         {"1e-400", 0}, {"0.00001e-330", 0}};
    for (const Case& c : good) {
        auto v = parse_decimal(c.text);
        if (!v || *v != c.value) FAIL_CHECK("decimal ", c.text);
    }
    // Infinity words are case-insensitive, and an overflowing mantissa-exponent pair lands here
    // rather than being rejected.
    for (const char* word : {"inf", "-Infinity", "+INF", "1e400", "-123456789e99999999999999999999"}) {
        auto v = parse_decimal(word);
        if (!v || !std::isinf(*v)) FAIL_CHECK("infinite ", word);
    }
    CHECK(parse_decimal("-1e400").value_or(0) < 0);
    CHECK(std::isnan(parse_decimal("NaN").value_or(0)));
    CHECK(std::isnan(parse_decimal("-nan").value_or(0)));
    auto tiny = parse_decimal("4e-320");  // subnormal, not flushed to zero
    CHECK((tiny && *tiny > 0 && *tiny < 1e-300));
    // The result must be the correctly rounded double nearest to 0.1, not merely close to it.
    CHECK_EQ(parse_decimal("0.1").value_or(0), 0.1);
    for (const char* bad : {"", ".", "+", "-", "e5", "1e", "1e+", "1.2.3", "4 5", "0x1p3", "1_000", "infinit",
                            "nan(1)", "1,5", "--1", "+-1", " 1", "1d"})
        if (parse_decimal(bad)) FAIL_CHECK("not decimal ", bad);
}

TEST(decimal_short_form_rounds_like_general_parser) {
    // Short decimals take a division shortcut; it must agree with the
    // correctly rounding general parser bit for bit.
    std::mt19937_64 rng(7);
    // Builds 1 to 15 random digits with a dot inserted at any position, including the very front
    // or end. The lone "." is skipped because neither parser reads it.
    for (int n = 0; n < 200000; ++n) {
        size_t digits = 1 + rng() % 15;
        std::string text;
        for (size_t d = 0; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
        text.insert(rng() % (digits + 1), ".");
        if (text == ".") continue;
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        auto got = parse_decimal(text);
        // Stops at the first disagreement so a systematic rounding difference reports one case
        // instead of thousands.
        if (!got || *got != expected) {
            FAIL_CHECK("decimal ", text);
            break;
        }
    }
}

// Lookup is by exact name: case and trailing spaces matter, and files absent from the table such
// as networks.txt return null. Every listed file must also report unknown columns.
TEST(field_table_lookup) {
    const FileFields* stops = fields_for("stops.txt");
    CHECK(stops != nullptr);
    if (stops) {
        CHECK_EQ(stops->fields.size(), 15u);
        CHECK_EQ(stops->fields.front().name, "stop_id");
        CHECK_EQ(stops->fields.back().name, "platform_code");
    }
    CHECK(!fields_for("Stops.txt"));
    CHECK(!fields_for("stops.txt "));
    CHECK(!fields_for("networks.txt"));
    struct Count {
        const char* file;
        size_t fields;
    };
    const Count counts[] = {{"agency.txt", 8},         {"stops.txt", 15},       {"routes.txt", 13},
                            {"trips.txt", 11},         {"stop_times.txt", 18},  {"calendar.txt", 10},
                            {"calendar_dates.txt", 3}, {"feed_info.txt", 9},    {"shapes.txt", 5},
                            {"frequencies.txt", 5},    {"transfers.txt", 8},    {"pathways.txt", 12},
                            {"levels.txt", 3},         {"fare_attributes.txt", 7}, {"fare_rules.txt", 5},
                            {"attributions.txt", 11},  {"translations.txt", 7}};
    CHECK_EQ(all_file_fields().size(), std::size(counts));
    for (const Count& c : counts) {
        const FileFields* f = fields_for(c.file);
        if (!f || f->fields.size() != c.fields || !f->report_unknown_columns)
            FAIL_CHECK("field count of ", c.file);
    }
    // Names are unique within a file.
    for (const FileFields& f : all_file_fields())
        for (size_t i = 0; i < f.fields.size(); ++i)
            for (size_t j = i + 1; j < f.fields.size(); ++j)
                if (f.fields[i].name == f.fields[j].name) FAIL_CHECK(f.file);
}

// Names must be strictly ascending, which also rules out duplicates. Lookups are case-sensitive,
// accept alias names such as Europe/Kiev, and reject numeric offsets.
TEST(timezone_table) {
    auto names = timezone_names();
    CHECK(names.size() > 400);
    for (size_t i = 1; i < names.size(); ++i)
        if (!(names[i - 1] < names[i])) FAIL_CHECK(names[i]);
    for (const char* good : {"Europe/Berlin", "UTC", "Etc/GMT+5", "Europe/Kiev", "America/Argentina/Buenos_Aires"})
        if (!is_timezone_name(good)) FAIL_CHECK("zone ", good);
    for (const char* bad : {"europe/berlin", "Europe/Berlin ", "", "Mars/Olympus", "+01:00"})
        if (is_timezone_name(bad)) FAIL_CHECK("not zone ", bad);
}

// With a limit of 3, five invalid_float notices keep 3 and suppress 2, while both point_near_pole
// notices stay. That is 5 kept plus one summary, and since only errors were suppressed the summary
// is an ERROR with count 2.
TEST(sampler_caps_each_class) {
    Notices out;
    Samplers samplers(3);
    Sampler& s = samplers.file("stops.txt");
    for (int i = 0; i < 5; ++i) s.push(out, Notice("invalid_float", Severity::ERROR));
    for (int i = 0; i < 2; ++i) s.push(out, Notice("point_near_pole", Severity::WARNING));
    std::move(samplers).finish(out);
    CHECK_EQ(out.size(), 6u);
    const Notice& summary = out.back();
    CHECK_EQ(std::string(summary.code()), "notice_limit_reached");
    CHECK(summary.severity() == Severity::ERROR);
    CHECK_EQ(count_of(summary), 2u);
    CHECK_EQ(*summary.text("filename"), "stops.txt");
}

// b.txt suppresses two INFO notices, yet its summary is a WARNING. a.txt reaches the limit of 3
// exactly and c.txt is never pushed to, so neither gets a summary: 3 + 3 + 1 = 7.
TEST(sampler_warning_summary_and_exact_limit) {
    Notices out;
    Samplers samplers(3);
    for (int i = 0; i < 5; ++i) samplers.file("b.txt").push(out, Notice("unknown_column", Severity::INFO));
    for (int i = 0; i < 3; ++i) samplers.file("a.txt").push(out, Notice("invalid_time", Severity::ERROR));
    samplers.file("c.txt");  // created, never used
    std::move(samplers).finish(out);
    CHECK_EQ(out.size(), 7u);
    CHECK(out.back().severity() == Severity::WARNING);
    CHECK_EQ(*out.back().text("filename"), "b.txt");
    CHECK_EQ(count_of(out.back()), 2u);
}

// Notices of one file offered in pieces, each piece capped on its own and
// appended in order, come out as from one pass: same kept notices, same summary.
TEST(sampler_pieces_merge_like_one_pass) {
    // Serializes code, severity, the i tag and the summary fields, so any difference in kept
    // notices, order, counts or suppressed codes shows up as unequal strings.
    auto text = [](const Notices& out) {
        std::string s;
        for (const Notice& n : out) {
            s += std::string(n.code()) + "/" + severity_text(n.severity());
            if (auto* i = n.get("i")) s += "/" + std::to_string(std::get<uint64_t>(*i));
            if (auto* c = n.get("suppressedCount")) s += "/" + std::to_string(std::get<uint64_t>(*c));
            if (auto* codes = n.get("suppressedCodes"))
                for (const auto& code : std::get<std::vector<std::string>>(*codes)) s += "," + code;
            s += " ";
        }
        return s;
    };
    const char* codes[] = {"invalid_time", "invalid_date", "new_line_in_value", "invalid_float"};
    check::Random random(7);
    // A limit of 0 suppresses everything, while 8 lets many pieces fit whole.
    for (uint64_t limit : {0u, 1u, 3u, 8u}) {
        for (int round = 0; round < 40; ++round) {
            std::vector<Notice> stream;
            const int n = static_cast<int>(random.next() % 30);
            for (int i = 0; i < n; ++i) {
                const unsigned pick = random.next() % 4;
                // Odd picks (invalid_date, invalid_float) are errors and even picks are warnings,
                // so summaries must track the highest suppressed severity.
                stream.push_back(Notice(codes[pick], pick % 2 ? Severity::ERROR : Severity::WARNING)
                                     .with("i", uint64_t(i)));
            }
            Notices one;
            Samplers whole(limit);
            // Both runs first push the same unknown_column notice, so the merging sampler already
            // holds state when the first piece arrives.
            whole.file("stop_times.txt").push(one, Notice("unknown_column", Severity::INFO));
            for (const Notice& x : stream) whole.file("stop_times.txt").push(one, x);
            std::move(whole).finish(one);

            Notices merged;
            Samplers parts(limit);
            parts.file("stop_times.txt").push(merged, Notice("unknown_column", Severity::INFO));
            // b plus a random number below 12 may equal b, giving empty pieces. An empty stream
            // produces a single empty piece before the loop ends.
            for (size_t b = 0;;) {  // pieces of 0 to 11 notices
                const size_t e = std::min(stream.size(), b + random.next() % 12);
                // Each piece is capped independently with the same limit into its own found list.
                // append then reconciles the piece's counts with what the file sampler has already
                // kept, writing to merged.
                Sampler part(limit);
                Notices found;
                for (size_t i = b; i < e; ++i) part.push(found, stream[i]);
                parts.file("stop_times.txt").append(std::move(part), std::move(found), merged);
                if (e == stream.size()) break;
                b = e;
            }
            std::move(parts).finish(merged);
            CHECK_EQ(text(merged), text(one));
        }
    }
}

// With a limit of 0 nothing is kept, so push_lazy must never invoke its builder. Summaries come
// out ordered by file name, a.txt before z.txt. The one for z.txt counts all three pushes and
// lists its codes sorted and without duplicates.
TEST(sampler_limit_zero_and_sorted_codes) {
    Notices out;
    Samplers samplers(0);
    int built = 0;
    for (const char* code : {"invalid_time", "invalid_date", "invalid_time"})
        samplers.file("z.txt").push_lazy(out, code, Severity::ERROR, [&] {
            ++built;
            return Notice(code, Severity::ERROR);
        });
    samplers.file("a.txt").push(out, Notice("new_line_in_value", Severity::WARNING));
    std::move(samplers).finish(out);
    CHECK_EQ(built, 0);
    CHECK(codes(out) == (std::vector<std::string>{"notice_limit_reached", "notice_limit_reached"}));
    CHECK_EQ(*out[0].text("filename"), "a.txt");
    CHECK(out[0].severity() == Severity::WARNING);
    CHECK_EQ(count_of(out[1]), 3u);
    auto listed = std::get<std::vector<std::string>>(*out[1].get("suppressedCodes"));
    CHECK(listed == (std::vector<std::string>{"invalid_date", "invalid_time"}));
}

// A thousand inserts force the map to grow, and assigning to an existing key replaces the value
// without changing the size. An empty key is never found, and KeySet ignores an empty insert.
TEST(view_map_grows_and_replaces) {
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back("k" + std::to_string(i));
    ViewMap<int64_t> map;
    for (int i = 0; i < 1000; ++i) map[keys[i]] = i;
    map[keys[7]] = -1;
    CHECK_EQ(map.size(), 1000u);
    CHECK_EQ(*map.find("k999"), 999);
    CHECK_EQ(*map.find("k7"), -1);
    CHECK(!map.find("k1000"));
    CHECK(!map.find(""));
    KeySet set;
    set.insert("");
    CHECK_EQ(set.size(), 0u);
}

namespace {

// GTFS times as the rules state them: H:MM:SS with one to three hour digits,
// parts that may carry a '+', minutes and seconds below 60.
std::optional<uint32_t> reference_time(const std::string& text) {
    // Starting with one empty part means text without a colon still yields one part, and each
    // colon opens a new part.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ':') parts.emplace_back();
        else parts.back() += c;
    }
    if (parts.size() != 3) return std::nullopt;
    // Width checks include any '+', matching the parser, so "+5" passes as a minute part and
    // "+123" is too wide for hours.
    if (parts[0].empty() || parts[0].size() > 3 || parts[1].size() != 2 || parts[2].size() != 2) return std::nullopt;
    uint32_t values[3];
    for (int i = 0; i < 3; ++i) {
        std::string p = parts[i];
        // Only one leading '+' is stripped. A part that was just "+" becomes empty and is
        // rejected.
        if (!p.empty() && p[0] == '+') p.erase(0, 1);
        if (p.empty()) return std::nullopt;
        uint32_t v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + uint32_t(c - '0');
        }
        values[i] = v;
    }
    // Hours have no upper bound beyond their three digits. 999:59:59 gives 3599999, well within
    // uint32_t.
    if (values[1] >= 60 || values[2] >= 60) return std::nullopt;
    return values[0] * 3600 + values[1] * 60 + values[2];
}

}  // namespace

// Random text of 6 to 9 characters comes from digits, colons (listed twice to weight them), '+',
// '/', space and three bytes outside ASCII digits. One round in three with length 8 forces colons
// at positions 2 and 5, so many inputs reach the field-level rules.
TEST(times_match_the_plain_reading_on_random_text) {
    check::Random random(99);
    auto next = [&] { return random.next(); };
    const char alphabet[] = "0123456789::+/ \xB0\x7F\x80";
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        size_t length = 6 + next() % 4;
        // sizeof minus one leaves out the string literal's terminating NUL.
        for (size_t i = 0; i < length; ++i) text += alphabet[next() % (sizeof alphabet - 1)];
        if (round % 3 == 0 && length == 8) text[2] = text[5] = ':';
        auto got = meridel::parse_gtfs_time(text);
        if (got != reference_time(text)) {
            FAIL_CHECK("time ", text);
            break;
        }
    }
}

// The numbers the field checks keep for later phases must read exactly as the
// text does, sentinels and out-of-range values included.
TEST(kept_stop_time_numbers_read_as_the_text) {
    // The fifth column repeats arrival_time, so the cached and plain readings must agree on which
    // of the two duplicate columns they read.
    const std::vector<std::vector<std::string>> rows = {
        {"5", "08:00:00", "08:00:00", "1.5", "08:00:00"},
        {"-3", "", "8:05:00", "", ""},
        {"2147483647", "25:61:00", "999:59:59", "nan", "x"},
        {"2147483648", "x", "", "NaN", ""},
        {"-2147483648", "24:00:00", "00:00:00", "inf", ""},
        {"-2147483647", "", "", "-0", ""},
        {"9999999999999999999", "12:00", "+1:00:00", "1e400", ""},
        {"abc", "23:59:59", "23:59:60", "x", ""},
        {"", "", "", "0.1e1", ""},
        {"+7", "07:00:00", "07:00:01", ".5", ""},
        {"4294967301", "", "", "", ""},
        {"1", "", "", "123456789.125", ""},
        {"2", "", "", "3.14159265358979", ""},
        {"3", "", "", "1434.2", ""},
        {"4", "", "", "67108863.875", ""},
        {"5", "", "", "29066861.200000003", ""},  // times ten is whole, yet not the tenth
        // Sequences about 16 bits, and waits about 16 bits after the arrival.
        {"0", "00:00:00", "18:12:12", "", ""},
        {"65534", "00:00:00", "18:12:13", "", ""},
        {"65535", "00:00:01", "18:12:15", "", ""},
        {"65536", "10:00:00", "09:59:59", "", ""},
        {"7", "x", "10:00:00", "", ""},
        {"8", "", "10:00:00", "", ""},
    };
    auto header = std::vector<std::string>{"stop_sequence", "arrival_time", "departure_time", "shape_dist_traveled",
                                           "arrival_time"};
    // With every kept column, with the distance column absent, and with the
    // departure column ahead of the arrival.
    for (int variant : {0, 1, 2}) {
        const bool with_distance = variant != 1;
        std::vector<std::string> names = header;
        if (!with_distance) names[3] = "stop_headsign";
        if (variant == 2) std::swap(names[1], names[2]);
        ScanResult result;
        result.tables.emplace("stop_times.txt", table_of(names, rows));
        const Table& st = result.tables.at("stop_times.txt");
        Samplers samplers(100);
        Notices notices;
        StopTimeValues kept;
        // field_checks fills kept while it validates. fast reads those cached numbers, while
        // plain, given nullptr, parses the table text on each call.
        field_checks(result, samplers, notices, &kept);
        StopTimeNumbers fast(st, &kept), plain(st, nullptr);
        for (size_t r = 0; r < st.size(); ++r) {
            auto a = fast.distance(r), b = plain.distance(r);
            // Distances compare by bit pattern, so NaN matches NaN and -0 must stay distinct from
            // 0.
            bool same_distance = a.has_value() == b.has_value() &&
                                 (!a || std::bit_cast<uint64_t>(*a) == std::bit_cast<uint64_t>(*b));
            bool same = fast.sequence(r) == plain.sequence(r) && fast.arrival(r) == plain.arrival(r) &&
                        fast.departure(r) == plain.departure(r) && same_distance;
            if (!same) {
                CHECK(same);
                return;
            }
        }
        // The reading itself, on rows whose answer is known.
        CHECK_EQ(plain.sequence(0).value_or(-1), 5);
        // "abc" and the empty field yield no sequence, while 2147483648, beyond int32, is still
        // read as an int64.
        CHECK((!plain.sequence(7) && !plain.sequence(8)));
        CHECK_EQ(plain.sequence(3).value_or(-1), int64_t{2147483648});
        // Variant 2 swaps the arrival and departure names, so the per-column expectations below no
        // longer apply to it.
        if (variant == 2) continue;
        // An empty time and an unparsable one ("25:61:00") map to two different sentinels.
        CHECK_EQ(plain.arrival(1), StopTimeValues::kEmptyTime);
        CHECK_EQ(plain.arrival(2), StopTimeValues::kInvalidTime);
        CHECK_EQ(plain.departure(2), 999u * 3600 + 59 * 60 + 59);
        // rows.size() - 5 is row 17, whose departure 18:12:13 is 18*3600 + 12*60 + 13 = 65533.
        CHECK_EQ(fast.departure(rows.size() - 5), 65533u);
        // The text "nan" reads as a NaN distance, not as no value.
        CHECK((!with_distance || (plain.distance(2) && std::isnan(*plain.distance(2)))));
        // Row 1 has an empty distance and row 7 has "x", so neither yields a value.
        CHECK((!plain.distance(1) && !plain.distance(7)));
    }
}

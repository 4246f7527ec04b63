#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "csv/in_place_parser.h"
#include "csv/text.h"
#include "common/utf8.h"
#include "scan/schema.h"
#include "scan/table_reader.h"

using meridel::csv::InPlaceParser;

namespace {

using Records = std::vector<std::vector<std::string>>;

struct Parsed {
    Records records;
    bool tripped = false;
    uint64_t trip_line = 0;
};

Parsed parse(std::string text, uint64_t guard = 4096, size_t start = 0) {
    Parsed out;
    InPlaceParser p(text.data(), text.size(), start, guard);
    for (;;) {
        auto s = p.next();
        if (s == InPlaceParser::Status::End) break;
        if (s == InPlaceParser::Status::Tripped) {
            out.tripped = true;
            out.trip_line = p.trip_line();
            break;
        }
        std::vector<std::string> fields;
        for (size_t i = 0; i < p.field_count(); ++i) fields.emplace_back(p.field(i));
        out.records.push_back(fields);
    }
    return out;
}

std::string join(const Records& records) {
    std::string s;
    for (const auto& r : records) {
        for (size_t i = 0; i < r.size(); ++i) s += (i ? "|" : "") + r[i];
        s += ";";
    }
    return s;
}

}  // namespace

TEST(csv_records_follow_the_quote_rules) {
    struct Case {
        const char* input;
        const char* expected;  // fields joined by |, records ended by ;
    } cases[] = {
        {"a,b,c\n1,2,3\n", "a|b|c;1|2|3;"},
        {"a,b\r\n1,2\r\n", "a|b;1|2;"},
        {"a,b\r1,2", "a|b;1|2;"},
        {"\n\r\n\na\n\n\nb\n", "a;b;"},
        {"\"x,y\",\"he said \"\"hi\"\"\"\n", "x,y|he said \"hi\";"},
        {"\"ab\"cd,e\n", "abcd|e;"},           // bytes after a closing quote are kept
        {"ab\"c\"d,e\n", "ab\"c\"d|e;"},       // quotes inside an unquoted field are literal
        {"\"multi\nline\",x\n", "multi\nline|x;"},
        {"a,,\n", "a||;"},
        {",\n", "|;"},
        {"\"unterminated,x\n", "unterminated,x\n;"},
        {"\"\"\n", ";"},
        {"a,\"\"\"\"\n", "a|\";"},
    };
    for (const auto& c : cases) CHECK_EQ(join(parse(c.input).records), std::string(c.expected));
}

TEST(delimiter_guard_trips_on_the_first_delimiter_past_the_guard) {
    std::string ok = "h\n" + std::string(10, ',') + "\n";
    CHECK(!parse(ok, 10).tripped);
    std::string over = "h\n" + std::string(11, ',') + "\n";
    auto p = parse(over, 10);
    CHECK(p.tripped);
    CHECK_EQ(p.trip_line, 2u);
    // Commas inside quotes do not count; a quoted value over three lines
    // keeps the record's starting line.
    std::string quoted = "h\nx\n\"a\nb\nc" + std::string(50, ',') + "\"\n" + std::string(20, ',') + "\n";
    auto q = parse(quoted, 10);
    CHECK(q.tripped);
    CHECK_EQ(q.trip_line, 6u);
}

TEST(a_trip_hides_the_records_of_the_block_it_happens_in) {
    // After the first three bytes, bytes are read in blocks of 8192 starting
    // at offset 3. "late!" ends on the last byte of the first block (8194) and
    // is delivered; "first" ends in the block where the guard trips and is not.
    std::string text = "id\n";
    for (int i = 0; i < 4093; ++i) text += "r\n";
    text += "late!\n";
    CHECK_EQ(text.size(), 8195u);
    text += "first\n" + std::string(5000, ',') + "\n";
    auto p = parse(text, 4096);
    CHECK(p.tripped);
    CHECK_EQ(p.records.size(), 4095u);
    CHECK_EQ(p.records.back()[0], std::string("late!"));
    CHECK_EQ(p.trip_line, 4097u);
}

TEST(trim_and_lossy_decoding) {
    using meridel::utf8::decode_lossy;
    using meridel::csv::trim;
    CHECK_EQ(std::string(trim(" \t a b \x1f")), std::string("a b"));
    CHECK_EQ(std::string(trim("\xC2\xA0x\xE3\x80\x80")), std::string("x"));
    CHECK_EQ(std::string(trim("\xEF\xBB\xBFx")), std::string("\xEF\xBB\xBFx"));  // U+FEFF is not a space
    CHECK_EQ(decode_lossy("a\xF8" "b"), std::string("a\xEF\xBF\xBD" "b"));
    CHECK_EQ(decode_lossy("\xE2\x82"), std::string("\xEF\xBF\xBD"));        // one truncated sequence, one mark
    CHECK_EQ(decode_lossy("\xC0\xAF"), std::string("\xEF\xBF\xBD\xEF\xBF\xBD"));
    CHECK(meridel::utf8::valid("Ols\xC3\xB8ya"));
    CHECK(!meridel::utf8::valid("Ols\xF8ya"));
}

namespace {

// The record rules spelled out one byte at a time, to check the parser's
// faster paths against.
struct Reference {
    Records records;
    std::vector<bool> high;
};

Reference reference_parse(const std::string& text) {
    enum { Start, S, U, Q, E } state = Start;
    Reference out;
    std::vector<std::string> fields;
    std::string field;
    bool high = false;
    auto end_field = [&] {
        fields.push_back(field);
        field.clear();
    };
    auto end_record = [&] {
        end_field();
        out.records.push_back(fields);
        out.high.push_back(high);
        fields.clear();
        high = false;
        state = Start;
    };
    for (char ch : text) {
        bool line = ch == '\r' || ch == '\n';
        if (state == Start) {
            if (line) continue;
            state = S;
        }
        if (static_cast<unsigned char>(ch) >= 0x80) high = true;
        switch (state) {
            case S:
            case E:
                if (ch == '"') {
                    if (state == E) field += '"';
                    state = Q;
                } else if (ch == ',') {
                    end_field();
                    state = S;
                } else if (line) {
                    end_record();
                } else {
                    field += ch;
                    state = U;
                }
                break;
            case U:
                if (ch == ',') {
                    end_field();
                    state = S;
                } else if (line) {
                    end_record();
                } else {
                    field += ch;
                }
                break;
            case Q:
                if (ch == '"') state = E;
                else field += ch;
                break;
            case Start:
                break;
        }
    }
    if (state != Start) end_record();
    return out;
}

}  // namespace

TEST(parser_matches_the_byte_by_byte_rules_on_random_text) {
    check::Random random(12345);
    auto next = [&] { return random.next(); };
    const char alphabet[] = {'a', 'b', ',', ',', '"', '\r', '\n', '\xC3', ' ', 'x', 'y', 'z'};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        size_t length = next() % (round < 1500 ? 60 : 400);
        bool quotes = next() % 2;
        for (size_t i = 0; i < length; ++i) {
            char c = alphabet[next() % sizeof alphabet];
            if (c == '"' && !quotes) c = 'q';
            text += c;
        }
        Reference want = reference_parse(text);
        std::string copy = text;
        InPlaceParser p(copy.data(), copy.size(), 0, UINT64_MAX);
        Records got;
        std::vector<bool> high;
        while (p.next() == InPlaceParser::Status::Record) {
            std::vector<std::string> fields;
            for (size_t i = 0; i < p.field_count(); ++i) fields.emplace_back(p.field(i));
            got.push_back(fields);
            high.push_back(p.high());
        }
        CHECK_EQ(join(got), join(want.records));
        CHECK(high == want.high);
        if (join(got) != join(want.records)) break;
    }
}

// Records handed out are dropped from the parser's queue while the records of
// the next block wait in it: every record must still come out right.
TEST(many_short_records_come_out_in_order) {
    std::string text;
    Records want;
    for (int i = 0; i < 50000; ++i) {
        std::string a = std::to_string(i), b = i % 7 ? "y" : "\"q,\"";
        text += a + "," + b + (i % 3 ? "\n" : "\r\n");
        want.push_back({a, i % 7 ? "y" : "q,"});
    }
    Parsed got = parse(text);
    CHECK(!got.tripped);
    CHECK_EQ(got.records.size(), want.size());
    CHECK(got.records == want);
}

// Header names are copied out of the member piece by piece while the member's
// pages behind them are given back: names longer than a piece must come out
// whole, trimmed or decoded as any other, and the rows after them untouched.
TEST(long_header_names_come_out_whole) {
    const std::string big(size_t{40} << 20, 'n');
    struct Case {
        const char* what;
        std::string header;
        std::vector<std::string> names;
    } cases[] = {
        {"plain", "stop_id," + big + "x\n", {"stop_id", big + "x"}},
        {"trimmed", " " + big + " ,stop_id\n", {big, "stop_id"}},
        {"quoted", "\"" + big + "\"\"\",stop_id\n", {big + "\"", "stop_id"}},
        {"invalid UTF-8", big + "\xFF,stop_id\n", {big + "\xEF\xBF\xBD", "stop_id"}},
    };
    for (const Case& c : cases) {
        std::string text = c.header + "1,2\n3,4\n";
        meridel::Bytes member(text.size());
        member.resize(text.size());
        std::memcpy(member.data(), text.data(), text.size());
        meridel::Notices notices;
        meridel::ReadTable read = meridel::read_table(*meridel::spec_for("stops.txt"), std::move(member), meridel::Limits(), notices);
        CHECK(read.table.has_value());
        if (!read.table) continue;
        CHECK(read.table->header == c.names);
        CHECK_EQ(read.table->size(), 2u);
        if (read.table->size() == 2) CHECK_EQ(std::string(read.table->field(1, 1)) + " / " + c.what, std::string("4 / ") + c.what);
    }
}

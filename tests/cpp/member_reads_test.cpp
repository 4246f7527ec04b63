// The two other ways a member is read, row by row (StreamedTable) and
// parsed while it inflates (read_overlapped), against read_table on the
// same member bytes: the same rows and the same notices, whatever the
// window, the compression method or the content; the limits only a
// streamed read has; and the faults that send an overlapped read back to
// the plain one.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "json/writer.h"
#include "notice/notice_json.h"
#include "scan/archive_scan.h"
#include "scan/overlapped_read.h"
#include "scan/schema.h"
#include "scan/streamed_table.h"
#include "scan/table_reader.h"
#include "zip_fixtures.h"

using namespace meridel;
using namespace zip_fixtures;

namespace {

// The three UTF-8 byte-order-mark bytes, used both as a leading mark and, cut short or doubled, as
// content at the start of a member.
const char kBom[] = "\xEF\xBB\xBF";

// Renders notices through the JSON writer so two reads compare as one string, order and fields
// included.
std::string json_of(const Notices& notices) {
    json::Writer w;
    write_notices(w, notices);
    return w.take();
}

// What reading one member gives, in comparable form.
struct Outcome {
    // Set only by describe, so a read that gave no table keeps false and an empty header and row
    // list.
    bool table = false;
    bool incomplete = false;
    std::string header;
    std::string rows;  // "number:field|field;" per row
    std::string notices;

    // Joins every field into one string so difference can find the first character where two
    // outcomes part.
    std::string text() const {
        return std::string(table ? "table" : "no table") + (incomplete ? " incomplete" : "") + "\nheader " + header +
               "\nrows " + rows + "\nnotices " + notices;
    }
};

// Header names each end in '|' and each row is its csv_row_number, a colon, its fields split by
// '|' and a ';'; for example the row 1,a numbered 2 gives "2:1|a;".
void describe(Outcome& o, const Table& t) {
    o.table = true;
    for (const auto& h : t.header) o.header += h + "|";
    for (size_t r = 0; r < t.size(); ++r) {
        o.rows += std::to_string(t.csv_row_number(r)) + ":";
        for (size_t c = 0; c < t.header.size(); ++c) o.rows += (c ? "|" : "") + std::string(t.field(r, c));
        o.rows += ";";
    }
}

// Copies the view into an owned Bytes buffer because read_table takes the member by move; notices
// are gathered apart and rendered last.
Outcome whole(const FileSpec& spec, std::string_view bytes, const Limits& limits) {
    Outcome o;
    Notices notices;
    Bytes member(bytes.size());
    member.resize(bytes.size());
    // An empty view may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(member.data(), bytes.data(), bytes.size());
    ReadTable read = read_table(spec, std::move(member), limits, notices);
    if (read.table) describe(o, *read.table);
    o.incomplete = read.incomplete;
    o.notices = json_of(notices);
    return o;
}

// read_table's steps over a StreamedTable: every row copied into a table
// through row_text() and row_ends(), and checked against what field() gave
// before.
Outcome streamed(Archive& archive, size_t index, const FileSpec& spec, const Limits& limits, size_t window,
                 uint64_t max_record_bytes = UINT64_MAX) {
    Outcome o;
    Notices notices;
    // Rows are capped by the limits' max_rows as read_table would cap them; the window and record
    // limit are the only settings the whole read lacks.
    auto opened = StreamedTable::open(archive, index, spec, limits, limits.max_rows, max_record_bytes, notices, window);
    if (opened.error) {
        // Open errors are kept as plain text, which never equals a JSON list, so any open failure
        // shows up as a difference from the whole read.
        o.notices = "open error: " + *opened.error;
        return o;
    }
    // Provisional: once a reader exists this is replaced by tripped() after the read.
    o.incomplete = opened.incomplete;
    if (opened.reader) {
        StreamedTable& reader = *opened.reader;
        Table table;
        table.header = reader.header();
        bool fields_match = true;
        std::vector<std::string> fields;
        while (reader.next(notices)) {
            fields.clear();
            // The fields are copied before add_row_copy so each can be compared with the table's
            // copy and with the reader again after the copy.
            for (size_t c = 0; c < table.header.size(); ++c) fields.emplace_back(reader.field(c));
            table.add_row_copy(reader.row_text(), reader.row_ends(), reader.csv_row_number());
            for (size_t c = 0; c < table.header.size(); ++c) {
                fields_match &= fields[c] == table.field(table.size() - 1, c);
                fields_match &= fields[c] == reader.field(c);  // also once joined
            }
        }
        CHECK(fields_match);
        reader.finish(notices);
        // Read only after finish, so anything finish trips is part of the outcome.
        o.incomplete = reader.tripped();
        // As in read_table, a member with no rows gives no table and an empty_file error, unless a
        // tripped read already explains the missing rows.
        if (table.empty()) {
            if (!reader.tripped()) notices.push_back(Notice("empty_file", Severity::ERROR).with("filename", spec.name));
        } else {
            // The table must be finished before describe reads its rows and row numbers.
            table.finish_building();
            describe(o, table);
        }
    }
    o.notices = json_of(notices);
    return o;
}

// The member as the only one of an archive, stored or compressed.
Outcome streamed_bytes(const FileSpec& spec, const std::string& bytes, const Limits& limits, size_t window,
                       const Codec& codec = kCodecs[0], uint64_t max_record_bytes = UINT64_MAX) {
    // Builds an archive holding only this member, encoded with the given codec, the first one
    // unless told otherwise.
    Opened o = open_bytes(build({.members = {encoded(codec, spec.name, bytes)}}));
    if (!o.archive) {
        Outcome failed;
        // An archive that cannot be opened yields text that cannot equal any notices JSON, so the
        // comparison fails and shows the error.
        failed.notices = "archive: " + o.error;
        return failed;
    }
    return streamed(*o.archive, 0, spec, limits, window, max_record_bytes);
}

// read_overlapped over member `index`: "falls back" in the notices when it
// would leave the member to the plain read.
Outcome overlapped(Archive& archive, size_t index, const FileSpec& spec, const Limits& limits, size_t piece) {
    Outcome o;
    // piece is passed through as the size read_overlapped works in; the tests vary it from 1 byte
    // to 1 MiB.
    auto read = read_overlapped(archive, index, spec, limits, piece);
    if (!read) {
        // A declined read is marked with text unlike any JSON notices, so a fallback counts as a
        // difference against the whole read.
        o.notices = "falls back";
        return o;
    }
    if (read->read.table) describe(o, *read->read.table);
    o.incomplete = read->read.incomplete;
    o.notices = json_of(read->notices);
    // Every accepted read must report as many produced bytes as the entry's declared uncompressed
    // size.
    CHECK_EQ(read->produced, archive.entry(index).uncompressed_size);
    return o;
}

// Defaults to the second codec, not the first as streamed_bytes does.
Outcome overlapped_bytes(const FileSpec& spec, const std::string& bytes, const Limits& limits, size_t piece,
                         const Codec& codec = kCodecs[1]) {
    Opened o = open_bytes(build({.members = {encoded(codec, spec.name, bytes)}}));
    if (!o.archive) {
        Outcome failed;
        failed.notices = "archive: " + o.error;
        return failed;
    }
    return overlapped(*o.archive, 0, spec, limits, piece);
}

// "same", or where two outcomes first part, with a little context.
std::string difference(const Outcome& got, const Outcome& want) {
    // Compares the full texts, then walks to the first differing character.
    const std::string a = got.text(), b = want.text();
    if (a == b) return "same";
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // Context starts up to 80 characters before the split and spans 160 from there; a split at 200
    // shows characters 120 to 279 of each side.
    const size_t from = at > 80 ? at - 80 : 0;
    // The labels read "streamed" and "whole" even when the first outcome came from an overlapped
    // read.
    return "streamed: ..." + a.substr(from, 160) + "\nwhole:    ..." + b.substr(from, 160);
}

// Random text shaped like a feed table, with every defect the reader knows.
std::string random_table(check::Random& random) {
    // Draws a value in 0..n-1 from the shared generator, so one seed fixes the whole table.
    auto pick = [&](unsigned n) { return random.next() % n; };
    // Words mix plain ASCII, multi-byte UTF-8, a cut-short and an invalid byte sequence, a bare
    // quote inside a value, a mid-field mark and an empty value.
    const char* words[] = {"a", "stop", "12", "x y", "\xC3\xA9t\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x9A\x8C", "\xC3",
                           "\xFF\xFE", "ab\"c", "\xEF\xBB\xBFz", ""};
    // Empty pads are listed three times so most padded values stay bare; the rest add ASCII or
    // non-ASCII whitespace on either side.
    const char* pads[] = {"", "", "", " ", "\t", "\xC2\xA0", "\xE3\x80\x80"};
    const char* ends[] = {"\n", "\n", "\r\n", "\r"};
    std::string s;
    // About one table in three starts with a byte-order mark.
    if (pick(3) == 0) s += kBom;
    if (pick(12) == 0) s += kBom;  // a second mark belongs to the first field
    // The header has 1 to 5 columns; later lines usually match it.
    const unsigned columns = 1 + pick(5);
    // A quarter of tables stay under 200 bytes, the rest run up to 60000, long enough to cross
    // several read blocks.
    const size_t length = pick(4) == 0 ? pick(200) : pick(60000);
    const char* end = ends[pick(4)];
    for (uint64_t line = 0; s.size() < length; ++line) {
        if (pick(15) == 0) s += end;  // blank line
        if (pick(8000) == 0) s += std::string(4095 + pick(4), ',');  // at and past the delimiter guard
        // One line in ten has 1 to 7 fields, giving rows shorter or longer than the header.
        unsigned fields = pick(10) == 0 ? 1 + pick(7) : columns;
        for (unsigned f = 0; f < fields; ++f) {
            if (f) s += ',';
            std::string value = line == 0 ? "col" + std::to_string(f) : words[pick(12)];
            if (pick(8) == 0) value = std::string(pads[pick(7)]) + value + pads[pick(7)];
            if (pick(6) == 0) {
                // Quoted: commas, line breaks and doubled quotes inside, sometimes bytes after the close.
                std::string q = "\"";
                // Zero to three inner pieces go before the value, so some quoted values hold only
                // the value itself.
                for (unsigned k = pick(4); k > 0; --k) {
                    const char* inner[] = {",", "\"\"", "\n", "\r\n", "q", " ", "\xC3"};
                    q += inner[pick(7)];
                }
                // One quoted value in ten has bytes after the closing quote.
                value = q + value + "\"" + (pick(10) == 0 ? "tail" : "");
            }
            s += value;
        }
        // About one line in forty switches the line ending, so one table can mix LF, CRLF and CR.
        if (pick(40) == 0) end = ends[pick(4)];
        s += end;
    }
    if (pick(3) == 0 && !s.empty()) s.pop_back();  // no final line end
    // Leaves an unclosed quote running to the end of the member.
    if (pick(40) == 0) s += "\"unterminated,\n,,";
    return s;
}

// Small notice caps make truncated notice lists common, so both reads must cut them at the same
// notice.
Limits small_limits(check::Random& random) {
    Limits limits;
    limits.max_notices_per_file = 1 + random.next() % 6;
    // A third of rounds cap columns at 4, which ragged rows of up to 7 fields exceed.
    limits.max_columns = random.next() % 3 == 0 ? 4 : 1000;
    // A fifth of rounds cap rows at 0 to 49, including zero rows.
    if (random.next() % 5 == 0) limits.max_rows = random.next() % 50;
    return limits;
}

}  // namespace

TEST(streamed_and_overlapped_rows_and_notices_equal_the_whole_member_reads_on_random_tables) {
    // A fixed seed makes every round reproducible from its number.
    check::Random random(2024);
    const FileSpec& spec = *spec_for("stops.txt");
    // Windows run from 1 byte to the default, including 8195, which spans the first short block
    // and one full block.
    const size_t windows[] = {1, 2, 3, 5, 16, 64, 8195, 20000, StreamedTable::kWindow};
    for (int round = 0; round < 300; ++round) {
        const std::string text = random_table(random);
        const Limits limits = small_limits(random);
        const size_t window = windows[random.next() % 9];
        const Outcome want = whole(spec, text, limits);
        const std::string diff = difference(streamed_bytes(spec, text, limits, window), want);
        CHECK_EQ(diff, std::string("same"));
        const std::string overlapped_diff = difference(overlapped_bytes(spec, text, limits, window), want);
        CHECK_EQ(overlapped_diff, std::string("same"));
        // Stops at the first differing round and names it and the window, so the case can be rerun
        // alone.
        if (diff != "same" || overlapped_diff != "same") {
            MESSAGE("round ", round, ", window ", window);
            break;
        }
    }
}

TEST(streamed_and_overlapped_reads_agree_at_block_edges) {
    // Records ending on either side of the read blocks (the first three bytes,
    // then 8192 bytes each): a CR LF pair, a quoted value, a byte-order mark
    // and a multi-byte character split between blocks.
    const FileSpec& spec = *spec_for("stops.txt");
    const Limits limits;
    // Small texts test empty members, a lone or cut-short mark, blank lines and a header with no
    // line end; the last one puts 8192 blank lines before the header.
    std::vector<std::string> texts = {"", kBom, std::string(kBom) + "\n", "\xEF\xBB", "\xEF\xBB\n", "\r\n\r\n",
                                      "stop_id", "\n\nstop_id\r\n1",
                                      std::string(kBom) + std::string(8192, '\n') + "ab,stop_id\n1,2\n"};
    // The padding puts the comma before each edge at 8195 - shift, so as the shift goes from 0 to
    // 7 the edge record straddles the block boundary at byte 8195 in every position.
    for (size_t shift = 0; shift < 8; ++shift) {
        for (const char* edge : {"\r\n", "\"a\r\nb\",c\n", "\"q\"\"\",\"\"\n", "\xE2\x82\xAC,\xE2\x82\xAC\n", "  x  ,\n"}) {
            std::string text = std::string(kBom) + "stop_id,stop_name\n";
            std::string row = "1,filler\n";
            while (text.size() + row.size() < 8195 - shift) text += row;
            text += std::string(8195 - shift - text.size(), 'p') + "," + edge + "2,last";
            texts.push_back(text);
        }
    }
    // A guard trip hides the records whose ends fall in its block, whichever side of the edge.
    for (size_t at : {8190, 8194, 8195, 8196}) {
        // Each text ends its rows exactly at `at`, around the 8195 boundary, then adds a line of
        // 5000 commas and one more row.
        std::string text = "stop_id,b\n";
        while (text.size() < at) text += "1,2\n";
        // Cutting may split a row, leaving its last record short just before the comma line.
        text.resize(at);
        texts.push_back(text + "\n" + std::string(5000, ',') + "\n3,4\n");
    }
    for (const std::string& text : texts)
        for (size_t window : {1, 7, 4096, 8195, 1 << 20}) {
            const Outcome want = whole(spec, text, limits);
            CHECK_EQ(difference(streamed_bytes(spec, text, limits, window), want), std::string("same"));
            CHECK_EQ(difference(overlapped_bytes(spec, text, limits, window), want), std::string("same"));
        }
}

TEST(every_compression_method_streams_the_same_rows) {
    check::Random random(7);
    const FileSpec& spec = *spec_for("stop_times.txt");
    std::string text = "trip_id,stop_sequence,stop_id\n";
    // About 300 kB of stop times, enough to span many read blocks under every codec.
    for (int i = 0; text.size() < 300000; ++i)
        text += "t" + std::to_string(i / 20) + "," + std::to_string(i % 20) + ",s" + std::to_string(random.next() % 999) +
                "\n";
    const Limits limits;
    const Outcome want = whole(spec, text, limits);
    CHECK(want.table);
    for (const Codec& codec : kCodecs)
        for (size_t window : {64, 1 << 20}) {
            const Outcome got = streamed_bytes(spec, text, limits, window, codec);
            // The codec name is prefixed on both sides so a failing check names the codec.
            CHECK_EQ(codec.name + std::string(": ") + difference(got, want), codec.name + std::string(": same"));
        }
}

TEST(every_member_of_the_real_feeds_streams_and_overlaps_like_it_reads_whole) {
    const std::string folder = "/work/shared/data/gtfs/";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;  // the feeds are not on this machine
    std::vector<std::string> feeds;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // The two largest feeds add minutes and no new kind of content.
        if (name.size() > 4 && name.ends_with(".zip") && !name.starts_with("large-nyc")) feeds.push_back(name);
    }
    closedir(dir);
    // Sorted so feeds are always compared in the same order.
    std::sort(feeds.begin(), feeds.end());
    size_t members = 0;
    for (const std::string& feed : feeds) {
        auto file = File::open(folder + feed);
        // Feeds that fail to open, to show an end record or to parse as an archive are skipped
        // rather than failed.
        if (!std::holds_alternative<File>(file)) continue;
        const File& f = std::get<File>(file);
        auto end = find_end_record(f);
        if (!std::holds_alternative<EndRecord>(end)) continue;
        auto opened = Archive::open(Bounded(f, std::get<EndRecord>(end).archive_end));
        if (!std::holds_alternative<Archive>(opened)) continue;
        Archive& archive = std::get<Archive>(opened);
        for (size_t i = 0; i < archive.size(); ++i) {
            const FileSpec* spec = spec_for(archive.entry(i).name);
            // Only members with a known table spec are compared.
            if (!spec) continue;
            ReadResult member = archive.read(i, UINT64_MAX);
            if (member.error) continue;
            const Limits limits;
            const Outcome want = whole(*spec, member.data.view(), limits);
            const std::string what = feed + " " + spec->name + ": ";
            // A one-byte window is the hardest split; the default window is what a scan uses.
            for (size_t window : {size_t{1}, StreamedTable::kWindow})
                CHECK_EQ(what + difference(streamed(archive, i, *spec, limits, window), want), what + "same");
            // Method 8 is deflate in the ZIP format; only deflated members are given to the
            // overlapped read.
            if (archive.entry(i).method == 8)
                CHECK_EQ(what + difference(overlapped(archive, i, *spec, limits, size_t{1} << 20), want), what + "same");
            ++members;
        }
    }
    // Needs more than 50 compared members across all feeds once the folder exists.
    CHECK(members > 50);
}

TEST(a_record_longer_than_the_limit_ends_the_read) {
    const FileSpec& spec = *spec_for("stops.txt");
    const Limits limits;
    // Builds the one read_failure notice a case should end with, as JSON, for a record starting on
    // `line` and over `max` bytes.
    auto failure = [](uint64_t line, uint64_t max) {
        return json_of({read_failure("stops.txt", "line " + std::to_string(line) + " starts a record longer than " +
                                                      std::to_string(max) + " bytes")
                            .with("lineNumber", line)});
    };
    const std::string head = "stop_id,stop_name\n1,a\n";  // a header of 17 bytes
    const std::string x16(16, 'x'), x18(18, 'x');
    // Short members: the failure hides every record of its read block, the header too.
    struct Case {
        const char* what;
        std::string text;
        uint64_t max;
        std::string rows;     // kept rows
        std::string notices;  // all notices
    } cases[] = {
        {"exactly the limit", head + "2," + x18 + "\r\n3,x", 20, "2:1|a;3:2|" + x18 + ";4:3|x;", "[]"},
        {"exactly the limit, a quote last", head + "2,\"" + x16 + "\"\n", 20, "2:1|a;3:2|" + x16 + ";", "[]"},
        {"one byte over", head + "2," + x18 + "y\n3,x\n", 20, "", failure(3, 20)},
        {"one delimiter over", head + "2," + x18 + ",\n3,x\n", 20, "", failure(3, 20)},
        {"over inside quotes", head + "\"2\n\n\",\"" + x18 + "\"\n", 20, "", failure(3, 20)},
        {"the header itself", head, 10, "", failure(1, 10)},
        {"blank lines do not count", "stop_id\n\n\n\r\n\n1\n", 7, "2:1;", "[]"},
        {"a byte-order mark does not count", std::string(kBom) + "stop_id\n1\n", 7, "2:1;", "[]"},
    };
    for (const Case& c : cases) {
        for (size_t window : {1, 1 << 20}) {
            Outcome got = streamed_bytes(spec, c.text, limits, window, kCodecs[1], c.max);
            const std::string what = std::string(" / ") + c.what;
            CHECK_EQ(got.rows + what, c.rows + what);
            CHECK_EQ(got.notices + what, c.notices + what);
            // A read is incomplete exactly when a failure notice is expected.
            CHECK_EQ(got.incomplete, c.notices != "[]");
        }
    }
    // The records ending in earlier blocks come through.
    std::string text = "stop_id\n";
    for (int i = 0; i < 5000; ++i) text += "r\n";
    const uint64_t long_start = text.size();
    text += std::string(5000, 'L') + "\n";
    // The limit of 2000 is passed 2000 bytes into the long record; every record ending before the
    // start of that read block is kept, (cut - 8) / 2 rows in all.
    const uint64_t cut = csv::read_block_start(long_start + 2000);
    Outcome got = streamed_bytes(spec, text, limits, 1 << 20, kCodecs[0], 2000);
    CHECK_EQ(got.notices, failure(5002, 2000));
    CHECK_EQ(std::count(got.rows.begin(), got.rows.end(), ';'), static_cast<long>((cut - 8) / 2));
}

TEST(a_record_longer_than_the_window_is_read_whole) {
    // A record of 3 MiB read with the limit set above it; the next rows still come.
    const FileSpec& spec = *spec_for("stops.txt");
    // The 3 MiB record is far longer than the 1024-byte window and under the 4 MiB limit, so it
    // must be read whole.
    std::string text = "stop_id,stop_name\n1," + std::string(3 << 20, 'x') + "\n2,b\n";
    Outcome got = streamed_bytes(spec, text, Limits(), 1024, kCodecs[1], 4 << 20);
    CHECK(got.rows.ends_with(";3:2|b;"));
    CHECK_EQ(got.notices, std::string("[]"));
}

namespace {

struct Damaged {
    bool reader = false;
    bool tripped = false;
    std::string last;  // the first field of the last row read
    std::string notices;
    std::string error;
};

// Reads every row of the one stops.txt member with no row cap, a 16 MiB record limit and the
// default window, keeping the last first field seen.
Damaged read_damaged(const Member& m) {
    Damaged d;
    Opened o = open_bytes(build({.members = {m}}));
    if (!o.archive) return d;
    Notices notices;
    auto opened = StreamedTable::open(*o.archive, 0, *spec_for("stops.txt"), Limits(), UINT64_MAX, 16777216, notices);
    // Only an open that fails sets an error; a fault met while reading appears in notices instead.
    d.error = opened.error.value_or("");
    if (opened.reader) {
        d.reader = true;
        while (opened.reader->next(notices)) d.last = std::string(opened.reader->field(0));
        d.tripped = opened.reader->tripped();
    }
    d.notices = json_of(notices);
    return d;
}

// A compressed stops.txt of 200 kB, its text, and two damaged copies.
struct StopsMembers {
    std::string text;
    std::string packed;
    Member cut;
    Member wrong_crc;
};

StopsMembers stops_members() {
    StopsMembers m;
    m.text = "stop_id,stop_name\n";
    // Rows are added until the text reaches 200000 bytes.
    for (int i = 0; m.text.size() < 200000; ++i) m.text += std::to_string(i) + ",name " + std::to_string(i * 7) + "\n";
    m.packed = deflate_raw(m.text);
    // Keeps only the first half of the deflated bytes while the member is still described by the
    // full text.
    m.cut = plain("stops.txt", m.text, 8, m.packed.substr(0, m.packed.size() / 2));
    m.wrong_crc = plain("stops.txt", m.text, 8, m.packed);
    // Flipping the lowest bit makes the recorded checksum differ from the data's by one bit.
    m.wrong_crc.crc ^= 1;
    return m;
}

}  // namespace

TEST(a_damaged_member_ends_the_stream_with_its_error) {
    const auto [text, packed, cut, wrong_crc] = stops_members();
    Member encrypted = plain("stops.txt", text);
    // Bit 0 of the general-purpose flags marks an encrypted entry in the ZIP format.
    encrypted.flags = 1;
    char mismatch[80];
    // The expected value is the flipped checksum recorded in the member; the computed one is the
    // data's own.
    std::snprintf(mismatch, sizeof mismatch, "checksum mismatch: expected 0x%08x, computed 0x%08x", crc_of(text) ^ 1,
                  crc_of(text));

    Damaged truncated = read_damaged(cut);
    CHECK((truncated.reader && truncated.tripped));
    CHECK(!truncated.last.empty());  // rows before the damage come through
    CHECK_EQ(truncated.notices, json_of({read_failure("stops.txt", "truncated deflate stream")}));

    // The fault shows at the end: the rows of the last read block are held
    // back, as the records of a tripped block are.
    Damaged mismatched = read_damaged(wrong_crc);
    CHECK((mismatched.reader && mismatched.tripped));
    // The last row delivered is the one ending just before the final read block starts; these find
    // its first field.
    const size_t last_end = text.rfind('\n', csv::read_block_start(text.size()) - 1);
    const size_t last_start = text.rfind('\n', last_end - 1) + 1;
    CHECK_EQ(mismatched.last, text.substr(last_start, text.find(',', last_start) - last_start));
    CHECK_EQ(mismatched.notices, json_of({read_failure("stops.txt", mismatch)}));

    Damaged locked = read_damaged(encrypted);
    // The encrypted member is refused at open, with no reader and no notices.
    CHECK(!locked.reader);
    CHECK_EQ(locked.error, std::string("encrypted member: password-protected entries are not supported"));
    CHECK_EQ(locked.notices, std::string("[]"));
}

TEST(an_overlapped_read_leaves_a_member_unlike_its_record_to_the_plain_read) {
    const FileSpec& spec = *spec_for("stops.txt");
    const auto [text, packed, cut, wrong_crc] = stops_members();
    Member longer = plain("stops.txt", text, 8, packed);
    // Declaring one byte less than the data inflates to gives more bytes than declared.
    longer.usize = text.size() - 1;
    Member shorter = plain("stops.txt", text, 8, packed);
    // Declaring 100 bytes more than the data inflates to.
    shorter.usize = text.size() + 100;
    Member encrypted = plain("stops.txt", text, 8, packed);
    encrypted.flags = 1;
    const struct Case {
        const char* what;
        Member member;
        bool falls_back;
    } cases[] = {
        {"truncated", cut, true},
        {"wrong checksum", wrong_crc, true},
        {"more bytes than declared", longer, true},
        {"encrypted", encrypted, true},
        // Fewer bytes than declared is what the plain read accepts too.
        {"fewer bytes than declared", shorter, false},
    };
    const Outcome want = whole(spec, text, Limits());
    for (const Case& c : cases)
        for (size_t piece : {size_t{7}, size_t{1} << 20}) {
            Opened o = open_bytes(build({.members = {c.member}}));
            CHECK(o.archive);
            auto read = read_overlapped(*o.archive, 0, spec, Limits(), piece);
            // Case names are folded into both sides so a failing check shows which case read or
            // fell back.
            CHECK_EQ(std::string(c.what) + (read ? " read" : " falls back"),
                     std::string(c.what) + (c.falls_back ? " falls back" : " read"));
            if (read && read->read.table) {
                Outcome got;
                describe(got, *read->read.table);
                CHECK_EQ(got.rows, want.rows);
                // The produced count is the real text size, even where the member declares 100
                // bytes more.
                CHECK_EQ(read->produced, text.size());
            }
        }
}

TEST(a_scan_reports_a_large_member_unlike_its_record_as_it_always_has) {
    // Large enough to be read overlapped when there is a second thread.
    std::string text = "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n";
    for (int i = 0; text.size() < (size_t{17} << 20); ++i)
        text += "t" + std::to_string(i / 30) + ",08:00:00,08:00:00,s" + std::to_string(i % 977) + "," +
                std::to_string(i % 30) + "\n";
    // Rows are all line ends less the header line.
    const size_t rows = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
    const std::string packed = deflate_raw(text);
    Member wrong_crc = plain("stop_times.txt", text, 8, packed);
    wrong_crc.crc ^= 1;
    Member longer = plain("stop_times.txt", text, 8, packed);
    // Declares 1000 bytes less than the data inflates to.
    longer.usize = text.size() - 1000;
    char mismatch[80];
    std::snprintf(mismatch, sizeof mismatch, "checksum mismatch: expected 0x%08x, computed 0x%08x",
                  crc_of(text) ^ 1, crc_of(text));
    for (const Member& m : {wrong_crc, longer}) {
        Opened o = open_bytes(build({.members = {m}}));
        // The whole scan must still succeed even though one member is damaged.
        ScanOutcome scanned = scan_reader_streaming(o.file, Limits());
        CHECK(std::holds_alternative<ScanResult>(scanned));
        const ScanResult& scan = std::get<ScanResult>(scanned);
        const auto table = scan.tables.find("stop_times.txt");
        // The member whose checksum is wrong is dropped, listed as incomplete and reported with
        // the mismatch message.
        if (m.crc != crc_of(text)) {
            CHECK(table == scan.tables.end());
            CHECK(scan.incomplete.count("stop_times.txt") == 1);
            CHECK(json_of(scan.notices).find(mismatch) != std::string::npos);
        } else {
            // The plain read follows the data past the declared size.
            CHECK(table != scan.tables.end());
            if (table != scan.tables.end()) CHECK_EQ(table->second.size(), rows);
        }
    }
}

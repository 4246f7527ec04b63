// The ZIP container layer against archives assembled byte by byte (see
// zip_fixtures.h), so each case can carry exactly the defect it is about.

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "zip/archive.h"
#include "zip/codecs.h"
#include "zip/end_record.h"
#include "zip/inflate64.h"
#include "zip/member_stream.h"
#include "zip_fixtures.h"

using namespace meridel;
using namespace meridel::zip;
using namespace zip_fixtures;

namespace {

// An end record, as found at `pos` in a file, that claims its directory ends
// right before it.
std::string end_record_at(uint64_t pos, uint64_t cd_size, uint64_t entries) {
    // Builds a 22-byte end record in the standard ZIP layout: signature, both disk numbers zero in
    // one 32-bit write, the entry count twice (this disk and total), directory size, directory
    // offset and an empty comment. The offset is pos - cd_size, so offset plus size lands exactly
    // on pos. For end_record_at(30, 30, 5) the directory spans bytes 0 to 29, and the claim holds
    // only if the record sits at byte 30.
    std::string s;
    put32(s, 0x06054b50);
    put32(s, 0);
    put16(s, entries);
    put16(s, entries);
    put32(s, cd_size);
    put32(s, pos - cd_size);
    put16(s, 0);
    return s;
}

// Folds find_end_record's result into one string, the error text or "accepted", so each case
// compares failure and success with a single CHECK_EQ.
std::string end_error(const std::string& bytes) {
    File f = file_of(bytes);
    auto r = find_end_record(f);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "accepted";
}

// One member's streamed output, together with the text of whatever ended it.
struct Streamed {
    std::string data;
    std::string error;  // "ok" when the member ended cleanly
};

// Opens member i as a MemberStream, on a thread of its own when `ahead`, and pulls pieces until a
// zero-byte read or an error. An OpenFailure returns at once with empty data and the failure's
// text. Piece sizes come from a generator seeded by i + max_piece, so the two runs made by
// stream_member ask for the same sequence of sizes.
Streamed stream_member_once(Archive& archive, size_t i, size_t max_piece, bool fixed, bool ahead, uint64_t memory) {
    Streamed out{"", "ok"};
    auto opened = MemberStream::open(archive, i, memory, ahead);
    if (auto* e = std::get_if<OpenFailure>(&opened)) {
        out.error = e->error;
        return out;
    }
    // Past the OpenFailure check the variant can only hold the stream.
    MemberStream& stream = std::get<MemberStream>(opened);
    // Example: member 1 with max_piece 300 seeds 301 in both the direct and the read-ahead run.
    check::Random random(i + max_piece);
    std::string piece(max_piece, '\0');
    for (;;) {
        // A random size lies in 1..max_piece and is never 0, so a zero result can only mean the
        // member ended. With max_piece 2 each request is 1 or 2 bytes.
        auto got = stream.read(piece.data(), fixed ? max_piece : 1 + random.next() % max_piece);
        if (auto* e = std::get_if<std::string>(&got)) {
            out.error = *e;
            // An error stays.
            auto again = stream.read(piece.data(), max_piece);
            // The double parentheses keep the && expression one macro argument. The second read
            // must repeat the first error text exactly.
            CHECK((std::holds_alternative<std::string>(again) && std::get<std::string>(again) == *e));
            break;
        }
        if (std::get<size_t>(got) == 0) break;
        out.data.append(piece.data(), std::get<size_t>(got));
    }
    // produced() must count exactly the bytes handed out, also when an error ended the loop, so
    // output delivered before a fault is accounted for.
    CHECK_EQ(stream.produced(), out.data.size());
    return out;
}

// Member i through a MemberStream, read in pieces of 1 to max_piece bytes
// (all of max_piece when `fixed`); read ahead on a thread of its own, it
// must give the same bytes and the same error. Its decoder may claim up to `memory` bytes.
Streamed stream_member(Archive& archive, size_t i, size_t max_piece = 300, bool fixed = false,
                       uint64_t memory = UINT64_MAX) {
    // The same member is read twice, directly and with read-ahead. Any difference in bytes or
    // error fails a check, and only the direct result is returned.
    Streamed out = stream_member_once(archive, i, max_piece, fixed, false, memory);
    Streamed ahead = stream_member_once(archive, i, max_piece, fixed, true, memory);
    CHECK_EQ(ahead.error, out.error);
    CHECK(ahead.data == out.data);
    return out;
}

}  // namespace

// ---- OS layer ---------------------------------------------------------------

TEST(os_errors_read_as_description_and_number) {
    // Errno 2 serves as the example. The expected text pairs the platform's description with the
    // number in parentheses, and File::open must report a missing path in the same form.
    CHECK_EQ(os_error_text(2), std::string("No such file or directory (os error 2)"));
    auto f = File::open("/nonexistent/meridel.zip");
    CHECK((std::holds_alternative<std::string>(f) &&
           std::get<std::string>(f) == "No such file or directory (os error 2)"));
}

TEST(bounded_view_hides_bytes_past_its_end) {
    File f = file_of("0123456789");
    // A view of only the first 6 of the file's 10 bytes.
    Bounded v(f, 6);
    char buf[16];
    // count turns an error into UINT64_MAX, a value none of the expected counts can match.
    auto count = [&](uint64_t at) {
        auto r = v.read_at(at, buf, 10);
        return std::holds_alternative<uint64_t>(r) ? std::get<uint64_t>(r) : UINT64_MAX;
    };
    // Asking for 10 bytes at offset 4 gives only the 2 bytes before the view's end (offsets 4 and
    // 5), not the 6 the file still holds.
    CHECK_EQ(count(4), 2u);
    CHECK_EQ(std::string(buf, 2), std::string("45"));
    // At the view's end, and far beyond it, a read returns 0 bytes, not an error.
    CHECK_EQ(count(6), 0u);
    CHECK_EQ(count(100), 0u);
}

// ---- end-record search ------------------------------------------------------

TEST(end_record_search_accepts_only_consistent_records) {
    // A one-member archive with no comment, so its end record is its last 22 bytes. broken and
    // fake_only rely on that offset.
    const std::string one = build({.members = {plain("stops.txt", "stop_id\n1\n")}});
    // A fake record inside the comment whose own comment fits: found first, must be passed over.
    std::string fake_in_comment = end_record_at(0, 0, 7);
    // Thirty filler bytes, then a record claiming a 30-byte directory at offset 0. Offset plus
    // size reaches the record, so the search accepts it with 5 entries although the filler is no
    // directory at all.
    const std::string fake_end_in_data = std::string(30, 'x') + end_record_at(30, 30, 5);
    std::string broken = one;
    // Overwriting the byte at size - 22 destroys the first byte of the real record's signature.
    broken[broken.size() - 22] = 'Q';  // the real record's signature
    // This fake sits in member data after the member's local header, not at offset 0 where its
    // empty directory at offset 0 would put it. fake_only then destroys the real record, so the
    // fake alone remains.
    const std::string fake_member = build({.members = {plain("a.txt", end_record_at(0, 0, 9) + "tail")}});
    std::string fake_only = fake_member;
    fake_only[fake_only.size() - 22] = 'Q';

    // Each case names its bytes, the expected outcome text, and the entry count to check when a
    // record is accepted. entries defaults to 0.
    struct Case {
        const char* what;
        std::string bytes;
        std::string result;
        uint64_t entries = 0;
    } cases[] = {
        {"empty file", "", "no end-of-central-directory record found"},
        {"21 bytes", std::string(21, '\0'), "no end-of-central-directory record found"},
        {"lone consistent record", end_record_at(0, 0, 0), "accepted", 0},
        {"archive", one, "accepted", 1},
        {"with comment", build({.members = {plain("a", "b")}, .comment = "feed comment"}), "accepted", 1},
        {"fake record in comment", build({.members = {plain("a", "b"), plain("c", "d")}, .comment = fake_in_comment}), "accepted", 2},
        {"consistent record after junk", fake_end_in_data, "accepted", 5},
        {"real record destroyed", broken, "no end-of-central-directory record found"},
        {"only a fake record in member data", fake_only, "no end-of-central-directory record found"},
        {"zip64", build({.members = {plain("a", "b"), plain("c", "d")}, .zip64_end = true}), "accepted", 2},
    };
    // 21 zero bytes are one short of the smallest record. The lone record at offset 0 claims an
    // empty directory at offset 0, which ends exactly where the record stands.
    for (const Case& c : cases) {
        File f = file_of(c.bytes);
        auto r = find_end_record(f);
        std::string got = std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "accepted";
        // The case name is appended to both sides, so a failure report shows which case went
        // wrong.
        CHECK_EQ(got + " / " + c.what, c.result + " / " + c.what);
        // The count comes from whichever record was accepted. For "fake record in comment" it must
        // be the real record's 2, not the fake's 7.
        if (auto* end = std::get_if<EndRecord>(&r)) CHECK_EQ(end->entries, c.entries);
    }
}

TEST(end_record_bounds_the_archive_before_appended_junk) {
    const std::string archive = build({.members = {plain("stops.txt", "stop_id\n1\n")}, .comment = "hello"});
    // The junk carries an end-record signature of its own, at a position that does not fit it.
    std::string junk = std::string(100, 'j') + end_record_at(archive.size(), 100, 3) + "zz";
    // The appended record sits at archive.size() + 100 but claims a 100-byte directory ending at
    // archive.size(). Its own position contradicts it, so the search must go back to the real
    // record.
    File f = file_of(archive + junk);
    auto r = find_end_record(f);
    CHECK(std::holds_alternative<EndRecord>(r));
    if (auto* end = std::get_if<EndRecord>(&r)) {
        // archive_end is the first byte after the real record and its "hello" comment, which is
        // the length of the archive without the junk.
        CHECK_EQ(end->archive_end, archive.size());
        CHECK_EQ(end->entries, 1u);
    }
    Opened o = open_bytes(archive + std::string(1 << 17, '\x50'));  // junk longer than the tail buffer
    CHECK(o.archive.has_value());
    if (o.archive) {
        // Member 0 still reads back whole, so the trailing bytes do not disturb locating its data.
        ReadResult rr = o.archive->read(0, UINT64_MAX);
        CHECK(!rr.error);
        CHECK_EQ(text(rr.data), std::string("stop_id\n1\n"));
    }
}

TEST(zip64_end_record_rules) {
    const std::string good = build({.members = {plain("a", "b")}, .zip64_end = true});
    // The archive has no comment, so the classic record is the last 22 bytes, the ZIP64 locator is
    // the 20 before it, and the ZIP64 record is the 56 before that. Patch offsets below are fields
    // inside these: locator + 8 is the record offset, and rec + 32, rec + 40 and rec + 48 are the
    // total entry count, the directory size and the directory offset.
    const size_t eocd = good.size() - 22, locator = eocd - 20, rec = locator - 56;
    // Copies the valid archive and overwrites bytes at one offset, so each case differs from good
    // in one field only.
    auto patched = [&](size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    std::string moved_offset;  // the directory no longer ends at the record
    // good.size() - 22 - 20 - 56 is rec, so this offset is rec - 45.
    put64(moved_offset, good.size() - 22 - 20 - 56 - 45);
    std::string wrapping;  // size + offset wraps around to the record's offset
    // Size UINT64_MAX plus offset rec + 1 equals rec modulo 2^64, yet this case must still be
    // refused.
    put64(wrapping, UINT64_MAX);
    put64(wrapping, rec + 1);
    std::string shifted;  // record offset beyond locator - 56
    // locator - 55 is rec + 1, one byte past where the record really starts.
    put64(shifted, locator - 55);
    std::string big_entries;
    put64(big_entries, 4097);
    // "bad record signature" writes the locator's own signature where the record's belongs, and
    // "bad locator signature" changes the locator's last signature byte.
    struct Case {
        const char* what;
        std::string bytes;
        std::string result;
    } cases[] = {
        {"valid", good, "accepted"},
        {"bad locator signature", patched(locator, "PK\x06\x08"), "no end-of-central-directory record found"},
        {"bad record signature", patched(rec, "PK\x06\x07"), "no end-of-central-directory record found"},
        {"record offset past locator - 56", patched(locator + 8, shifted), "no end-of-central-directory record found"},
        {"record not where size + offset say", patched(rec + 48, moved_offset), "no end-of-central-directory record found"},
        {"size + offset overflows", patched(rec + 40, wrapping), "no end-of-central-directory record found"},
        {"entry count from the zip64 record", patched(rec + 32, big_entries),
         "archive declares 4097 entries, over the 4096-entry limit"},
    };
    // Each case runs the whole end-record search. Every patch turns the result into a refusal,
    // except the entry-count one, which gives the limit error with the count read from the ZIP64
    // record.
    for (const Case& c : cases) CHECK_EQ(end_error(c.bytes) + " / " + c.what, c.result + " / " + c.what);
}

TEST(directory_limits) {
    // The count is refused from the end record alone, so no records need exist.
    Layout at_limit{.members = {plain("a", "b")}};
    // Layout.entries sets the count written in the end record, apart from the one member really
    // present. At 4096 the end record alone is accepted.
    at_limit.entries = 4096;
    CHECK_EQ(end_error(build(at_limit)), std::string("accepted"));
    at_limit.entries = 4097;
    CHECK_EQ(end_error(build(at_limit)), std::string("archive declares 4097 entries, over the 4096-entry limit"));

    // A directory one byte over the limit, held in a sparse file; the size is refused before the count.
    const uint64_t cd = kMaxCentralDirectoryBytes + 1;
    // The record claims a cd-byte directory at offset 0 ending at cd. Its 65000 entries also
    // exceed the count limit, yet the message must be about size.
    File big = file_of(end_record_at(cd, cd, 65000), cd);
    auto r = find_end_record(big);
    CHECK((std::holds_alternative<std::string>(r) &&
           std::get<std::string>(r) == "central directory of 268435457 bytes exceeds the 268435456-byte limit"));
    // One byte smaller, exactly at the limit and with 0 entries, the record is accepted.
    File at = file_of(end_record_at(cd - 1, cd - 1, 0), cd - 1);
    CHECK(std::holds_alternative<EndRecord>(find_end_record(at)));
}

// ---- directory walk ---------------------------------------------------------

TEST(directory_walk_errors_match_in_prescan_and_reader) {
    // Builds a central-directory header of 46 fixed bytes plus the name: signature, 24 zero bytes
    // through the sizes, the name and extra lengths at offsets 28 and 30, then 14 zero bytes for
    // comment length, disk, attributes and local offset. Only the lengths vary, so each case
    // breaks one rule of the walk.
    auto record = [](uint16_t name_len, uint16_t extra_len, std::string name) {
        std::string s;
        put32(s, 0x02014b50);
        s += std::string(24, '\0');
        put16(s, name_len);
        put16(s, extra_len);
        s += std::string(14, '\0');
        return s + name;
    };
    std::string bad_sig = record(1, 0, "a");
    // Overwrites the first signature byte.
    bad_sig[0] = 'X';
    // "short record" is 45 bytes, one short of 46. In the extra-field case the first record's 50
    // extra bytes reach past the 47 bytes that remain, leaving no room for entry two. The expected
    // error names the truncated record.
    struct Case {
        const char* what;
        std::string directory;
        uint64_t entries;
        std::string error;
    } cases[] = {
        {"short record", record(0, 0, "").substr(0, 45), 1, "truncated central-directory record"},
        {"count beyond records", record(1, 0, "a"), 2, "truncated central-directory record"},
        {"bad signature", bad_sig, 1, "invalid central-directory record signature"},
        {"name past the end", record(10, 0, "abc"), 1, "truncated central-directory file name"},
        {"extra field runs into missing record", record(1, 50, "a") + record(1, 0, "b"), 2,
         "truncated central-directory record"},
    };
    for (const Case& c : cases) {
        // raw_directory replaces the directory build would write, and entries sets the count the
        // end record claims for it.
        Layout l;
        l.raw_directory = c.directory;
        l.entries = c.entries;
        Opened o = open_bytes(build(l));
        // open_bytes runs the full reader, whose error must equal the prescan's below.
        CHECK_EQ(o.error + " / reader / " + c.what, c.error + " / reader / " + c.what);
        auto end = find_end_record(o.file);
        // The end record is intact in every case, so std::get succeeds and only the directory walk
        // can fail.
        auto names = central_directory_names(o.file, std::get<EndRecord>(end));
        std::string got = std::holds_alternative<std::string>(names) ? std::get<std::string>(names) : "names";
        CHECK_EQ(got + " / prescan / " + c.what, c.error + " / prescan / " + c.what);
    }
}

TEST(member_names_decode) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // Flag 0x800 is the ZIP UTF-8 name bit. The unflagged "caf" name is valid UTF-8, so the reader
    // keeps it as UTF-8. Flagged malformed sequences get the same replacements from both readers,
    // and only the last case, unflagged and invalid, makes them differ.
    struct Case {
        std::string raw;
        uint16_t flags;
        std::string prescan;  // always lossy UTF-8
        std::string reader;   // UTF-8 when flagged or valid, else CP437
    } cases[] = {
        {"stops.txt", 0, "stops.txt", "stops.txt"},
        {"caf\xC3\xA9.txt", 0, "caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
        {"a\xF0\x9F\x98" "b", 0x800, "a" + fffd + "b", "a" + fffd + "b"},
        {"\xE0\x80\xAF", 0x800, fffd + fffd + fffd, fffd + fffd + fffd},
        {"\xED\xA0\x80", 0x800, fffd + fffd + fffd, fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", 0x800, fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd},
        {"\xE2\x82x\xC3", 0x800, fffd + "x" + fffd, fffd + "x" + fffd},
        {"\x80\xE9\xFF", 0, fffd + fffd + fffd, "\xC3\x87\xCE\x98\xC2\xA0"},
    };
    // All cases become members of one archive in order, so entry i and name i line up with case i.
    Layout l;
    for (const Case& c : cases) {
        Member m = plain(c.raw, "x");
        m.flags = c.flags;
        l.members.push_back(m);
    }
    Opened o = open_bytes(build(l));
    CHECK(o.archive.has_value());
    // The prescan names come from the directory alone, apart from the opened Archive.
    auto names = central_directory_names(o.file, std::get<EndRecord>(find_end_record(o.file)));
    CHECK(std::holds_alternative<std::vector<std::string>>(names));
    // Returning here avoids indexing a failed result. The CHECKs above have already recorded the
    // failure.
    if (!o.archive || !std::holds_alternative<std::vector<std::string>>(names)) return;
    for (size_t i = 0; i < std::size(cases); ++i) {
        CHECK_EQ(std::get<std::vector<std::string>>(names)[i], cases[i].prescan);
        CHECK_EQ(o.archive->entry(i).name, cases[i].reader);
    }
}

TEST(entry_metadata) {
    // A Unix mode of 0100644 goes in the high 16 bits of the external attributes and must come
    // back as unix_mode.
    Member unix_file = plain("u", "data");
    unix_file.external = 0100644u << 16;
    Member dos_file = plain("d", "data");
    // With made_by's high (host) byte 0 and a low attribute bit 0x20, the same high bits must give
    // unix_mode 0, so with this made_by they are not taken as a mode.
    dos_file.made_by = 0x0014;
    dos_file.external = 0100644u << 16 | 0x20;
    Member big = plain("z", "zip64 sized");
    // The member is built in ZIP64 form. The entry must still report the true 11-byte sizes, and
    // the data must read back.
    big.zip64 = true;
    Opened o = open_bytes(build({.members = {unix_file, dos_file, big}}));
    CHECK(o.archive.has_value());
    if (!o.archive) return;
    CHECK_EQ(o.archive->entry(0).unix_mode, 0100644u);
    CHECK_EQ(o.archive->entry(1).unix_mode, 0u);
    const Entry& z = o.archive->entry(2);
    CHECK_EQ(z.uncompressed_size, 11u);
    CHECK_EQ(z.compressed_size, 11u);
    CHECK(z.local_header_offset > 0);
    CHECK_EQ(text(o.archive->read(2, UINT64_MAX).data), std::string("zip64 sized"));

    // A record whose all-ones size has no ZIP64 field to complete it.
    Member broken = plain("z", "x");
    // All ones in a 32-bit size is the ZIP64 escape. With no ZIP64 extra field to supply the real
    // value, opening fails.
    broken.csize = 0xffffffff;
    CHECK_EQ(open_bytes(build({.members = {broken}})).error, std::string("missing ZIP64 extra field"));
}

// ---- members ----------------------------------------------------------------

TEST(every_codec_round_trips_and_respects_the_cap) {
    // Each codec in kCodecs encodes the same 1,500,000 bytes, once as a plain member and once with
    // a data descriptor.
    const std::string data = sample(1500000);
    for (const Codec& c : kCodecs) {
        // A data descriptor leaves the local header's sizes zero; the directory's are used.
        Member described = encoded(c, "late.txt", data);
        // Bit 3 of the flags marks a data descriptor.
        described.flags |= 8;
        Opened o = open_bytes(build({.members = {encoded(c, "stops.txt", data), described}}));
        CHECK(o.archive.has_value());
        if (!o.archive) continue;
        const std::string what = std::string(" / ") + c.name;
        CHECK_EQ(o.archive->open_error(0).value_or("ok") + what, "ok" + what);
        for (size_t i = 0; i < 2; ++i) {
            // A cap of exactly the data size is not exceeded: allowed == size must succeed with
            // over false.
            for (uint64_t allowed : {uint64_t{UINT64_MAX}, uint64_t{data.size()}}) {
                ReadResult r = o.archive->read(i, allowed);
                CHECK_EQ(r.error.value_or("ok") + what, "ok" + what);
                CHECK(!r.over);
                CHECK_EQ(r.produced, data.size());
                CHECK(text(r.data) == data);
            }
        }
        // One byte under the size, the read reports over. produced and data both hold data.size(),
        // which is allowed + 1, so the read goes one byte past the cap.
        ReadResult tight = o.archive->read(0, data.size() - 1);
        CHECK_EQ(tight.error.value_or("ok") + what, "ok" + what);
        CHECK(tight.over);
        CHECK_EQ(tight.produced, data.size());
        CHECK_EQ(tight.data.size(), data.size());
        // Streamed in pieces of many sizes, each decoder resuming where it stopped.
        for (size_t piece : {size_t{300}, size_t{1} << 20}) {
            Streamed st = stream_member(*o.archive, 1, piece);
            CHECK_EQ(st.error + what, "ok" + what);
            CHECK(st.data == data);
        }
    }
}

TEST(a_stream_read_ahead_can_be_dropped_at_any_point) {
    // The thread reading ahead waits on a full ring; dropping the stream must stop it.
    std::string data;
    for (uint64_t i = 0; data.size() < (size_t{9} << 20); ++i) data += "row " + std::to_string(i * 7919 % 100003) + "\n";
    // Method 8 is Deflate, and deflate_raw supplies the packed bytes.
    Opened o = open_bytes(build({.members = {plain("stop_times.txt", data, 8, deflate_raw(data))}}));
    CHECK(o.archive);
    if (!o.archive) return;
    // The stream is read for 0 bytes, 1 byte, 3 MiB or the whole member, then destroyed at the end
    // of the iteration while its thread may still be reading ahead. A hang here means the drop did
    // not stop that thread.
    for (size_t read : {size_t{0}, size_t{1}, size_t{3} << 20, data.size()}) {
        auto opened = MemberStream::open(*o.archive, 0, UINT64_MAX, true);
        CHECK(std::holds_alternative<MemberStream>(opened));
        MemberStream& stream = std::get<MemberStream>(opened);
        std::string got(read, '\0');
        size_t at = 0;
        while (at < read) {
            auto n = stream.read(got.data() + at, read - at);
            // A zero read or an error before `read` bytes leaves at short, which the check below
            // reports.
            if (!std::holds_alternative<size_t>(n) || std::get<size_t>(n) == 0) break;
            at += std::get<size_t>(n);
        }
        CHECK_EQ(at, read);
        CHECK(got == data.substr(0, read));
    }
}

TEST(small_members_stream_whole_in_pieces_of_every_size) {
    // Whatever piece ends the output, a decoder may still hold output of its
    // own when its input is all taken: that is no truncation. (zlib does when
    // a match is being copied out and its last input byte also held the end.)
    std::string data = "agency_id,agency_name,agency_url,agency_timezone\n";
    // The data grows by one row per pass, so 30 member sizes are tried, each with every codec and
    // every fixed piece size from 1 to 40.
    for (int rows = 1; rows <= 30; ++rows) {
        data += "A" + std::to_string(rows % 7) + ",Agency " + std::to_string(rows * 13 % 5) + ",https://example.org,Europe/Rome\n";
        for (const Codec& c : kCodecs) {
            Opened o = open_bytes(build({.members = {encoded(c, "agency.txt", data)}}));
            if (!o.archive) {
                CHECK(false);
                continue;
            }
            for (size_t piece = 1; piece <= 40; ++piece) {
                // fixed is true, so every request is exactly `piece` bytes, and the last request
                // falls at a different place relative to the end as data and piece vary.
                Streamed st = stream_member(*o.archive, 0, piece, true);
                const std::string what = std::string(" / ") + c.name + ", " + std::to_string(data.size()) +
                                         " bytes in pieces of " + std::to_string(piece);
                CHECK_EQ(st.error + what, "ok" + what);
                CHECK(st.data == data);
            }
        }
    }
}

TEST(a_member_lying_small_never_yields_more_than_allowed_plus_one) {
    // One MiB of zeros packs far below its size, while usize claims just 10 bytes.
    const std::string zeros(1 << 20, '\0');
    for (const Codec& c : kCodecs) {
        Member bomb = encoded(c, "stop_times.txt", zeros);
        bomb.usize = 10;
        Opened o = open_bytes(build({.members = {bomb}}));
        if (!o.archive) {
            CHECK(false);
            continue;
        }
        ReadResult r = o.archive->read(0, 100);
        const std::string what = std::string(" / ") + c.name;
        CHECK(r.data.size() == r.produced);
        // A codec whose stream marks its own end decodes past the false size up to the cap: a cap
        // of 100 gives 101 bytes and over, with no error.
        if (c.self_terminating) {
            CHECK_EQ(std::to_string(r.produced) + what, "101" + what);
            CHECK(r.over);
            CHECK(!r.error);
        } else {
            // The declared size is the stream's only end, so the lie stops it early.
            CHECK_EQ(std::to_string(r.produced) + what, "10" + what);
            CHECK(!r.over);
            // A codec that is not self-terminating must stop at exactly the 10 declared bytes with
            // the LZMA error text.
            CHECK_EQ(r.error.value_or("no error"), std::string("corrupt LZMA stream"));
        }
    }
}

TEST(deflate_sizes_declared_wrongly_still_decode) {
    const std::string data = sample(300000);
    const std::string packed = deflate_raw(data);
    // Honest, too small (the one-shot buffer overflows), and beyond any deflate ratio.
    for (uint64_t declared : {uint64_t{data.size()}, uint64_t{10}, uint64_t{packed.size()} * 5000}) {
        Member m = plain("trips.txt", data, 8, packed);
        m.usize = declared;
        Opened o = open_bytes(build({.members = {m}}));
        if (!o.archive) {
            CHECK(false);
            continue;
        }
        ReadResult r = o.archive->read(0, UINT64_MAX);
        CHECK(!r.error);
        CHECK(text(r.data) == data);
        // Whatever size is declared, a 1000-byte cap yields 1001 bytes and sets over.
        ReadResult capped = o.archive->read(0, 1000);
        CHECK(capped.over);
        CHECK_EQ(capped.produced, 1001u);
        CHECK_EQ(capped.data.size(), 1001u);
    }
}

TEST(damaged_members_are_errors) {
    const std::string data = sample(200000);
    const std::string packed = deflate_raw(data);
    // A stored member whose CRC field is replaced.
    Member wrong_crc = plain("a", "hello");
    wrong_crc.crc = 0x12345678;
    Member deflate_wrong_crc = plain("b", data, 8, packed);
    // Flipping the low bit makes the expected CRC crc_of(data) ^ 1, which the message text below
    // is built from.
    deflate_wrong_crc.crc ^= 1;
    Member streamed_wrong_crc = deflate_wrong_crc;  // implausible size: the streaming path
    streamed_wrong_crc.usize = uint64_t{1} << 40;
    // Only the first half of the Deflate data remains.
    Member cut = plain("c", data, 8, packed.substr(0, packed.size() / 2));
    Member bad_block = plain("d", "x", 8, "\x07");
    // Methods 93, 12 and 14 are Zstandard, bzip2 and LZMA in ZIP numbering, each given bytes that
    // form no valid stream of its kind. The LZMA bytes are expected to be refused for their
    // property size.
    Member bad_zstd = plain("e", "x", 93, "not zstd");
    Member bad_bzip2 = plain("f", "x", 12, "BZh9 not really");
    Member bad_lzma = plain("g", "x", 14, std::string("\x10\x02\x07\x00", 4));

    // Builds the expected text from the flipped CRC as the expected value and the true CRC as the
    // computed one, both as 8 hex digits.
    char expected[100];
    std::snprintf(expected, sizeof expected, "checksum mismatch: expected 0x%08x, computed 0x%08x", crc_of(data) ^ 1,
                  crc_of(data));
    struct Case {
        Member m;
        std::string error;
    } cases[] = {
        {wrong_crc, "checksum mismatch: expected 0x12345678, computed 0x3610a686"},
        {deflate_wrong_crc, expected},
        {streamed_wrong_crc, expected},
        {cut, "truncated deflate stream"},
        {bad_block, "corrupt deflate stream: invalid block type"},
        {bad_zstd, "corrupt zstd stream: Unknown frame descriptor"},
        {bad_bzip2, "corrupt bzip2 stream"},
        {bad_lzma, "invalid LZMA header: properties of 7 bytes"},
    };
    for (const Case& c : cases) {
        Opened o = open_bytes(build({.members = {c.m}}));
        if (!o.archive) {
            CHECK(false);
            continue;
        }
        ReadResult r = o.archive->read(0, UINT64_MAX);
        CHECK_EQ(r.error.value_or("no error"), c.error);
        // A damaged member is an error, never an over-cap result.
        CHECK(!r.over);
        // A cut Deflate stream still returns the bytes decoded before the cut, with produced
        // matching the data size.
        if (c.error == "truncated deflate stream") CHECK((r.produced > 0 && r.produced == r.data.size()));
        // A stream hands out what it decoded before the fault, then the same error.
        Streamed st = stream_member(*o.archive, 0);
        CHECK_EQ(st.error, c.error);
        // Member "a" holds "hello", and every other case was built from data, so the streamed
        // bytes must be a prefix of that.
        const std::string content = c.m.name == "a" ? "hello" : data;
        CHECK(content.compare(0, st.data.size(), st.data) == 0);
    }
}

TEST(open_error_names_what_cannot_be_read) {
    // Bit 0 of the flags marks encryption.
    Member encrypted = plain("a", "x");
    encrypted.flags = 1;
    struct Case {
        Member m;
        std::string error;
    } cases[] = {
        {encrypted, "encrypted member: password-protected entries are not supported"},
        {plain("b", "x", 6, "x"), "unsupported compression method Implode (6)"},
        {plain("c", "x", 97, "x"), "unsupported compression method WavPack (97)"},
        {plain("d", "x", 77, "x"), "unsupported compression method 77"},
    };
    // Each unreadable member must give the same text from open_error, from a whole read and from a
    // stream. Methods 6 and 97 are reported by name, while 77 is reported by number only.
    for (const Case& c : cases) {
        Opened o = open_bytes(build({.members = {c.m}}));
        if (!o.archive) {
            CHECK(false);
            continue;
        }
        CHECK_EQ(o.archive->open_error(0).value_or("ok"), c.error);
        CHECK_EQ(o.archive->read(0, UINT64_MAX).error.value_or("ok"), c.error);
        CHECK_EQ(stream_member(*o.archive, 0).error, c.error);
    }
}

TEST(member_data_must_lie_inside_the_view) {
    Member liar = plain("stops.txt", "stop_id\n");
    // The directory claims 5000 compressed bytes where the member holds 8.
    liar.csize = 5000;
    // The junk would supply the missing bytes if the reader could see past the archive.
    Opened o = open_bytes(build({.members = {liar}, .junk = std::string(10000, 'j')}));
    CHECK(o.archive.has_value());
    if (!o.archive) return;
    // locate reports no error, since the local header itself is well formed. The overrun shows up
    // in read, in the stream and in read_raw.
    CHECK(!o.archive->locate(0));
    CHECK_EQ(o.archive->read(0, UINT64_MAX).error.value_or("ok"), std::string("member data runs past the end of the archive"));
    CHECK_EQ(stream_member(*o.archive, 0).error, std::string("member data runs past the end of the archive"));
    auto raw = o.archive->read_raw(0);
    CHECK((std::holds_alternative<std::string>(raw) &&
           std::get<std::string>(raw) == "member data runs past the end of the archive"));
}

TEST(local_headers_are_checked_and_raw_bytes_copied) {
    const std::string data = sample(5000);
    const std::string packed = deflate_raw(data);
    std::string bytes = build({.members = {plain("a", data, 8, packed), plain("b", "second")}});
    Opened o = open_bytes(bytes);
    CHECK(o.archive.has_value());
    if (!o.archive) return;
    auto raw = o.archive->read_raw(0);
    // read_raw returns the stored bytes unchanged, exactly as deflate_raw produced them.
    CHECK((std::holds_alternative<Bytes>(raw) && text(std::get<Bytes>(raw)) == packed));

    // The offset of member 1's local header comes from the directory.
    const uint64_t second = o.archive->entry(1).local_header_offset;
    // Byte 2 of the local header is the third byte of its signature.
    bytes[second + 2] = 'X';
    Opened bad = open_bytes(bytes);
    // The directory is intact, so the archive still opens, and the damage surfaces only when
    // member 1 is located.
    CHECK(bad.archive.has_value());
    if (!bad.archive) return;
    CHECK_EQ(bad.archive->locate(1).value_or("ok"), std::string("invalid local file header signature"));
    CHECK_EQ(bad.archive->read(1, UINT64_MAX).error.value_or("ok"), std::string("invalid local file header signature"));
    CHECK_EQ(stream_member(*bad.archive, 1).error, std::string("invalid local file header signature"));
    // Member 0's header is untouched and still locates.
    CHECK(!bad.archive->locate(0));
}

// ---- Deflate64 ----------------------------------------------------------------

namespace {

// A final fixed-code block around `body`.
std::string fixed_block(const std::function<void(BitWriter&)>& body) {
    // Bit 1 is BFINAL, then 2 bits give block type 1, the fixed Huffman code. body writes symbols,
    // symbol 256 ends the block, and align pads to a byte.
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    body(w);
    fixed_symbol(w, 256);
    w.align();
    return w.out;
}

void literals(BitWriter& w, const std::string& s) {
    // The uint8_t cast keeps bytes above 127 as symbols 128 to 255.
    for (char c : s) fixed_symbol(w, static_cast<uint8_t>(c));
}

std::string random_bytes(size_t n, uint64_t seed) {
    // Seeded, so the same arguments give the same bytes on every run.
    check::Random random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random.next());
    return s;
}

// Raw inflate by zlib; nullopt when zlib finds the stream corrupt or cut short.
std::optional<std::string> zlib_inflate(const std::string& packed, size_t limit) {
    z_stream zs{};
    // Negative window bits ask zlib for raw Deflate with no zlib header and a 32 KiB window.
    inflateInit2(&zs, -15);
    std::string out(limit, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // One Z_FINISH call with all the input. Output that needs more than limit leaves rc short of
    // Z_STREAM_END, so it also yields nullopt.
    const int rc = inflate(&zs, Z_FINISH);
    // Shrinks the buffer to what zlib wrote before returning.
    out.resize(zs.total_out);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Decoder output plus "ok", the decoder's error text, or "runaway".
struct Decoding {
    std::string data;
    std::string error;  // "ok" once the stream ended cleanly
};

// A stream through the decoder alone, in pieces of 1 to max_piece bytes.
Decoding decode_in_pieces(std::unique_ptr<Decoder> dec, const std::string& packed, size_t max_piece, uint64_t seed) {
    // Source wraps the whole packed input, and the decoder takes input from it as it runs while
    // output is asked for in random sizes.
    Source src({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()});
    check::Random random(seed);
    Decoding d;
    std::string piece(max_piece, '\0');
    for (;;) {
        // Output requests are 1 to max_piece bytes, varying with the seed.
        const size_t n = 1 + random.next() % max_piece;
        Decoder::Step s = dec->run(src, reinterpret_cast<uint8_t*>(piece.data()), n);
        // A step may write fewer bytes than asked, never more.
        CHECK(s.produced <= n);
        d.data.append(piece, 0, s.produced);
        // Output from the step that reported the error is kept, so d.data holds everything decoded
        // before the fault.
        if (s.error) {
            d.error = *s.error;
            return d;
        }
        if (s.ended) {
            d.error = "ok";
            return d;
        }
        // The 64 MiB stop ends the loop for a decoder that never reports an end.
        if (d.data.size() > (size_t{64} << 20)) {
            d.error = "runaway";
            return d;
        }
    }
}

}  // namespace

TEST(deflate64_codes_that_deflate_lacks_decode_everywhere_a_member_is_read) {
    // Random literals, so a copy from a wrong distance shows up as different output.
    const std::string far40 = random_bytes(40000, 1), far60 = random_bytes(65536, 2);
    struct Case {
        const char* what;
        std::string packed;
        std::string data;
    } cases[] = {
        {"length code 285 with 16 extra bits",
         fixed_block([](BitWriter& w) {
             literals(w, "ab");
             // 65538 is the largest length Deflate64's code 285 gives (base 3 plus 16 extra bits),
             // whereas in Deflate that code means 258 with no extra bits.
             fixed_match(w, 65538, 2, true);
             fixed_match(w, 3, 1, true);
             fixed_match(w, 40000, 5, true);
         }),
         [] {
             // The expected bytes traced by hand: the distance-2 match repeats "ab" until 2 +
             // 65538 = 65540 bytes.
             std::string s = "ab";
             while (s.size() < 65540) s += s.substr(s.size() - 2, 2);
             s.resize(65540);
             // Then come three copies of the last byte from the distance-1 match, and 40000 bytes
             // each copied from five back.
             s += std::string(3, s.back());
             for (int i = 0; i < 40000; ++i) s += s[s.size() - 5];
             return s;
         }()},
        {"distance code 30",
         fixed_block([&](BitWriter& w) {
             literals(w, far40);
             // Distance 40000 after 40000 literals points at the first byte, beyond Deflate's
             // 32768 limit, and 32769 is the smallest distance of code 30.
             fixed_match(w, 300, 40000, false);
             fixed_match(w, 258, 32769, false);
         }),
         [&] {
             std::string s = far40 + far40.substr(0, 300);
             return s + s.substr(s.size() - 32769, 258);
         }()},
        {"distance code 31, to the window's far end",
         fixed_block([&](BitWriter& w) {
             literals(w, far60);
             // Distance 65536 reaches the first literal, the farthest a 64 KiB window allows, and
             // 49153 is the smallest distance of code 31.
             fixed_match(w, 1000, 65536, false);
             fixed_match(w, 1000, 49153, false);
         }),
         [&] {
             std::string s = far60 + far60.substr(0, 1000);
             return s + s.substr(s.size() - 49153, 1000);
         }()},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(" / ") + c.what;
        // Read as Deflate, each stream is either refused or gives other bytes.
        CHECK(zlib_inflate(c.packed, c.data.size() + 100) != c.data);
        // Method 9 is Deflate64 in ZIP numbering.
        Member m = plain("stop_times.txt", c.data, 9, c.packed);
        Opened o = open_bytes(build({.members = {m}}));
        CHECK(o.archive.has_value());
        if (!o.archive) continue;
        ReadResult r = o.archive->read(0, UINT64_MAX);
        CHECK_EQ(r.error.value_or("ok") + what, "ok" + what);
        CHECK(text(r.data) == c.data);
        // In small pieces every far match reaches back into output already handed out.
        for (size_t piece : {size_t{1} << 20, size_t{700}, size_t{3}}) {
            Streamed st = stream_member(*o.archive, 0, piece);
            CHECK_EQ(st.error + what, "ok" + what);
            CHECK(st.data == c.data);
        }
    }
}

TEST(deflate64_damage_is_an_error_with_what_came_before_it) {
    // Writes each (value, bit count) pair LSB first, pads to a byte, then appends 8 zero bytes, so
    // each header case still has input after its fields.
    auto header_only = [](std::initializer_list<std::pair<uint64_t, unsigned>> fields) {
        BitWriter w;
        for (auto [v, bits] : fields) w.put(v, bits);
        w.align();
        return w.out + std::string(8, '\0');
    };
    const std::string ab = "abcabc";
    // {1,1} is BFINAL and the next 2 bits the block type. The stored case pads 5 bits, then gives
    // LEN 5 and NLEN 5, which are not complements. HLIT 30 means 257 + 30 = 287 codes. With HCLEN
    // 0, four 3-bit code-length lengths follow: all zero is an empty set, while octal 01111 gives
    // each of them length 1, four codes where 1-bit codes have room for two.
    struct Case {
        const char* what;
        std::string packed;
        std::string error;
        std::string before = "";  // the output handed out before the fault
    } cases[] = {
        {"block type 3", header_only({{1, 1}, {3, 2}}), "corrupt deflate64 stream: invalid block type"},
        {"stored lengths not complements", header_only({{1, 1}, {0, 2}, {0, 5}, {5, 16}, {5, 16}}),
         "corrupt deflate64 stream: invalid stored block lengths"},
        {"more than 286 literal/length codes", header_only({{1, 1}, {2, 2}, {30, 5}, {0, 5}, {0, 4}}),
         "corrupt deflate64 stream: too many length or distance symbols"},
        {"no code-length code", header_only({{1, 1}, {2, 2}, {0, 5}, {0, 5}, {0, 4}, {0, 12}}),
         "corrupt deflate64 stream: invalid code lengths set"},
        {"oversubscribed code-length code", header_only({{1, 1}, {2, 2}, {0, 5}, {0, 5}, {0, 4}, {01111, 12}}),
         "corrupt deflate64 stream: invalid code lengths set"},
        {"match before the start", fixed_block([](BitWriter& w) {
             literals(w, "abc");
             fixed_match(w, 5, 4, false);
         }),
         "corrupt deflate64 stream: invalid distance too far back", "abc"},
        {"literal/length code 286", fixed_block([&](BitWriter& w) {
             literals(w, ab);
             fixed_symbol(w, 286);
         }),
         "corrupt deflate64 stream: invalid literal/length code", ab},
        {"stream cut inside a stored block", header_only({{0, 1}, {0, 2}, {0, 5}, {9, 16}, {~9 & 0xffff, 16}}).substr(0, 9),
         "truncated deflate64 stream", std::string(4, '\0')},
        {"no final block", header_only({{0, 1}, {1, 2}, {0, 7}}).substr(0, 1), "truncated deflate64 stream"},
    };
    // The cut stored block keeps 9 bytes: 1 of header, 4 of LEN and NLEN, and 4 of its 9 data
    // bytes, the appended zeros, so four zeros come out before the error. "no final block" keeps
    // one byte: the non-final bit, the fixed type, and only 5 of the 7 end-code bits.
    for (const Case& c : cases) {
        // The member's declared content is c.before + "rest", and each stream faults before
        // reaching it.
        Member m = plain("trips.txt", c.before + "rest", 9, c.packed);
        Opened o = open_bytes(build({.members = {m}}));
        if (!o.archive) {
            CHECK(false);
            continue;
        }
        const std::string what = std::string(" / ") + c.what;
        ReadResult r = o.archive->read(0, UINT64_MAX);
        CHECK_EQ(r.error.value_or("no error") + what, c.error + what);
        // Pieces of at most 2 bytes, so output is handed out before the fault, and st.data must
        // equal before exactly.
        Streamed st = stream_member(*o.archive, 0, 2);
        CHECK_EQ(st.error + what, c.error + what);
        CHECK_EQ(st.data + what, c.before + what);
    }
}

TEST(a_deflate64_stream_cut_anywhere_is_truncated) {
    // Fixed and stored blocks, long and far matches: every cut lands somewhere else in them.
    std::string data = random_bytes(3000, 3) + std::string(70000, 'z') + sample(120000);
    data += data.substr(1000, 60000);
    const std::string packed = deflate64(data);
    check::Random random(4);
    // The cuts include empty input, one and two bytes, and one byte short of the whole, plus 300
    // random cut points.
    std::vector<size_t> cuts = {0, 1, 2, packed.size() - 1};
    for (int i = 0; i < 300; ++i) cuts.push_back(random.next() % packed.size());
    for (size_t cut : cuts) {
        const std::string what = " / cut at " + std::to_string(cut) + " of " + std::to_string(packed.size());
        // Seeding with the cut varies piece sizes between cuts. Every cut stream must end with the
        // truncation error and a correct prefix.
        Decoding d = decode_in_pieces(make_inflate64(), packed.substr(0, cut), 5000, cut);
        CHECK_EQ(d.error + what, "truncated deflate64 stream" + what);
        CHECK(data.compare(0, d.data.size(), d.data) == 0);
    }
    // The uncut stream must decode fully, so the errors above come from the cuts alone.
    Decoding whole = decode_in_pieces(make_inflate64(), packed, 5000, 0);
    CHECK_EQ(whole.error, std::string("ok"));
    CHECK(whole.data == data);
}

TEST(a_deflate64_bomb_stops_at_the_budget) {
    // 30 bits for 65538 bytes: this member would give 1.3 GB.
    const std::string bomb = fixed_block([](BitWriter& w) {
        literals(w, "x");
        for (int i = 0; i < 20000; ++i) fixed_match(w, 65538, 1, true);
    });
    Member m = plain("stop_times.txt", "x", 9, bomb);
    // The declared 1000 bytes play no part: each cap below yields allowed + 1 bytes.
    m.usize = 1000;
    Opened o = open_bytes(build({.members = {m}}));
    CHECK(o.archive.has_value());
    if (!o.archive) return;
    // Caps of 0, 65537 and 10 MiB each stop at allowed + 1 with over set, so a cap of 0 still
    // yields one byte, and none is an error.
    for (uint64_t allowed : {uint64_t{0}, uint64_t{65537}, uint64_t{10} << 20}) {
        ReadResult r = o.archive->read(0, allowed);
        CHECK(r.over);
        CHECK_EQ(r.produced, allowed + 1);
        CHECK(r.data.size() == allowed + 1);
        CHECK(!r.error);
    }
}

TEST(fixed_blocks_share_one_table_so_empty_ones_cost_their_bits_only) {
    // Empty fixed blocks, 10 bits each, then one that holds the data: rebuilding
    // the fixed code per block made each bit cost a table build.
    BitWriter w;
    // 5000 empty blocks, each a non-final bit, 2 bits of fixed type and the 7-bit end code, then a
    // final fixed block holding "abc".
    for (int i = 0; i < 5000; ++i) {
        w.put(0, 1);
        w.put(1, 2);
        fixed_symbol(w, 256);
    }
    w.put(1, 1);
    w.put(1, 2);
    literals(w, "abc");
    fixed_symbol(w, 256);
    w.align();
    // plain selects the decoder's Deflate mode, and both modes are tried on the same stream.
    for (bool plain : {false, true}) {
        const std::string what = plain ? " / deflate" : " / deflate64";
        // This first decode, its result ignored, builds whatever shared tables it needs.
        decode_in_pieces(make_inflate64(plain), w.out, 7, 1);  // the shared tables, built once
        // From here the counter must not move across all 5000 fixed blocks.
        const uint64_t before = inflate64_tables_built();
        Decoding d = decode_in_pieces(make_inflate64(plain), w.out, 7, 2);
        CHECK_EQ(d.error + what, "ok" + what);
        CHECK_EQ(d.data + what, "abc" + what);
        CHECK_EQ(inflate64_tables_built() - before, 0u);
    }
    // Dynamic blocks still build their own (the count above is no idle counter).
    const uint64_t before = inflate64_tables_built();
    Decoding d = decode_in_pieces(make_inflate64(true), deflate_raw(sample(20000)), 1 << 16, 3);
    CHECK_EQ(d.error, std::string("ok"));
    // Dynamic blocks bring their own codes, so this stream must cause at least 3 builds.
    CHECK(inflate64_tables_built() - before >= 3);
}

TEST(read_as_plain_deflate_the_decoder_agrees_with_zlib) {
    // The same code reads both formats, so zlib can judge it on every kind of Deflate stream,
    // whole and damaged.
    const std::string data = sample(150000) + std::string(5000, ',') + random_bytes(20000, 5) + sample(30000);
    struct Setting {
        int level, strategy, window;
    } settings[] = {{0, Z_DEFAULT_STRATEGY, 15}, {1, Z_DEFAULT_STRATEGY, 15}, {6, Z_DEFAULT_STRATEGY, 15},
                    {9, Z_DEFAULT_STRATEGY, 9},  {6, Z_FILTERED, 15},         {6, Z_HUFFMAN_ONLY, 15},
                    {6, Z_RLE, 15},              {6, Z_FIXED, 15}};
    check::Random random(6);
    for (const Setting& s : settings) {
        z_stream zs{};
        // Negative window bits ask for raw Deflate, and -9 with level 9 gives a 512-byte window.
        // Level 0, Z_HUFFMAN_ONLY and Z_FIXED yield stored, literal-only and fixed-code output, so
        // the settings cover each block kind.
        deflateInit2(&zs, s.level, Z_DEFLATED, -s.window, 8, s.strategy);
        // deflateBound gives room for the whole output, so one Z_FINISH call completes.
        std::string packed(deflateBound(&zs, data.size()), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(packed.data());
        zs.avail_out = static_cast<uInt>(packed.size());
        deflate(&zs, Z_FINISH);
        packed.resize(zs.total_out);
        deflateEnd(&zs);
        const std::string what = " / level " + std::to_string(s.level) + " strategy " + std::to_string(s.strategy);
        for (size_t piece : {size_t{1} << 20, size_t{100}}) {
            // Seeding with piece changes the request sizes between the two runs.
            Decoding d = decode_in_pieces(make_inflate64(true), packed, piece, piece);
            CHECK_EQ(d.error + what, "ok" + what);
            CHECK(d.data == data);
        }
        // Damaged: where zlib decodes, the same bytes; where it refuses, an error too.
        for (int i = 0; i < 40; ++i) {
            std::string bad = packed;
            const size_t at = random.next() % bad.size();
            // Flips one random bit of one random byte.
            bad[at] = static_cast<char>(bad[at] ^ (1 << (random.next() % 8)));
            // zlib is given twice the original size as room.
            const std::optional<std::string> want = zlib_inflate(bad, data.size() * 2);
            Decoding d = decode_in_pieces(make_inflate64(true), bad, 4096, i);
            const std::string where = what + " / bit flipped in byte " + std::to_string(at);
            // Where zlib decodes the damaged stream, the decoder must finish "ok" with identical
            // bytes. Otherwise any error text is accepted.
            if (want) {
                CHECK_EQ(d.error + where, "ok" + where);
                CHECK(d.data == *want);
            } else {
                CHECK(d.error != "ok");
            }
        }
    }
}

TEST(members_that_7zip_writes_read_whole_and_streamed) {
    // Large enough that the budget below exceeds PPMd's smallest model (1 MiB).
    const std::string data = far_repeating_rows(2500000);
    // Method 9 is Deflate64 and 98 is PPMd, each packed by the 7z tool with the given option.
    // -mmem=1m sets PPMd's model memory to 1 MiB.
    for (const auto& [method, number] : {std::pair<std::string, uint16_t>{"Deflate64", 9}, {"PPMd -mmem=1m", 98}}) {
        std::optional<std::string> zip = seven_zip(method, {{"stop_times.txt", data}});
        // Without the 7z tool the whole test returns with a message, skipping both methods.
        if (!zip) {
            MESSAGE("7z is not installed: no archive of 7-Zip's");
            return;
        }
        Opened made = open_bytes(*zip);
        CHECK(made.archive.has_value());
        if (!made.archive) continue;
        const Entry& e = made.archive->entry(0);
        // Entry.method is the ZIP method number from the directory.
        CHECK_EQ(e.method, number);
        auto raw = made.archive->read_raw(0);
        if (!std::holds_alternative<Bytes>(raw)) {
            CHECK(false);
            continue;
        }
        const std::string packed = text(std::get<Bytes>(raw));
        // Taken for Deflate, the member is refused or differs: it does use the far matches.
        if (number == 9) CHECK(zlib_inflate(packed, data.size() + 100) != data);

        ReadResult r = made.archive->read(0, UINT64_MAX);
        CHECK_EQ(r.error.value_or("ok") + " / " + method, "ok / " + method);
        CHECK(text(r.data) == data);
        for (size_t piece : {size_t{1} << 20, size_t{1000}}) {
            Streamed st = stream_member(*made.archive, 0, piece);
            CHECK_EQ(st.error + " / " + method, "ok / " + method);
            CHECK(st.data == data);
        }

        // The member again, damaged and lying.
        Member cut = plain("stop_times.txt", data, number, packed.substr(0, packed.size() / 2));
        Member flipped = plain("stop_times.txt", data, number, packed);
        flipped.stored[packed.size() / 3] ^= 0x10;
        Member small = plain("stop_times.txt", data, number, packed);
        small.usize = 100;
        Member large = plain("stop_times.txt", data, number, packed);
        large.usize = uint64_t{1} << 40;
        Opened o = open_bytes(build({.members = {cut, flipped, small, large}}));
        CHECK(o.archive.has_value());
        if (!o.archive) continue;
        ReadResult rc = o.archive->read(0, UINT64_MAX);
        // The cut member ends in a truncation error naming its method, with only a correct prefix
        // decoded before it.
        CHECK_EQ(rc.error.value_or("no error"), "truncated " + std::string(number == 9 ? "deflate64" : "PPMd") + " stream");
        CHECK(data.compare(0, rc.data.size(), rc.data.view()) == 0);
        // The flipped member must fail whole and streamed, with any error text.
        CHECK(o.archive->read(1, UINT64_MAX).error.has_value());
        CHECK(stream_member(*o.archive, 1).error != "ok");
        // Declared at 100 bytes, member 2 still decodes past that to a half-size cap, giving cap +
        // 1 bytes.
        ReadResult rs = o.archive->read(2, data.size() / 2);
        CHECK(rs.over);
        CHECK_EQ(rs.produced, data.size() / 2 + 1);
        // A budget below the PPMd model refuses the member before decoding, streamed as read whole.
        ReadResult tiny = o.archive->read(2, 1000);
        // open is given a 1000-byte memory budget, the same figure as the read cap just above.
        auto streamed = MemberStream::open(*o.archive, 2, 1000);
        if (number == 98) {
            const std::string refusal = "PPMd model needs 1048576 bytes of memory, over the 1000-byte budget";
            CHECK_EQ(tiny.error.value_or("ok"), refusal);
            // The refusal reports the memory the model needs, and no byte was decoded.
            CHECK_EQ(tiny.memory, 1048576u);
            CHECK_EQ(tiny.produced, 0u);
            auto* refused = std::get_if<OpenFailure>(&streamed);
            CHECK((refused && refused->error == refusal && refused->memory == 1048576u));
            // With a budget of exactly the 1048576 bytes the model needs, streaming succeeds.
            CHECK_EQ(stream_member(*o.archive, 2, 1000, false, 1048576).error, std::string("ok"));
        } else {
            // For Deflate64 the 1000 limit is reached as output, so the read reports over and the
            // stream opens.
            CHECK(tiny.over);
            CHECK(std::holds_alternative<MemberStream>(streamed));
        }
        // Declared at 2^40 bytes, member 3 still reads whole and correct.
        ReadResult rl = o.archive->read(3, UINT64_MAX);
        CHECK_EQ(rl.error.value_or("ok"), std::string("ok"));
        CHECK(text(rl.data) == data);
    }
}

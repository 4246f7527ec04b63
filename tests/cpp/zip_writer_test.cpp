// The archive writer and the Deflate splice under it, checked against our own
// reader, zlib, and (where installed) Python's zipfile and Info-ZIP's unzip.
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "zip/archive.h"
#include "zip/deflate_splice.h"
#include "zip/writer.h"

using namespace meridel;
using namespace meridel::zip;

namespace {

// ---- data and codecs --------------------------------------------------------

// Kinds of input that drive a compressor to different block types.
std::string make_data(int kind, size_t n, check::Random& r) {
    std::string s;
    s.reserve(n + 64);
    // One draw per statement: the order of calls within an expression is
    // unspecified, and g++ and clang would build different data.
    switch (kind) {
        // Each line has the same layout with different numbers, for example
        // trip_42,stop_1703,08:35:00,7, which gives text with many short repeats.
        case 0:  // CSV-like text
            while (s.size() < n) {
                // The values are drawn in separate statements in a fixed order. minute lies in
                // 10..59, so the time always has two digits; trip, stop and sequence stay below
                // 5000, 20000 and 40.
                const unsigned trip = r.next() % 5000, stop = r.next() % 20000, minute = 10 + r.next() % 50,
                               sequence = r.next() % 40;
                s += "trip_" + std::to_string(trip) + ",stop_" + std::to_string(stop) + ",08:" + std::to_string(minute) +
                     ":00," + std::to_string(sequence) + "\n";
            }
            break;
        // Shifting by 3 drops the generator's low bits, and the char conversion keeps the next
        // eight bits of each draw.
        case 1:  // noise: stored blocks
            while (s.size() < n) s += static_cast<char>(r.next() >> 3);
            break;
        case 2:  // long runs: long matches, few distinct symbols
            while (s.size() < n) {
                // Each run is 1 to 3000 copies of one of a, b or c.
                const size_t run = 1 + r.next() % 3000;
                s.append(run, static_cast<char>('a' + r.next() % 3));
            }
            break;
        default:  // alternating stretches of the above
            while (s.size() < n) {
                // part is only 0, 1 or 2, so the recursion never comes back to this case. Each
                // stretch is 1 to 20000 bytes, and the whole string is cut to n at the end.
                const int part = static_cast<int>(r.next() % 3);
                const size_t length = 1 + r.next() % 20000;
                s += make_data(part, length, r);
            }
    }
    // Every kind can overshoot n with its last line, run or stretch. This trims the result to
    // exactly n, and n of 0 gives an empty string.
    s.resize(n);
    return s;
}

// Gives an empty string when libdeflate refuses to allocate a compressor, which it does for a
// level it does not accept.
std::string libdeflate_compress(const std::string& in, int level) {
    auto* c = libdeflate_alloc_compressor(level);
    if (!c) return {};
    // The buffer is the bound plus kContinuationBytes, but the compressor is offered only the
    // bound. The resize keeps just the bytes written, and a zero return (no fit) leaves it empty.
    std::string out(libdeflate_deflate_compress_bound(c, in.size()) + kContinuationBytes, '\0');
    out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size() - kContinuationBytes));
    libdeflate_free_compressor(c);
    return out;
}

std::string zlib_compress(const std::string& in, int level, int strategy) {
    z_stream zs{};
    // windowBits of -15 asks for raw Deflate with a 32 KiB window and no zlib header or trailer.
    // That is the form inflate_all and zlib_final_block open with -15. memLevel 8 is zlib's usual
    // setting.
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy);
    std::string out(deflateBound(&zs, in.size()) + kContinuationBytes, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // One Z_FINISH call completes the stream because the output buffer is at least deflateBound.
    // total_out is then the stream's length.
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Inflates a whole raw stream; empty when it is not exactly one complete stream.
std::optional<std::string> inflate_all(const std::string& in) {
    z_stream zs{};
    // Raw Deflate, as written by both compress helpers.
    inflateInit2(&zs, -15);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[1 << 16];
    int rc;
    // Output is drained 64 KiB at a time. inflate returns Z_OK while it makes progress. The loop
    // ends on Z_STREAM_END or any error, including Z_BUF_ERROR when the input stops mid-stream.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    // Bytes left over after the end of the stream also count as failure. A joined stream only
    // passes if it ends exactly where its input does.
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole) return std::nullopt;
    return out;
}

// zlib's own account of where the final block starts and the stream ends.
std::optional<FinalBlock> zlib_final_block(const std::string& in) {
    z_stream zs{};
    inflateInit2(&zs, -15);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    // The first block starts at bit 0.
    uint64_t boundary = 0;
    std::optional<FinalBlock> found;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        // With Z_BLOCK, inflate returns at each block boundary, so the loop visits the boundaries
        // one by one.
        const int rc = inflate(&zs, Z_BLOCK);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        // At a block boundary: 128; 64 once the final block's header has been read.
        if (zs.data_type & 128) {
            // The bit position is the bytes consumed times 8, less the bits still unused from the
            // last byte (the low three bits of data_type). For example, total_in 100 with 3 unused
            // bits gives bit 797.
            const uint64_t at = uint64_t{zs.total_in} * 8 - (zs.data_type & 7);
            // A boundary with 64 set follows the final block. So at is where the stream ends, and
            // boundary still holds where the final block's header began.
            if (zs.data_type & 64) {
                found = FinalBlock{boundary, at};
                break;
            }
            // Remembered as the start of the block that follows this boundary.
            boundary = at;
        }
        // If the stream ends or an error occurs before a final boundary is seen, found stays
        // empty.
        if (rc == Z_STREAM_END) break;
    }
    inflateEnd(&zs);
    return found;
}

// ---- files ------------------------------------------------------------------

struct TempPath {
    std::string path;
    // mkstemp fills in the XXXXXX and creates a new file with a unique name. The descriptor is
    // closed at once, and only the path is kept for writers and readers to open.
    TempPath() {
        char p[] = "/tmp/meridel_writer_XXXXXX";
        int fd = mkstemp(p);
        // Without a temporary file no test here can run, so failure aborts.
        if (fd < 0) std::abort();
        close(fd);
        path = p;
    }
    // The file is removed when the TempPath leaves scope.
    ~TempPath() { unlink(path.c_str()); }
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Aborts when creation fails, so tests that only need a working writer need no branch. Creation
// failure itself is tested in writer_failures_are_reported_and_final.
Writer new_writer(const std::string& path, const WriterOptions& o = {}) {
    auto w = Writer::create(path, o);
    if (!std::holds_alternative<Writer>(w)) std::abort();
    return std::move(std::get<Writer>(w));
}

// Turns success (nullopt) into "ok", so CHECK_EQ compares success and error messages as plain
// strings.
std::string ok(const std::optional<std::string>& err) { return err.value_or("ok"); }

// Reads an archive back with our reader, without the scan's entry limit.
struct Reopened {
    // Held through a pointer, so moving a Reopened does not move the File the Archive was opened
    // over.
    std::unique_ptr<File> file;
    std::optional<Archive> archive;
    std::string error;
};
Reopened reopen(const std::string& path) {
    Reopened r;
    // std::get throws bad_variant_access if opening or sizing fails. A missing file therefore ends
    // the test rather than giving an empty result.
    r.file = std::make_unique<File>(std::move(std::get<File>(File::open(path))));
    const uint64_t size = std::get<uint64_t>(r.file->size());
    auto a = Archive::open(Bounded(*r.file, size));
    // An open error is kept as text and archive stays empty. Tests can then CHECK_EQ the error
    // against the empty string.
    if (auto* e = std::get_if<std::string>(&a))
        r.error = *e;
    else
        r.archive.emplace(std::move(std::get<Archive>(a)));
    return r;
}

std::string member_text(Archive& a, size_t i) {
    // UINT64_MAX is passed as the size limit. A failure becomes text starting with "error:", so a
    // comparison with the expected data fails and shows why.
    ReadResult r = a.read(i, UINT64_MAX);
    return r.error ? "error: " + *r.error : std::string(r.data.view());
}

// Little-endian readers over a std::string. Each byte goes through uint8_t so that a negative char
// cannot sign-extend into the upper bits. at must leave room for the whole field.
uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
// Built from narrower reads, the lower half first.
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | static_cast<uint32_t>(le16(s, at + 2)) << 16; }
uint64_t le64(const std::string& s, size_t at) { return le32(s, at) | static_cast<uint64_t>(le32(s, at + 4)) << 32; }

// The local header of a member as written: its fixed fields and extra field.
struct Local {
    // The fields follow the local header's order. csize and usize come from the 32-bit fields
    // unless a ZIP64 extra field replaces them.
    uint16_t needed, flags, method, time, date;
    uint32_t crc;
    uint64_t csize, usize;
    std::string name, extra;
};
Local local_at(const std::string& bytes, uint64_t at) {
    // Offsets within the 30-byte local header: 4 version needed, 6 flags, 8 method, 10 time, 12
    // date, 14 CRC, 18 compressed size, 22 uncompressed size, 26 and 28 the name and extra
    // lengths.
    Local l{le16(bytes, at + 4), le16(bytes, at + 6), le16(bytes, at + 8), le16(bytes, at + 10), le16(bytes, at + 12),
            le32(bytes, at + 14), le32(bytes, at + 18), le32(bytes, at + 22), "", ""};
    const size_t n = le16(bytes, at + 26), x = le16(bytes, at + 28);
    l.name = bytes.substr(at + 30, n);
    l.extra = bytes.substr(at + 30 + n, x);
    // Only an extra field that starts with ID 1 (ZIP64) and is long enough for two 8-byte sizes
    // replaces the 32-bit values. The uncompressed size is at offset 4 and the compressed size at
    // 12. A 20-byte field with another ID leaves the header's values.
    if (x >= 20 && le16(l.extra, 0) == 1) {
        l.usize = le64(l.extra, 4);
        l.csize = le64(l.extra, 12);
    }
    return l;
}

// Python's zipfile and unzip on an archive; nullopt when python3 is not installed.
struct External {
    std::string zipfile;  // the script's zipfile lines
    std::string unzip;    // "ok", "absent" or the complaint
};
std::optional<External> external_check(const std::string& path, const std::string& extra_args = "") {
    // command -v exits nonzero when python3 is not on the PATH, and then all external checks are
    // skipped.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) return std::nullopt;
    // The path is single-quoted for the shell. stderr is merged in so that a script failure
    // appears in the compared text.
    const std::string cmd = "python3 " MERIDEL_TEST_DIR "/zip_check.py '" + path + "' " + extra_args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    External e;
    // The part after the last "unzip " is the unzip verdict, stripped of trailing newlines, and
    // everything before it is the zipfile report. Without that marker, both fields hold the whole
    // output.
    const size_t u = out.rfind("unzip ");
    e.zipfile = out.substr(0, u == std::string::npos ? out.size() : u);
    e.unzip = u == std::string::npos ? out : out.substr(u + 6);
    while (!e.unzip.empty() && e.unzip.back() == '\n') e.unzip.pop_back();
    return e;
}

// Accepts a missing unzip program, for checks that do not require it to be installed.
bool unzip_fine(const External& e) { return e.unzip == "ok" || e.unzip == "absent"; }

// ---- a source archive with members as other writers leave them ------------

struct RawMember {
    std::string name;    // bytes as stored
    std::string stored;  // data as stored
    // By default a member is made on Unix (high byte 3), needs version 2.0, has no flags and uses
    // method 0, stored. The time and date are fixed so the source is reproducible.
    uint16_t made_by = 0x0314, needed = 20, flags = 0, method = 0, time = 0x6b21, date = 0x5a65, internal = 0;
    uint32_t external = 0, crc = 0;
    uint64_t usize = 0;
};

// Each appends the low 2 or 4 bytes of v, least significant first. Higher bits are dropped
// silently, so values must fit the field.
void put16(std::string& s, uint64_t v) {
    for (int i = 0; i < 2; ++i) s += static_cast<char>(v >> (8 * i));
}
void put32(std::string& s, uint64_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// Lays out each member as local header, data and optional descriptor, then the central directory
// and a classic end record. There are no ZIP64 forms, so sizes and offsets must fit 32 bits and
// the member count 16.
std::string build_source(const std::vector<RawMember>& members) {
    std::string out, cd;
    for (const RawMember& m : members) {
        const uint64_t offset = out.size();
        // Flag bit 3 (value 8) marks a data descriptor. The local header then carries zeros for
        // CRC and sizes, and the real values follow the data in a signed descriptor. The directory
        // always has them.
        const bool described = m.flags & 8;
        put32(out, 0x04034b50);
        put16(out, m.needed);
        put16(out, m.flags);
        put16(out, m.method);
        put16(out, m.time);
        put16(out, m.date);
        put32(out, described ? 0 : m.crc);
        put32(out, described ? 0 : m.stored.size());
        put32(out, described ? 0 : m.usize);
        put16(out, m.name.size());
        // Extra length of 4, for the 4-byte field appended after the name.
        put16(out, 4);
        out += m.name;
        out += std::string("\xfe\xca\0\0", 4);  // an extra field of the source's own
        out += m.stored;
        if (described) {
            put32(out, 0x08074b50);
            put32(out, m.crc);
            put32(out, m.stored.size());
            put32(out, m.usize);
        }
        // The central record repeats the member's fields and adds made-by, the attributes and the
        // local header offset.
        put32(cd, 0x02014b50);
        put16(cd, m.made_by);
        put16(cd, m.needed);
        put16(cd, m.flags);
        put16(cd, m.method);
        put16(cd, m.time);
        put16(cd, m.date);
        put32(cd, m.crc);
        put32(cd, m.stored.size());
        put32(cd, m.usize);
        put16(cd, m.name.size());
        // Extra length, comment length and starting disk are all zero. The source's own extra
        // field appears only in the local header.
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, m.internal);
        put32(cd, m.external);
        put32(cd, offset);
        cd += m.name;
    }
    const uint64_t cd_offset = out.size();
    out += cd;
    // End record: the two disk numbers as one 32-bit zero, the entry counts for this disk and in
    // total, the directory size and offset, and an empty comment.
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, members.size());
    put16(out, members.size());
    put32(out, cd.size());
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// zlib's CRC-32 started from 0, the checksum ZIP records for each member.
uint32_t crc_of(const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Traditional PKWARE encryption, to make a member whose password check byte
// depends on the data-descriptor flag.
std::string zipcrypto(const std::string& plain, const std::string& password, uint8_t check) {
    // The three keys start from the scheme's fixed values. They are stirred by each password byte,
    // then by each plaintext byte as it is encrypted.
    uint32_t k[3] = {0x12345678, 0x23456789, 0x34567890};
    // zlib's crc32 inverts its value on the way in and out. The XORs with 0xffffffff undo that,
    // leaving one plain CRC table step of c with byte b.
    auto crc_byte = [](uint32_t c, uint8_t b) { return static_cast<uint32_t>(crc32(c ^ 0xffffffff, &b, 1) ^ 0xffffffff); };
    auto update = [&](uint8_t p) {
        k[0] = crc_byte(k[0], p);
        // uint32_t arithmetic wraps modulo 2^32, as the key schedule needs.
        k[1] = (k[1] + (k[0] & 0xff)) * 134775813 + 1;
        k[2] = crc_byte(k[2], static_cast<uint8_t>(k[1] >> 24));
    };
    auto stream_byte = [&] {
        const uint32_t t = (k[2] | 2) & 0xffff;
        return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    };
    for (char c : password) update(static_cast<uint8_t>(c));
    // The 12-byte encryption header is 11 fixed filler bytes, which keep the output deterministic,
    // then the check byte. A reader compares the check byte after decrypting the header.
    std::string head = "0123456789a";
    head += static_cast<char>(check);
    std::string out;
    // The header and the data are encrypted as one stream, and each key update uses the plaintext
    // byte.
    for (char c : head + plain) {
        out += static_cast<char>(static_cast<uint8_t>(c) ^ stream_byte());
        update(static_cast<uint8_t>(c));
    }
    return out;
}

}  // namespace

// ---- the splice -------------------------------------------------------------

TEST(deflate_walker_finds_the_final_block_where_zlib_does) {
    check::Random r(7);
    for (int round = 0; round < 160; ++round) {
        const int kind = round % 4;
        // The first 16 rounds use sizes 0 to 15 for the tiniest streams. Later rounds reach 400000
        // bytes on every fifth round and 30000 otherwise.
        const size_t n = round < 16 ? round : 1 + r.next() % (round % 5 == 0 ? 400000 : 30000);
        const std::string data = make_data(kind, n, r);
        std::vector<std::string> streams;
        // libdeflate at every level (0 stores) and zlib's strategies, for every block type and code shape.
        streams.push_back(libdeflate_compress(data, static_cast<int>(round % 13)));
        // zlib levels 1 to 9 cycle alongside the three strategies. For example, round 4 uses level
        // 5 with Z_HUFFMAN_ONLY.
        streams.push_back(zlib_compress(data, 1 + round % 9, round % 3 == 0 ? Z_FIXED : round % 3 == 1 ? Z_HUFFMAN_ONLY : Z_RLE));
        for (const std::string& s : streams) {
            const auto want = zlib_final_block(s);
            const auto got = find_final_block(reinterpret_cast<const uint8_t*>(s.data()), s.size());
            CHECK(want.has_value());
            CHECK(got.has_value());
            // Once a missing result is recorded, the field checks are skipped so no empty optional
            // is dereferenced.
            if (!want || !got) continue;
            CHECK_EQ(got->header_bit, want->header_bit);
            CHECK_EQ(got->end_bit, want->end_bit);
            // Deflate fills each byte from its low bit, and a block header's first bit is BFINAL,
            // so the bit at header_bit must be 1. For example, header_bit 13 is bit 5 of byte 1.
            CHECK((s[got->header_bit / 8] >> (got->header_bit % 8) & 1));
        }
    }
}

// Whatever the damage, the walker may give no answer, but any answer must lie inside the input.
TEST(deflate_walker_survives_damaged_streams) {
    check::Random r(11);
    // One valid stream of mixed block kinds, damaged in three ways in turn below.
    const std::string good = libdeflate_compress(make_data(3, 60000, r), 6);
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        switch (round % 3) {
            case 0:  // noise
                s = make_data(1, r.next() % 2000, r);
                break;
            case 1:  // cut short
                s = good.substr(0, r.next() % good.size());
                break;
            default:  // one bit flipped
                s = good;
                const size_t at = r.next() % s.size();
                s[at] ^= static_cast<char>(1 << (r.next() % 8));
        }
        const auto f = find_final_block(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        // A damaged stream can still yield a block. It must then start before it ends and end
        // within the input's bits.
        if (f) {
            CHECK(f->header_bit < f->end_bit);
            CHECK(f->end_bit <= s.size() * 8);
        }
        if (round % 3 == 1) CHECK(!f);  // a prefix never holds the final block's end
    }
}

TEST(spliced_pieces_inflate_to_the_whole) {
    check::Random r(3);
    // Indexed by end_bit % 8; for example, an end at bit 8003 marks entry 3.
    bool residue_seen[8] = {};
    for (int round = 0; round < 60; ++round) {
        const std::string data = make_data(round % 4, 1 + r.next() % 300000, r);
        std::string joined;
        for (size_t at = 0; at < data.size();) {
            // Pieces of 1 to 50000 bytes; the last piece takes whatever remains.
            const size_t len = std::min<size_t>(data.size() - at, 1 + r.next() % 50000);
            // Each piece is its own complete stream, at a random level from 1 to 12.
            std::string piece = libdeflate_compress(data.substr(at, len), 1 + static_cast<int>(r.next() % 12));
            at += len;
            // Every piece but the last loses its final-block status. The last keeps it, so the
            // joined stream ends once, properly.
            if (at < data.size()) {
                const size_t n = piece.size();
                // kContinuationBytes of room are added past the stream before make_continuable
                // rewrites its tail in place. Its return value is the piece's new length.
                piece.resize(n + kContinuationBytes);
                auto* p = reinterpret_cast<uint8_t*>(piece.data());
                // The search covers only the n compressed bytes, not the added room.
                const auto f = find_final_block(p, n);
                CHECK(f.has_value());
                if (!f) break;
                residue_seen[f->end_bit % 8] = true;
                piece.resize(make_continuable(p, n, *f));
            }
            joined += piece;
        }
        // inflate_all also rejects trailing bytes. Every piece must therefore join into one stream
        // that ends exactly at the last piece.
        CHECK(inflate_all(joined) == data);
    }
    for (bool seen : residue_seen) CHECK(seen);  // every way a last byte can be partly used

    // Stored pieces (the fallback) join the same way, final or not.
    const std::string data = make_data(1, 150000, r);
    std::string joined;
    // 150000 bytes in 70000-byte steps gives pieces of 70000, 70000 and 10000, and only the last
    // is written final.
    for (size_t at = 0; at < data.size(); at += 70000) {
        const size_t len = std::min<size_t>(data.size() - at, 70000);
        // stored_piece_bound sizes the buffer, and write_stored_piece returns the bytes it used.
        std::string piece(stored_piece_bound(len), '\0');
        piece.resize(write_stored_piece(reinterpret_cast<const uint8_t*>(data.data() + at), len,
                                        reinterpret_cast<uint8_t*>(piece.data()), at + len == data.size()));
        joined += piece;
    }
    CHECK(inflate_all(joined) == data);
}

// ---- the writer -------------------------------------------------------------

TEST(dos_times_cover_1980_to_2107) {
    // DOS time packs hour<<11 | minute<<5 | second/2. DOS date packs (year-1980)<<9 | month<<5 |
    // day. So 13:45:31 keeps 15 as its seconds field.
    struct Case {
        int64_t t;
        uint16_t time, date;
    } cases[] = {
        {0, 0, 0x21},                                                     // 1970: out of range
        {315532799, 0, 0x21},                                             // 1979-12-31 23:59:59
        {315532800, 0, 0x21},                                             // 1980-01-01 00:00:00
        {1709646331, 13 << 11 | 45 << 5 | 15, 44 << 9 | 3 << 5 | 5},     // 2024-03-05 13:45:31
        {4354819199, 23 << 11 | 59 << 5 | 29, 127 << 9 | 12 << 5 | 31},  // 2107-12-31 23:59:59
        {4354819200, 0, 0x21},                                            // 2108-01-01
    };
    // Times outside 1980 to 2107 give time 0 and date 0x21, which is 1<<5 | 1, the earliest date
    // the format holds.
    for (const Case& c : cases) {
        const DosTime d = dos_time_at(c.t);
        CHECK_EQ(d.time, c.time);
        CHECK_EQ(d.date, c.date);
    }
    // 44<<9 is year 2024, so this checks that the current date is read rather than left at zero.
    CHECK(dos_time_now().date >= (44 << 9));
}

TEST(writer_members_carry_the_settings) {
    TempPath tmp;
    // 2024-03-05 13:45:31. With 2-second steps it reads back as 13:45:30, as the script's expected
    // lines show.
    const DosTime when = dos_time_at(1709646331);
    check::Random r(5);
    const std::string big = make_data(0, 300000, r);
    struct Case {
        std::string name, data;
        std::vector<size_t> writes;  // sizes of the write calls
    } cases[] = {
        {"agency.txt", "agency_id,agency_name\n1,Metro\n", {}},
        {"empty.txt", "", {}},
        {"caf\xC3\xA9/\xE2\x9C\x93.txt", "non-ascii name\n", {}},
        {"stop_times.txt", big, {1, 8191, 8192, 65536, 100, 200000}},  // several chunks with 64 KiB chunks
    };
    {
        // 64 KiB chunks with one worker split the large member into several pieces.
        Writer w = new_writer(tmp.path, {.chunk_bytes = 65536, .workers = 1});
        // There is no end_member: each begin_member, and finally finish, must close the member
        // left open.
        for (const Case& c : cases) {
            CHECK_EQ(ok(w.begin_member(c.name, when)), "ok");
            size_t at = 0;
            for (size_t n : c.writes) {
                // Write sizes are clamped to what remains. For the large member the listed writes
                // total 282020 bytes and the write below sends the last 17980. For other cases the
                // list is empty and one write sends everything, zero bytes for empty.txt.
                n = std::min(n, c.data.size() - at);
                CHECK_EQ(ok(w.write(c.data.data() + at, n)), "ok");
                at += n;
            }
            CHECK_EQ(ok(w.write(c.data.data() + at, c.data.size() - at)), "ok");
        }
        CHECK_EQ(ok(w.finish()), "ok");
    }

    const std::string bytes = slurp(tmp.path);
    Reopened o = reopen(tmp.path);
    CHECK_EQ(o.error, "");
    if (!o.archive) return;
    CHECK_EQ(o.archive->size(), std::size(cases));
    for (size_t i = 0; i < o.archive->size() && i < std::size(cases); ++i) {
        const Entry& e = o.archive->entry(i);
        const Case& c = cases[i];
        // Only the third name has non-ASCII bytes, and it must carry the UTF-8 flag 0x800.
        const bool ascii = i != 2;
        CHECK_EQ(e.name, c.name);
        CHECK_EQ(e.raw_name, c.name);
        CHECK_EQ(e.method, 8);
        CHECK_EQ(e.flags, ascii ? 0 : 0x800);
        CHECK_EQ(e.dos_time, when.time);
        CHECK_EQ(e.dos_date, when.date);
        // Regular-file mode 644 sits in the upper 16 bits of the external attributes, and the high
        // byte of version made by is 3, for Unix.
        CHECK_EQ(e.external_attributes, 0100644u << 16);
        CHECK_EQ(e.unix_mode, 0100644u);
        CHECK_EQ(e.version_made_by >> 8, 3);
        CHECK_EQ(e.version_needed, 20);
        CHECK_EQ(e.uncompressed_size, c.data.size());
        CHECK_EQ(e.crc32, crc_of(c.data));
        CHECK(member_text(*o.archive, i) == c.data);
        // The local header agrees with the directory and needs no data descriptor.
        const Local l = local_at(bytes, e.local_header_offset);
        // local_at takes the sizes from a ZIP64 field when it finds one, and from the 32-bit
        // fields otherwise. Either way they must match the directory.
        CHECK_EQ(l.flags, e.flags);
        CHECK_EQ(l.method, 8);
        CHECK_EQ(l.time, when.time);
        CHECK_EQ(l.date, when.date);
        CHECK_EQ(l.crc, e.crc32);
        CHECK_EQ(l.csize, e.compressed_size);
        CHECK_EQ(l.usize, e.uncompressed_size);
        CHECK_EQ(l.name, c.name);
        // Only a member written in several pieces keeps room for a ZIP64 field, as an unknown field.
        CHECK_EQ(l.extra.size(), i == 3 ? 20u : 0u);
        if (i == 3) CHECK(le16(l.extra, 0) != 1);
    }

    if (auto ext = external_check(tmp.path)) {
        // One line per member with name, flags in decimal (2048 is 0x800), method 8, time at
        // 2-second precision, mode, sizes and CRC in lowercase hex.
        std::string want = "testzip ok\n";
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Entry& e = o.archive->entry(i);
            char crc[16];
            std::snprintf(crc, sizeof crc, "%08x", e.crc32);
            want += cases[i].name + "|" + (i == 2 ? "2048" : "0") + "|8|2024-03-05 13:45:30|0o100644|3|" +
                    std::to_string(cases[i].data.size()) + "|" + std::to_string(e.compressed_size) + "|" + crc + "\n";
        }
        CHECK_EQ(ext->zipfile, want);
        CHECK_EQ(ext->unzip, "ok");
    }
}

TEST(writer_output_does_not_depend_on_threads_or_write_sizes) {
    check::Random r(9);
    // 2.5 MB of mixed data in 100000-byte chunks gives 25 pieces per member.
    const std::string data = make_data(3, 2500000, r);
    const DosTime when = dos_time_at(1709646331);
    std::string first;
    struct Case {
        unsigned workers;
        size_t write_size;
    } cases[] = {{0, 8192}, {1, 8192}, {1, 1}, {2, 777777}, {3, 65536}, {1, 2500000}};
    // Worker counts from 0 to 3 and write sizes from 1 byte to the whole member must all produce
    // the same bytes. The first case's output is the reference.
    for (const Case& c : cases) {
        TempPath tmp;
        {
            Writer w = new_writer(tmp.path, {.chunk_bytes = 100000, .workers = c.workers});
            for (const char* name : {"a.txt", "b.txt"}) {
                CHECK_EQ(ok(w.begin_member(name, when)), "ok");
                // 1-byte writes only for a prefix, to keep the case quick.
                const size_t limit = c.write_size == 1 ? 300000 : data.size();
                for (size_t at = 0; at < limit; at += c.write_size)
                    CHECK_EQ(ok(w.write(data.data() + at, std::min(c.write_size, limit - at))), "ok");
                // After a 1-byte prefix, the rest goes in one write.
                if (limit < data.size()) CHECK_EQ(ok(w.write(data.data() + limit, data.size() - limit)), "ok");
                CHECK_EQ(ok(w.end_member()), "ok");
            }
            CHECK_EQ(ok(w.finish()), "ok");
        }
        const std::string bytes = slurp(tmp.path);
        // Only the reference output is read back in detail; the other outputs are compared with it
        // byte for byte.
        if (first.empty()) {
            first = bytes;
            // The first member's header was on disk before its sizes were known.
            Reopened o = reopen(tmp.path);
            CHECK((o.archive && o.archive->size() == 2));
            for (size_t i = 0; o.archive && i < o.archive->size(); ++i) {
                const Entry& e = o.archive->entry(i);
                CHECK(member_text(*o.archive, i) == data);
                const Local l = local_at(bytes, e.local_header_offset);
                CHECK_EQ(l.crc, e.crc32);
                CHECK_EQ(l.csize, e.compressed_size);
                CHECK_EQ(l.usize, e.uncompressed_size);
            }
            // b.txt starting past 256 KiB shows that a.txt's compressed data is at least that
            // large. The header-before-sizes case checked above is thus really exercised.
            CHECK((o.archive && o.archive->entry(1).local_header_offset > (256u << 10)));
        }
        CHECK(bytes == first);
    }
}

TEST(file_mode_of_entries) {
    struct Case {
        uint16_t made_by;
        uint32_t external;
        std::optional<uint32_t> mode;
    } cases[] = {
        {0x0314, 0100644u << 16, 0100644u},
        {0x0314, 0120777u << 16, 0120777u},      // a link
        {0x0014, 0x10, 040775u},                  // MS-DOS directory
        {0x0014, 0x11, 040555u},                  // read-only directory
        {0x0014, 0x20, 0100664u},                 // MS-DOS file (archive bit)
        {0x0014, 0x21, 0100444u},                 // read-only file
        {0x0014, 0100600u << 16 | 0x01, 0100600u},  // the upper half wins
        {0x0a14, 0x20, std::nullopt},             // NTFS without a mode
        {0x0314, 0, std::nullopt},                // Unix without a mode
    };
    // Host 3 takes the mode from the upper 16 bits. For host 0, MS-DOS, 0x10 means directory and
    // 0x01 read-only, which clears the write bits: 0x11 gives 040555 and 0x21 gives 0100444. A
    // nonzero upper half is used even there. Otherwise there is no mode.
    for (const Case& c : cases) {
        Entry e;
        e.version_made_by = c.made_by;
        e.external_attributes = c.external;
        CHECK(file_mode(e) == c.mode);
    }
}

TEST(writer_copies_members_as_stored) {
    check::Random r(13);
    const std::string text = make_data(0, 200000, r);
    // zlib's raw output of the text, used as the stored bytes of a deflated member.
    const std::string packed = zlib_compress(text, 9, Z_DEFAULT_STRATEGY);
    const std::string secret_text = "only for those who know\n";
    std::vector<RawMember> src;
    {
        RawMember m;  // deflated, with a data descriptor
        m.name = "notes/readme.md";
        m.stored = packed;
        m.method = 8;
        // Flag 8 asks for a data descriptor. Bit 2 is a separate flag that must survive the copy
        // while bit 8 is cleared.
        m.flags = 8 | 2;
        m.crc = crc_of(text);
        m.usize = text.size();
        m.external = 0100600u << 16;
        src.push_back(m);
    }
    {
        RawMember m;  // a CP437 name from an MS-DOS tool, stored, with attributes
        m.name = "R\x82SUM\x90.TXT";
        m.stored = "plain";
        m.made_by = 0x0014;
        m.needed = 10;
        m.crc = crc_of("plain");
        m.usize = 5;
        m.internal = 1;
        // In the MS-DOS attributes 0x21 sets read-only and archive. Internal attribute bit 0 is
        // the text flag.
        m.external = 0x21;
        src.push_back(m);
    }
    {
        RawMember m;  // encrypted, with a descriptor: the check byte comes from the time
        m.name = "secret.txt";
        m.time = 0x9a40;
        m.flags = 1 | 8;
        m.crc = crc_of(secret_text);
        m.usize = secret_text.size();
        // With bit 3 set, the check byte is the high byte of the time, here 0x9a.
        m.stored = zipcrypto(secret_text, "pw", static_cast<uint8_t>(m.time >> 8));
        m.external = 0100644u << 16;
        src.push_back(m);
        CHECK((m.time >> 8) != (m.crc >> 24));  // so a dropped flag would break the password check
    }
    TempPath src_path, out_path;
    {
        // The temporary ofstream is flushed and closed at the end of this statement, before reopen
        // reads the file.
        std::ofstream(src_path.path, std::ios::binary) << build_source(src);
    }
    Reopened source = reopen(src_path.path);
    CHECK_EQ(source.error, "");
    if (!source.archive) return;
    {
        Writer w = new_writer(out_path.path);
        // A streamed member is left open, so the first copy_raw has to close it before copying.
        CHECK_EQ(ok(w.begin_member("stops.txt", dos_time_at(1709646331))), "ok");
        CHECK_EQ(ok(w.write("stop_id\n1\n", 10)), "ok");
        // Each copy keeps the stored bytes and most header fields. Only descriptor handling may
        // differ, as checked below.
        for (size_t i = 0; i < source.archive->size(); ++i) CHECK_EQ(ok(w.copy_raw(*source.archive, i)), "ok");
        CHECK_EQ(ok(w.finish()), "ok");
    }
    const std::string bytes = slurp(out_path.path);
    Reopened out = reopen(out_path.path);
    CHECK_EQ(out.error, "");
    if (!out.archive || out.archive->size() != 4) {
        CHECK(false);
        return;
    }
    CHECK_EQ(member_text(*out.archive, 0), "stop_id\n1\n");
    for (size_t i = 0; i < src.size(); ++i) {
        const Entry& a = source.archive->entry(i);
        const Entry& b = out.archive->entry(i + 1);
        // The encrypted member keeps its descriptor because its check byte is tied to bit 3. The
        // others drop bit 3 and carry real values in their local headers.
        const bool keeps_descriptor = i == 2;
        CHECK_EQ(b.raw_name, a.raw_name);
        CHECK_EQ(b.name, a.name);
        CHECK_EQ(b.method, a.method);
        CHECK_EQ(b.flags, keeps_descriptor ? a.flags : a.flags & ~8);
        CHECK_EQ(b.crc32, a.crc32);
        CHECK_EQ(b.compressed_size, a.compressed_size);
        CHECK_EQ(b.uncompressed_size, a.uncompressed_size);
        CHECK_EQ(b.version_made_by, a.version_made_by);
        CHECK_EQ(b.version_needed, a.version_needed);
        CHECK_EQ(b.dos_time, a.dos_time);
        CHECK_EQ(b.dos_date, a.dos_date);
        CHECK_EQ(b.internal_attributes, a.internal_attributes);
        CHECK_EQ(b.external_attributes, a.external_attributes);
        // read_raw gives the stored bytes, so equality means each member was copied without
        // recompression.
        auto raw_a = source.archive->read_raw(i), raw_b = out.archive->read_raw(i + 1);
        CHECK(std::get<Bytes>(raw_a).view() == std::get<Bytes>(raw_b).view());
        const Local l = local_at(bytes, b.local_header_offset);
        CHECK_EQ(l.flags, b.flags);
        CHECK_EQ(l.name, a.raw_name);
        CHECK_EQ(l.crc, keeps_descriptor ? 0 : a.crc32);
        CHECK_EQ(l.csize, keeps_descriptor ? 0 : a.compressed_size);
        if (keeps_descriptor) {
            // The descriptor follows the data: the 30-byte header, name, extra, then
            // compressed_size bytes. It holds a signature, the CRC and both sizes.
            const uint64_t d = b.local_header_offset + 30 + l.name.size() + l.extra.size() + b.compressed_size;
            CHECK_EQ(le32(bytes, d), 0x08074b50u);
            CHECK_EQ(le32(bytes, d + 4), a.crc32);
            CHECK_EQ(le32(bytes, d + 8), a.compressed_size);
            CHECK_EQ(le32(bytes, d + 12), a.uncompressed_size);
        }
    }
    CHECK(member_text(*out.archive, 1) == text);
    if (auto ext = external_check(out_path.path, "--password pw")) {
        // Only the testzip verdict line is compared. The password lets the script open the
        // encrypted member.
        CHECK_EQ(ext->zipfile.substr(0, 11), "testzip ok\n");
        CHECK_EQ(ext->unzip, "ok");
    }

    // A member whose data runs past its archive is refused before anything is written for it.
    RawMember liar = src[1];
    std::string cut = build_source({liar});
    // Patch the directory's compressed size. The lone central record starts 22 + 46 + name bytes
    // before the end, and its size field is 20 bytes in. This turns 5 stored bytes into 255, past
    // the end of the archive.
    cut.replace(cut.size() - 22 - 46 - liar.name.size() + 20, 4, std::string("\xff\x00\x00\x00", 4));
    TempPath cut_path, cut_out;
    {
        std::ofstream(cut_path.path, std::ios::binary) << cut;
    }
    Reopened bad = reopen(cut_path.path);
    CHECK(bad.archive.has_value());
    if (!bad.archive) return;
    Writer w = new_writer(cut_out.path);
    // The first refusal names the fault. After it the writer stays failed, so repeating the call
    // reports the earlier failure.
    CHECK_EQ(ok(w.copy_raw(*bad.archive, 0)), "member data runs past the end of the archive");
    CHECK_EQ(ok(w.copy_raw(*bad.archive, 0)), "archive writer failed earlier");
}

TEST(writer_restart_discards_everything) {
    check::Random r(17);
    const std::string data = make_data(0, 700000, r);
    const DosTime when = dos_time_at(1709646331);
    // Writes b.txt and leaves it open.
    auto write_b = [&](Writer& w) {
        CHECK_EQ(ok(w.begin_member("b.txt", when)), "ok");
        CHECK_EQ(ok(w.write(data.data(), data.size())), "ok");
    };
    TempPath fresh, restarted;
    {
        // The reference archive holds only b.txt.
        Writer w = new_writer(fresh.path, {.chunk_bytes = 65536});
        write_b(w);
        CHECK_EQ(ok(w.finish()), "ok");
    }
    {
        Writer w = new_writer(restarted.path, {.chunk_bytes = 65536});
        CHECK_EQ(ok(w.begin_member("a.txt", when)), "ok");
        CHECK_EQ(ok(w.write(data.data(), data.size())), "ok");
        CHECK_EQ(ok(w.end_member()), "ok");
        write_b(w);  // left open, pieces in flight, when the restart comes
        CHECK_EQ(ok(w.restart()), "ok");
        CHECK_EQ(ok(w.restart()), "ok");  // an empty archive restarts as well
        write_b(w);
        CHECK_EQ(ok(w.finish()), "ok");
        // A second finish is refused with its own message rather than writing again.
        CHECK_EQ(ok(w.finish()), "archive is already finished");
    }
    // After the restarts, nothing of a.txt or the first b.txt may remain: the archive equals the
    // fresh one byte for byte.
    CHECK(slurp(restarted.path) == slurp(fresh.path));
}

TEST(writer_zip64_forms) {
    // With the ZIP64 threshold lowered, every form appears without writing 4 GiB.
    check::Random r(19);
    const std::string small = "x\n";
    const std::string one_piece = make_data(1, 3000, r);   // incompressible: both sizes pass 1000
    const std::string pieces = make_data(1, 30000, r);     // several 8 KiB pieces, header patched at the end
    const std::string src_data = make_data(1, 2000, r);
    TempPath src_path, out_path;
    {
        RawMember m;
        m.name = "copied.bin";
        m.stored = src_data;
        m.crc = crc_of(src_data);
        m.usize = src_data.size();
        std::ofstream(src_path.path, std::ios::binary) << build_source({m});
    }
    Reopened source = reopen(src_path.path);
    if (!source.archive) {
        CHECK(false);
        return;
    }
    const DosTime when = dos_time_at(1709646331);
    {
        // zip64_from 1000 makes sizes and offsets of 1000 or more take ZIP64 forms. 8 KiB chunks
        // give pieces.bin four pieces.
        Writer w = new_writer(out_path.path, {.chunk_bytes = 8192, .workers = 1, .zip64_from = 1000});
        // Each streamed member is left open and closed by the next begin_member or by copy_raw.
        const std::pair<const char*, const std::string*> streamed[] = {
            {"small.txt", &small}, {"one.bin", &one_piece}, {"pieces.bin", &pieces}};
        for (auto [name, data] : streamed) {
            CHECK_EQ(ok(w.begin_member(name, when)), "ok");
            CHECK_EQ(ok(w.write(data->data(), data->size())), "ok");
        }
        CHECK_EQ(ok(w.copy_raw(*source.archive, 0)), "ok");
        CHECK_EQ(ok(w.begin_member("late.txt", when)), "ok");  // small, at an offset past the threshold
        CHECK_EQ(ok(w.write(small.data(), small.size())), "ok");
        CHECK_EQ(ok(w.finish()), "ok");
    }
    const std::string bytes = slurp(out_path.path);
    Reopened o = reopen(out_path.path);
    CHECK_EQ(o.error, "");
    if (!o.archive || o.archive->size() != 5) {
        CHECK(false);
        return;
    }
    const std::string* expect[] = {&small, &one_piece, &pieces, &src_data, &small};
    for (size_t i = 0; i < 5; ++i) {
        CHECK(member_text(*o.archive, i) == *expect[i]);
        const Entry& e = o.archive->entry(i);
        const Local l = local_at(bytes, e.local_header_offset);
        // big_sizes marks members of 1000 bytes or more; small.txt and late.txt stay below.
        const bool big_sizes = expect[i]->size() >= 1000;
        // Only the first member, small and at offset 0, needs no ZIP64. late.txt is small but lies
        // past offset 1000, so it still needs version 45 without a local ZIP64 field.
        CHECK_EQ(e.version_needed, i == 0 ? 20 : 45);
        CHECK_EQ(l.needed, e.version_needed);
        CHECK_EQ(l.csize, e.compressed_size);
        CHECK_EQ(l.usize, e.uncompressed_size);
        // The raw 32-bit compressed-size field at offset 18 is 0xffffffff when the real value
        // lives in the ZIP64 extra field, from which local_at filled l.csize.
        CHECK_EQ(le32(bytes, e.local_header_offset + 18), big_sizes ? 0xffffffffu : e.compressed_size);
        CHECK_EQ(l.extra.size(), big_sizes ? 20u : 0u);
    }
    // The end records: ZIP64 record and locator before the classic record, which defers to them.
    const size_t eocd = bytes.size() - 22;
    CHECK_EQ(le32(bytes, eocd), 0x06054b50u);
    CHECK_EQ(le32(bytes, eocd + 16), 0xffffffffu);
    CHECK_EQ(le32(bytes, eocd - 20), 0x07064b50u);
    CHECK_EQ(le32(bytes, eocd - 20 - 56), 0x06064b50u);
    CHECK_EQ(le64(bytes, eocd - 20 - 56 + 32), 5u);
    if (auto ext = external_check(out_path.path)) {
        CHECK_EQ(ext->zipfile.substr(0, 11), "testzip ok\n");
        // pieces.bin is listed with flags 0, so no data descriptor, and with its full 30000 bytes.
        CHECK(ext->zipfile.find("pieces.bin|0|8|2024-03-05 13:45:30|0o100644|3|30000|") != std::string::npos);
        CHECK_EQ(ext->unzip, "ok");
    }
}

TEST(writer_more_than_65535_members) {
    TempPath tmp;
    // 70000 is more than the classic end record's 16-bit count can hold, so the count has to come
    // from ZIP64 end records.
    const size_t count = 70000;
    {
        Writer w = new_writer(tmp.path);
        for (size_t i = 0; i < count; ++i) {
            const std::string name = "m" + std::to_string(i);
            // Most members are left empty under a default DosTime. Every 10000th holds its own
            // name, such as m60000 read back below.
            CHECK_EQ(ok(w.begin_member(name, {})), "ok");
            if (i % 10000 == 0) CHECK_EQ(ok(w.write(name.data(), name.size())), "ok");
        }
        CHECK_EQ(ok(w.finish()), "ok");
    }
    Reopened o = reopen(tmp.path);
    CHECK_EQ(o.error, "");
    if (!o.archive) return;
    CHECK_EQ(o.archive->size(), count);
    CHECK_EQ(o.archive->entry(count - 1).name, "m69999");
    CHECK_EQ(member_text(*o.archive, 60000), "m60000");
    // --count makes the script print the member count after its testzip line.
    if (auto ext = external_check(tmp.path, "--count")) {
        CHECK_EQ(ext->zipfile, "testzip ok\n70000\n");
        CHECK(unzip_fine(*ext));
    }
}

TEST(writer_rewrites_and_copies_real_feeds) {
    // Every member of the real sample feeds, recompressed in small pieces (many
    // splices on real text) and copied raw; zlib must give back the same bytes.
    const char* feeds[] = {"sample-cairns.zip", "sample-berlin.zip", "sample-yamanashi.zip", "sample-cdmx.zip",
                           "sample-trondheim.zip", "sample-abidjan.zip", "sample-warsaw-wkd.zip"};
    struct stat st;
    if (stat(MERIDEL_FEEDS_DIR, &st) != 0) return;  // the feeds are not here
    for (const char* feed : feeds) {
        Reopened src = reopen(std::string(MERIDEL_FEEDS_DIR) + "/" + feed);
        CHECK_EQ(src.error, "");
        if (!src.archive) continue;
        Archive& a = *src.archive;
        TempPath rewritten, copied;
        std::vector<std::string> originals;
        {
            // re recompresses each member from its decoded bytes in 16 KiB chunks, while raw
            // copies the stored bytes.
            Writer re = new_writer(rewritten.path, {.chunk_bytes = 16384, .workers = 1});
            Writer raw = new_writer(copied.path);
            for (size_t i = 0; i < a.size(); ++i) {
                ReadResult r = a.read(i, UINT64_MAX);
                CHECK(!r.error);
                // The decoded bytes are kept to compare with both outputs.
                originals.emplace_back(r.data.view());
                CHECK_EQ(ok(re.begin_member(a.entry(i).name, {})), "ok");
                CHECK_EQ(ok(re.write(r.data.data(), r.data.size())), "ok");
                CHECK_EQ(ok(raw.copy_raw(a, i)), "ok");
            }
            CHECK_EQ(ok(re.finish()), "ok");
            CHECK_EQ(ok(raw.finish()), "ok");
        }
        Reopened re = reopen(rewritten.path), raw = reopen(copied.path);
        CHECK((re.archive && raw.archive && re.archive->size() == a.size() && raw.archive->size() == a.size()));
        if (!re.archive || !raw.archive) continue;
        for (size_t i = 0; i < a.size() && i < re.archive->size() && i < raw.archive->size(); ++i) {
            const std::string what = std::string(feed) + " " + a.entry(i).name;
            auto packed = re.archive->read_raw(i);
            const auto inflated = inflate_all(std::string(std::get<Bytes>(packed).view()));
            // The result is compared against what itself or a "differs:" prefix, so a failure
            // names the feed and member.
            CHECK_EQ((inflated && *inflated == originals[i]) ? what : "differs: " + what, what);
            CHECK_EQ(re.archive->entry(i).crc32, a.entry(i).crc32);
            CHECK(member_text(*raw.archive, i) == originals[i]);
            // The raw copy's stored bytes equal the source's exactly.
            CHECK(std::get<Bytes>(raw.archive->read_raw(i)).view() == std::get<Bytes>(a.read_raw(i)).view());
        }
    }
}

TEST(writer_failures_are_reported_and_final) {
    // The message carries the OS text with its error number, 2 for a missing directory.
    auto created = Writer::create("/nonexistent/dir/out.zip");
    CHECK((std::holds_alternative<std::string>(created) &&
           std::get<std::string>(created) == "No such file or directory (os error 2)"));

    // A device that refuses every byte: the failure surfaces while pieces are in
    // flight on the worker, and every later call says the writer is done for.
    check::Random r(23);
    const std::string data = make_data(0, 3000000, r);
    // /dev/full opens fine but fails every write with ENOSPC, error 28.
    Writer w = new_writer("/dev/full", {.chunk_bytes = 65536, .workers = 1});
    CHECK_EQ(ok(w.begin_member("stop_times.txt", {})), "ok");
    std::optional<std::string> err;
    // Writes of 8192 bytes stop at the first error. If none surfaced during the writes, finish
    // must report it.
    for (size_t at = 0; at < data.size() && !err; at += 8192) err = w.write(data.data() + at, std::min<size_t>(8192, data.size() - at));
    if (!err) err = w.finish();
    CHECK_EQ(err.value_or("no error"), "No space left on device (os error 28)");
    // After the failure every later call, restart included, returns the same refusal.
    CHECK_EQ(ok(w.begin_member("x", {})), "archive writer failed earlier");
    CHECK_EQ(ok(w.restart()), "archive writer failed earlier");

    // Small writes stay buffered, so the error comes with finishing.
    Writer late = new_writer("/dev/full");
    CHECK_EQ(ok(late.begin_member("a.txt", {})), "ok");
    CHECK_EQ(ok(late.write("abc", 3)), "ok");
    // finish returns the device error itself, since it is this writer's first failure.
    CHECK_EQ(ok(late.finish()), "No space left on device (os error 28)");

    TempPath tmp;
    Writer misuse = new_writer(tmp.path);
    // A write before any begin_member is refused.
    CHECK_EQ(ok(misuse.write("abc", 3)), "no member is open");
    Writer named = new_writer(tmp.path);
    // 70000 bytes exceed the 16-bit name length field, whose largest value is 65535.
    CHECK_EQ(ok(named.begin_member(std::string(70000, 'n'), {})), "member name of 70000 bytes is too long");

    Writer moved = new_writer(tmp.path);
    // Moving leaves the source closed; only taker can finish the archive.
    Writer taker = std::move(moved);
    CHECK_EQ(ok(moved.finish()), "archive writer is closed");
    CHECK_EQ(ok(taker.finish()), "ok");
}

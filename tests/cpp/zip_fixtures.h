// Archives assembled byte by byte for tests, so each case can carry exactly
// the defect it is about, and the encoders of every supported method.
#pragma once
#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zip/archive.h"
#include "zip/end_record.h"

namespace zip_fixtures {

using namespace meridel;
using namespace meridel::zip;

// ---- byte assembly ----------------------------------------------------------

inline void put16(std::string& s, uint64_t v) {
    for (int i = 0; i < 2; ++i) s += static_cast<char>(v >> (8 * i));
}
inline void put32(std::string& s, uint64_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
inline void put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
}

inline uint32_t crc_of(const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

struct Member {
    std::string name;
    std::string stored;  // the bytes as they sit in the archive
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t usize = 0;
    std::optional<uint64_t> csize;  // declared compressed size, when not stored.size()
    uint16_t made_by = 0x0314;      // Unix
    uint32_t external = 0;
    bool zip64 = false;             // sizes and offset only in the ZIP64 extra field
};

inline Member plain(std::string name, std::string data, uint16_t method = 0, std::string stored = {}) {
    Member m;
    m.name = std::move(name);
    m.crc = crc_of(data);
    m.usize = data.size();
    m.method = method;
    m.stored = method == 0 ? data : std::move(stored);
    return m;
}

struct Layout {
    std::vector<Member> members;
    std::string comment{};
    bool zip64_end = false;
    std::optional<std::string> raw_directory{};  // replaces the generated one
    std::optional<uint64_t> entries{};           // declared count, when not members.size()
    std::string junk{};                          // appended after the end record
};

inline std::string build(const Layout& l) {
    std::string out, cd;
    for (const Member& m : l.members) {
        const uint64_t offset = out.size();
        const uint64_t csize = m.csize.value_or(m.stored.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, m.flags);
        put16(out, m.method);
        put32(out, 0);
        // With a data descriptor the local header knows nothing yet; the values follow the data.
        const bool described = m.flags & 8;
        put32(out, described ? 0 : m.crc);
        put32(out, described ? 0 : m.zip64 ? 0xffffffff : csize);
        put32(out, described ? 0 : m.zip64 ? 0xffffffff : m.usize);
        put16(out, m.name.size());
        put16(out, 3);
        out += m.name;
        out += "xyz";  // a local extra field the reader must step over
        out += m.stored;
        if (described) {
            put32(out, 0x08074b50);
            put32(out, m.crc);
            put32(out, csize);
            put32(out, m.usize);
        }

        std::string extra;
        if (m.zip64) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, m.usize);
            put64(extra, csize);
            put64(extra, offset);
        }
        put32(cd, 0x02014b50);
        put16(cd, m.made_by);
        put16(cd, 20);
        put16(cd, m.flags);
        put16(cd, m.method);
        put32(cd, 0);
        put32(cd, m.crc);
        put32(cd, m.zip64 ? 0xffffffff : csize);
        put32(cd, m.zip64 ? 0xffffffff : m.usize);
        put16(cd, m.name.size());
        put16(cd, extra.size());
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, m.external);
        put32(cd, m.zip64 ? 0xffffffff : offset);
        cd += m.name;
        cd += extra;
    }
    if (l.raw_directory) cd = *l.raw_directory;
    const uint64_t cd_offset = out.size();
    const uint64_t entries = l.entries.value_or(l.members.size());
    out += cd;
    if (l.zip64_end) {
        const uint64_t rec = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries);
        put64(out, entries);
        put64(out, cd.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, rec);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, l.zip64_end ? 0xffff : entries);
    put16(out, l.zip64_end ? 0xffff : entries);
    put32(out, l.zip64_end ? 0xffffffff : cd.size());
    put32(out, l.zip64_end ? 0xffffffff : cd_offset);
    put16(out, l.comment.size());
    out += l.comment;
    return out + l.junk;
}

// The file is unlinked at once; the open descriptor keeps it alive.
inline File file_of(const std::string& bytes, uint64_t sparse_prefix = 0) {
    char path[] = "/tmp/meridel_zip_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    if (sparse_prefix && ftruncate(fd, static_cast<off_t>(sparse_prefix)) != 0) std::abort();
    if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(sparse_prefix)) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    close(fd);
    auto f = File::open(path);
    unlink(path);
    return std::move(std::get<File>(f));
}

// ---- encoders ---------------------------------------------------------------

inline std::string deflate_raw(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = data.size();
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline std::string bzip2(const std::string& data) {
    unsigned len = data.size() + data.size() / 100 + 1000;
    std::string out(len, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), data.size(), 9, 0, 0);
    out.resize(len);
    return out;
}

inline std::string run_lzma_encoder(lzma_stream& ls, const std::string& data) {
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    ls.next_in = reinterpret_cast<const uint8_t*>(data.data());
    ls.avail_in = data.size();
    ls.next_out = reinterpret_cast<uint8_t*>(out.data());
    ls.avail_out = out.size();
    while (lzma_code(&ls, LZMA_FINISH) == LZMA_OK) {
    }
    out.resize(ls.total_out);
    lzma_end(&ls);
    return out;
}

// ZIP's LZMA layout: version, properties size, properties, raw stream.
inline std::string zip_lzma(const std::string& data, bool end_marker) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 1);
    opt.ext_flags = 0;  // no end marker for LZMA1EXT; the preset leaves these unset
    opt.ext_size_low = opt.ext_size_high = UINT32_MAX;
    lzma_filter filters[2] = {{end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t props[5];
    lzma_properties_encode(&filters[0], props);
    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&ls, filters) != LZMA_OK) std::abort();
    return std::string("\x10\x02\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5) + run_lzma_encoder(ls, data);
}

inline std::string xz(const std::string& data) {
    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&ls, 1, LZMA_CHECK_CRC64) != LZMA_OK) std::abort();
    return run_lzma_encoder(ls, data);
}

inline std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

// ---- Deflate64, written by hand: no library here writes it ----------------

// Bits packed LSB-first, as Deflate lays them out.
struct BitWriter {
    std::string out;
    uint64_t acc = 0;
    unsigned n = 0;
    void put(uint64_t v, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) {
            acc |= (v >> i & 1) << n;
            if (++n == 8) {
                out += static_cast<char>(acc);
                acc = n = 0;
            }
        }
    }
    // A Huffman code goes out first bit first.
    void code(unsigned c, unsigned len) {
        for (unsigned i = len; i-- > 0;) put(c >> i & 1, 1);
    }
    void align() {
        if (n) put(0, 8 - n);
    }
};

// One symbol of the fixed literal/length code.
inline void fixed_symbol(BitWriter& w, unsigned s) {
    if (s < 144) w.code(0x30 + s, 8);
    else if (s < 256) w.code(0x190 + s - 144, 9);
    else if (s < 280) w.code(s - 256, 7);
    else w.code(0xC0 + s - 280, 8);
}

// A match of 3 to 65538 bytes from 1 to 65536 back; `wide` spends length
// code 285 (3 + 16 bits) even where a shorter code would do.
inline void fixed_match(BitWriter& w, unsigned len, unsigned dist, bool wide) {
    if (wide || len > 258) {
        fixed_symbol(w, 285);
        w.put(len - 3, 16);
    } else {
        unsigned base = 3;
        for (unsigned i = 0; i < 28; ++i) {
            const unsigned extra = i < 8 ? 0 : i / 4 - 1;
            if (len < base + (1u << extra) || i == 27) {
                fixed_symbol(w, 257 + i);
                w.put(len - base, extra);
                break;
            }
            base += 1u << extra;
        }
    }
    unsigned base = 1;
    for (unsigned c = 0; c < 32; ++c) {
        const unsigned extra = c < 4 ? 0 : c / 2 - 1;
        if (dist < base + (1u << extra)) {
            w.code(c, 5);
            w.put(dist - base, extra);
            return;
        }
        base += 1u << extra;
    }
}

// A Deflate64 stream of greedy matches (the last position of each 3-byte
// hash, up to 64 KiB back), in fixed-code blocks of 50000 bytes with every
// fourth block stored. Every seventh match takes length code 285.
inline std::string deflate64(const std::string& data) {
    BitWriter w;
    std::vector<int64_t> last(1 << 16, -1);
    auto hash = [&](size_t i) {
        return (static_cast<uint8_t>(data[i]) | static_cast<uint8_t>(data[i + 1]) << 8 | static_cast<uint8_t>(data[i + 2]) << 16) *
                   2654435761u >> 16 & 0xffff;
    };
    const size_t block = 50000;
    size_t at = 0, matches = 0;
    for (size_t b = 0; at < data.size() || b == 0; ++b) {
        const size_t stop = std::min(data.size(), at + block);
        const bool final = stop == data.size();
        if (b % 4 == 3) {
            w.put(final, 1);
            w.put(0, 2);
            w.align();
            w.put(stop - at, 16);
            w.put(~(stop - at) & 0xffff, 16);
            w.out.append(data, at, stop - at);
            for (; at < stop; ++at)
                if (at + 3 <= data.size()) last[hash(at)] = static_cast<int64_t>(at);
            continue;
        }
        w.put(final, 1);
        w.put(1, 2);
        while (at < stop) {
            size_t len = 0, dist = 0;
            if (at + 3 <= stop) {
                const int64_t cand = last[hash(at)];
                if (cand >= 0 && at - static_cast<size_t>(cand) <= 65536) {
                    dist = at - static_cast<size_t>(cand);
                    while (at + len < stop && len < 65538 && data[cand + len] == data[at + len]) ++len;
                }
            }
            if (len >= 3) {
                fixed_match(w, static_cast<unsigned>(len), static_cast<unsigned>(dist), ++matches % 7 == 0);
                for (size_t end = at + len; at < end; ++at)
                    if (at + 3 <= data.size()) last[hash(at)] = static_cast<int64_t>(at);
            } else {
                fixed_symbol(w, static_cast<uint8_t>(data[at]));
                if (at + 3 <= data.size()) last[hash(at)] = static_cast<int64_t>(at);
                ++at;
            }
        }
        fixed_symbol(w, 256);
    }
    w.align();
    return w.out;
}

// Text that compresses moderately, long enough that the compressed bytes
// alone span several read chunks.
inline std::string sample(size_t n) {
    std::string s;
    s.reserve(n);
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        s += static_cast<char>(x >> 24);
        if (x % 7 == 0) s += "stop_id,stop_name\n";
    }
    s.resize(n);
    return s;
}

struct Codec {
    const char* name;
    uint16_t method;
    uint16_t flags;
    std::string (*encode)(const std::string&);
    bool self_terminating = true;  // false when only the declared size ends the stream
};
inline const Codec kCodecs[] = {
    {"stored", 0, 0, [](const std::string& d) { return d; }},
    {"deflate", 8, 0, deflate_raw},
    {"deflate64", 9, 0, deflate64},
    {"bzip2", 12, 0, bzip2},
    {"lzma with end marker", 14, 2, [](const std::string& d) { return zip_lzma(d, true); }},
    {"lzma without end marker", 14, 0, [](const std::string& d) { return zip_lzma(d, false); }, false},
    {"xz", 95, 0, xz},
    {"zstd", 93, 0, zstd},
};

inline Member encoded(const Codec& c, const std::string& name, const std::string& data) {
    Member m = plain(name, data, c.method, c.encode(data));
    m.flags = c.flags;
    return m;
}

// An archive that 7-Zip writes with the method it calls `method` (-mm=, and
// any further switches), of
// the given (name, bytes) files; nullopt when 7z is not installed.
inline std::optional<std::string> seven_zip(const std::string& method,
                                            const std::vector<std::pair<std::string, std::string>>& files) {
    if (std::system("command -v 7z >/dev/null 2>&1") != 0) return std::nullopt;
    char dir[] = "/tmp/meridel_7z_XXXXXX";
    if (!mkdtemp(dir)) return std::nullopt;
    std::string names;
    for (const auto& [name, data] : files) {
        std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << data;
        names += " '" + name + "'";
    }
    const std::string command = std::string("cd ") + dir + " && 7z a -tzip -mx=9 -mm=" + method + " out.zip" + names +
                                " >/dev/null 2>&1";
    std::optional<std::string> zip;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(std::string(dir) + "/out.zip", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        zip = bytes.str();
    }
    std::filesystem::remove_all(dir);
    return zip;
}

// Rows of a stop_times-like table in which a 50000-byte run recurs 40000 to
// 60000 bytes later, so a 64 KiB window finds matches that a 32 KiB one cannot.
inline std::string far_repeating_rows(size_t n) {
    std::string s;
    uint32_t x = 99;
    auto row = [&] {
        x = x * 1103515245 + 12345;
        s += "t" + std::to_string(x >> 20) + "," + std::to_string(x >> 8 & 0xffff) + ",s" + std::to_string(x % 9973) + "\n";
    };
    while (s.size() < n) {
        const size_t start = s.size();
        while (s.size() < start + 50000) row();
        const std::string run = s.substr(start, 50000);
        while (s.size() < start + 50000 + (x >> 12) % 10000) row();
        s += run;
    }
    return s;
}

struct Opened {
    File file;
    std::optional<Archive> archive;
    std::string error;
};

// Opens the archive the way the scan does: over a view ending at the accepted end record.
inline Opened open_bytes(const std::string& bytes) {
    Opened o{file_of(bytes), std::nullopt, ""};
    auto end = find_end_record(o.file);
    if (auto* e = std::get_if<std::string>(&end)) {
        o.error = *e;
        return o;
    }
    auto a = Archive::open(Bounded(o.file, std::get<EndRecord>(end).archive_end));
    if (auto* e = std::get_if<std::string>(&a))
        o.error = *e;
    else
        o.archive.emplace(std::move(std::get<Archive>(a)));
    return o;
}

inline std::string text(const Bytes& b) { return std::string(b.view()); }

}  // namespace zip_fixtures

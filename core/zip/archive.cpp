#include "zip/archive.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <span>

#include "common/utf8.h"
#include "zip/codecs.h"
#include "zip/end_record.h"
#include "zip/ppmd.h"

namespace meridel::zip {

namespace {

constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint64_t kUnlocated = UINT64_MAX;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

std::optional<std::string> read_exact(const Bounded& view, uint64_t offset, void* buf, uint64_t n) {
    auto got = view.read_at(offset, buf, n);
    if (auto* e = std::get_if<std::string>(&got)) return *e;
    if (std::get<uint64_t>(got) != n) return std::string("failed to fill whole buffer");
    return std::nullopt;
}

// Replaces the all-ones fields of a directory record by their ZIP64 values,
// which follow in a fixed order and only for the fields that need them.
std::optional<std::string> apply_zip64(std::span<const uint8_t> extra, Entry& e, bool usize64, bool csize64, bool offset64) {
    if (!usize64 && !csize64 && !offset64) return std::nullopt;
    while (extra.size() >= 4) {
        uint16_t id = le16(extra.data()), len = le16(extra.data() + 2);
        if (len > extra.size() - 4) break;
        if (id == 0x0001) {
            std::span<const uint8_t> f = extra.subspan(4, len);
            auto take = [&](uint64_t& dst) {
                if (f.size() < 8) return false;
                dst = le64(f.data());
                f = f.subspan(8);
                return true;
            };
            if ((usize64 && !take(e.uncompressed_size)) || (csize64 && !take(e.compressed_size)) ||
                (offset64 && !take(e.local_header_offset)))
                return std::string("invalid ZIP64 extra field");
            return std::nullopt;
        }
        extra = extra.subspan(4 + len);
    }
    return std::string("missing ZIP64 extra field");
}

std::string method_name(uint16_t method) {
    switch (method) {
        case 1: return "Shrink (1)";
        case 6: return "Implode (6)";
        case 9: return "Deflate64 (9)";
        case 10: return "PKWARE DCL Implode (10)";
        case 97: return "WavPack (97)";
        case 98: return "PPMd (98)";
        default: return std::to_string(method);
    }
}

}  // namespace

std::optional<uint32_t> file_mode(const Entry& e) {
    if (e.external_attributes >> 16) return e.external_attributes >> 16;
    if (e.version_made_by >> 8 != 0) return std::nullopt;
    uint32_t mode = e.external_attributes & 0x10 ? 040775 : 0100664;
    if (e.external_attributes & 0x01) mode &= 0140555;
    return mode;
}

std::variant<Archive, std::string> Archive::open(Bounded view) {
    auto found = search_end_record(view);
    if (auto* e = std::get_if<std::string>(&found)) return *e;
    const EndRecord end = std::get<EndRecord>(found);

    Bytes cd(end.cd_size);
    cd.resize(end.cd_size);
    if (auto e = read_exact(view, end.cd_offset, cd.data(), end.cd_size)) return "cannot read central directory: " + *e;
    const auto* dir = reinterpret_cast<const uint8_t*>(cd.data());

    Archive a(view);
    a.entries_.reserve(std::min<uint64_t>(end.entries, end.cd_size / 46));
    uint64_t pos = 0;
    for (uint64_t i = 0; i < end.entries; ++i) {
        if (cd.size() - pos < 46) return std::string("truncated central-directory record");
        const uint8_t* rec = dir + pos;
        if (le32(rec) != kCentralSig) return std::string("invalid central-directory record signature");
        const uint64_t name_len = le16(rec + 28), extra_len = le16(rec + 30), comment_len = le16(rec + 32);
        if (cd.size() - pos - 46 < name_len) return std::string("truncated central-directory file name");
        if (cd.size() - pos - 46 - name_len < extra_len + comment_len) return std::string("truncated central-directory record");

        Entry e;
        e.flags = le16(rec + 8);
        e.method = le16(rec + 10);
        e.crc32 = le32(rec + 16);
        e.compressed_size = le32(rec + 20);
        e.uncompressed_size = le32(rec + 24);
        e.local_header_offset = le32(rec + 42);
        std::string_view raw(reinterpret_cast<const char*>(rec + 46), name_len);
        // Bit 11 promises UTF-8; otherwise the bytes are CP437 unless they happen to be valid UTF-8,
        // which is what many writers produce without setting the bit.
        e.name = (e.flags & 0x800) || utf8::valid(raw) ? utf8::decode_lossy(raw) : cp437_to_utf8(raw);
        e.raw_name = raw;
        e.version_made_by = le16(rec + 4);
        e.version_needed = le16(rec + 6);
        e.dos_time = le16(rec + 12);
        e.dos_date = le16(rec + 14);
        e.internal_attributes = le16(rec + 36);
        e.external_attributes = le32(rec + 38);
        if (e.version_made_by >> 8 == 3) e.unix_mode = e.external_attributes >> 16;
        if (auto err = apply_zip64({rec + 46 + name_len, extra_len}, e, e.uncompressed_size == 0xffffffff,
                                   e.compressed_size == 0xffffffff, e.local_header_offset == 0xffffffff))
            return *err;
        a.entries_.push_back(std::move(e));
        pos += 46 + name_len + extra_len + comment_len;
    }
    a.data_offsets_.assign(a.entries_.size(), kUnlocated);
    return a;
}

std::optional<std::string> Archive::locate(size_t i) {
    if (data_offsets_[i] != kUnlocated) return std::nullopt;
    const Entry& e = entries_[i];
    uint8_t h[30];
    auto got = view_.read_at(e.local_header_offset, h, sizeof h);
    if (auto* err = std::get_if<std::string>(&got)) return "cannot read local file header: " + *err;
    if (std::get<uint64_t>(got) != sizeof h) return std::string("truncated local file header");
    if (le32(h) != kLocalSig) return std::string("invalid local file header signature");
    data_offsets_[i] = e.local_header_offset + 30 + le16(h + 26) + le16(h + 28);
    return std::nullopt;
}

std::optional<std::string> Archive::open_error(size_t i) const {
    const Entry& e = entries_[i];
    if (e.encrypted()) return std::string("encrypted member: password-protected entries are not supported");
    switch (e.method) {
        case 0: case 8: case 9: case 12: case 14: case 93: case 95: return std::nullopt;
        case 98: return ppmd_unavailable();
        default: return "unsupported compression method " + method_name(e.method);
    }
}

std::optional<OpenFailure> Archive::admit(size_t i, uint64_t memory) {
    if (auto error = open_error(i)) return OpenFailure{*error};
    if (auto error = locate(i)) return OpenFailure{*error};
    const Entry& e = entries_[i];
    const uint64_t start = data_offsets_[i];
    if (start > view_.len() || e.compressed_size > view_.len() - start)
        return OpenFailure{"member data runs past the end of the archive"};
    if (e.method == 98) {
        // The model's memory is held to the budget before libarchive allocates it.
        uint8_t head[2];
        if (e.compressed_size >= 2 && !read_exact(view_, start, head, 2)) {
            const uint64_t model = ppmd_model_bytes(head[0], head[1]);
            if (model > memory) return OpenFailure{ppmd_model_refusal(model, memory), model};
        }
    }
    return std::nullopt;
}

std::variant<std::unique_ptr<Decoder>, OpenFailure> Archive::decoder(size_t i, uint64_t window, uint64_t memory) {
    if (auto refused = admit(i, memory)) return std::move(*refused);
    std::unique_ptr<Decoder> dec = decoder_for(entries_[i], window, memory);
    if (!dec) return OpenFailure{"unsupported compression method " + std::to_string(entries_[i].method)};
    return dec;
}

ReadResult Archive::read(size_t i, uint64_t allowed) {
    ReadResult r;
    if (auto refused = admit(i, allowed)) {
        r.error = std::move(refused->error);
        r.memory = refused->memory;
        return r;
    }
    const Entry& e = entries_[i];
    const uint64_t start = data_offsets_[i];
    const uint64_t csize = e.compressed_size;
    const uint64_t cap = sat_add(allowed, 1);
    // First guess at the output size: the declared one, unless the compressed
    // bytes could not possibly expand that far.
    const uint64_t hint = std::min({cap, sat_add(e.uncompressed_size, 1), sat_add(sat_mul(csize, kMaxDeflateRatio), 1 << 16)});
    Bytes& out = r.data;
    auto decode = [&](Source& src) -> Decoded {
        auto dec = decoder(i, cap, allowed);
        if (auto* refused = std::get_if<OpenFailure>(&dec)) return {false, std::move(refused->error)};
        return decode_all(*std::get<std::unique_ptr<Decoder>>(dec), src, out, cap, hint);
    };
    std::optional<Decoded> d;
    try {
        switch (e.method) {
            case 0: {
                const uint64_t n = std::min(csize, cap);
                out.resize(static_cast<size_t>(n));
                if (auto err = read_exact(view_, start, out.data(), n)) {
                    out.clear();
                    d = Decoded{false, "cannot read member data: " + *err};
                } else {
                    d = Decoded{n == csize, std::nullopt};
                }
                break;
            }
            case 8: {
                const bool plausible = e.uncompressed_size / kMaxDeflateRatio <= csize;
                if (plausible && e.uncompressed_size < cap) {
                    // The hot path: the whole member in one call, its input dropped right after.
                    Bytes comp(csize);
                    comp.resize(csize);
                    if (auto err = read_exact(view_, start, comp.data(), csize)) {
                        d = Decoded{false, "cannot read member data: " + *err};
                        break;
                    }
                    const size_t room = static_cast<size_t>(e.uncompressed_size + 1);
                    out.reserve(room);
                    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> dec(
                        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
                    if (!dec) throw std::bad_alloc();
                    size_t actual = 0;
                    if (libdeflate_deflate_decompress(dec.get(), comp.data(), csize, out.data(), room, &actual) ==
                        LIBDEFLATE_SUCCESS) {
                        out.resize(actual);
                        d = Decoded{true, std::nullopt};
                    } else {
                        // The member lied about its size or is corrupt: stream it to learn how far it goes.
                        Source src({reinterpret_cast<const uint8_t*>(comp.data()), comp.size()});
                        d = decode(src);
                    }
                } else {
                    Source src(view_, start, csize);
                    d = decode(src);
                }
                break;
            }
            default: {
                Source src(view_, start, csize);
                d = decode(src);
            }
        }
    } catch (const std::bad_alloc&) {
        d = Decoded{false, "out of memory while decompressing"};
    }
    r.produced = out.size();
    r.over = r.produced > allowed;
    if (r.over) return r;
    r.error = d->error;
    if (d->ended && !r.error) {
        uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, out.data(), out.size()));
        if (crc != e.crc32) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "checksum mismatch: expected 0x%08x, computed 0x%08x", e.crc32, crc);
            r.error = buf;
        }
    }
    return r;
}

std::variant<uint64_t, std::string> Archive::data_start(size_t i) {
    if (auto err = locate(i)) return *err;
    const uint64_t start = data_offsets_[i];
    if (start > view_.len() || entries_[i].compressed_size > view_.len() - start)
        return std::string("member data runs past the end of the archive");
    return start;
}

std::variant<Bytes, std::string> Archive::read_raw(size_t i) {
    if (auto err = locate(i)) return *err;
    const uint64_t start = data_offsets_[i];
    const uint64_t csize = entries_[i].compressed_size;
    if (start > view_.len() || csize > view_.len() - start) return std::string("member data runs past the end of the archive");
    Bytes raw(csize);
    raw.resize(csize);
    if (auto err = read_exact(view_, start, raw.data(), csize)) return "cannot read member data: " + *err;
    return raw;
}

std::variant<uint64_t, std::string> Archive::read_raw_at(size_t i, uint64_t offset, void* buf, uint64_t n) {
    if (auto err = locate(i)) return *err;
    const uint64_t start = data_offsets_[i];
    const uint64_t csize = entries_[i].compressed_size;
    if (start > view_.len() || csize > view_.len() - start) return std::string("member data runs past the end of the archive");
    if (offset >= csize) return uint64_t{0};
    const uint64_t want = std::min(n, csize - offset);
    if (auto err = read_exact(view_, start + offset, buf, want)) return "cannot read member data: " + *err;
    return want;
}

}  // namespace meridel::zip

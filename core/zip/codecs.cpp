#include "zip/codecs.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace meridel::zip {

// ---- names ----------------------------------------------------------------

namespace {

void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string cp437_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<uint8_t>(ch);
        put_utf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
    }
    return out;
}

// ---- compressed input -------------------------------------------------------

namespace {
constexpr size_t kChunk = 1 << 20;
}

std::optional<std::string> Source::next(std::span<const uint8_t>& chunk) {
    if (mem_.empty() && view_ && left_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kChunk));
        buf_.resize(want);
        auto got = view_->read_at(offset_, buf_.data(), want);
        if (auto* e = std::get_if<std::string>(&got)) return "cannot read member data: " + *e;
        auto n = static_cast<size_t>(std::get<uint64_t>(got));
        // The caller checked the member lies inside the view; running short means the file shrank.
        if (n == 0) return std::string("cannot read member data: failed to fill whole buffer");
        offset_ += n;
        left_ -= n;
        mem_ = {buf_.data(), n};
    }
    chunk = mem_;
    return std::nullopt;
}

bool Source::take(void* dst, size_t n, std::optional<std::string>& error) {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
        std::span<const uint8_t> chunk;
        if ((error = next(chunk))) return false;
        if (chunk.empty()) return false;
        size_t k = std::min(n, chunk.size());
        std::memcpy(out, chunk.data(), k);
        consume(k);
        out += k;
        n -= k;
    }
    return true;
}

// ---- output under a cap -----------------------------------------------------

namespace {

// Room for the next write: grows the buffer geometrically but never past cap,
// and never beyond what a decoder call can accept at once. 0 once cap is reached.
size_t room(Bytes& out, uint64_t cap, uint64_t hint, size_t max_step = SIZE_MAX) {
    if (out.size() >= cap) return 0;
    if (out.capacity() == out.size()) {
        uint64_t want = out.capacity() ? uint64_t{out.capacity()} * 2 : std::max<uint64_t>(hint, 1 << 16);
        want = std::max<uint64_t>(want, out.size() + 1);
        out.reserve(static_cast<size_t>(std::min(want, cap)));
    }
    return static_cast<size_t>(std::min<uint64_t>({out.capacity() - out.size(), cap - out.size(), max_step}));
}

constexpr size_t kMaxStep = 1u << 30;  // the C decoders count in 32 bits

}  // namespace

Decoded inflate_raw(Source& in, Bytes& out, uint64_t cap, uint64_t hint) {
    Decoded d;
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return {false, "cannot start deflate decoder"};
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    std::span<const uint8_t> chunk;
    for (;;) {
        if (zs.avail_in == 0) {
            in.consume(chunk.size());
            if ((d.error = in.next(chunk))) return d;
            if (chunk.empty()) return {false, "truncated deflate stream"};
            size_t n = std::min(chunk.size(), kMaxStep);
            chunk = chunk.first(n);
            zs.next_in = const_cast<Bytef*>(chunk.data());
            zs.avail_in = static_cast<uInt>(n);
        }
        size_t space = room(out, cap, hint, kMaxStep);
        if (space == 0) return d;
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + out.size());
        zs.avail_out = static_cast<uInt>(space);
        int rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(out.size() + (space - zs.avail_out));
        if (rc == Z_STREAM_END) {
            d.ended = true;
            return d;
        }
        if (rc == Z_DATA_ERROR) return {false, std::string("corrupt deflate stream: ") + (zs.msg ? zs.msg : "invalid data")};
        if (rc == Z_MEM_ERROR) return {false, "out of memory in deflate decoder"};
        if (rc != Z_OK && rc != Z_BUF_ERROR) return {false, "corrupt deflate stream"};
    }
}

Decoded bunzip2(Source& in, Bytes& out, uint64_t cap, uint64_t hint) {
    Decoded d;
    bz_stream bs{};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return {false, "cannot start bzip2 decoder"};
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bs, BZ2_bzDecompressEnd);
    std::span<const uint8_t> chunk;
    for (;;) {
        if (bs.avail_in == 0) {
            in.consume(chunk.size());
            if ((d.error = in.next(chunk))) return d;
            if (chunk.empty()) return {false, "truncated bzip2 stream"};
            chunk = chunk.first(std::min(chunk.size(), kMaxStep));
            bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk.data()));
            bs.avail_in = static_cast<unsigned>(chunk.size());
        }
        size_t space = room(out, cap, hint, kMaxStep);
        if (space == 0) return d;
        bs.next_out = out.data() + out.size();
        bs.avail_out = static_cast<unsigned>(space);
        int rc = BZ2_bzDecompress(&bs);
        out.resize(out.size() + (space - bs.avail_out));
        if (rc == BZ_STREAM_END) {
            d.ended = true;
            return d;
        }
        if (rc == BZ_MEM_ERROR) return {false, "out of memory in bzip2 decoder"};
        if (rc != BZ_OK) return {false, "corrupt bzip2 stream"};
    }
}

namespace {

// Drives an lzma_stream (LZMA or XZ decoder already set up) to its end.
Decoded run_lzma(lzma_stream& ls, Source& in, Bytes& out, uint64_t cap, uint64_t hint, const char* what) {
    Decoded d;
    std::span<const uint8_t> chunk;
    bool input_done = false;
    for (;;) {
        if (ls.avail_in == 0 && !input_done) {
            in.consume(chunk.size());
            if ((d.error = in.next(chunk))) return d;
            input_done = chunk.empty();
            ls.next_in = chunk.data();
            ls.avail_in = chunk.size();
        }
        size_t space = room(out, cap, hint);
        if (space == 0) return d;
        ls.next_out = reinterpret_cast<uint8_t*>(out.data() + out.size());
        ls.avail_out = space;
        lzma_ret rc = lzma_code(&ls, input_done ? LZMA_FINISH : LZMA_RUN);
        out.resize(out.size() + (space - ls.avail_out));
        if (rc == LZMA_STREAM_END) {
            d.ended = true;
            return d;
        }
        if (rc == LZMA_OK) continue;
        std::string w = what;
        switch (rc) {
            case LZMA_BUF_ERROR: return {false, "truncated " + w + " stream"};
            case LZMA_MEM_ERROR: return {false, "out of memory in " + w + " decoder"};
            case LZMA_MEMLIMIT_ERROR:
                return {false, w + " stream needs " + std::to_string(lzma_memusage(&ls)) + " bytes of memory, over the decoder limit"};
            case LZMA_OPTIONS_ERROR: return {false, "unsupported " + w + " options"};
            case LZMA_FORMAT_ERROR: return {false, "not an " + w + " stream"};
            default: return {false, "corrupt " + w + " stream"};
        }
    }
}

constexpr uint64_t kXzMemLimit = uint64_t{1} << 30;

}  // namespace

Decoded unlzma(Source& in, Bytes& out, uint64_t cap, uint64_t hint, uint64_t declared, bool end_marker) {
    uint8_t head[4];
    std::optional<std::string> err;
    if (!in.take(head, 4, err)) return {false, err ? *err : "truncated LZMA header"};
    const size_t props_size = head[2] | head[3] << 8;
    if (props_size != 5) return {false, "invalid LZMA header: properties of " + std::to_string(props_size) + " bytes"};
    uint8_t props[5];
    if (!in.take(props, 5, err)) return {false, err ? *err : "truncated LZMA header"};

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props, 5) != LZMA_OK) return {false, "unsupported LZMA properties"};
    std::unique_ptr<lzma_options_lzma, void (*)(void*)> opts(static_cast<lzma_options_lzma*>(filters[0].options), free);
    // Output never passes cap, so no match can reach further back: a hostile
    // dictionary size need not cost its memory.
    opts->dict_size = static_cast<uint32_t>(std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(opts->dict_size, cap)));
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    const uint64_t size = end_marker ? UINT64_MAX : declared;
    opts->ext_size_low = static_cast<uint32_t>(size);
    opts->ext_size_high = static_cast<uint32_t>(size >> 32);
    opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;

    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&ls, filters) != LZMA_OK) return {false, "unsupported LZMA properties"};
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&ls, lzma_end);
    return run_lzma(ls, in, out, cap, hint, "LZMA");
}

Decoded unxz(Source& in, Bytes& out, uint64_t cap, uint64_t hint) {
    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&ls, kXzMemLimit, 0) != LZMA_OK) return {false, "cannot start xz decoder"};
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&ls, lzma_end);
    return run_lzma(ls, in, out, cap, hint, "xz");
}

Decoded unzstd(Source& in, Bytes& out, uint64_t cap, uint64_t hint) {
    Decoded d;
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!ds || ZSTD_isError(ZSTD_initDStream(ds.get()))) return {false, "cannot start zstd decoder"};
    size_t pending = 1;  // nonzero while a frame is unfinished
    bool started = false;
    for (;;) {
        std::span<const uint8_t> chunk;
        if ((d.error = in.next(chunk))) return d;
        if (chunk.empty()) {
            if (pending != 0 || !started) return {false, "truncated zstd stream"};
            d.ended = true;
            return d;
        }
        started = true;
        ZSTD_inBuffer ib{chunk.data(), chunk.size(), 0};
        // Drain this chunk; a frame may also hold output beyond the input just given.
        while (ib.pos < ib.size || pending != 0) {
            size_t space = room(out, cap, hint);
            if (space == 0) return d;
            ZSTD_outBuffer ob{out.data() + out.size(), space, 0};
            size_t before = ib.pos;
            pending = ZSTD_decompressStream(ds.get(), &ob, &ib);
            out.resize(out.size() + ob.pos);
            if (ZSTD_isError(pending)) return {false, std::string("corrupt zstd stream: ") + ZSTD_getErrorName(pending)};
            if (ob.pos == 0 && ib.pos == before) break;  // wants more input
        }
        in.consume(chunk.size());
    }
}

}  // namespace meridel::zip

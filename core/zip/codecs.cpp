#include "zip/codecs.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "zip/archive.h"
#include "zip/inflate64.h"
#include "zip/ppmd.h"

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

// ---- decoders --------------------------------------------------------------

namespace {

constexpr size_t kMaxStep = 1u << 30;  // the C decoders count in 32 bits
constexpr uint64_t kXzMemLimit = uint64_t{1} << 30;

class Stored final : public Decoder {
public:
    Step run(Source& in, uint8_t* out, size_t n) override {
        Step s;
        while (s.produced < n) {
            std::span<const uint8_t> chunk;
            if ((s.error = in.next(chunk))) break;
            if (chunk.empty()) {
                s.ended = true;
                break;
            }
            size_t k = std::min(chunk.size(), n - s.produced);
            std::memcpy(out + s.produced, chunk.data(), k);
            in.consume(k);
            s.produced += k;
        }
        return s;
    }
};

class Inflate final : public Decoder {
public:
    Inflate() : ok_(inflateInit2(&zs_, -15) == Z_OK) {}
    ~Inflate() override {
        if (ok_) inflateEnd(&zs_);
    }
    Step run(Source& in, uint8_t* out, size_t n) override {
        Step s;
        if (!ok_) {
            s.error = "cannot start deflate decoder";
            return s;
        }
        n = std::min(n, kMaxStep);
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(n);
        while (zs_.avail_out > 0) {
            if (zs_.avail_in == 0 && !input_done_) {
                in.consume(fed_);
                fed_ = 0;
                std::span<const uint8_t> chunk;
                if ((s.error = in.next(chunk))) break;
                input_done_ = chunk.empty();
                fed_ = std::min(chunk.size(), kMaxStep);
                zs_.next_in = const_cast<Bytef*>(chunk.data());
                zs_.avail_in = static_cast<uInt>(fed_);
            }
            // With the input all taken, zlib may still hold output of its own.
            int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                s.ended = true;
                break;
            }
            if (rc == Z_BUF_ERROR && input_done_) {
                s.error = "truncated deflate stream";
                break;
            }
            if (rc == Z_DATA_ERROR) {
                s.error = std::string("corrupt deflate stream: ") + (zs_.msg ? zs_.msg : "invalid data");
                break;
            }
            if (rc == Z_MEM_ERROR) {
                s.error = "out of memory in deflate decoder";
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                s.error = "corrupt deflate stream";
                break;
            }
        }
        s.produced = n - zs_.avail_out;
        return s;
    }

private:
    z_stream zs_{};
    bool ok_;
    size_t fed_ = 0;  // bytes of the source's chunk handed to zlib
    bool input_done_ = false;
};

class Bunzip2 final : public Decoder {
public:
    Bunzip2() : ok_(BZ2_bzDecompressInit(&bs_, 0, 0) == BZ_OK) {}
    ~Bunzip2() override {
        if (ok_) BZ2_bzDecompressEnd(&bs_);
    }
    Step run(Source& in, uint8_t* out, size_t n) override {
        Step s;
        if (!ok_) {
            s.error = "cannot start bzip2 decoder";
            return s;
        }
        n = std::min(n, kMaxStep);
        bs_.next_out = reinterpret_cast<char*>(out);
        bs_.avail_out = static_cast<unsigned>(n);
        while (bs_.avail_out > 0) {
            if (bs_.avail_in == 0 && !input_done_) {
                in.consume(fed_);
                fed_ = 0;
                std::span<const uint8_t> chunk;
                if ((s.error = in.next(chunk))) break;
                input_done_ = chunk.empty();
                fed_ = std::min(chunk.size(), kMaxStep);
                bs_.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk.data()));
                bs_.avail_in = static_cast<unsigned>(fed_);
            }
            const unsigned room = bs_.avail_out;
            int rc = BZ2_bzDecompress(&bs_);
            if (rc == BZ_STREAM_END) {
                s.ended = true;
                break;
            }
            if (rc == BZ_MEM_ERROR) {
                s.error = "out of memory in bzip2 decoder";
                break;
            }
            if (rc != BZ_OK) {
                s.error = "corrupt bzip2 stream";
                break;
            }
            // The input is all taken and nothing more comes out of what it held.
            if (input_done_ && bs_.avail_out == room) {
                s.error = "truncated bzip2 stream";
                break;
            }
        }
        s.produced = n - bs_.avail_out;
        return s;
    }

private:
    bz_stream bs_{};
    bool ok_;
    size_t fed_ = 0;
    bool input_done_ = false;
};

// Drives an lzma_stream (LZMA or XZ decoder) once it is set up.
class LzmaFamily : public Decoder {
public:
    ~LzmaFamily() override { lzma_end(&ls_); }

protected:
    explicit LzmaFamily(const char* what) : what_(what) {}
    Step code(Source& in, uint8_t* out, size_t n) {
        Step s;
        ls_.next_out = out;
        ls_.avail_out = n;
        while (ls_.avail_out > 0) {
            if (ls_.avail_in == 0 && !input_done_) {
                in.consume(fed_);
                fed_ = 0;
                std::span<const uint8_t> chunk;
                if ((s.error = in.next(chunk))) break;
                input_done_ = chunk.empty();
                fed_ = chunk.size();
                ls_.next_in = chunk.data();
                ls_.avail_in = chunk.size();
            }
            lzma_ret rc = lzma_code(&ls_, input_done_ ? LZMA_FINISH : LZMA_RUN);
            if (rc == LZMA_OK) continue;
            if (rc == LZMA_STREAM_END) {
                s.ended = true;
                break;
            }
            s.error = failure(rc);
            break;
        }
        s.produced = n - ls_.avail_out;
        return s;
    }
    lzma_stream ls_ = LZMA_STREAM_INIT;

private:
    std::string failure(lzma_ret rc) {
        std::string w = what_;
        switch (rc) {
            case LZMA_BUF_ERROR: return "truncated " + w + " stream";
            case LZMA_MEM_ERROR: return "out of memory in " + w + " decoder";
            case LZMA_MEMLIMIT_ERROR:
                return w + " stream needs " + std::to_string(lzma_memusage(&ls_)) + " bytes of memory, over the decoder limit";
            case LZMA_OPTIONS_ERROR: return "unsupported " + w + " options";
            case LZMA_FORMAT_ERROR: return "not an " + w + " stream";
            default: return "corrupt " + w + " stream";
        }
    }
    const char* what_;
    bool input_done_ = false;
    size_t fed_ = 0;
};

class Unlzma final : public LzmaFamily {
public:
    Unlzma(uint64_t declared, bool end_marker, uint64_t window)
        : LzmaFamily("LZMA"), declared_(declared), end_marker_(end_marker), window_(window) {}
    Step run(Source& in, uint8_t* out, size_t n) override {
        if (!started_) {
            started_ = true;
            failed_ = start(in);
        }
        if (failed_) {
            Step s;
            s.error = failed_;
            return s;
        }
        return code(in, out, n);
    }

private:
    std::optional<std::string> start(Source& in) {
        uint8_t head[4];
        std::optional<std::string> err;
        if (!in.take(head, 4, err)) return err ? *err : "truncated LZMA header";
        const size_t props_size = head[2] | head[3] << 8;
        if (props_size != 5) return "invalid LZMA header: properties of " + std::to_string(props_size) + " bytes";
        uint8_t props[5];
        if (!in.take(props, 5, err)) return err ? *err : "truncated LZMA header";

        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, props, 5) != LZMA_OK) return std::string("unsupported LZMA properties");
        std::unique_ptr<lzma_options_lzma, void (*)(void*)> opts(static_cast<lzma_options_lzma*>(filters[0].options), free);
        // A hostile dictionary size need not cost its memory.
        opts->dict_size = static_cast<uint32_t>(std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(opts->dict_size, window_)));
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        const uint64_t size = end_marker_ ? UINT64_MAX : declared_;
        opts->ext_size_low = static_cast<uint32_t>(size);
        opts->ext_size_high = static_cast<uint32_t>(size >> 32);
        opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        if (lzma_raw_decoder(&ls_, filters) != LZMA_OK) return std::string("unsupported LZMA properties");
        return std::nullopt;
    }

    uint64_t declared_;
    bool end_marker_;
    uint64_t window_;
    bool started_ = false;
    std::optional<std::string> failed_;  // the header could not be used
};

class Unxz final : public LzmaFamily {
public:
    Unxz() : LzmaFamily("xz"), ok_(lzma_stream_decoder(&ls_, kXzMemLimit, 0) == LZMA_OK) {}
    Step run(Source& in, uint8_t* out, size_t n) override {
        if (!ok_) {
            Step s;
            s.error = "cannot start xz decoder";
            return s;
        }
        return code(in, out, n);
    }

private:
    bool ok_;
};

class Unzstd final : public Decoder {
public:
    Unzstd() : ds_(ZSTD_createDStream(), ZSTD_freeDStream) { ok_ = ds_ && !ZSTD_isError(ZSTD_initDStream(ds_.get())); }
    Step run(Source& in, uint8_t* out, size_t n) override {
        Step s;
        if (!ok_) {
            s.error = "cannot start zstd decoder";
            return s;
        }
        ZSTD_outBuffer ob{out, n, 0};
        while (ob.pos < ob.size) {
            if (ib_.pos == ib_.size && !input_done_) {
                in.consume(ib_.size);
                ib_ = {nullptr, 0, 0};
                std::span<const uint8_t> chunk;
                if ((s.error = in.next(chunk))) break;
                input_done_ = chunk.empty();
                started_ |= !input_done_;
                ib_ = {chunk.data(), chunk.size(), 0};
            }
            if (input_done_ && pending_ == 0 && started_) {
                s.ended = true;  // input ends between frames
                break;
            }
            const size_t in_before = ib_.pos, out_before = ob.pos;
            pending_ = ZSTD_decompressStream(ds_.get(), &ob, &ib_);
            if (ZSTD_isError(pending_)) {
                s.error = std::string("corrupt zstd stream: ") + ZSTD_getErrorName(pending_);
                break;
            }
            if (ib_.pos == in_before && ob.pos == out_before && (input_done_ || ib_.pos < ib_.size)) {
                // Nothing moves: what is held needs input that will not come.
                s.error = input_done_ ? "truncated zstd stream" : "corrupt zstd stream";
                break;
            }
        }
        s.produced = ob.pos;
        return s;
    }

private:
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds_;
    bool ok_;
    ZSTD_inBuffer ib_{nullptr, 0, 0};
    size_t pending_ = 1;  // nonzero while a frame is unfinished or holds output
    bool started_ = false;
    bool input_done_ = false;
};

// Room for the next write: grows the buffer geometrically but never past cap,
// and never beyond what a decoder call can accept at once. 0 once cap is reached.
size_t room(Bytes& out, uint64_t cap, uint64_t hint) {
    if (out.size() >= cap) return 0;
    if (out.capacity() == out.size()) {
        uint64_t want = out.capacity() ? uint64_t{out.capacity()} * 2 : std::max<uint64_t>(hint, 1 << 16);
        want = std::max<uint64_t>(want, out.size() + 1);
        out.reserve(static_cast<size_t>(std::min(want, cap)));
    }
    return static_cast<size_t>(std::min<uint64_t>({out.capacity() - out.size(), cap - out.size(), kMaxStep}));
}

}  // namespace

std::unique_ptr<Decoder> decoder_for(const Entry& e, uint64_t window, uint64_t memory) {
    switch (e.method) {
        case 0: return std::make_unique<Stored>();
        case 8: return std::make_unique<Inflate>();
        case 9: return make_inflate64();
        case 12: return std::make_unique<Bunzip2>();
        case 14: return std::make_unique<Unlzma>(e.uncompressed_size, e.flags & 2, window);
        case 93: return std::make_unique<Unzstd>();
        case 95: return std::make_unique<Unxz>();
        case 98: return make_ppmd_reader(e, memory);
        default: return nullptr;
    }
}

Decoded decode_all(Decoder& dec, Source& in, Bytes& out, uint64_t cap, uint64_t hint) {
    for (;;) {
        size_t space = room(out, cap, hint);
        if (space == 0) return {false, std::nullopt};
        auto* at = reinterpret_cast<uint8_t*>(out.data() + out.size());
        Decoder::Step s = dec.run(in, at, space);
        out.resize(out.size() + s.produced);
        if (s.error) return {false, std::move(s.error)};
        if (s.ended) return {true, std::nullopt};
    }
}

}  // namespace meridel::zip

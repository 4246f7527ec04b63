// The Deflate64 decoder on a raw stream. The first byte picks the format
// (bit 0: plain Deflate) and the piece size of a second decode; the rest is the
// stream. Read as Deflate, zlib judges it: the same bytes where zlib decodes,
// an error where it refuses. Either way a decode in pieces must give what a
// decode in one go gives, no run may write past its room, the output stops at
// the cap, and every input byte costs a bounded number of table builds.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "zip/codecs.h"
#include "zip/inflate64.h"

namespace {

constexpr size_t kCap = size_t{1} << 20;

struct Decoding {
    std::string data;
    std::optional<std::string> error;
    bool ended = false;
};

Decoding decode(bool plain, const uint8_t* in, size_t size, size_t piece) {
    std::unique_ptr<meridel::zip::Decoder> dec = meridel::zip::make_inflate64(plain);
    meridel::zip::Source src({in, size});
    Decoding d;
    // One byte of room past each piece: a run that writes there overruns.
    std::unique_ptr<uint8_t[]> room(new uint8_t[piece + 1]);
    while (d.data.size() < kCap) {
        const size_t n = std::min(piece, kCap - d.data.size());
        room[n] = 0xA5;
        meridel::zip::Decoder::Step s = dec->run(src, room.get(), n);
        if (s.produced > n || room[n] != 0xA5) std::abort();
        d.data.append(reinterpret_cast<const char*>(room.get()), s.produced);
        if (s.error) {
            d.error = std::move(s.error);
            break;
        }
        if (s.ended) {
            d.ended = true;
            break;
        }
        // A run that neither fills its room nor ends nor fails makes no progress.
        if (s.produced < n) std::abort();
    }
    return d;
}

// zlib's raw inflate, up to the cap; nullopt where it finds the stream corrupt or cut short.
std::optional<std::string> zlib_inflate(const uint8_t* in, size_t size, bool& capped) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) std::abort();
    std::string out(kCap, '\0');
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    capped = rc == Z_BUF_ERROR && out.size() == kCap;  // room for no more
    if (rc != Z_STREAM_END && !capped) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool plain = data[0] & 1;
    const size_t piece = 1 + (data[0] >> 1);
    const uint8_t* stream = data + 1;
    const size_t n = size - 1;

    const uint64_t built = meridel::zip::inflate64_tables_built();
    Decoding whole = decode(plain, stream, n, kCap);
    // A block takes at least 3 header bits, a dynamic one (three tables) at least 29;
    // the two fixed codes may be built once, on first use.
    if (meridel::zip::inflate64_tables_built() - built > 3 * (8 * n / 29 + 1) + 4) std::abort();

    Decoding pieces = decode(plain, stream, n, piece);
    if (pieces.data != whole.data || pieces.error != whole.error || pieces.ended != whole.ended) std::abort();

    if (plain) {
        bool capped = false;
        std::optional<std::string> want = zlib_inflate(stream, n, capped);
        if (whole.data.size() == kCap) {
            // Stopped at the cap: what came before it must agree.
            if (want && *want != whole.data) std::abort();
        } else if (want) {
            if (capped || !whole.ended || whole.data != *want) std::abort();
        } else if (whole.ended) {
            std::abort();
        }
    }
    return 0;
}

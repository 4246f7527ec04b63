// Decoders behind the archive reader: member names (UTF-8, CP437) and the
// compression methods, run a piece at a time, either into a buffer that never
// grows past a cap or by a stream that hands the output on as it comes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "zip/file.h"

namespace meridel::zip {

struct Entry;

// Code page 437 (the ZIP default for names) to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

// Compressed bytes of one member, handed out in chunks: either read through
// the view or already in memory.
class Source {
public:
    Source(const Bounded& view, uint64_t offset, uint64_t size) : view_(&view), offset_(offset), left_(size) {}
    explicit Source(std::span<const uint8_t> whole) : mem_(whole) {}

    // The next unread bytes (empty at the end of the member); error text on a read failure.
    std::optional<std::string> next(std::span<const uint8_t>& chunk);
    // Marks n bytes of the last chunk as used; the rest comes back on the next call.
    void consume(size_t n) { mem_ = mem_.subspan(n); }
    // Copies exactly n bytes; false (with `error` empty) when the member ends first.
    bool take(void* dst, size_t n, std::optional<std::string>& error);

private:
    const Bounded* view_ = nullptr;
    uint64_t offset_ = 0;
    uint64_t left_ = 0;  // bytes still to read through the view
    std::vector<uint8_t> buf_;
    std::span<const uint8_t> mem_;  // unused part of the current chunk
};

// One member's decompression, driven a piece at a time. Each run fills as
// much of `out` as the data gives; the decoder keeps its place in `in`
// between runs, so `in` must be the same source every time.
class Decoder {
public:
    struct Step {
        size_t produced = 0;
        bool ended = false;                // the compressed stream came to its own end
        std::optional<std::string> error;  // corrupt or truncated data, read failure
    };
    virtual ~Decoder() = default;
    virtual Step run(Source& in, uint8_t* out, size_t n) = 0;
};

// The decoder for a member of a supported method (0 Stored, 8 Deflate,
// 9 Deflate64, 12 BZIP2, 14 LZMA, 93 Zstandard, 95 XZ, 98 PPMd); null for any
// other. LZMA in ZIP carries a version and its properties first, then a raw
// stream whose length is the declared size unless flag bit 1 says it ends with
// a marker; its dictionary is held to `window` bytes, since no match reaches
// further back than the output goes. A PPMd model over `memory` bytes is
// refused. Readers take their decoder from Archive::decoder, which checks the
// member first.
std::unique_ptr<Decoder> decoder_for(const Entry& e, uint64_t window, uint64_t memory);

struct Decoded {
    bool ended = false;                // the compressed stream came to its own end
    std::optional<std::string> error;  // corrupt or truncated data, read failure
};

// Decodes a member into `out`, stopping once out holds `cap` bytes; `hint` is
// the initial output room (already bounded by the caller).
Decoded decode_all(Decoder& dec, Source& in, Bytes& out, uint64_t cap, uint64_t hint);

}  // namespace meridel::zip

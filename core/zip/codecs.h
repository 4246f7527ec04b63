// Decoders behind the archive reader: member names (UTF-8, CP437) and the
// compression methods, each writing into a buffer that never grows past a cap.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "zip/file.h"

namespace meridel::zip {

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

struct Decoded {
    bool ended = false;                // the compressed stream came to its own end
    std::optional<std::string> error;  // corrupt or truncated data, read failure
};

// Each appends to `out` and stops once out holds `cap` bytes; `hint` is the
// initial output room (already bounded by the caller).
Decoded inflate_raw(Source& in, Bytes& out, uint64_t cap, uint64_t hint);
Decoded bunzip2(Source& in, Bytes& out, uint64_t cap, uint64_t hint);
// The ZIP flavour of LZMA: version, properties, then a raw LZMA1 stream whose
// size is `declared` unless `end_marker` says it ends with a marker.
Decoded unlzma(Source& in, Bytes& out, uint64_t cap, uint64_t hint, uint64_t declared, bool end_marker);
Decoded unxz(Source& in, Bytes& out, uint64_t cap, uint64_t hint);
Decoded unzstd(Source& in, Bytes& out, uint64_t cap, uint64_t hint);

}  // namespace meridel::zip

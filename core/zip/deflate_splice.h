// Joining independently compressed raw Deflate streams into one stream: find
// where a stream's final block starts, so that piece can be made non-final
// and end on a byte boundary for the next one to follow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace meridel::zip {

struct FinalBlock {
    uint64_t header_bit = 0;  // bit position of the final block's header (its BFINAL bit)
    uint64_t end_bit = 0;     // bit position just past the final block's end-of-block code
};

// Walks the block structure of a complete raw Deflate stream (headers and
// Huffman symbols, producing no output) and reports its final block. Empty
// when the bytes are not a well-formed stream that ends within the last byte
// after the final block. Back-reference distances are not checked against the
// window: this finds block boundaries, it does not validate content.
std::optional<FinalBlock> find_final_block(const uint8_t* data, size_t n);

// Room past the stream that `make_continuable` may use.
inline constexpr size_t kContinuationBytes = 5;

// Clears the final block's BFINAL bit and appends an empty stored block, so
// the stream stays open and ends byte-aligned. Needs kContinuationBytes of
// room past n; returns the new length.
size_t make_continuable(uint8_t* data, size_t n, const FinalBlock& final_block);

// Writes `n` bytes as stored blocks, the last one final only when asked (a
// non-final piece is continuable as it stands); returns the length written.
// Needs `stored_piece_bound(n)` bytes of room.
size_t write_stored_piece(const uint8_t* in, size_t n, uint8_t* out, bool final);
constexpr size_t stored_piece_bound(size_t n) { return n + 5 * (n / 65535 + 1); }

}  // namespace meridel::zip

// The delimiter guard and the record-length limit for a member read as a
// stream: it follows the quoting of InPlaceParser byte by byte over pieces of
// the stream and reports where whole records end, so that only those are
// parsed, and whether a record breaks a limit.
//
// Like a buffered reader over a guarded byte stream, a trip fails the read of
// the whole block it happens in (blocks as read_block_start() cuts them), so
// records ending in that block are never whole; the in-place parser hides
// the same records.
#pragma once
#include <cstddef>
#include <cstdint>

namespace meridel::csv {

class DelimiterGuard {
public:
    // `guard`: most delimiters outside quotes in one record; `max_record_bytes`:
    // most bytes of one record, its terminator not counted (UINT64_MAX: none).
    DelimiterGuard(uint64_t guard, uint64_t max_record_bytes);

    // Scans the stream up to offset `end`. `window` holds the stream's bytes
    // from offset `base` on, at least from scanned() to `end`. Only whole
    // blocks are scanned unless `final` says the stream ends at `end`.
    void scan(const char* window, uint64_t base, uint64_t end, bool final);

    // The next offset to scan: the bytes from here on are still needed.
    uint64_t scanned() const { return pos_; }
    // Where the whole records seen so far end (blank lines included); the
    // end of the stream once it was scanned with `final`.
    uint64_t whole() const { return whole_; }
    // Whether a record (not only blank lines) lies before whole().
    bool any_record() const { return any_record_; }
    // 3 when the stream starts with a UTF-8 byte-order mark (once known).
    size_t bom() const { return bom_; }

    enum class Trip { None, Delimiters, RecordBytes };
    Trip trip() const { return trip_; }
    // The line on which the offending record starts.
    uint64_t trip_line() const { return trip_line_; }
    uint64_t guard() const { return guard_; }
    uint64_t max_record_bytes() const { return max_bytes_; }

private:
    enum State : unsigned char { kStart, kUnquoted, kQuoted, kQuoteInQuoted };
    // Applies the special byte (comma, quote, CR, LF) at `pos`; false on a trip.
    bool special(char c, uint64_t pos);
    void count_line(char c, uint64_t pos);
    void end_record(uint64_t pos);  // at the line break that ends it
    bool scan_block(const char* window, uint64_t base, uint64_t from, uint64_t to);
    void tripped(Trip kind);

    uint64_t guard_;
    uint64_t max_bytes_;
    uint64_t pos_ = 0;
    uint64_t whole_ = 0;
    bool any_record_ = false;
    size_t bom_ = 0;

    State state_ = kStart;
    uint64_t seen_ = 0;          // offset after the last byte whose effect on the state is applied
    uint64_t record_start_ = 0;  // the current record's first byte
    uint64_t record_limit_;      // the offset whose byte would make it too long
    uint64_t record_line_ = 1;
    uint64_t line_ = 1;
    uint64_t last_cr_ = UINT64_MAX;
    uint64_t delimiters_ = 0;
    // Records ended in the block being scanned, taken only if it passes.
    uint64_t block_whole_ = 0;
    bool block_record_ = false;

    Trip trip_ = Trip::None;
    uint64_t trip_line_ = 0;
};

}  // namespace meridel::csv

// CSV records parsed inside the buffer that holds them, so a table's text is
// the member's own memory: an unquoted field is left where it is; a quoted
// field's value (quotes removed) is written over its own bytes.
//
// Delimiters outside quotes are counted per record; a record with more than
// `guard` of them trips the delimiter guard. The trip surfaces as a failed
// read of the 8192-byte block that holds the offending byte, so records ending
// inside that block are never delivered, exactly as a buffered reader over a
// guarded byte stream would behave.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/pod_array.h"

namespace meridel::csv {

// How a buffered reader takes the member: the first three bytes on their own
// (to look for a byte-order mark), then blocks of 8192 bytes.
inline constexpr size_t kReadPrefix = 3;
inline constexpr size_t kReadBlock = 8192;
inline uint64_t read_block_start(uint64_t pos) {
    return pos < kReadPrefix ? 0 : kReadPrefix + (pos - kReadPrefix) / kReadBlock * kReadBlock;
}
inline uint64_t read_block_end(uint64_t pos) { return pos < kReadPrefix ? kReadPrefix : read_block_start(pos) + kReadBlock; }

class InPlaceParser {
public:
    // `start` is where records begin (after a dropped byte-order mark).
    InPlaceParser(char* data, size_t size, size_t start, uint64_t guard);

    // Starts over on other data, keeping the memory already allocated.
    void reset(char* data, size_t size, size_t start, uint64_t guard);

    enum class Status { Record, End, Tripped };
    Status next();

    // The current record (valid after next() returned Record).
    size_t field_count() const { return count_; }
    size_t record_begin() const { return begin_; }
    std::string_view field(size_t i) const {
        const size_t* span = pending_spans_.data() + spans_from_ + 2 * i;
        return {data_ + span[0], span[1] - span[0]};
    }
    // Whether any byte of the record is 0x80 or above.
    bool high() const { return high_; }
    // Whether no field was quoted: fields then lie one delimiter apart.
    bool plain() const { return plain_; }
    char* data() const { return data_; }

    // After Tripped: the line on which the offending record started.
    uint64_t trip_line() const { return trip_line_; }

private:
    struct Queued {
        size_t begin;
        size_t spans_from;  // index into pending_spans_
        size_t count;       // values in pending_spans_ (two per field)
        size_t terminator;
        bool high;
        bool plain;
    };
    // Parses one record into the queue; false at end of data or on a trip.
    bool parse_record();
    bool releasable(const Queued& q) const;
    enum class Fast { Stopped, Ended, Tripped };
    // Consumes unquoted fields from r_ (a field start) until a quoted field,
    // the end of the record, a trip, or the last sixteen bytes.
    Fast fast_fields(uint64_t& delimiters, unsigned char& high);
    void pop();
    void compact();

    char* data_;
    size_t size_;
    size_t r_;  // read position
    uint64_t guard_;
    uint64_t line_ = 1;
    bool at_end_ = false;
    bool tripped_ = false;
    size_t trip_pos_ = 0;
    uint64_t trip_line_ = 0;

    std::vector<Queued> queue_;
    size_t head_ = 0;
    PodArray<size_t> pending_spans_;  // begin, end of each field

    size_t begin_ = 0;
    bool high_ = false;
    bool plain_ = true;
    size_t spans_from_ = 0;  // the current record's spans in pending_spans_
    size_t count_ = 0;
    bool drained_ = false;   // the queue emptied: spans can be dropped on the next call
};

}  // namespace meridel::csv

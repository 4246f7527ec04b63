// CSV records parsed inside the buffer that holds them: each record's field
// values (quotes removed) are written back, contiguously, over the bytes they
// came from, so a table's text is the member's own memory.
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

namespace meridel::csv {

class InPlaceParser {
public:
    // `start` is where records begin (after a dropped byte-order mark).
    InPlaceParser(char* data, size_t size, size_t start, uint64_t guard);

    enum class Status { Record, End, Tripped };
    Status next();

    // The current record (valid after next() returned Record).
    size_t field_count() const { return ends_.size(); }
    size_t record_begin() const { return begin_; }
    // Absolute end offset of field i; field i starts where field i-1 ends.
    size_t field_end(size_t i) const { return ends_[i]; }
    std::string_view field(size_t i) const {
        size_t b = i ? ends_[i - 1] : begin_;
        return {data_ + b, ends_[i] - b};
    }
    // Whether any byte of the record is 0x80 or above.
    bool high() const { return high_; }
    char* data() const { return data_; }

    // After Tripped: the line on which the offending record started.
    uint64_t trip_line() const { return trip_line_; }

    // Number of records that could follow at most (for reserving row storage).
    static size_t max_records(std::string_view text);

private:
    struct Queued {
        size_t begin;
        size_t ends_from;  // index into pending_ends_
        size_t count;
        size_t terminator;
        bool high;
    };
    // Parses one record into the queue; false at end of data or on a trip.
    bool parse_record();
    bool releasable(const Queued& q) const;
    void pop();

    char* data_;
    size_t size_;
    size_t r_;  // read position
    size_t w_;  // write position (never ahead of r_)
    uint64_t guard_;
    uint64_t line_ = 1;
    bool at_end_ = false;
    bool tripped_ = false;
    size_t trip_pos_ = 0;
    uint64_t trip_line_ = 0;

    std::vector<Queued> queue_;
    size_t head_ = 0;
    std::vector<size_t> pending_ends_;

    size_t begin_ = 0;
    bool high_ = false;
    std::vector<size_t> ends_;
};

}  // namespace meridel::csv

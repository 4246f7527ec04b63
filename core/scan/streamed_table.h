// A CSV member read row by row straight out of the archive, never whole:
// the rows and notices are those read_table gives for the same bytes, plus a
// limit on the length of one record. Memory stays near one window of the
// member (1 MiB, more only while one record is longer) and the decoder's
// input chunk.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "csv/delimiter_guard.h"
#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/schema.h"
#include "scan/table_reader.h"
#include "zip/archive.h"
#include "zip/member_stream.h"

namespace meridel {

class StreamedTable {
public:
    struct Opened {
        std::unique_ptr<StreamedTable> reader;  // null when there is no usable header
        bool incomplete = false;                // the member was not read whole (as TableReader::Opened)
        std::optional<std::string> error;       // the member could not be opened: the archive reader's text
    };
    // The window's first size; tests pass small ones to move every edge.
    static constexpr size_t kWindow = 1 << 20;

    // Reads the header of member `index` (named as `spec`); the archive's file
    // must outlive the reader. Rows past `row_limit` end reading with
    // "too_many_rows"; a record longer than `max_record_bytes` ends it with a
    // read failure.
    static Opened open(zip::Archive& archive, size_t index, const FileSpec& spec, const Limits& limits,
                       uint64_t row_limit, uint64_t max_record_bytes, Notices& notices, size_t window = kWindow);

    const std::vector<std::string>& header() const { return reader_->header(); }
    // The next kept row; false at the end or when reading stopped (then
    // finish has run). The row stays valid until the next call.
    bool next(Notices& notices);
    // Field i of the current row, trimmed and decoded.
    std::string_view field(size_t i) const {
        uint64_t b = i ? ends_[i - 1] + separator_ : 0;
        return {text_ + b, static_cast<size_t>(ends_[i] - b)};
    }
    uint64_t csv_row_number() const { return reader_->csv_row_number(); }
    // The current row's fields end to end, and where each ends in that text:
    // the form Table::add_row_copy takes. A row is put in that form only when
    // asked, as most rows of a streamed read are only looked at.
    std::string_view row_text() {
        join();
        return {text_, static_cast<size_t>(ends_[header().size() - 1])};
    }
    const uint64_t* row_ends() {
        join();
        return ends_;
    }
    // Emits the whitespace and notice-cap summaries; runs once.
    void finish(Notices& notices) { reader_->finish(notices); }
    // Reading ended early: row limit, a broken limit or a read failure.
    bool tripped() const { return reader_->tripped(); }

private:
    StreamedTable(zip::MemberStream stream, const FileSpec& spec, const Limits& limits, uint64_t max_record_bytes,
                  size_t window);
    // Reads on until whole records lie past taken_; false when none will.
    bool fill();
    // Why reading stopped short, once fill() gave up, if it did.
    std::optional<Notice> failure() const;
    // The whole records after taken_, handed to the reader.
    char* window() { return buffer_.data() + (taken_ - base_); }
    size_t window_size() const { return static_cast<size_t>(guard_.whole() - taken_); }
    void take_row();
    // Closes the gaps a row left as read has between its fields.
    void join();

    zip::MemberStream stream_;
    const FileSpec& spec_;
    csv::DelimiterGuard guard_;
    std::unique_ptr<TableReader> reader_;

    Bytes buffer_;       // stream bytes from offset base_ to end_
    uint64_t base_ = 0;
    uint64_t end_ = 0;   // offset after the last byte read
    uint64_t taken_ = 0; // bytes before this went to the reader
    char* current_ = nullptr;  // the reader's window
    bool ended_ = false;  // the stream ended cleanly
    std::optional<std::string> read_error_;

    const char* text_ = nullptr;
    const uint64_t* ends_ = nullptr;
    uint64_t separator_ = 0;             // 1 while a delimiter byte follows each field
    std::vector<uint64_t> joined_ends_;  // for rows left as read, once joined
};

}  // namespace meridel

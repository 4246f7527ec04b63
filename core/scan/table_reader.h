// Reads one CSV member into trimmed rows, reporting every structural defect.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/in_place_parser.h"
#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/schema.h"
#include "scan/table.h"

namespace meridel {

// The delimiter guard for a column budget: 4 x max_columns, at least 4096.
uint64_t delimiter_guard(uint64_t max_columns);

// A streaming reader over one member whose bytes stay alive (and are rewritten
// in place) while it reads.
class TableReader {
public:
    struct Opened {
        std::unique_ptr<TableReader> reader;  // null when there is no header to read
        bool incomplete = false;
    };
    static Opened open(const FileSpec& spec, char* data, size_t size, const Limits& limits, uint64_t row_limit,
                       Notices& notices);

    // Reading a member window by window, for a caller that applies the
    // delimiter guard itself: each window holds whole records only (blank
    // lines included), the first from the header on, with the byte-order mark
    // (if any) before `start`. Rows are valid until the next window.
    static Opened open_window(const FileSpec& spec, char* data, size_t size, size_t start, const Limits& limits,
                              uint64_t row_limit, Notices& notices);
    // After next() returned false with the window used up and not tripped().
    void next_window(char* data, size_t size);
    // Ends reading early with `failure` (a read failure), as a tripped guard does.
    void stop(Notices& notices, Notice failure);

    const std::vector<std::string>& header() const { return header_; }
    // Hands the header names over, keeping only what notices show of them.
    std::vector<std::string> take_header();

    // Advances to the next kept row; false at the end or when reading stopped.
    bool next(Notices& notices);
    // The current row: its text is either in the member buffer at
    // row_offset() or, when in_place() is false, in row_copy().
    bool in_place() const { return in_place_; }
    uint64_t row_offset() const { return row_offset_; }
    // In place with one delimiter byte after each field (the row as it was read).
    bool delimited() const { return delimited_; }
    std::string_view row_copy() const { return copy_; }
    const std::vector<uint64_t>& row_ends() const { return ends_; }  // relative to the row start
    uint64_t csv_row_number() const { return row_number_; }
    std::string_view field(size_t i) const;

    // Emits the whitespace and notice-cap summaries; runs once.
    void finish(Notices& notices);
    bool tripped() const { return tripped_; }
    const FileSpec& spec() const { return spec_; }

private:
    TableReader(const FileSpec& spec, char* data, size_t size, size_t start, uint64_t parser_guard, const Limits& limits,
                uint64_t row_limit);
    static Opened read_header(std::unique_ptr<TableReader> reader, const Limits& limits, Notices& notices);
    void capped(Notices& notices, Notice notice, bool empty_row);
    void note_trimmed(size_t column, std::string_view untrimmed);
    void trip_notice(Notices& notices);
    // The current in-place row's bytes.
    std::string_view field_span() const;

    const FileSpec& spec_;
    char* data_;
    csv::InPlaceParser parser_;
    uint64_t guard_;
    uint64_t row_limit_;
    std::vector<std::string> header_;
    uint64_t records_ = 1;
    NoticeCap empty_rows_;
    NoticeCap others_;
    bool tripped_ = false;
    bool finished_ = false;

    struct TrimSample {
        uint64_t row;
        std::string field;
        std::string value;
    };
    std::optional<TrimSample> trim_sample_;
    uint64_t trimmed_count_ = 0;

    bool in_place_ = true;
    bool delimited_ = false;
    uint64_t row_offset_ = 0;
    uint64_t row_number_ = 0;
    std::vector<uint64_t> ends_;
    std::string copy_;
    std::string scratch_;
};

struct ReadTable {
    std::optional<Table> table;
    bool incomplete = false;
};

// Parses a whole member; the table keeps `member` as its text.
ReadTable read_table(const FileSpec& spec, Bytes member, const Limits& limits, Notices& notices);
// For readers that feed a table window by window: adds the reader's current
// row (its window starting at offset `window` of the table's text), and ends
// the table once the reader is done.
void add_current_row(Table& table, const TableReader& reader, uint64_t window);
ReadTable finish_table(Table table, TableReader& reader, Notices& notices);

// "unreadable_file" for a read error of `filename`.
Notice read_failure(std::string_view filename, std::string_view message);
// The read failure of a member whose size (or its decoder's memory) is over
// budget, with the budgets it exceeds; `remaining` is what is left of the total.
Notice budget_failure(std::string_view filename, std::string_view message, uint64_t size, const Limits& limits,
                      uint64_t remaining);
// The read failure of a record starting on `line` with more than `guard` delimiters.
Notice delimiter_guard_failure(std::string_view filename, uint64_t line, uint64_t guard);
Notice csv_parsing_failed(std::string_view filename, uint64_t row, std::string_view message);

}  // namespace meridel

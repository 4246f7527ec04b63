// The parsed feed: tables of trimmed rows held compactly (one text buffer per
// table, per-row field ends) and the scan result every phase adds to.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/packed_uints.h"
#include "json/value.h"
#include "notice/notice.h"

namespace meridel {

// The fields of one row, resolved once for loops that read several of them.
class RowView {
public:
    std::string_view field(size_t col) const {
        uint64_t b = col ? PackedUints::at(ends_, mask_, width_, col - 1) + sep_ : 0;
        uint64_t e = PackedUints::at(ends_, mask_, width_, col);
        return {base_ + b, static_cast<size_t>(e - b)};
    }
    // Kept exactly as read: no value was quoted, so none holds a line break.
    bool as_read() const { return sep_ != 0; }
    // For a row kept as read: all its fields with their delimiters, as in the file.
    std::string_view delimited_text(size_t columns) const {
        return {base_, static_cast<size_t>(PackedUints::at(ends_, mask_, width_, columns - 1))};
    }

private:
    friend class Table;
    const char* base_;
    const void* ends_;  // this row's field ends
    uint64_t mask_;
    unsigned width_;
    uint64_t sep_;      // 1 when a delimiter byte follows each field (rows left as read)
};

class Table {
public:
    Table() = default;
    Table(Table&&) = default;
    Table& operator=(Table&&) = default;

    std::vector<std::string> header;

    size_t size() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    // Index of the first header column named exactly `name`.
    std::optional<size_t> column(std::string_view name) const;

    std::string_view field(size_t row, size_t col) const { return view(row).field(col); }
    uint64_t csv_row_number(size_t row) const;
    // The row read with that number (numbers ascend along the rows).
    std::optional<size_t> find_row(uint64_t csv_row_number) const;
    RowView view(size_t row) const {
        RowView v;
        uint64_t start = starts_[row];
        v.base_ = (start & 1 ? side_.data() : text_.data()) + (start >> 2);
        v.width_ = ends_.width();
        v.mask_ = ends_.mask();
        v.ends_ = static_cast<const char*>(ends_.raw()) + row * header.size() * v.width_;
        v.sep_ = (start >> 1) & 1;
        return v;
    }

    // Building. The table takes the member's buffer; rows are then added with
    // their text either already in that buffer or copied to a side buffer.
    void adopt_text(Bytes text) { text_ = std::move(text); }
    char* text_data() { return text_.data(); }
    // A row whose text is at `offset` in the adopted buffer; `ends` are
    // relative to it. `delimited`: one separator byte follows each field.
    void add_row_in_place(uint64_t offset, const uint64_t* ends, bool delimited, uint64_t csv_row_number);
    // A row whose text is copied from `text`.
    void add_row_copy(std::string_view text, const uint64_t* ends, uint64_t csv_row_number);
    // Releases spare capacity once building is done.
    void finish_building();

    // Changing a built table (repair and crop). Row numbers stay those the
    // rows were read with.
    // Replaces one field and returns its previous value.
    std::string set(size_t row, size_t col, std::string_view value);
    // Keeps the rows whose flag is set, in their order.
    void retain(const std::vector<char>& keep);

    // Rows that form runs of one value of `column` each, no value in two
    // runs (found while checking keys): the first row of every run, so that
    // grouping by that column need not read every row again.
    void note_runs(size_t column, std::vector<uint32_t> starts) {
        runs_column_ = column;
        run_starts_ = std::move(starts);
    }
    const std::vector<uint32_t>* runs_of(size_t column) const {
        return runs_column_ == column ? &run_starts_ : nullptr;
    }

private:
    void note_row_number(uint64_t number);

    Bytes text_;
    std::string side_;
    size_t rows_ = 0;
    // Per row: offset << 2, | 2 when fields are delimited, | 1 when the text is in side_.
    PackedUints starts_;
    // Per row and column: where the field ends, relative to the row start.
    PackedUints ends_;
    uint64_t last_number_ = 1;
    uint64_t text_used_ = 0;  // bytes of text_ that rows use
    // Row numbers run 2, 3, ... except after dropped records: (row index, number)
    // wherever a row's number is not one more than its predecessor's.
    std::vector<std::pair<uint64_t, uint64_t>> jumps_;
    size_t runs_column_ = SIZE_MAX;
    std::vector<uint32_t> run_starts_;
};

// The parsed tables by file name.
using Tables = std::map<std::string, Table>;

struct ScanResult {
    Tables tables;
    Notices notices;
    std::set<std::string> incomplete;
    std::vector<std::string> passthrough_names;
    std::optional<std::pair<std::string, std::string>> service_window;  // first, last date (YYYYMMDD)
    std::shared_ptr<const json::Value> moment;     // what runs at the reference moment
    std::shared_ptr<const json::Value> readiness;  // the readiness verdict
};

}  // namespace meridel

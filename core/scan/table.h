// The parsed feed: tables of trimmed rows held compactly (one text buffer per
// table, per-row field ends) and the scan result every phase adds to.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "notice/notice.h"

namespace meridel {

class Table;

// A borrowed view of one kept row.
class RowRef {
public:
    RowRef(const Table& t, size_t index) : table_(&t), index_(index) {}
    std::string_view field(size_t i) const;
    size_t field_count() const;
    uint64_t csv_row_number() const;
    size_t index() const { return index_; }

private:
    const Table* table_;
    size_t index_;
};

class Table {
public:
    Table() = default;
    Table(Table&&) = default;
    Table& operator=(Table&&) = default;

    std::vector<std::string> header;

    size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    RowRef row(size_t i) const { return RowRef(*this, i); }
    // Index of the first header column named exactly `name`.
    std::optional<size_t> column(std::string_view name) const;

    std::string_view field(size_t row, size_t col) const {
        size_t n = header.size();
        uint64_t start = starts_[row];
        const char* base = start & kSide ? side_.data() + (start & ~kSide) : text_.data() + start;
        uint64_t b, e;
        if (wide_) {
            b = col ? ends64_[row * n + col - 1] : 0;
            e = ends64_[row * n + col];
        } else {
            b = col ? ends16_[row * n + col - 1] : 0;
            e = ends16_[row * n + col];
        }
        return {base + b, static_cast<size_t>(e - b)};
    }
    uint64_t csv_row_number(size_t row) const;

    // Building. The table takes the member's buffer; rows are then added with
    // their text either already in that buffer or copied to a side buffer.
    void adopt_text(Bytes text) { text_ = std::move(text); }
    char* text_data() { return text_.data(); }
    void reserve_rows(size_t rows);
    // A row whose text is at `offset` in the adopted buffer; `ends` are relative.
    void add_row_in_place(uint64_t offset, const uint64_t* ends, uint64_t csv_row_number);
    // A row whose text is copied from `text`.
    void add_row_copy(std::string_view text, const uint64_t* ends, uint64_t csv_row_number);
    // Releases spare capacity once building is done.
    void finish_building();

private:
    static constexpr uint64_t kSide = uint64_t{1} << 63;
    void push_ends(const uint64_t* ends);
    void widen();
    void note_row_number(uint64_t number);

    Bytes text_;
    std::string side_;
    std::vector<uint64_t> starts_;
    std::vector<uint16_t> ends16_;
    std::vector<uint64_t> ends64_;
    bool wide_ = false;
    uint64_t last_number_ = 1;
    uint64_t text_used_ = 0;  // bytes of text_ that rows use
    // Row numbers run 2, 3, ... except after dropped records: (row index, number)
    // wherever a row's number is not one more than its predecessor's.
    std::vector<std::pair<uint64_t, uint64_t>> jumps_;
};

inline std::string_view RowRef::field(size_t i) const { return table_->field(index_, i); }
inline size_t RowRef::field_count() const { return table_->header.size(); }
inline uint64_t RowRef::csv_row_number() const { return table_->csv_row_number(index_); }

struct MomentSummary;
struct Readiness;

struct ScanResult {
    std::map<std::string, Table> tables;
    Notices notices;
    std::set<std::string> incomplete;
    std::vector<std::string> passthrough_names;
    std::optional<std::pair<std::string, std::string>> service_window;
};

}  // namespace meridel

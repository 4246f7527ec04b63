/*
 * Each row is stored as a packed start word plus per-column field ends, with its text either in
 * the adopted member buffer or in the side string that add_row_copy and set append to. Rows are
 * added in read order, then finish_building trims spare space. Row numbers are kept only where
 * they jump, so csv_row_number and find_row still work after retain drops rows.
 */
#include "scan/table.h"

#include <algorithm>

namespace meridel {

std::optional<size_t> Table::column(std::string_view name) const {
    for (size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i;
    return std::nullopt;
}

// Finds the last jump at or before the row. With jumps_ {(3, 10)}, row 5 gives 10 + 2 = 12, and
// row 2, which comes before any jump, gives 2 + 2 = 4.
uint64_t Table::csv_row_number(size_t row) const {
    auto it = std::upper_bound(jumps_.begin(), jumps_.end(), row,
                               [](size_t r, const auto& j) { return r < j.first; });
    if (it == jumps_.begin()) return row + 2;
    --it;
    return it->second + (row - it->first);
}

// Binary search over the rows' numbers; it is correct only while those numbers ascend.
std::optional<size_t> Table::find_row(uint64_t number) const {
    size_t lo = 0, hi = rows_;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (csv_row_number(mid) < number) lo = mid + 1;
        else hi = mid;
    }
    if (lo < rows_ && csv_row_number(lo) == number) return lo;
    return std::nullopt;
}

void Table::note_row_number(uint64_t number) {
    // last_number_ starts at 1 for the header, so a first row numbered 2 records no jump, while a
    // first row numbered 5 records (0, 5).
    if (number != last_number_ + 1) jumps_.emplace_back(rows_, number);
    last_number_ = number;
}

void Table::add_row_in_place(uint64_t offset, const uint64_t* ends, bool delimited, uint64_t number) {
    note_row_number(number);
    size_t n = header.size();
    ends_.append(ends, n, n ? ends[n - 1] : 0);  // ends never decrease along a row
    starts_.push_back(offset << 2 | (delimited ? 2 : 0));
    ++rows_;
    // text_used_ marks the furthest byte any row uses, so finish_building can drop the rest of the
    // member.
    text_used_ = std::max<uint64_t>(text_used_, offset + (n ? ends[n - 1] : 0));
}

void Table::add_row_copy(std::string_view text, const uint64_t* ends, uint64_t number) {
    note_row_number(number);
    ends_.append(ends, header.size());
    starts_.push_back(uint64_t{side_.size()} << 2 | 1);
    ++rows_;
    side_.append(text);
}

void Table::finish_building() {
    text_.resize(text_used_);
    text_.shrink_to_fit();
    starts_.shrink_to_fit();
    ends_.shrink_to_fit();
    side_.shrink_to_fit();
}

std::string Table::set(size_t row, size_t col, std::string_view value) {
    RowView v = view(row);
    const size_t n = header.size();
    std::string old(v.field(col));
    // The new text is built in full before side_ grows, because v may point into side_ and
    // appending can move it; the row's old text is left unused where it was.
    std::string text;
    std::vector<uint64_t> ends(n);
    for (size_t i = 0; i < n; ++i) {
        text += i == col ? value : v.field(i);
        ends[i] = text.size();
    }
    // Flag 1 with bit 2 clear: a side row with no delimiter bytes between its fields.
    starts_.set(row, uint64_t{side_.size()} << 2 | 1);
    for (size_t i = 0; i < n; ++i) ends_.set(row * n + i, ends[i]);
    side_.append(text);
    runs_column_ = SIZE_MAX;  // runs are of values as read
    return old;
}

void Table::retain(const std::vector<char>& keep) {
    const size_t n = header.size();
    PackedUints starts, ends;
    std::vector<std::pair<uint64_t, uint64_t>> jumps;
    std::vector<uint64_t> row_ends(n);
    uint64_t last = 1;
    size_t kept = 0;
    for (size_t r = 0; r < rows_; ++r) {
        if (!keep[r]) continue;
        uint64_t number = csv_row_number(r);
        // Jumps are rebuilt against the kept indices: keeping rows numbered 2 and 4 of 2, 3, 4
        // gives (1, 4). last starts at 1, as last_number_ does.
        if (number != last + 1) jumps.emplace_back(kept, number);
        last = number;
        starts.push_back(starts_[r]);
        for (size_t i = 0; i < n; ++i) row_ends[i] = ends_[r * n + i];
        ends.append(row_ends.data(), n);
        ++kept;
    }
    // When every row is kept nothing changes, and noted runs survive.
    if (kept == rows_) return;
    starts_ = std::move(starts);
    ends_ = std::move(ends);
    jumps_ = std::move(jumps);
    rows_ = kept;
    last_number_ = last;
    runs_column_ = SIZE_MAX;
    run_starts_.clear();
}

}  // namespace meridel

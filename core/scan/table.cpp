#include "scan/table.h"

#include <algorithm>

namespace meridel {

std::optional<size_t> Table::column(std::string_view name) const {
    for (size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i;
    return std::nullopt;
}

uint64_t Table::csv_row_number(size_t row) const {
    auto it = std::upper_bound(jumps_.begin(), jumps_.end(), row,
                               [](size_t r, const auto& j) { return r < j.first; });
    if (it == jumps_.begin()) return row + 2;
    --it;
    return it->second + (row - it->first);
}

void Table::note_row_number(uint64_t number) {
    if (number != last_number_ + 1) jumps_.emplace_back(rows_, number);
    last_number_ = number;
}

void Table::add_row_in_place(uint64_t offset, const uint64_t* ends, bool delimited, uint64_t number) {
    note_row_number(number);
    size_t n = header.size();
    ends_.append(ends, n, n ? ends[n - 1] : 0);  // ends never decrease along a row
    starts_.push_back(offset << 2 | (delimited ? 2 : 0));
    ++rows_;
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

}  // namespace meridel

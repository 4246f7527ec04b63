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

void Table::reserve_rows(size_t rows) {
    starts_.reserve(rows);
    if (wide_)
        ends64_.reserve(rows * header.size());
    else
        ends16_.reserve(rows * header.size());
}

void Table::widen() {
    ends64_.assign(ends16_.begin(), ends16_.end());
    ends64_.reserve(ends16_.capacity());
    std::vector<uint16_t>().swap(ends16_);
    wide_ = true;
}

void Table::push_ends(const uint64_t* ends) {
    size_t n = header.size();
    if (!wide_ && n && ends[n - 1] > 0xFFFF) widen();
    if (wide_)
        ends64_.insert(ends64_.end(), ends, ends + n);
    else
        for (size_t i = 0; i < n; ++i) ends16_.push_back(static_cast<uint16_t>(ends[i]));
}

void Table::note_row_number(uint64_t number) {
    if (number != last_number_ + 1) jumps_.emplace_back(starts_.size(), number);
    last_number_ = number;
}

void Table::add_row_in_place(uint64_t offset, const uint64_t* ends, uint64_t number) {
    note_row_number(number);
    push_ends(ends);
    starts_.push_back(offset);
    size_t n = header.size();
    text_used_ = std::max<uint64_t>(text_used_, offset + (n ? ends[n - 1] : 0));
}

void Table::add_row_copy(std::string_view text, const uint64_t* ends, uint64_t number) {
    note_row_number(number);
    push_ends(ends);
    starts_.push_back(side_.size() | kSide);
    side_.append(text);
}

void Table::finish_building() {
    text_.resize(text_used_);
    text_.shrink_to_fit();
    starts_.shrink_to_fit();
    ends16_.shrink_to_fit();
    ends64_.shrink_to_fit();
    side_.shrink_to_fit();
}

}  // namespace meridel

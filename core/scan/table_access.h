// Reading tables the way the cross-row rules do: a missing table is skipped,
// a missing column reads as empty in every row.
#pragma once
#include <optional>
#include <string_view>

#include "fields/value_syntax.h"
#include "scan/table.h"

namespace meridel {

// The table of `file`, or null when the feed gave none.
inline const Table* find_table(const Tables& tables, std::string_view file) {
    auto it = tables.find(std::string(file));
    return it == tables.end() ? nullptr : &it->second;
}
inline Table* find_table(Tables& tables, std::string_view file) {
    auto it = tables.find(std::string(file));
    return it == tables.end() ? nullptr : &it->second;
}
inline const Table* find_table(const ScanResult& result, std::string_view file) {
    return find_table(result.tables, file);
}

class Column {
public:
    Column(const Table& table, std::string_view name) : table_(&table), index_(table.column(name)) {}
    bool present() const { return index_.has_value(); }
    std::string_view operator()(size_t row) const {
        return index_ ? table_->field(row, *index_) : std::string_view();
    }
    // The value in a row already resolved, for loops reading several columns.
    std::string_view in(const RowView& row) const { return index_ ? row.field(*index_) : std::string_view(); }

private:
    const Table* table_;
    std::optional<size_t> index_;
};

// A stop's location type; empty or unreadable counts as 0.
inline int64_t location_type(std::string_view value) { return parse_int64(value).value_or(0); }

}  // namespace meridel

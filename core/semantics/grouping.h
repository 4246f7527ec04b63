// Rows of a table grouped by the value of one column: the groups in
// ascending byte order of that value, each group's rows in file order. Only
// row indices are kept; the values stay in the table.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/same_text.h"
#include "common/text_sets.h"
#include "scan/table.h"

namespace meridel {

struct RowGroups {
    std::vector<std::string_view> keys;  // ascending
    std::vector<uint32_t> starts;        // group g holds entries starts[g] .. starts[g + 1]
    // The row of each entry. Empty when every group's rows are consecutive
    // in the table (the usual layout): entry i is then row firsts[g] + i - starts[g].
    std::vector<uint32_t> rows;
    std::vector<uint32_t> firsts;

    size_t size() const { return keys.size(); }
    uint32_t count(size_t g) const { return starts[g + 1] - starts[g]; }
    uint32_t row(size_t g, uint32_t i) const { return rows.empty() ? firsts[g] + i : rows[starts[g] + i]; }
    // The group of `key`, or size() when there is none.
    size_t find(std::string_view key) const {
        if (key.empty()) return empty_group;
        const uint32_t* g = index.find(key);
        return g ? *g : keys.size();
    }

    ViewMap<uint32_t> index;  // non-empty key -> its group
    size_t empty_group = 0;   // the group of the empty key, or size()
};


// `keep(row)` false leaves a row out. A missing column groups every row
// under the empty value. Rows are read once, as runs of equal keys.
template <class Keep>
RowGroups group_rows(const Table& table, std::optional<size_t> column, Keep&& keep) {
    constexpr uint32_t kNone = UINT32_MAX;
    struct Run {
        uint32_t first, count, group;
    };
    const size_t n = table.size();
    std::vector<Run> runs;
    std::vector<std::string_view> keys;
    std::vector<uint32_t> counts;
    ViewMap<uint32_t> index;  // key -> group + 1
    uint32_t empty_group = kNone;
    bool scattered = false;  // some key has more than one run
    std::string_view previous;
    bool in_run = false;
    for (size_t r = 0; r < n; ++r) {
        if (!keep(r)) {
            in_run = false;
            continue;
        }
        std::string_view key = column ? table.field(r, *column) : std::string_view();
        if (in_run && same_text(key, previous)) {
            ++runs.back().count;
            ++counts[runs.back().group];
            continue;
        }
        uint32_t g;
        if (key.empty()) {
            if (empty_group == kNone) {
                empty_group = static_cast<uint32_t>(keys.size());
                keys.push_back(key);
                counts.push_back(0);
            } else {
                scattered = true;
            }
            g = empty_group;
        } else {
            uint32_t& slot = index[key];
            if (slot == 0) {
                keys.push_back(key);
                counts.push_back(0);
                slot = static_cast<uint32_t>(keys.size());
            } else {
                scattered = true;
            }
            g = slot - 1;
        }
        runs.push_back({static_cast<uint32_t>(r), 1, g});
        ++counts[g];
        previous = key;
        in_run = true;
    }

    std::vector<uint32_t> order(keys.size());
    for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return text_less(keys[a], keys[b]); });

    RowGroups out;
    out.keys.reserve(keys.size());
    out.starts.reserve(keys.size() + 1);
    out.empty_group = keys.size();
    std::vector<uint32_t> next(keys.size());
    uint32_t total = 0;
    for (uint32_t g : order) {
        if (g == empty_group) out.empty_group = out.keys.size();
        else index[keys[g]] = static_cast<uint32_t>(out.keys.size());
        out.keys.push_back(keys[g]);
        out.starts.push_back(total);
        next[g] = total;
        total += counts[g];
    }
    out.index = std::move(index);
    out.starts.push_back(total);
    if (!scattered) {
        std::vector<uint32_t> first_of(keys.size());
        for (const Run& run : runs) first_of[run.group] = run.first;
        out.firsts.reserve(keys.size());
        for (uint32_t g : order) out.firsts.push_back(first_of[g]);
        return out;
    }
    out.rows.resize(total);
    for (const Run& run : runs)
        for (uint32_t i = 0; i < run.count; ++i) out.rows[next[run.group]++] = run.first + i;
    return out;
}

// Groups of a table whose rows form runs of one value of `column` each, no
// value in two runs: only the first row of each run is read.
RowGroups group_runs(const Table& table, size_t column, const std::vector<uint32_t>& run_starts);

// stop_times.txt rows grouped by trip_id, read on first use and shared by the
// phases that walk each trip's stop times.
class TripRows {
public:
    const RowGroups& of(const Table& stop_times) { return *shared(stop_times); }
    std::shared_ptr<const RowGroups> shared(const Table& stop_times) {
        if (table_ != &stop_times) {
            auto column = stop_times.column("trip_id");
            const std::vector<uint32_t>* runs = column ? stop_times.runs_of(*column) : nullptr;
            groups_ = std::make_shared<RowGroups>(runs ? group_runs(stop_times, *column, *runs)
                                                       : group_rows(stop_times, column, [](size_t) { return true; }));
            table_ = &stop_times;
        }
        return groups_;
    }

private:
    const Table* table_ = nullptr;
    std::shared_ptr<const RowGroups> groups_;
};

}  // namespace meridel

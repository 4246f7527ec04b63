/*
 * Builds RowGroups from a table already laid out as runs of equal keys, reading one field per run.
 * Runs are sorted by key and each gets its entry range. rows stays empty, so row(g, i) resolves to
 * firsts[g] + i.
 */
#include "semantics/grouping.h"

namespace meridel {

RowGroups group_runs(const Table& table, size_t column, const std::vector<uint32_t>& run_starts) {
    const size_t n = run_starts.size();
    std::vector<std::string_view> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = table.field(run_starts[i], column);
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return text_less(keys[a], keys[b]); });

    RowGroups out;
    out.keys.reserve(n);
    out.starts.reserve(n + 1);
    out.firsts.reserve(n);
    out.index = ViewMap<uint32_t>(n);
    out.empty_group = n;
    uint32_t total = 0;
    for (uint32_t i : order) {
        // A run ends where the next one begins, and the last ends at the table's end, so
        // run_starts must ascend.
        const uint32_t end = i + 1 < n ? run_starts[i + 1] : static_cast<uint32_t>(table.size());
        if (keys[i].empty()) out.empty_group = out.keys.size();
        else out.index[keys[i]] = static_cast<uint32_t>(out.keys.size());
        out.keys.push_back(keys[i]);
        out.starts.push_back(total);
        out.firsts.push_back(run_starts[i]);
        total += end - run_starts[i];
    }
    out.starts.push_back(total);
    return out;
}

}  // namespace meridel

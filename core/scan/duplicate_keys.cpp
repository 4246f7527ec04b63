#include "scan/duplicate_keys.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/same_text.h"
#include "common/workers.h"
#include "scan/schema.h"

namespace meridel {

namespace {

std::vector<const char*> optional_key_columns(std::string_view file) {
    if (file == "fare_rules.txt") return {"route_id", "origin_id", "destination_id", "contains_id"};
    if (file == "timeframes.txt") return {"start_time", "end_time"};
    if (file == "fare_leg_rules.txt")
        return {"network_id", "from_area_id", "to_area_id", "from_timeframe_group_id", "to_timeframe_group_id"};
    if (file == "fare_products.txt") return {"rider_category_id", "fare_media_id"};
    return {};
}

// From this many rows on, the runs of a table's first key are found in
// pieces side by side.
constexpr size_t kSplitRows = size_t{1} << 16;

// Hash of one field text, mixed into the running key hash.
inline uint64_t mix(uint64_t h, std::string_view v) { return (h ^ text_hash(v)) * 0x9E3779B97F4A7C15ull + 1; }

// Open-addressing set of row indices keyed by the rows' key fields: no
// allocation per row, 4 bytes per slot for tables of fewer than 2^32 rows.
template <class Slot>
class RowKeySet {
public:
    explicit RowKeySet(size_t rows) { reset(rows); }
    // Empties the set and sizes it for `rows` rows.
    void reset(size_t rows) {
        slots_.assign(rows + rows / 2 + 16, 0);
        count_ = 0;
    }
    // Makes room for one more row when the set was not sized up front.
    template <class HashOf>
    void grow_for_one_more(HashOf hash_of) {
        if ((count_ + 1) * 3 <= slots_.size() * 2) return;
        std::vector<Slot> old(slots_.size() * 2, 0);
        old.swap(slots_);
        for (Slot s : old)
            if (s) place(hash_of(s - 1), s);
    }
    // Returns the earlier row with an equal key, or SIZE_MAX after inserting `row`.
    template <class Eq>
    size_t find_or_insert(uint64_t hash, size_t row, Eq equal) {
        size_t cap = slots_.size();
        for (size_t i = home(hash);; i = i + 1 == cap ? 0 : i + 1) {
            if (slots_[i] == 0) {
                slots_[i] = static_cast<Slot>(row + 1);
                ++count_;
                return SIZE_MAX;
            }
            size_t other = slots_[i] - 1;
            if (equal(other)) return other;
        }
    }

private:
    size_t home(uint64_t hash) const {
        return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
    }
    void place(uint64_t hash, Slot s) {
        size_t cap = slots_.size();
        size_t i = home(hash);
        while (slots_[i]) i = i + 1 == cap ? 0 : i + 1;
        slots_[i] = s;
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// The key check of one table: equal keys (the file's key columns and its
// optional ones) reported as "duplicate_key", capped per file.
class KeyCheck {
public:
    KeyCheck(const std::string& name, Table& table, std::vector<size_t> keys, std::vector<std::optional<size_t>> extra,
             std::string field_names, const Limits& limits, Notices& notices)
        : name_(name), table_(table), keys_(std::move(keys)), extra_(std::move(extra)),
          field_names_(std::move(field_names)), limits_(limits), notices_(notices), cap_(limits.max_notices_per_file) {}

    void run() {
        const size_t mark = notices_.size();
        if (keys_.size() + extra_.size() < 2 || table_.size() >= UINT32_MAX || !by_runs()) {
            // Undone: a by-runs attempt that met a first key twice may have reported some.
            notices_.resize(mark, Notice("", Severity::ERROR));
            cap_ = NoticeCap(limits_.max_notices_per_file);
            whole();
        }
        if (cap_.suppressed())
            notices_.push_back(Notice("notice_limit_reached", Severity::ERROR)
                                   .with("filename", name_)
                                   .with("suppressedCount", cap_.suppressed())
                                   .with("suppressedCodes", std::vector<std::string>{"duplicate_key"}));
    }

private:
    struct Run {
        uint32_t start;
        bool increasing;
    };

    // Key fields from `skip` on decide equality (inside a run of equal first
    // keys the first one needs no look).
    bool same_key(size_t a, size_t b, size_t skip) const {
        for (size_t i = skip; i < keys_.size(); ++i)
            if (!same_text(table_.field(a, keys_[i]), table_.field(b, keys_[i]))) return false;
        for (const auto& e : extra_)
            if (e && !same_text(table_.field(a, *e), table_.field(b, *e))) return false;
        return true;
    }

    // Rows [begin, end) into `set`, each repeated key reported.
    template <class Set>
    void check(Set& set, size_t begin, size_t end, size_t skip) {
        for (size_t r = begin; r < end; ++r) {
            uint64_t h = 0;
            bool all_empty = true;
            for (size_t i = 0; i < keys_.size(); ++i) {
                std::string_view v = table_.field(r, keys_[i]);
                all_empty &= v.empty();
                if (i >= skip) h = mix(h, v);
            }
            if (all_empty) continue;
            for (const auto& e : extra_) h = mix(h, e ? table_.field(r, *e) : std::string_view());
            size_t earlier = set.find_or_insert(h, r, [&](size_t other) { return same_key(other, r, skip); });
            if (earlier == SIZE_MAX) continue;
            if (cap_.admit("duplicate_key"))
                notices_.push_back(Notice("duplicate_key", Severity::ERROR)
                                       .with("filename", name_)
                                       .with("oldCsvRowNumber", table_.csv_row_number(earlier))
                                       .with("csvRowNumber", table_.csv_row_number(r))
                                       .with("fieldNames", field_names_));
        }
    }

    // The whole table in one set.
    void whole() {
        if (table_.size() < UINT32_MAX) {
            RowKeySet<uint32_t> set(table_.size());
            check(set, 0, table_.size(), 0);
        } else {
            RowKeySet<uint64_t> set(table_.size());
            check(set, 0, table_.size(), 0);
        }
    }

    // Rows whose remaining key fields strictly increase (by length, then
    // bytes, as sequence numbers usually do) are all distinct.
    bool strictly_increasing(size_t b, size_t e) const {
        for (size_t r = b + 1; r < e; ++r) {
            int order = 0;
            auto compare = [&](std::string_view x, std::string_view y) {
                if (order != 0) return;
                if (x.size() != y.size()) order = x.size() < y.size() ? -1 : 1;
                else if (!same_text(x, y)) order = text_less(x, y) ? -1 : 1;
            };
            for (size_t i = 1; i < keys_.size(); ++i) compare(table_.field(r - 1, keys_[i]), table_.field(r, keys_[i]));
            for (const auto& x : extra_)
                if (x) compare(table_.field(r - 1, *x), table_.field(r, *x));
            if (order >= 0) return false;
        }
        return true;
    }

    // Finding the runs, and which of them strictly increase, reads every row:
    // a large table is split at run starts into pieces read side by side.
    std::vector<std::vector<Run>> find_runs(const std::vector<size_t>& bounds) const {
        const size_t k0 = keys_[0];
        const size_t pieces = bounds.size() - 1;
        std::vector<std::vector<Run>> found(pieces);
        std::vector<std::function<void()>> tasks;
        for (size_t i = 0; i < pieces; ++i)
            tasks.emplace_back([&, i] {
                for (size_t b = bounds[i], e; b < bounds[i + 1]; b = e) {
                    std::string_view first = table_.field(b, k0);
                    for (e = b + 1; e < bounds[i + 1] && same_text(table_.field(e, k0), first); ++e) {
                    }
                    found[i].push_back({static_cast<uint32_t>(b), strictly_increasing(b, e)});
                }
            });
        run_side_by_side(tasks);
        return found;
    }

    // Tables like stop_times keep the rows of one trip together: while every
    // value of the first key column forms a single run, equal keys can only
    // meet inside a run, and a small per-run set stays in cache. False when a
    // first key comes back in a later run.
    bool by_runs() {
        const size_t k0 = keys_[0];
        const size_t rows = table_.size();
        const size_t pieces = rows >= kSplitRows ? worker_count() : 1;
        std::vector<size_t> bounds{0};
        for (size_t i = 1; i < pieces; ++i) {
            size_t at = std::max(bounds.back(), rows * i / pieces);
            while (at > 0 && at < rows && same_text(table_.field(at, k0), table_.field(at - 1, k0))) ++at;
            bounds.push_back(at);
        }
        bounds.push_back(rows);
        const std::vector<std::vector<Run>> found = find_runs(bounds);

        // The runs in row order, as one piece would take them.
        auto hash_of = [&](size_t row) { return mix(0, table_.field(row, k0)); };
        RowKeySet<uint32_t> starts(1024), local(0);
        std::vector<uint32_t> run_starts;
        for (size_t i = 0; i < found.size(); ++i)
            for (size_t k = 0; k < found[i].size(); ++k) {
                const size_t b = found[i][k].start;
                const size_t e = k + 1 < found[i].size() ? found[i][k + 1].start : bounds[i + 1];
                run_starts.push_back(static_cast<uint32_t>(b));
                std::string_view first = table_.field(b, k0);
                starts.grow_for_one_more(hash_of);
                if (starts.find_or_insert(hash_of(b), b,
                                          [&](size_t other) { return same_text(table_.field(other, k0), first); }) !=
                    SIZE_MAX)
                    return false;
                if (found[i][k].increasing) continue;
                local.reset(e - b);
                check(local, b, e, 1);
            }
        table_.note_runs(k0, std::move(run_starts));
        return true;
    }

    const std::string& name_;
    Table& table_;
    const std::vector<size_t> keys_;
    const std::vector<std::optional<size_t>> extra_;
    const std::string field_names_;
    const Limits& limits_;
    Notices& notices_;
    NoticeCap cap_;
};

}  // namespace

void duplicate_key_checks(Tables& tables, const Limits& limits, Notices& notices) {
    for (auto& [name, table] : tables) {
        const FileSpec* spec = spec_for(name);
        if (!spec || spec->key_columns.empty()) continue;
        std::vector<size_t> keys;
        bool complete = true;
        for (const char* column : spec->key_columns) {
            auto index = table.column(column);
            if (!index) complete = false;
            else keys.push_back(*index);
        }
        if (!complete) continue;
        std::vector<std::optional<size_t>> extra;
        std::string field_names;
        for (const char* column : spec->key_columns) field_names += (field_names.empty() ? "" : ", ") + std::string(column);
        for (const char* column : optional_key_columns(name)) {
            extra.push_back(table.column(column));
            field_names += ", " + std::string(column);
        }
        KeyCheck(name, table, std::move(keys), std::move(extra), std::move(field_names), limits, notices).run();
    }
}

}  // namespace meridel

#include "scan/feed_checks.h"

#include <string_view>
#include <cstdint>
#include <functional>

#include "scan/schema.h"

namespace meridel {

void feed_level_checks(const std::map<std::string, Table>& tables, const std::unordered_set<std::string>& present,
                       Notices& notices) {
    for (const FileSpec& spec : file_specs())
        if (spec.required && !present.count(spec.name))
            notices.push_back(Notice("missing_required_file", Severity::ERROR).with("filename", spec.name));
    if (!present.count("calendar.txt") && !present.count("calendar_dates.txt"))
        notices.push_back(Notice("missing_calendar_and_calendar_date_files", Severity::ERROR));
    if (!present.count("feed_info.txt"))
        notices.push_back(Notice("missing_recommended_file", Severity::WARNING).with("filename", "feed_info.txt"));
    if (auto it = tables.find("feed_info.txt"); it != tables.end() && it->second.size() > 1)
        notices.push_back(Notice("more_than_one_entity", Severity::ERROR)
                              .with("filename", "feed_info.txt")
                              .with("entityCount", uint64_t{it->second.size()}));
}

namespace {

std::vector<const char*> optional_key_columns(std::string_view file) {
    if (file == "fare_rules.txt") return {"route_id", "origin_id", "destination_id", "contains_id"};
    if (file == "timeframes.txt") return {"start_time", "end_time"};
    if (file == "fare_leg_rules.txt")
        return {"network_id", "from_area_id", "to_area_id", "from_timeframe_group_id", "to_timeframe_group_id"};
    if (file == "fare_products.txt") return {"rider_category_id", "fare_media_id"};
    return {};
}

// Hash of one field text, mixed into the running key hash.
uint64_t mix(uint64_t h, std::string_view v) {
    h ^= std::hash<std::string_view>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

// Open-addressing set of row indices keyed by the rows' key fields: no
// allocation per row, 4 bytes per slot for tables of fewer than 2^32 rows.
template <class Slot>
class RowKeySet {
public:
    RowKeySet(size_t rows) {
        size_t cap = 16;
        while (cap < rows * 2) cap *= 2;
        slots_.assign(cap, 0);
    }
    // Returns the earlier row with an equal key, or SIZE_MAX after inserting `row`.
    template <class Eq>
    size_t find_or_insert(uint64_t hash, size_t row, Eq equal) {
        size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0) {
                slots_[i] = static_cast<Slot>(row + 1);
                return SIZE_MAX;
            }
            size_t other = slots_[i] - 1;
            if (equal(other)) return other;
        }
    }

private:
    std::vector<Slot> slots_;
};

}  // namespace

void duplicate_key_checks(const std::map<std::string, Table>& tables, const Limits& limits, Notices& notices) {
    for (const auto& [name, table] : tables) {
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
        std::vector<const char*> optional = optional_key_columns(name);
        std::vector<std::optional<size_t>> extra;
        std::string field_names;
        for (const char* column : spec->key_columns) field_names += (field_names.empty() ? "" : ", ") + std::string(column);
        for (const char* column : optional) {
            extra.push_back(table.column(column));
            field_names += ", " + std::string(column);
        }

        NoticeCap cap(limits.max_notices_per_file);
        auto same_key = [&](size_t a, size_t b) {
            for (size_t k : keys)
                if (table.field(a, k) != table.field(b, k)) return false;
            for (const auto& e : extra)
                if (e && table.field(a, *e) != table.field(b, *e)) return false;
            return true;
        };
        auto check = [&](auto& set) {
            for (size_t r = 0; r < table.size(); ++r) {
                uint64_t h = 0;
                bool all_empty = true;
                for (size_t k : keys) {
                    std::string_view v = table.field(r, k);
                    all_empty &= v.empty();
                    h = mix(h, v);
                }
                if (all_empty) continue;
                for (const auto& e : extra) h = mix(h, e ? table.field(r, *e) : std::string_view());
                size_t earlier = set.find_or_insert(h, r, [&](size_t other) { return same_key(other, r); });
                if (earlier == SIZE_MAX) continue;
                if (cap.admit("duplicate_key"))
                    notices.push_back(Notice("duplicate_key", Severity::ERROR)
                                          .with("filename", name)
                                          .with("oldCsvRowNumber", table.csv_row_number(earlier))
                                          .with("csvRowNumber", table.csv_row_number(r))
                                          .with("fieldNames", field_names));
            }
        };
        if (table.size() < UINT32_MAX) {
            RowKeySet<uint32_t> set(table.size());
            check(set);
        } else {
            RowKeySet<uint64_t> set(table.size());
            check(set);
        }
        if (cap.suppressed())
            notices.push_back(Notice("notice_limit_reached", Severity::ERROR)
                                  .with("filename", name)
                                  .with("suppressedCount", cap.suppressed())
                                  .with("suppressedCodes", std::vector<std::string>{"duplicate_key"}));
    }
}

}  // namespace meridel

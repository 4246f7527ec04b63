#include "crop/dropped.h"

namespace meridel {

namespace {

constexpr size_t kSampleValues = 50;

}  // namespace

void Dropped::count(std::string_view file, std::string_view field, std::string_view code,
                    std::optional<std::string_view> parent, std::string_view value) {
    auto it = tallies_.find(std::make_tuple(file, field, code));
    if (it == tallies_.end()) {
        Tally tally;
        if (parent) tally.parent.emplace(*parent);
        it = tallies_.emplace(std::make_tuple(std::string(file), std::string(field), std::string(code)),
                              std::move(tally)).first;
    }
    ++it->second.rows;
    if (it->second.values.find(value) == it->second.values.end()) it->second.values.emplace(value);
}

void Dropped::merge(const Dropped& other) {
    for (const auto& [key, theirs] : other.tallies_) {
        auto [it, added] = tallies_.try_emplace(key, Tally{theirs.parent, 0, {}});
        it->second.rows += theirs.rows;
        it->second.values.insert(theirs.values.begin(), theirs.values.end());
    }
}

std::vector<DroppedRows> Dropped::records() const {
    std::vector<DroppedRows> out;
    for (const auto& [key, tally] : tallies_) {
        DroppedRows r;
        std::tie(r.filename, r.field_name, r.code) = key;
        r.parent_filename = tally.parent;
        r.row_count = tally.rows;
        r.value_count = tally.values.size();
        for (const std::string& v : tally.values) {
            if (r.sample_values.size() == kSampleValues) break;
            r.sample_values.push_back(v);
        }
        out.push_back(std::move(r));
    }
    return out;
}

void write_dropped_rows(json::Writer& w, const std::vector<DroppedRows>& records) {
    w.begin_array();
    for (const DroppedRows& r : records) {
        w.begin_object();
        w.key("code").string(r.code);
        w.key("fieldName").string(r.field_name);
        w.key("filename").string(r.filename);
        w.key("parentFilename").string_or_null(r.parent_filename);
        w.key("rowCount").uint(r.row_count);
        w.key("sampleValues").strings(r.sample_values);
        w.key("valueCount").uint(r.value_count);
        w.end_object();
    }
    w.end_array();
}

}  // namespace meridel

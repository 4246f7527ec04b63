#include "rules/references.h"

#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "common/same_text.h"
#include "rules/key_set.h"
#include "rules/sampler.h"
#include "rules/table_access.h"

namespace meridel {

namespace {

constexpr Reference kReferences[] = {
    {"trips.txt", "route_id", "routes.txt", "route_id"},
    {"trips.txt", "service_id", "calendar.txt", "service_id"},
    {"trips.txt", "shape_id", "shapes.txt", "shape_id"},
    {"stop_times.txt", "trip_id", "trips.txt", "trip_id"},
    {"stop_times.txt", "stop_id", "stops.txt", "stop_id"},
    {"stop_times.txt", "location_group_id", "location_groups.txt", "location_group_id"},
    {"stop_times.txt", "pickup_booking_rule_id", "booking_rules.txt", "booking_rule_id"},
    {"stop_times.txt", "drop_off_booking_rule_id", "booking_rules.txt", "booking_rule_id"},
    {"stops.txt", "parent_station", "stops.txt", "stop_id"},
    {"stops.txt", "level_id", "levels.txt", "level_id"},
    {"routes.txt", "agency_id", "agency.txt", "agency_id"},
    {"frequencies.txt", "trip_id", "trips.txt", "trip_id"},
    {"transfers.txt", "from_stop_id", "stops.txt", "stop_id"},
    {"transfers.txt", "to_stop_id", "stops.txt", "stop_id"},
    {"transfers.txt", "from_route_id", "routes.txt", "route_id"},
    {"transfers.txt", "to_route_id", "routes.txt", "route_id"},
    {"transfers.txt", "from_trip_id", "trips.txt", "trip_id"},
    {"transfers.txt", "to_trip_id", "trips.txt", "trip_id"},
    {"pathways.txt", "from_stop_id", "stops.txt", "stop_id"},
    {"pathways.txt", "to_stop_id", "stops.txt", "stop_id"},
    {"fare_attributes.txt", "agency_id", "agency.txt", "agency_id"},
    {"fare_rules.txt", "fare_id", "fare_attributes.txt", "fare_id"},
    {"fare_rules.txt", "route_id", "routes.txt", "route_id"},
    {"fare_rules.txt", "origin_id", "stops.txt", "zone_id"},
    {"fare_rules.txt", "destination_id", "stops.txt", "zone_id"},
    {"fare_rules.txt", "contains_id", "stops.txt", "zone_id"},
    {"attributions.txt", "agency_id", "agency.txt", "agency_id"},
    {"attributions.txt", "route_id", "routes.txt", "route_id"},
    {"attributions.txt", "trip_id", "trips.txt", "trip_id"},
};

bool is_service(const Reference& ref) { return std::strcmp(ref.parent_field, "service_id") == 0; }

void add_column(KeySet& keys, const ScanResult& result, const char* file, const char* field) {
    const Table* table = find_table(result, file);
    if (!table) return;
    Column column(*table, field);
    if (!column.present()) return;
    for (size_t r = 0; r < table->size(); ++r) keys.insert(column(r));
}

// Key sets are built on first use and shared by the entries with the same parent.
class KeySets {
public:
    explicit KeySets(const ScanResult& result) : result_(result) {}

    const KeySet& of(const Reference& ref) {
        auto key = std::make_pair(std::string_view(ref.parent_file), std::string_view(ref.parent_field));
        auto it = sets_.find(key);
        if (it != sets_.end()) return *it->second;
        auto keys = std::make_unique<KeySet>(rows(ref.parent_file) + (is_service(ref) ? rows("calendar_dates.txt") : 0));
        add_column(*keys, result_, ref.parent_file, ref.parent_field);
        if (is_service(ref)) add_column(*keys, result_, "calendar_dates.txt", "service_id");
        return *sets_.emplace(key, std::move(keys)).first->second;
    }

private:
    size_t rows(const char* file) const {
        const Table* table = find_table(result_, file);
        return table ? table->size() : 0;
    }
    const ScanResult& result_;
    std::map<std::pair<std::string_view, std::string_view>, std::unique_ptr<KeySet>> sets_;
};

}  // namespace

std::span<const Reference> references() { return kReferences; }

void reference_rules(const ScanResult& result, Samplers& samplers, Notices& out) {
    KeySets key_sets(result);
    for (const Reference& ref : kReferences) {
        // A parent not read whole would make every missing key a false finding.
        if (is_service(ref)) {
            if (result.incomplete.count("calendar.txt") || result.incomplete.count("calendar_dates.txt")) continue;
        } else if (result.incomplete.count(ref.parent_file)) {
            continue;
        }
        Sampler& sampler = samplers.file(ref.child_file);
        const Table* child = find_table(result, ref.child_file);
        if (!child) continue;
        Column column(*child, ref.child_field);
        if (!column.present()) continue;
        const KeySet& keys = key_sets.of(ref);
        // Children often repeat the previous row's reference (stop_times by trip).
        std::string_view last;
        bool last_found = false;
        for (size_t r = 0; r < child->size(); ++r) {
            std::string_view value = column(r);
            if (value.empty()) continue;
            if (!same_text(value, last)) {
                last = value;
                last_found = keys.contains(value);
            }
            if (last_found) continue;
            sampler.push_lazy(out, "foreign_key_violation", Severity::ERROR, [&] {
                return Notice("foreign_key_violation", Severity::ERROR)
                    .with("childFilename", ref.child_file)
                    .with("childFieldName", ref.child_field)
                    .with("parentFilename", ref.parent_file)
                    .with("parentFieldName", ref.parent_field)
                    .with("fieldValue", clip(value))
                    .with("csvRowNumber", child->csv_row_number(r));
            });
        }
    }
}

}  // namespace meridel

/*
 * Checks that each child value named in the fixed reference table occurs among the non-empty
 * values of its parent column. Parent values are gathered on demand into hashed key sets that
 * entries with the same parent share, and each child column is scanned row by row against its set.
 * With more than one worker, the child rows are cut into pieces with samplers of their own; these
 * run side by side and are merged back into the per-file samplers afterwards. References whose
 * parent was only partly read are skipped entirely.
 */
#include "rules/references.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "common/same_text.h"
#include "common/workers.h"
#include "common/text_sets.h"
#include "notice/sampler.h"
#include "scan/table_access.h"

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

// Recognises the service entry by its parent field alone, and in the table only one entry has it.
bool is_service(const Reference& ref) { return std::strcmp(ref.parent_field, "service_id") == 0; }

void add_column(KeySet& keys, const ScanResult& result, const char* file, const char* field) {
    const Table* table = find_table(result, file);
    if (!table) return;
    Column column(*table, field);
    // A missing parent table or column leaves the set empty, so every non-empty child value is
    // then reported.
    if (!column.present()) return;
    for (size_t r = 0; r < table->size(); ++r) keys.insert(column(r));
}

// Key sets are built on first use and shared by the entries with the same parent.
class KeySets {
public:
    explicit KeySets(const ScanResult& result) : result_(result) {}

    const KeySet& of(const Reference& ref) {
        // The key compares text, so entries naming the same parent share one set; for example, six
        // entries use stops.txt stop_id.
        auto key = std::make_pair(std::string_view(ref.parent_file), std::string_view(ref.parent_field));
        auto it = sets_.find(key);
        if (it != sets_.end()) return *it->second;
        auto keys = std::make_unique<KeySet>(rows(ref.parent_file) + (is_service(ref) ? rows("calendar_dates.txt") : 0));
        add_column(*keys, result_, ref.parent_file, ref.parent_field);
        if (is_service(ref)) add_column(*keys, result_, "calendar_dates.txt", "service_id");
        // Sets are held by unique_ptr and never removed, so the reference handed out stays valid
        // while this KeySets lives, which the pieces rely on.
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

namespace {

// Below this many child rows a reference is not worth splitting.
constexpr size_t kPieceRows = 65536;

void check_rows(const Reference& ref, const Table& child, const Column& column, const KeySet& keys, size_t begin,
                size_t end, Sampler& sampler, Notices& out) {
    // Children often repeat the previous row's reference (stop_times by trip).
    std::string_view last;
    bool last_found = false;
    for (size_t r = begin; r < end; ++r) {
        std::string_view value = column(r);
        if (value.empty()) continue;
        // `last` starts empty and values are non-empty, so the first value always triggers a
        // lookup, and later ones only on a change. For trips t1, t1, t2 the set is probed twice,
        // yet every row of a missing run is reported on its own.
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
                .with("csvRowNumber", child.csv_row_number(r));
        });
    }
}

}  // namespace

void reference_rules(const ScanResult& result, Samplers& samplers, Notices& out) {
    // As the field checks: child rows in pieces side by side, each piece's
    // notices capped on its own and merged in the order of one pass.
    struct Piece {
        const Reference* ref;
        const Table* child;
        Column column;
        const KeySet* keys;
        size_t begin, end;
        Sampler sampler;
        Notices found;
    };
    const size_t threads = worker_count();
    KeySets key_sets(result);
    std::vector<Piece> pieces;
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
        // With one worker, rows go straight into the file's shared sampler and `out`, and no piece
        // is made.
        if (threads == 1) {
            check_rows(ref, *child, column, keys, 0, child->size(), sampler, out);
            continue;
        }
        const size_t rows = child->size();
        // The number of pieces is rows / kPieceRows, clamped to between 1 and the worker count.
        // With 8 workers, 200,000 rows give 3 pieces of 66,666, 66,667 and 66,667 rows, and 10
        // million rows give 8.
        const size_t count = std::clamp<size_t>(rows / kPieceRows, 1, threads);
        for (size_t k = 0; k < count; ++k)
            pieces.push_back({&ref, child, column, &keys, rows * k / count, rows * (k + 1) / count,
                              Sampler(samplers.limit()), {}});
    }
    if (pieces.empty()) return;
    std::vector<std::function<void()>> tasks;
    tasks.reserve(pieces.size());
    for (Piece& p : pieces)
        tasks.emplace_back([&p] { check_rows(*p.ref, *p.child, p.column, *p.keys, p.begin, p.end, p.sampler, p.found); });
    run_side_by_side(tasks);
    // Merging walks the pieces in creation order, reference by reference and range by range,
    // through the child file's sampler.
    for (Piece& p : pieces) samplers.file(p.ref->child_file).append(std::move(p.sampler), std::move(p.found), out);
}

}  // namespace meridel

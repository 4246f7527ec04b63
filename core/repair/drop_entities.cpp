#include "repair/drop_entities.h"

#include <map>

#include "common/same_text.h"
#include "repair/value_fixes.h"
#include "rules/key_set.h"

namespace meridel {

namespace {

constexpr int kMaxCascadePasses = 4;

Table* find(ScanResult& scan, const char* name) {
    auto it = scan.tables.find(name);
    return it == scan.tables.end() ? nullptr : &it->second;
}

KeySet collect_ids(ScanResult& scan, const char* file, const char* field) {
    Table* t = find(scan, file);
    std::optional<size_t> column = t ? t->column(field) : std::nullopt;
    if (!column) return KeySet();
    KeySet ids(t->size());
    for (size_t r = 0; r < t->size(); ++r) ids.insert(t->field(r, *column));
    return ids;
}

// Drops the rows whose flag is not set, logging each; true when any went.
bool drop_unkept(Table& table, const char* name, const std::vector<char>& keep, FixLog& log) {
    bool any = false;
    for (size_t r = 0; r < table.size(); ++r) {
        if (keep[r]) continue;
        log.push_back(Fix{"drop_entity", name, table.csv_row_number(r), std::nullopt, std::nullopt, std::nullopt,
                          "cascade"});
        any = true;
    }
    if (any) table.retain(keep);
    return any;
}

// A row stays unless one of the two stop columns names a stop not in `stops`.
bool drop_dangling_stop_pairs(Table* table, const char* name, const KeySet& stops, FixLog& log) {
    if (!table) return false;
    std::optional<size_t> from = table->column("from_stop_id"), to = table->column("to_stop_id");
    std::vector<char> keep(table->size(), 1);
    for (size_t r = 0; r < table->size(); ++r) {
        RowView v = table->view(r);
        std::string_view a = from ? v.field(*from) : std::string_view();
        std::string_view b = to ? v.field(*to) : std::string_view();
        if ((!a.empty() && !stops.contains(a)) || (!b.empty() && !stops.contains(b))) keep[r] = 0;
    }
    return drop_unkept(*table, name, keep, log);
}

bool cascade_pass(ScanResult& scan, FixLog& log) {
    bool removed = false;
    KeySet stops = collect_ids(scan, "stops.txt", "stop_id");
    KeySet trips = collect_ids(scan, "trips.txt", "trip_id");
    KeySet routes = collect_ids(scan, "routes.txt", "route_id");

    Table* stop_times = find(scan, "stop_times.txt");
    std::optional<size_t> st_trip = stop_times ? stop_times->column("trip_id") : std::nullopt;
    if (stop_times) {
        std::optional<size_t> st_stop = stop_times->column("stop_id");
        std::vector<char> keep(stop_times->size(), 0);
        // Rows of one trip mostly come together: its lookup is reused along the run.
        std::string_view last_trip;
        bool last_known = false;
        if (st_trip)
            for (size_t r = 0; r < stop_times->size(); ++r) {
                RowView v = stop_times->view(r);
                std::string_view trip = v.field(*st_trip);
                if (r == 0 || !same_text(trip, last_trip)) {
                    last_trip = trip;
                    last_known = trips.contains(trip);
                }
                std::string_view stop = st_stop ? v.field(*st_stop) : std::string_view();
                keep[r] = last_known && (stop.empty() || stops.contains(stop));
            }
        removed |= drop_unkept(*stop_times, "stop_times.txt", keep, log);
    }

    ViewMap<uint64_t> counts(stop_times && st_trip ? stop_times->size() / 8 : 0);
    if (stop_times && st_trip) {
        std::string_view run;
        uint64_t length = 0;
        for (size_t r = 0; r <= stop_times->size(); ++r) {
            std::string_view trip = r < stop_times->size() ? stop_times->field(r, *st_trip) : std::string_view();
            if (r < stop_times->size() && length && same_text(trip, run)) {
                ++length;
                continue;
            }
            if (length && !run.empty()) counts[run] += length;
            run = trip;
            length = 1;
        }
    }

    if (Table* t = find(scan, "trips.txt")) {
        std::optional<size_t> id = t->column("trip_id"), route = t->column("route_id");
        std::vector<char> keep(t->size(), 0);
        if (route)
            for (size_t r = 0; r < t->size(); ++r) {
                RowView v = t->view(r);
                const uint64_t* n = id ? counts.find(v.field(*id)) : nullptr;
                keep[r] = routes.contains(v.field(*route)) && n && *n >= 2;
            }
        removed |= drop_unkept(*t, "trips.txt", keep, log);
    }

    if (Table* t = find(scan, "frequencies.txt")) {
        KeySet kept_trips = collect_ids(scan, "trips.txt", "trip_id");
        std::optional<size_t> id = t->column("trip_id");
        std::vector<char> keep(t->size(), 0);
        if (id)
            for (size_t r = 0; r < t->size(); ++r) keep[r] = kept_trips.contains(t->field(r, *id));
        removed |= drop_unkept(*t, "frequencies.txt", keep, log);
    }

    removed |= drop_dangling_stop_pairs(find(scan, "transfers.txt"), "transfers.txt", stops, log);
    removed |= drop_dangling_stop_pairs(find(scan, "pathways.txt"), "pathways.txt", stops, log);
    return removed;
}

}  // namespace

void drop_entities_pass(ScanResult& scan, FixLog& log) {
    DropSet drops;
    std::map<std::pair<std::string, uint64_t>, const char*> reasons;
    ReferenceRows optional_rows;

    for (const Notice& n : scan.notices) {
        std::string_view code = n.code();
        std::optional<uint64_t> row = context_row(n);
        if (!row) continue;
        const std::string* file = nullptr;
        bool reason = true;
        if (code == "invalid_date" || code == "invalid_time" || code == "duplicate_key" ||
            code == "missing_required_field") {
            file = n.text("filename");
        } else if (code == "stop_without_location") {
            static const std::string stops = "stops.txt";
            file = &stops;
        } else if (code == "departure_before_arrival" ||
                   code == "stop_time_with_arrival_before_previous_departure_time") {
            static const std::string stop_times = "stop_times.txt";
            file = &stop_times;
        } else if (code == "foreign_key_violation") {
            const std::string* child = n.text("childFilename");
            const std::string* field = n.text("childFieldName");
            if (!child || !field) continue;
            if (optional_reference(*child, *field)) {
                optional_rows[{*child, *field}].insert(*row);
                continue;
            }
            if (conditional_reference(*child, *field)) continue;
            file = child;
            reason = false;
        } else {
            continue;
        }
        if (!file) continue;
        drops[*file].insert(*row);
        if (reason) reasons[{*file, *row}] = n.code();
    }

    clear_optional_references(scan, optional_rows, log);
    resolve_conditional_references(scan, scan.notices, drops, log);

    for (const auto& [file, numbers] : drops) {
        auto it = scan.tables.find(file);
        if (it == scan.tables.end()) continue;
        Table& t = it->second;
        std::vector<char> keep(t.size(), 1);
        bool any = false;
        for (uint64_t number : numbers) {
            std::optional<size_t> row = t.find_row(number);
            if (!row) continue;
            keep[*row] = 0;
            any = true;
            auto reason = reasons.find({file, number});
            log.push_back(Fix{"drop_entity", file, number, std::nullopt, std::nullopt, std::nullopt,
                              reason == reasons.end() ? "foreign_key_violation" : reason->second});
        }
        if (any) t.retain(keep);
    }

    for (int pass = 0; pass < kMaxCascadePasses; ++pass)
        if (!cascade_pass(scan, log)) break;
}

}  // namespace meridel

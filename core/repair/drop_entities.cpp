#include "repair/drop_entities.h"

#include <map>
#include <set>
#include <string>

#include "common/same_text.h"
#include "common/text_sets.h"
#include "repair/consequences.h"
#include "repair/value_fixes.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

constexpr int kMaxCascadePasses = 4;
// Each round undoes a layer of breakage; real chains are a few layers deep.
constexpr int kMaxMendingRounds = 8;

KeySet collect_ids(ScanResult& scan, const char* file, const char* field) {
    Table* t = find_table(scan.tables, file);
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

    Table* stop_times = find_table(scan.tables, "stop_times.txt");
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

    if (Table* t = find_table(scan.tables, "trips.txt")) {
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

    if (Table* t = find_table(scan.tables, "frequencies.txt")) {
        KeySet kept_trips = collect_ids(scan, "trips.txt", "trip_id");
        std::optional<size_t> id = t->column("trip_id");
        std::vector<char> keep(t->size(), 0);
        if (id)
            for (size_t r = 0; r < t->size(); ++r) keep[r] = kept_trips.contains(t->field(r, *id));
        removed |= drop_unkept(*t, "frequencies.txt", keep, log);
    }

    removed |= drop_dangling_stop_pairs(find_table(scan.tables, "transfers.txt"), "transfers.txt", stops, log);
    removed |= drop_dangling_stop_pairs(find_table(scan.tables, "pathways.txt"), "pathways.txt", stops, log);
    return removed;
}

}  // namespace

namespace {

// The codes of the rows the table reader left out: the repaired copy lacks
// them too, and the log says so.
bool rejected_by_reader(std::string_view code) { return code == "invalid_row_length" || code == "empty_row"; }

// Steps A to D for `notices`: drops the rows they condemn, clears or
// resolves the references they name. A row dropped for a broken reference is
// logged with `unnamed`.
void act_on(ScanResult& scan, const Notices& notices, const char* unnamed, FixLog& log) {
    DropSet drops;
    std::map<std::pair<std::string, uint64_t>, const char*> reasons;
    std::set<std::pair<std::string, uint64_t>> rejected;
    ReferenceRows optional_rows;

    for (const Notice& n : notices) {
        std::string_view code = n.code();
        std::optional<uint64_t> row = context_row(n);
        if (!row) continue;
        const std::string* file = nullptr;
        bool reason = true;
        if (code == "invalid_date" || code == "invalid_time" || code == "duplicate_key" ||
            code == "missing_required_field") {
            file = n.text("filename");
        } else if (rejected_by_reader(code)) {
            file = n.text("filename");
            // A file that gave no table at all is copied as it is instead.
            if (file && scan.tables.count(*file)) rejected.insert({*file, *row});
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
    resolve_conditional_references(scan, notices, drops, log);

    for (const auto& [file, numbers] : drops) {
        auto it = scan.tables.find(file);
        if (it == scan.tables.end()) continue;
        Table& t = it->second;
        std::vector<char> keep(t.size(), 1);
        bool any = false;
        for (uint64_t number : numbers) {
            std::optional<size_t> row = t.find_row(number);
            auto reason = reasons.find({file, number});
            const char* trigger = reason == reasons.end() ? unnamed : reason->second;
            if (!row) {
                // Never read into the table: logged all the same, as the row the copy lacks.
                if (rejected.count({file, number}))
                    log.push_back(Fix{"drop_entity", file, number, std::nullopt, std::nullopt, std::nullopt, trigger});
                continue;
            }
            keep[*row] = 0;
            any = true;
            log.push_back(Fix{"drop_entity", file, number, std::nullopt, std::nullopt, std::nullopt, trigger});
        }
        if (any) t.retain(keep);
    }
}

void cascade(ScanResult& scan, FixLog& log) {
    for (int pass = 0; pass < kMaxCascadePasses; ++pass)
        if (!cascade_pass(scan, log)) break;
}

// Drops the trips whose first or last stop time lost its time to the drops
// (a trip cannot be timed without both); true when any went.
bool drop_trips_without_timed_ends(ScanResult& scan, const TextSet& untimed_before, FixLog& log) {
    TextSet untimed = trips_with_untimed_ends(scan);
    for (const std::string& id : untimed_before) untimed.erase(id);
    Table* trips = find_table(scan.tables, "trips.txt");
    std::optional<size_t> id = trips ? trips->column("trip_id") : std::nullopt;
    if (untimed.empty() || !id) return false;
    std::vector<char> keep(trips->size(), 1);
    bool any = false;
    for (size_t r = 0; r < trips->size(); ++r) {
        if (untimed.find(trips->field(r, *id)) == untimed.end()) continue;
        keep[r] = 0;
        any = true;
        log.push_back(Fix{"drop_entity", "trips.txt", trips->csv_row_number(r), std::nullopt, std::nullopt,
                          std::nullopt, "missing_trip_edge"});
    }
    if (any) trips->retain(keep);
    return any;
}

bool drops_since(const FixLog& log, size_t from) {
    for (size_t i = from; i < log.size(); ++i)
        if (std::string_view(log[i].action) == "drop_entity") return true;
    return false;
}

}  // namespace

void drop_entities_pass(ScanResult& scan, FixLog& log) {
    const size_t start = log.size();
    // Only a feed losing stop times can lose a trip's timed ends.
    std::optional<TextSet> untimed_before;
    for (const Notice& n : scan.notices) {
        std::string_view code = n.code();
        if (code == "invalid_time" || code == "departure_before_arrival" || code == "stop_without_location" ||
            code == "stop_time_with_arrival_before_previous_departure_time" || code == "duplicate_key" ||
            code == "missing_required_field" || code == "foreign_key_violation" || rejected_by_reader(code)) {
            untimed_before = trips_with_untimed_ends(scan);
            break;
        }
    }

    act_on(scan, scan.notices, "foreign_key_violation", log);
    cascade(scan, log);

    // What the drops broke in the rows they kept is mended the way a broken
    // input is, until nothing more breaks: a feed the repair leaves worse
    // than it found it is no repair.
    for (int round = 0; round < kMaxMendingRounds && drops_since(log, start); ++round) {
        const size_t before = log.size();
        if (untimed_before && drop_trips_without_timed_ends(scan, *untimed_before, log)) cascade(scan, log);
        const Notices broken = broken_references(scan);
        if (!broken.empty()) {
            act_on(scan, broken, "cascade", log);
            cascade(scan, log);
        }
        if (log.size() == before) break;
    }
}

}  // namespace meridel

/*
 * Checks rules that span several fields of a row, several rows of a file, or two files of a scan
 * result. Each rule looks up its file, returns when that file was not read, and walks the rows
 * through named Column readers. Findings go to the sampler of the file they concern, mostly with
 * the notice built inside a lambda handed to push_lazy. Every rule appends to the same Notices
 * list, in the order run_rules calls the rules.
 */
#include "rules/cross_rows.h"

#include <cmath>

#include "common/text_sets.h"
#include "notice/sampler.h"
#include "scan/table_access.h"
#include "fields/value_syntax.h"

namespace meridel {

namespace {

// "missing_required_field" for a field that only a combination of values
// makes required; unlike the per-value form it quotes no value.
Notice missing_field(const char* file, uint64_t csv_row_number, const char* field) {
    return Notice("missing_required_field", Severity::ERROR)
        .with("filename", file)
        .with("csvRowNumber", csv_row_number)
        .with("fieldName", field);
}

constexpr Severity E = Severity::ERROR;
constexpr Severity W = Severity::WARNING;

}  // namespace

void stop_location_exclusivity(const ScanResult& result, Samplers& samplers, Notices& out) {
    const char* file = "stop_times.txt";
    const Table* table = find_table(result, file);
    if (!table) return;
    Sampler& sampler = samplers.file(file);
    Column stop(*table, "stop_id"), group(*table, "location_group_id"), location(*table, "location_id");
    for (size_t r = 0; r < table->size(); ++r) {
        // Counts how many of the three location references the row fills, and only one is allowed.
        // None gives a missing stop_id, while two or more, for example stop_id and location_id
        // both set, give one forbidden_geography_id for the row.
        int given = !stop(r).empty() + !group(r).empty() + !location(r).empty();
        if (given == 0)
            sampler.push_lazy(out, "missing_required_field", E,
                              [&] { return missing_field(file, table->csv_row_number(r), "stop_id"); });
        else if (given > 1)
            sampler.push_lazy(out, "forbidden_geography_id", E, [&] {
                return Notice("forbidden_geography_id", E)
                    .with("filename", file)
                    .with("csvRowNumber", table->csv_row_number(r));
            });
    }
}

void stop_coordinates(const ScanResult& result, Samplers& samplers, Notices& out) {
    const char* file = "stops.txt";
    const Table* table = find_table(result, file);
    if (!table) return;
    Sampler& sampler = samplers.file(file);
    Column id(*table, "stop_id"), type(*table, "location_type"), lat(*table, "stop_lat"), lon(*table, "stop_lon");
    for (size_t r = 0; r < table->size(); ++r) {
        int64_t t = location_type(type(r));
        // Rows whose type reads as 0, 1 or 2 need both coordinates. A row missing either is
        // reported once and skips the position checks below.
        if (t >= 0 && t <= 2 && (lat(r).empty() || lon(r).empty())) {
            sampler.push_lazy(out, "stop_without_location", E, [&] {
                return Notice("stop_without_location", E)
                    .with("csvRowNumber", table->csv_row_number(r))
                    .with("stopId", clip(id(r)));
            });
            continue;
        }
        auto la = parse_decimal(lat(r)), lo = parse_decimal(lon(r));
        // Other rows with an empty or unparsable coordinate get no position notice here.
        if (!la || !lo) continue;
        const char* code = nullptr;
        Severity severity = W;
        // The two position cases cannot overlap, because one needs |lat| ≤ 1 and the other |lat| ≥
        // 89, and both are warnings. For example, lat 0.3, lon −0.8 gives point_near_origin, and
        // lat −89.2 gives point_near_pole whatever the longitude.
        if (std::fabs(*la) <= 1.0 && std::fabs(*lo) <= 1.0)
            code = "point_near_origin";
        else if (std::fabs(*la) >= 89.0)
            code = "point_near_pole";
        if (code)
            sampler.push_lazy(out, code, severity, [&] {
                return Notice(code, severity).with("filename", file).with("csvRowNumber", table->csv_row_number(r));
            });
    }
}

void parent_stations(const ScanResult& result, Samplers& samplers, Notices& out) {
    const char* file = "stops.txt";
    const Table* table = find_table(result, file);
    if (!table) return;
    Sampler& sampler = samplers.file(file);
    Column id(*table, "stop_id"), type(*table, "location_type"), parent(*table, "parent_station");

    // The first pass maps every non-empty stop_id to its type, so a parent defined after its child
    // is still found. When an id is repeated, the later row's type overwrites the earlier one.
    ViewMap<int64_t> types(table->size());
    for (size_t r = 0; r < table->size(); ++r)
        if (!id(r).empty()) types[id(r)] = location_type(type(r));

    for (size_t r = 0; r < table->size(); ++r) {
        int64_t t = location_type(type(r));
        std::string_view p = parent(r);
        if (p.empty()) {
            // Only types 2, 3 and 4 must name a parent, and a row without one needs no further
            // check.
            if (t >= 2 && t <= 4)
                sampler.push_lazy(out, "missing_required_field", E,
                                  [&] { return missing_field(file, table->csv_row_number(r), "parent_station"); });
            continue;
        }
        // A station may not have a parent at all, so its parent's type is never examined.
        if (t == 1) {
            sampler.push_lazy(out, "station_with_parent_station", E, [&] {
                return Notice("station_with_parent_station", E)
                    .with("csvRowNumber", table->csv_row_number(r))
                    .with("stopId", clip(id(r)))
                    .with("parentStation", clip(p));
            });
            continue;
        }
        const int64_t* parent_type = types.find(p);
        if (!parent_type) continue;  // reported as a foreign key violation
        // Boarding areas belong to platforms; everything else to stations.
        int64_t expected = t == 4 ? 0 : 1;
        // For example, a boarding area (4) under a station (1) expects 0 and is reported with 4, 1
        // and 0. A platform (0) under another platform expects 1 and is reported in the same way.
        if (*parent_type != expected)
            sampler.push_lazy(out, "wrong_parent_location_type", E, [&] {
                return Notice("wrong_parent_location_type", E)
                    .with("csvRowNumber", table->csv_row_number(r))
                    .with("stopId", clip(id(r)))
                    .with("parentStation", clip(p))
                    .with_signed("locationType", t)
                    .with_signed("parentLocationType", *parent_type)
                    .with_signed("expectedLocationType", expected);
            });
    }
}

void transfer_times(const ScanResult& result, Samplers& samplers, Notices& out) {
    const char* file = "transfers.txt";
    const Table* table = find_table(result, file);
    if (!table) return;
    Sampler& sampler = samplers.file(file);
    Column type(*table, "transfer_type"), time(*table, "min_transfer_time");
    // transfer_type is compared as raw text, so only the exact text 2 makes min_transfer_time
    // required.
    for (size_t r = 0; r < table->size(); ++r)
        if (type(r) == "2" && time(r).empty())
            sampler.push_lazy(out, "missing_required_field", E,
                              [&] { return missing_field(file, table->csv_row_number(r), "min_transfer_time"); });
}

void route_rules(const ScanResult& result, Samplers& samplers, Notices& out) {
    const char* file = "routes.txt";
    const Table* table = find_table(result, file);
    if (!table) return;
    Sampler& sampler = samplers.file(file);
    const Table* agencies = find_table(result, "agency.txt");
    // agency_id becomes required on routes only when agency.txt was read with at least two rows.
    bool several_agencies = agencies && agencies->size() >= 2;

    // Merely having the network_id column conflicts with each of the other two network files. This
    // gives one notice per such file, not per row, pushed directly.
    if (table->column("network_id")) {
        for (const char* other : {"route_networks.txt", "networks.txt"}) {
            // A member that was present but unreadable still defines networks.
            if (find_table(result, other) || result.incomplete.count(other))
                sampler.push(out, Notice("route_networks_specified_in_more_than_one_file", E)
                                      .with("fieldName", "network_id")
                                      .with("fileNameA", file)
                                      .with("fileNameB", other));
        }
    }

    Column id(*table, "route_id"), agency(*table, "agency_id"), short_name(*table, "route_short_name"),
        long_name(*table, "route_long_name");
    for (size_t r = 0; r < table->size(); ++r) {
        if (several_agencies && agency(r).empty())
            sampler.push_lazy(out, "missing_required_field", E,
                              [&] { return missing_field(file, table->csv_row_number(r), "agency_id"); });
        if (short_name(r).empty() && long_name(r).empty())
            sampler.push_lazy(out, "route_both_short_and_long_name_missing", E, [&] {
                return Notice("route_both_short_and_long_name_missing", E)
                    .with("csvRowNumber", table->csv_row_number(r))
                    .with("routeId", clip(id(r)));
            });
    }
}

void agency_rules(const ScanResult& result, Samplers& samplers, Notices& out) {
    const char* file = "agency.txt";
    const Table* table = find_table(result, file);
    // With one agency or none, neither agency_id nor a shared timezone is demanded, so no row is
    // looked at.
    if (!table || table->size() < 2) return;
    Sampler& sampler = samplers.file(file);
    Column id(*table, "agency_id"), zone(*table, "agency_timezone");
    for (size_t r = 0; r < table->size(); ++r)
        if (id(r).empty())
            sampler.push_lazy(out, "missing_required_field", E,
                              [&] { return missing_field(file, table->csv_row_number(r), "agency_id"); });
    // Each differing row is reported against the first, not its predecessor.
    std::string_view expected = zone(0);
    // The comparison is of exact text. For rows with zones A, B, B, both B rows are reported with
    // expected A, and zones differing only in letter case also count as different.
    for (size_t r = 1; r < table->size(); ++r)
        if (zone(r) != expected)
            sampler.push_lazy(out, "inconsistent_agency_timezone", E, [&] {
                return Notice("inconsistent_agency_timezone", E)
                    .with("csvRowNumber", table->csv_row_number(r))
                    .with("expected", clip(expected))
                    .with("actual", clip(zone(r)));
            });
}

namespace {

// `read` turns a field's text into something that tests false when unreadable and otherwise
// dereferences to an ordered value, such as a date or a time of day.
template <class Read>
void one_range(const ScanResult& result, Samplers& samplers, Notices& out, const char* file, const char* start_field,
               const char* end_field, bool equal_is_finding, Read read) {
    const Table* table = find_table(result, file);
    if (!table) return;
    Sampler& sampler = samplers.file(file);
    Column start_column(*table, start_field), end_column(*table, end_field);
    for (size_t r = 0; r < table->size(); ++r) {
        // Unreadable or empty ends were reported by the field checks.
        auto start = read(start_column(r)), end = read(end_column(r));
        if (!start || !end) continue;
        const char* code = nullptr;
        Severity severity = E;
        // Start after end is an error in either file, while equal ends are a warning only when
        // equal_is_finding is set. So a frequency window of 08:00:00 to 08:00:00 is reported, but
        // a calendar row starting and ending on one date is not.
        if (*start > *end) {
            code = "start_and_end_range_out_of_order";
        } else if (*start == *end && equal_is_finding) {
            code = "start_and_end_range_equal";
            severity = W;
        }
        if (code)
            sampler.push_lazy(out, code, severity, [&] {
                return Notice(code, severity).with("filename", file).with("csvRowNumber", table->csv_row_number(r));
            });
    }
}

}  // namespace

void range_order(const ScanResult& result, Samplers& samplers, Notices& out) {
    // A service may run on a single day; a frequency window must have length.
    one_range(result, samplers, out, "calendar.txt", "start_date", "end_date", false, parse_gtfs_date);
    one_range(result, samplers, out, "frequencies.txt", "start_time", "end_time", true, parse_gtfs_time);
}

}  // namespace meridel

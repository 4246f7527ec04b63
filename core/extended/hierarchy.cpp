// The station hierarchy beyond what the rules check row by row: what stop
// times may name, where platforms, levels and stop_access belong.
#include <vector>

#include "common/text_sets.h"
#include "extended/families.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

constexpr CodeInfo kCodes[] = {
    {"platform_without_parent_station", Severity::INFO, "A stop with a platform_code has no parent_station."},
    {"location_with_unexpected_stop_time", Severity::ERROR,
     "A stop time names a station, entrance, generic node or boarding area instead of a stop."},
    {"missing_level_id", Severity::ERROR, "A stop at an end of an elevator pathway has no level_id."},
    {"stop_access_specified_for_incorrect_location", Severity::ERROR,
     "A location that is not a stop (location_type 0) gives stop_access."},
    {"stop_access_specified_for_stop_with_no_parent_station", Severity::ERROR,
     "A stop without parent_station gives stop_access."},
    {"missing_stop_name", Severity::ERROR, "A stop, station or entrance (location_type 0, 1 or 2) has no stop_name."},
};
constexpr const char* kNeeds[] = {"stops.txt", "stop_times.txt", "pathways.txt"};

constexpr int64_t kPathwayElevator = 5;

void stop_rows(const Table& stops, FamilyOutput& out) {
    Column id(stops, "stop_id"), name(stops, "stop_name"), type(stops, "location_type"),
        parent(stops, "parent_station"), platform(stops, "platform_code"), access(stops, "stop_access");
    for (size_t r = 0; r < stops.size(); ++r) {
        const int64_t t = location_type(type(r));
        // Riders find stops, stations and entrances by name; generic nodes
        // and boarding areas are reached through them and may go unnamed.
        if (t >= 0 && t <= 2 && name(r).empty())
            out.push_lazy("stops.txt", "missing_stop_name", Severity::ERROR, [&] {
                return Notice("missing_stop_name", Severity::ERROR)
                    .with("csvRowNumber", stops.csv_row_number(r))
                    .with("stopId", clip(id(r)))
                    .with_signed("locationType", t);
            });
        if (t == 0 && parent(r).empty() && !platform(r).empty())
            out.push_lazy("stops.txt", "platform_without_parent_station", Severity::INFO, [&] {
                return Notice("platform_without_parent_station", Severity::INFO)
                    .with("csvRowNumber", stops.csv_row_number(r))
                    .with("stopId", clip(id(r)))
                    .with("stopName", clip(name(r)))
                    .with("platformCode", clip(platform(r)));
            });
        if (access(r).empty()) continue;
        if (t != 0)
            out.push_lazy("stops.txt", "stop_access_specified_for_incorrect_location", Severity::ERROR, [&] {
                return Notice("stop_access_specified_for_incorrect_location", Severity::ERROR)
                    .with("csvRowNumber", stops.csv_row_number(r))
                    .with("stopId", clip(id(r)))
                    .with("stopName", clip(name(r)))
                    .with_signed("locationType", t)
                    .with("stopAccess", clip(access(r)));
            });
        else if (parent(r).empty())
            out.push_lazy("stops.txt", "stop_access_specified_for_stop_with_no_parent_station", Severity::ERROR, [&] {
                return Notice("stop_access_specified_for_stop_with_no_parent_station", Severity::ERROR)
                    .with("csvRowNumber", stops.csv_row_number(r))
                    .with("stopId", clip(id(r)))
                    .with("stopName", clip(name(r)))
                    .with("stopAccess", clip(access(r)));
            });
    }
}

// Only locations that are not stops are looked up per stop time, and the
// pass is skipped when the feed has none.
void unexpected_stop_times(const FeedModel& feed, const Table& stops, FamilyOutput& out) {
    const Table* stop_times = find_table(feed.result, "stop_times.txt");
    if (!stop_times || !out.wants("location_with_unexpected_stop_time")) return;
    Column id(stops, "stop_id"), type(stops, "location_type"), name(stops, "stop_name");
    ViewMap<uint32_t> others;
    for (size_t r = 0; r < stops.size(); ++r)
        if (!id(r).empty() && location_type(type(r)) != 0) others[id(r)] = static_cast<uint32_t>(r);
    if (others.size() == 0) return;
    auto stop_column = stop_times->column("stop_id");
    if (!stop_column) return;
    // Rows whose stop distance readiness numbered are looked up by number.
    const DistanceProducts* numbered = feed.stop_numbers(*stop_times);
    std::vector<uint32_t> other_by_number;
    if (numbered) {
        other_by_number.assign(numbered->stops.ids.size(), kNoNumber);
        for (size_t r = 0; r < stops.size(); ++r)
            if (!id(r).empty() && location_type(type(r)) != 0)
                if (const uint32_t n = numbered->stops.numbers.find(id(r)); n != kNoNumber)
                    other_by_number[n] = static_cast<uint32_t>(r);
    }
    Column trip(*stop_times, "trip_id");
    for (size_t r = 0; r < stop_times->size(); ++r) {
        const uint32_t n = numbered ? numbered->stop_of_row[r] : kNoNumber;
        const uint32_t* stop = n == kNoNumber ? others.find(stop_times->field(r, *stop_column))
                               : other_by_number[n] == kNoNumber ? nullptr
                                                                  : &other_by_number[n];
        if (!stop) continue;
        out.push_lazy("stop_times.txt", "location_with_unexpected_stop_time", Severity::ERROR, [&] {
            return Notice("location_with_unexpected_stop_time", Severity::ERROR)
                .with("csvRowNumber", stop_times->csv_row_number(r))
                .with("tripId", clip(trip(r)))
                .with("stopId", clip(id(*stop)))
                .with("stopName", clip(name(*stop)))
                .with_signed("locationType", location_type(type(*stop)));
        });
    }
}

// Riders are told which level an elevator takes them to, so both of its
// ends need one.
void elevator_levels(const FeedModel& feed, const Table& stops, FamilyOutput& out) {
    const Table* pathways = find_table(feed.result, "pathways.txt");
    if (!pathways || !out.wants("missing_level_id")) return;
    Column mode(*pathways, "pathway_mode"), from(*pathways, "from_stop_id"), to(*pathways, "to_stop_id");
    KeySet ends;
    for (size_t r = 0; r < pathways->size(); ++r)
        if (parse_int64(mode(r)) == kPathwayElevator) {
            ends.insert(from(r));
            ends.insert(to(r));
        }
    if (ends.size() == 0) return;
    Column id(stops, "stop_id"), name(stops, "stop_name"), level(stops, "level_id");
    for (size_t r = 0; r < stops.size(); ++r) {
        if (!level(r).empty() || !ends.contains(id(r))) continue;
        out.push_lazy("stops.txt", "missing_level_id", Severity::ERROR, [&] {
            return Notice("missing_level_id", Severity::ERROR)
                .with("csvRowNumber", stops.csv_row_number(r))
                .with("stopId", clip(id(r)))
                .with("stopName", clip(name(r)));
        });
    }
}

void run(const FeedModel& feed, FamilyOutput& out) {
    const Table* stops = find_table(feed.result, "stops.txt");
    if (!stops) return;
    stop_rows(*stops, out);
    unexpected_stop_times(feed, *stops, out);
    elevator_levels(feed, *stops, out);
}

}  // namespace

const Family& hierarchy_family() {
    static const Family family{"hierarchy", "Where stops, stations and their parts may appear.", kCodes, kNeeds, run};
    return family;
}

}  // namespace meridel

// Entities nothing refers to: stops no trip serves, stations without
// children, routes without trips, agencies without routes.
#include <vector>

#include "common/text_sets.h"
#include "extended/families.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

constexpr CodeInfo kCodes[] = {
    {"stop_without_stop_time", Severity::WARNING, "A stop (location_type 0) is served by no stop time."},
    {"unused_station", Severity::INFO,
     "A station is the parent of no stop or platform (location_type 0); entrances and nodes do not count."},
    {"unused_route", Severity::WARNING, "A route has no trip."},
    {"unused_agency", Severity::INFO, "An agency is named by no route, in a feed of several agencies."},
};
constexpr const char* kNeeds[] = {"stops.txt", "stop_times.txt", "routes.txt", "trips.txt", "agency.txt"};

// The non-empty values of one column of `file`; nullopt when the table is absent.
std::optional<KeySet> values_of(const FeedModel& feed, const char* file, const char* column) {
    const Table* table = find_table(feed.result, file);
    if (!table) return std::nullopt;
    KeySet set;
    Column values(*table, column);
    for (size_t r = 0; r < table->size(); ++r)
        if (auto v = values(r); !v.empty()) set.insert(v);
    return set;
}

// The stops that stop times serve. Distance readiness has usually numbered
// the stop of each row: those rows are marked by number, the others by text.
class ServedStops {
public:
    ServedStops(const FeedModel& feed, const Table& stop_times) : numbered_(feed.stop_numbers(stop_times)) {
        Column stop(stop_times, "stop_id");
        if (numbered_) by_number_.assign(numbered_->stops.ids.size(), 0);
        for (size_t r = 0; r < stop_times.size(); ++r) {
            const uint32_t n = numbered_ ? numbered_->stop_of_row[r] : kNoNumber;
            if (n != kNoNumber) by_number_[n] = 1;
            else if (auto v = stop(r); !v.empty()) by_text_.insert(v);
        }
    }
    bool contains(std::string_view id) const {
        if (numbered_)
            if (const uint32_t n = numbered_->stops.numbers.find(id); n != kNoNumber && by_number_[n]) return true;
        return by_text_.contains(id);
    }

private:
    const DistanceProducts* numbered_;
    std::vector<char> by_number_;
    KeySet by_text_;
};

void unused_stops(const FeedModel& feed, FamilyOutput& out) {
    const Table* stops = find_table(feed.result, "stops.txt");
    if (!stops) return;
    const bool stop_wanted = out.wants("stop_without_stop_time"), station_wanted = out.wants("unused_station");
    Column id(*stops, "stop_id"), name(*stops, "stop_name"), type(*stops, "location_type");
    if (const Table* stop_times = find_table(feed.result, "stop_times.txt"); stop_wanted && stop_times) {
        const ServedStops served(feed, *stop_times);
        for (size_t r = 0; r < stops->size(); ++r) {
            if (location_type(type(r)) != 0 || id(r).empty() || served.contains(id(r))) continue;
            out.push_lazy("stops.txt", "stop_without_stop_time", Severity::WARNING, [&] {
                return Notice("stop_without_stop_time", Severity::WARNING)
                    .with("csvRowNumber", stops->csv_row_number(r))
                    .with("stopId", id(r))
                    .with("stopName", name(r));
            });
        }
    }
    if (station_wanted) {
        // Riders board at stops and platforms: a station that only groups
        // entrances or nodes serves nobody.
        KeySet parents;
        Column parent(*stops, "parent_station");
        for (size_t r = 0; r < stops->size(); ++r)
            if (location_type(type(r)) == 0 && !parent(r).empty()) parents.insert(parent(r));
        for (size_t r = 0; r < stops->size(); ++r) {
            if (location_type(type(r)) != 1 || id(r).empty() || parents.contains(id(r))) continue;
            out.push_lazy("stops.txt", "unused_station", Severity::INFO, [&] {
                return Notice("unused_station", Severity::INFO)
                    .with("csvRowNumber", stops->csv_row_number(r))
                    .with("stopId", id(r))
                    .with("stopName", name(r));
            });
        }
    }
}

void unused_routes(const FeedModel& feed, FamilyOutput& out) {
    const Table* routes = find_table(feed.result, "routes.txt");
    if (!routes || !out.wants("unused_route")) return;
    auto used = values_of(feed, "trips.txt", "route_id");
    if (!used) return;
    Column id(*routes, "route_id");
    for (size_t r = 0; r < routes->size(); ++r) {
        if (id(r).empty() || used->contains(id(r))) continue;
        out.push_lazy("routes.txt", "unused_route", Severity::WARNING, [&] {
            return Notice("unused_route", Severity::WARNING)
                .with("csvRowNumber", routes->csv_row_number(r))
                .with("routeId", id(r));
        });
    }
}

// With one agency, routes need not name it: only feeds of several agencies
// can leave one unused.
void unused_agencies(const FeedModel& feed, FamilyOutput& out) {
    const Table* agencies = find_table(feed.result, "agency.txt");
    if (!agencies || agencies->size() < 2 || !out.wants("unused_agency")) return;
    auto used = values_of(feed, "routes.txt", "agency_id");
    if (!used) return;
    Column id(*agencies, "agency_id"), name(*agencies, "agency_name");
    for (size_t r = 0; r < agencies->size(); ++r) {
        if (id(r).empty() || used->contains(id(r))) continue;
        out.push_lazy("agency.txt", "unused_agency", Severity::INFO, [&] {
            return Notice("unused_agency", Severity::INFO)
                .with("agencyId", id(r))
                .with("agencyName", name(r))
                .with("csvRowNumber", agencies->csv_row_number(r));
        });
    }
}

void run(const FeedModel& feed, FamilyOutput& out) {
    unused_stops(feed, out);
    unused_routes(feed, out);
    unused_agencies(feed, out);
}

}  // namespace

const Family& unused_family() {
    static const Family family{"unused", "Entities that nothing in the feed refers to.", kCodes, kNeeds, run};
    return family;
}

}  // namespace meridel

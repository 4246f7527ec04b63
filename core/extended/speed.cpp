// Trips whose times would have the vehicle travel faster than its mode can,
// measured in straight lines between the stops' coordinates and only between
// stops that carry times (stops left for interpolation between timepoints
// say nothing about speed).
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/rounding.h"
#include "common/same_text.h"
#include "extended/families.h"
#include "extended/first_trip_rows.h"
#include "fields/value_syntax.h"
#include "readiness/distance_products.h"
#include "rules/stop_time_values.h"
#include "scan/table_access.h"
#include "semantics/visits.h"

namespace meridel {

namespace {

constexpr CodeInfo kCodes[] = {
    {"fast_travel_between_consecutive_stops", Severity::WARNING,
     "A trip's times have its vehicle travel between two successive timed stops faster than its mode can."},
    {"fast_travel_between_far_stops", Severity::WARNING,
     "A trip's times have its vehicle travel between two timed stops 10 km or more apart faster than its mode "
     "can."},
};
constexpr const char* kNeeds[] = {"stops.txt", "stop_times.txt", "trips.txt", "routes.txt"};

constexpr double kFarMeters = 10000.0;

// Top speeds by route_type, km/h: well above what each mode reaches in
// service, so that only times that cannot be are reported. The extended
// types go by their hundreds.
struct ModeSpeed {
    int64_t first, last;
    double kph;
};
constexpr ModeSpeed kTopSpeeds[] = {
    {0, 0, 150},        // tram, light rail
    {1, 1, 150},        // subway, metro
    {2, 2, 500},        // rail, high speed included
    {3, 3, 150},        // bus
    {4, 4, 80},         // ferry
    {5, 5, 30},         // cable tram
    {6, 6, 50},         // aerial lift
    {7, 7, 50},         // funicular
    {11, 11, 150},      // trolleybus
    {12, 12, 150},      // monorail
    {100, 199, 500},    // railway services
    {200, 299, 150},    // coach
    {400, 499, 150},    // urban railway
    {700, 799, 150},    // bus services
    {800, 899, 150},    // trolleybus
    {900, 999, 150},    // tram
    {1000, 1099, 80},   // water transport
    {1100, 1199, 1000}, // air
    {1200, 1299, 80},   // ferry
    {1300, 1399, 50},   // aerial lift
    {1400, 1499, 50},   // funicular
    {1500, 1599, 150},  // taxi
};
constexpr double kOtherTopSpeed = 200;

double top_speed(std::string_view route_type) {
    if (auto t = parse_int64(route_type))
        for (const ModeSpeed& m : kTopSpeeds)
            if (*t >= m.first && *t <= m.last) return m.kph;
    return kOtherTopSpeed;
}

// A timed stop of the trip: its index among the trip's stops and its times.
struct Timed {
    uint32_t index;
    uint32_t arrival, departure;
};

struct Leg {
    double kph = 0;
    double metres = 0;
    uint32_t from = 0, to = 0;  // visit indices
};

class SpeedCheck {
public:
    SpeedCheck(const StopPoints& stops, const Table& trips, const Table& stop_times, const Table& stops_table,
               const Table* routes, const RowGroups& groups, const StopTimeValues& values,
               const std::vector<uint32_t>* stop_of_row, FamilyOutput& out)
        : stops_(stops), stop_of_row_(stop_of_row), trips_(trips), stop_times_(stop_times), groups_(groups), numbers_(stop_times, &values),
          st_stop_(stop_times, "stop_id"), st_arrival_(stop_times, "arrival_time"),
          st_departure_(stop_times, "departure_time"), trip_id_(trips, "trip_id"), trip_route_(trips, "route_id"),
          stop_name_(stops_table, "stop_name"), out_(out), first_rows_(trips, groups) {
        if (routes) {
            Column id(*routes, "route_id"), type(*routes, "route_type");
            for (size_t r = 0; r < routes->size(); ++r)
                if (!id(r).empty()) top_[id(r)] = top_speed(type(r));
        }
        Column stop_id(stops_table, "stop_id");
        stop_rows_.assign(stops.coords.size(), kNoNumber);
        for (size_t r = 0; r < stops_table.size(); ++r)
            if (uint32_t n = stops.numbers.find(stop_id(r)); n != kNoNumber) stop_rows_[n] = static_cast<uint32_t>(r);
        consecutive_ = out.wants("fast_travel_between_consecutive_stops");
        far_ = out.wants("fast_travel_between_far_stops");
    }

    void run() {
        if (!consecutive_ && !far_) return;
        for (size_t r = 0; r < trips_.size(); ++r) trip(static_cast<uint32_t>(r));
    }

private:
    void trip(uint32_t trip_row) {
        const size_t group = first_rows_.group(trip_row);
        if (trip_id_(trip_row).empty() || group == first_rows_.none()) return;
        const double* top = top_.find(trip_route_(trip_row));
        const double top_kph = top ? *top : kOtherTopSpeed;
        out_.count_work(groups_.count(group));
        visits_in_sequence(groups_, group, numbers_, visits_);
        if (visits_.size() < 2) return;

        timed_.clear();
        bool whole_minutes = true;
        for (uint32_t i = 0; i < visits_.size(); ++i) {
            const uint32_t row = visits_[i].row;
            uint32_t arrival = numbers_.arrival(row), departure = numbers_.departure(row);
            const bool has_arrival = arrival < StopTimeValues::kInvalidTime;
            const bool has_departure = departure < StopTimeValues::kInvalidTime;
            if (!has_arrival && !has_departure) continue;
            if (!has_arrival) arrival = departure;
            if (!has_departure) departure = arrival;
            whole_minutes = whole_minutes && arrival % 60 == 0 && departure % 60 == 0;
            timed_.push_back({i, arrival, departure});
        }
        // A trip given one time throughout (frequency-based trips written as
        // 00:00:00 at every stop) is measured too: riders are shown rides
        // of no minutes, and the minute of slack below bounds its speed.
        if (timed_.size() < 2) return;
        if (!locate()) return;
        const double* along = distances_along();

        // Times rounded to the minute may hide up to a minute of travel; so
        // may two stops given one same time.
        auto slack = [&](uint32_t seconds) { return whole_minutes || seconds == 0 ? 60u : 0u; };
        auto speed = [&](const Timed& a, const Timed& b, Leg& leg) {
            if (b.arrival < a.departure) return false;  // backwards in time: reported by the scan
            const uint32_t seconds = b.arrival - a.departure;
            leg.metres = along[b.index] - along[a.index];
            leg.kph = leg.metres / 1000.0 / ((seconds + slack(seconds)) / 3600.0);
            leg.from = a.index;
            leg.to = b.index;
            return true;
        };
        Leg fastest, leg;
        for (size_t k = 1; k < timed_.size(); ++k)
            if (speed(timed_[k - 1], timed_[k], leg) && leg.kph > top_kph && leg.kph > fastest.kph) fastest = leg;
        if (fastest.kph > 0) {
            report("fast_travel_between_consecutive_stops", trip_row, fastest);
            return;  // the far stops would only say the same again
        }
        if (!far_) return;
        // From each timed stop, the nearest timed stop at least kFarMeters on:
        // over such a stretch a minute's rounding no longer hides anything.
        size_t j = 0;
        for (size_t i = 0; i < timed_.size(); ++i) {
            j = std::max(j, i + 2);
            while (j < timed_.size() && along[timed_[j].index] - along[timed_[i].index] < kFarMeters) ++j;
            if (j >= timed_.size()) break;
            if (speed(timed_[i], timed_[j], leg) && leg.kph > top_kph && leg.kph > fastest.kph) fastest = leg;
        }
        if (fastest.kph > 0) report("fast_travel_between_far_stops", trip_row, fastest);
    }

    // The stop number of every visit; false when a stop has no place.
    bool locate() {
        stop_list_.clear();
        if (stop_of_row_) {  // numbered by distance readiness
            for (const Visit& v : visits_) {
                const uint32_t n = (*stop_of_row_)[v.row];
                if (n == kNoNumber) return false;
                stop_list_.push_back(n);
            }
            return true;
        }
        for (size_t i = 0; i < visits_.size(); ++i) {
            const std::string_view stop = st_stop_(visits_[i].row);
            // Successive trips mostly repeat a stop pattern: the last one is tried first.
            const uint32_t n = i < last_stops_.size() && same_text(stops_.ids[last_stops_[i]], stop)
                                   ? last_stops_[i]
                                   : stops_.numbers.find(stop);
            if (n == kNoNumber) return false;
            stop_list_.push_back(n);
        }
        last_stops_.assign(stop_list_.begin(), stop_list_.end());
        return true;
    }

    // Metres from the first stop along the straight lines through the
    // trip's stops; trips of one stop pattern share them.
    const double* distances_along() {
        if (stop_list_ == last_list_) return along_.data() + last_at_;
        last_list_.assign(stop_list_.begin(), stop_list_.end());
        if (const uint32_t* at = patterns_.find(0, stop_list_)) {
            last_at_ = *at;
            return along_.data() + *at;
        }
        const uint32_t at = static_cast<uint32_t>(along_.size());
        last_at_ = at;
        along_.push_back(0.0);
        for (size_t i = 1; i < stop_list_.size(); ++i) {
            const uint32_t a = stop_list_[i - 1], b = stop_list_[i];
            along_.push_back(along_.back() + great_circle_metres(stops_.coords[a], stops_.coords[b],
                                                                 stops_.cos_lat[a], stops_.cos_lat[b]));
        }
        patterns_.insert(0, stop_list_, at);
        return along_.data() + at;
    }

    void report(const char* code, uint32_t trip_row, const Leg& leg) {
        if (!out_.wants(code)) return;
        const uint32_t from = visits_[leg.from].row, to = visits_[leg.to].row;
        auto text_or = [](std::string_view first, std::string_view second) { return first.empty() ? second : first; };
        auto name = [&](uint32_t visit) {
            const uint32_t row = stop_rows_[stop_list_[visit]];
            return row == kNoNumber ? std::string() : clip(stop_name_(row));
        };
        out_.push_lazy("stop_times.txt", code, Severity::WARNING, [&] {
            return Notice(code, Severity::WARNING)
                .with("tripId", clip(trip_id_(trip_row)))
                .with("routeId", clip(trip_route_(trip_row)))
                .with("speedKph", round_half_away(leg.kph, 2))
                .with("distanceKm", round_half_away(leg.metres / 1000.0, 3))
                .with("csvRowNumber1", stop_times_.csv_row_number(from))
                .with_signed("stopSequence1", visits_[leg.from].seq)
                .with("stopId1", clip(st_stop_(from)))
                .with("stopName1", name(leg.from))
                .with("departureTime1", std::string(text_or(st_departure_(from), st_arrival_(from))))
                .with("csvRowNumber2", stop_times_.csv_row_number(to))
                .with_signed("stopSequence2", visits_[leg.to].seq)
                .with("stopId2", clip(st_stop_(to)))
                .with("stopName2", name(leg.to))
                .with("arrivalTime2", std::string(text_or(st_arrival_(to), st_departure_(to))));
        });
    }

    const StopPoints& stops_;
    const std::vector<uint32_t>* stop_of_row_;
    const Table& trips_;
    const Table& stop_times_;
    const RowGroups& groups_;
    const StopTimeNumbers numbers_;
    const Column st_stop_, st_arrival_, st_departure_, trip_id_, trip_route_, stop_name_;
    FamilyOutput& out_;
    const FirstTripRows first_rows_;
    ViewMap<double> top_;
    std::vector<uint32_t> stop_rows_;
    bool consecutive_ = true, far_ = true;

    PatternCache<uint32_t> patterns_;  // offset of the pattern's distances in along_
    std::vector<double> along_;
    std::vector<Visit> visits_;
    std::vector<Timed> timed_;
    std::vector<uint32_t> stop_list_, last_stops_, last_list_;
    uint32_t last_at_ = 0;
};

void run(const FeedModel& feed, FamilyOutput& out) {
    const Table* trips = find_table(feed.result, "trips.txt");
    const Table* stop_times = find_table(feed.result, "stop_times.txt");
    const Table* stops = find_table(feed.result, "stops.txt");
    if (!trips || !stop_times || !stops || !feed.stop_times_by_trip) return;
    // Distance readiness has usually numbered the stops, and the stop of each row, already.
    const DistanceProducts* built = feed.reading.distances.get();
    std::optional<StopPoints> own;
    const StopPoints* points = built ? &built->stops : &own.emplace(stop_points(*stops));
    SpeedCheck(*points, *trips, *stop_times, *stops, find_table(feed.result, "routes.txt"), *feed.stop_times_by_trip,
               feed.reading.values, built ? &built->stop_of_row : nullptr, out)
        .run();
}

}  // namespace

const Family& speed_family() {
    static const Family family{"speed", "Trips timed faster than their vehicles can travel.", kCodes, kNeeds, run};
    return family;
}

}  // namespace meridel

// transfers.txt against what it names: where its stops lie, which trips
// serve them, and whether an in-seat transfer joins the end of one trip to
// the start of the next.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/text_sets.h"
#include "extended/families.h"
#include "readiness/projection.h"
#include "rules/stop_time_values.h"
#include "scan/table_access.h"

namespace meridel {

namespace {

// Each code's severity here matches the severity the checks below pass to push_lazy, and the two
// distance codes are chosen by the thresholds kFarKm and kTooFarKm.
constexpr CodeInfo kCodes[] = {
    {"transfer_distance_above_2_km", Severity::INFO, "The two stops of a transfer are more than 2 km apart."},
    {"transfer_distance_too_large", Severity::WARNING, "The two stops of a transfer are more than 10 km apart."},
    {"transfer_with_invalid_stop_location_type", Severity::ERROR,
     "A transfer names a location that is neither a stop nor a station."},
    {"transfer_with_invalid_trip_and_route", Severity::ERROR,
     "A transfer names a trip and a route the trip is not on."},
    {"transfer_with_invalid_trip_and_stop", Severity::ERROR,
     "A transfer names a trip and a stop (or station) the trip does not serve."},
    {"transfer_with_suspicious_mid_trip_in_seat", Severity::WARNING,
     "An in-seat transfer leaves a trip at a stop other than its last, or boards one at a stop other than its first."},
    {"inconsistent_route_type_for_in_seat_transfer", Severity::WARNING,
     "An in-seat transfer joins trips of routes of different route_type."},
};
// Only transfers.txt and stops.txt must be present for run to act; the checks that rely on trips,
// routes or stop times are skipped when those tables are absent.
constexpr const char* kNeeds[] = {"transfers.txt", "stops.txt", "trips.txt", "routes.txt", "stop_times.txt"};

// Both are strict thresholds: 10.0 km exactly is reported as above 2 km, not as too large.
constexpr double kFarKm = 2.0, kTooFarKm = 10.0;
// The transfer_type value that run treats as an in-seat transfer, which turns on the mid-trip and
// route_type checks.
constexpr int64_t kInSeat = 4;

// Maps each non-empty id to the first row that holds it, so a duplicated id resolves to its
// earliest row and an empty field never matches anything.
ViewMap<uint32_t> rows_by(const Table& table, const char* column) {
    Column id(table, column);
    ViewMap<uint32_t> rows(table.size());
    for (size_t r = 0; r < table.size(); ++r)
        if (!id(r).empty() && !rows.contains(id(r))) rows[id(r)] = static_cast<uint32_t>(r);
    return rows;
}

// One end of a transfer: its fields and what they name.
struct End {
    const char* stop_field;
    const char* trip_field;
    const char* route_field;
    bool leaving;  // the from end: an in-seat transfer leaves its trip here
};
constexpr End kEnds[] = {{"from_stop_id", "from_trip_id", "from_route_id", true},
                         {"to_stop_id", "to_trip_id", "to_route_id", false}};

class TransferChecks {
public:
    // Stops are always indexed, while trips, routes and stop times are looked up in the feed and
    // leave their optionals empty when missing; later checks test those optionals before use.
    TransferChecks(const FeedModel& feed, const Table& transfers, const Table& stops, FamilyOutput& out)
        : feed_(feed), transfers_(transfers), out_(out), stop_rows_(rows_by(stops, "stop_id")),
          stop_id_(stops, "stop_id"), type_(stops, "location_type"), parent_(stops, "parent_station"),
          lat_(stops, "stop_lat"), lon_(stops, "stop_lon") {
        if (const Table* trips = find_table(feed.result, "trips.txt")) {
            trip_rows_ = rows_by(*trips, "trip_id");
            trip_id_.emplace(*trips, "trip_id");
            trip_route_.emplace(*trips, "route_id");
        }
        if (const Table* routes = find_table(feed.result, "routes.txt")) {
            route_rows_ = rows_by(*routes, "route_id");
            route_type_.emplace(*routes, "route_type");
        }
        // A null stop_times_ leaves stop_time_stop_ and numbers_ empty, which makes
        // walk_named_trips return with every end still kNotWalked.
        stop_times_ = find_table(feed.result, "stop_times.txt");
        if (stop_times_) {
            // An optional index: without a stop_id column in stop_times.txt, no end is ever judged
            // served or unserved.
            stop_time_stop_ = stop_times_->column("stop_id");
            // Supplies each stop time's sequence when walk_named_trips looks for a trip's first
            // and last stop times.
            numbers_.emplace(*stop_times_, &feed.reading.values);
        }
    }

    // walk_named_trips must run first because trip_end reads the served_ verdicts it fills; rows
    // are then judged in file order.
    void run() {
        walk_named_trips();
        Column type(transfers_, "transfer_type");
        for (size_t r = 0; r < transfers_.size(); ++r) {
            std::optional<uint32_t> stop[2], trip[2];
            for (int e = 0; e < 2; ++e) {
                // stop_of has already reported a stop that is neither a stop nor a station and
                // returns empty, so distance and trip_end skip that end.
                stop[e] = stop_of(r, kEnds[e]);
                trip[e] = find(trip_rows_, transfers_, r, kEnds[e].trip_field);
            }
            distance(r, stop[0], stop[1]);
            const bool in_seat = parse_int64(type(r)) == kInSeat;
            for (int e = 0; e < 2; ++e) trip_end(r, e, stop[e], trip[e], in_seat);
            // Only in-seat rows whose two trip ids both resolve have their routes' types compared.
            if (in_seat && trip[0] && trip[1]) route_types(r, *trip[0], *trip[1]);
        }
    }

private:
    // Empty when the column is absent from the table or the row's value is not a known id,
    // including an empty value.
    static std::optional<uint32_t> find(const ViewMap<uint32_t>& rows, const Table& table, size_t r,
                                        const char* field) {
        auto column = table.column(field);
        if (!column) return std::nullopt;
        const uint32_t* row = rows.find(table.field(r, *column));
        return row ? std::optional(*row) : std::nullopt;
    }

    // Location types 0 and 1, the only ones the invalid-location notice accepts.
    static bool transferable(int64_t type) { return type == 0 || type == 1; }

    // The stop an end names; locations that cannot be transferred at are
    // reported and go no further.
    std::optional<uint32_t> stop_of(size_t r, const End& end) {
        auto stop = find(stop_rows_, transfers_, r, end.stop_field);
        if (!stop) return std::nullopt;
        const int64_t t = location_type(type_(*stop));
        if (transferable(t)) return stop;
        out_.push_lazy("transfers.txt", "transfer_with_invalid_stop_location_type", Severity::ERROR, [&] {
            return Notice("transfer_with_invalid_stop_location_type", Severity::ERROR)
                .with("csvRowNumber", transfers_.csv_row_number(r))
                .with("stopIdFieldName", end.stop_field)
                .with("stopId", clip(stop_id_(*stop)))
                .with_signed("locationType", t);
        });
        return std::nullopt;
    }

    // A stop's own coordinates, else its station's.
    std::optional<std::pair<double, double>> place(uint32_t stop) const {
        // At most two hops, the stop and then its direct parent; a parent lacking coordinates
        // yields nothing even when its own parent has them.
        for (int hop = 0; hop < 2; ++hop) {
            auto lat = parse_decimal(lat_(stop)), lon = parse_decimal(lon_(stop));
            if (lat && lon) return std::pair(*lat, *lon);
            const uint32_t* parent = stop_rows_.find(parent_(stop));
            if (!parent) break;
            stop = *parent;
        }
        return std::nullopt;
    }

    void distance(size_t r, std::optional<uint32_t> from, std::optional<uint32_t> to) {
        if (!from || !to) return;
        auto a = place(*from), b = place(*to);
        if (!a || !b) return;
        // Example: 3.2 km picks the INFO code and 12.0 km the WARNING code, while 1.5 km reports
        // nothing.
        const double km = great_circle_metres({a->first, a->second}, {b->first, b->second}) / 1000.0;
        const char* code = km > kTooFarKm ? "transfer_distance_too_large"
                           : km > kFarKm  ? "transfer_distance_above_2_km"
                                          : nullptr;
        if (!code) return;
        const Severity severity = km > kTooFarKm ? Severity::WARNING : Severity::INFO;
        out_.push_lazy("transfers.txt", code, severity, [&] {
            return Notice(code, severity)
                .with("csvRowNumber", transfers_.csv_row_number(r))
                .with("fromStopId", clip(stop_id_(*from)))
                .with("toStopId", clip(stop_id_(*to)))
                .with("distanceKm", std::round(km * 1000.0) / 1000.0);
        });
    }

    // What the trip an end names says of the end's stop: whether the trip
    // serves it, and whether it is where the trip ends (leaving) or starts.
    enum Served : uint8_t { kNotWalked, kNotServed, kServedAtEdge, kServedMidTrip };

    // Many rows may name one trip: each trip named is walked once, for all
    // the ends that name it, before the rows are judged in order.
    void walk_named_trips() {
        // Slots start as kNotWalked; any end without a resolvable stop, trip or stop times keeps
        // that value, and trip_end then skips it.
        served_.assign(transfers_.size() * 2, kNotWalked);
        // Both the stop_times stop_id column and the feed's grouping of stop times by trip are
        // needed.
        if (!stop_time_stop_ || !feed_.stop_times_by_trip) return;
        const RowGroups& groups = *feed_.stop_times_by_trip;
        struct Query {
            uint32_t group, end, stop;  // end: row * 2 + the end's index
        };
        std::vector<Query> queries;
        for (size_t r = 0; r < transfers_.size(); ++r)
            for (uint32_t e = 0; e < 2; ++e) {
                const auto stop = find(stop_rows_, transfers_, r, kEnds[e].stop_field);
                // Ends with a non-transferable stop are skipped here since stop_of already reports
                // them.
                if (!stop || !transferable(location_type(type_(*stop))) ||
                    !find(trip_rows_, transfers_, r, kEnds[e].trip_field))
                    continue;
                const size_t g = groups.find(transfers_.field(r, *transfers_.column(kEnds[e].trip_field)));
                if (g >= groups.size()) continue;  // a trip without stop times is the scan's finding
                queries.push_back({static_cast<uint32_t>(g), static_cast<uint32_t>(r * 2 + e), *stop});
            }
        // Sorting brings every query on one trip together so that trip's stop times are scanned
        // once; order within a group is irrelevant because each query writes only its own slot.
        std::sort(queries.begin(), queries.end(), [](const Query& a, const Query& b) { return a.group < b.group; });
        const size_t stop_column = *stop_time_stop_;
        for (size_t q = 0; q < queries.size();) {
            const uint32_t g = queries[q].group;
            size_t last = q;
            // The set of parent stations is built only if some query on this trip names a station,
            // sparing the extra lookups otherwise.
            bool stations = false;
            for (; last < queries.size() && queries[last].group == g; ++last)
                stations = stations || location_type(type_(queries[last].stop)) != 0;
            // The stops the trip serves, their stations, and its first and last stop times.
            KeySet stops(groups.count(g)), parents(stations ? groups.count(g) : 0);
            std::optional<uint32_t> edge[2];
            std::optional<int64_t> edge_sequence[2];
            out_.count_work(groups.count(g));
            for (uint32_t i = 0; i < groups.count(g); ++i) {
                const uint32_t row = groups.row(g, i);
                const std::string_view stop = stop_times_->field(row, stop_column);
                stops.insert(stop);
                if (stations)
                    if (const uint32_t* served = stop_rows_.find(stop)) parents.insert(parent_(*served));
                // edge[0] (the leaving end) keeps the row with the highest sequence and edge[1]
                // the lowest; the first row always seeds both, a row without a sequence never
                // replaces a set edge, and ties keep the earlier row.
                auto sequence = numbers_->sequence(row);
                for (int e = 0; e < 2; ++e)
                    if (!edge[e] || (sequence && (!edge_sequence[e] || (kEnds[e].leaving ? *sequence > *edge_sequence[e]
                                                                                          : *sequence < *edge_sequence[e])))) {
                        edge[e] = row;
                        edge_sequence[e] = sequence;
                    }
            }
            for (; q < last; ++q) {
                const uint32_t stop = queries[q].stop;
                const std::string_view id = stop_id_(stop);
                // A plain stop must appear among the trip's stop times; a station counts as served
                // when one of its child stops does.
                const bool served = location_type(type_(stop)) == 0 ? stops.contains(id) : parents.contains(id);
                // end % 2 picks the end's index: a from end is tested against the trip's last stop
                // time and a to end against its first. Example: stop times A(1), B(2), C(3) with
                // from stop B gives kServedMidTrip, while to stop A gives kServedAtEdge.
                const uint32_t at_edge = *edge[queries[q].end % 2];
                served_[queries[q].end] = !served                                      ? kNotServed
                                          : at(stop_times_->field(at_edge, stop_column), stop) ? kServedAtEdge
                                                                                       : kServedMidTrip;
            }
        }
    }

    // Whether the stop time's stop is `stop`, or lies in it when it is a station.
    bool at(std::string_view stop_time_stop, uint32_t stop) const {
        // A station matches when the stop time's stop has that station as its parent_station.
        if (location_type(type_(stop)) == 0) return stop_time_stop == stop_id_(stop);
        const uint32_t* row = stop_rows_.find(stop_time_stop);
        return row && parent_(*row) == stop_id_(stop);
    }

    // Checks one end of row r against the trip it names; the route check needs no stop, but the
    // served check needs both a valid stop and a verdict from walk_named_trips.
    void trip_end(size_t r, int e, std::optional<uint32_t> stop, std::optional<uint32_t> trip, bool in_seat) {
        if (!trip) return;
        const End& end = kEnds[e];
        const std::string_view trip_id = transfers_.field(r, *transfers_.column(end.trip_field));
        // Needs the end's route column in transfers.txt and routes.txt loaded; a route id that is
        // empty or unknown is not compared.
        if (auto route = transfers_.column(end.route_field); route && route_type_) {
            std::string_view given = transfers_.field(r, *route);
            // Present whenever trip is set, since a trip only resolves when trips.txt was found.
            const Column& trip_route = *trip_route_;
            if (!given.empty() && route_rows_.contains(given) && given != trip_route(*trip))
                out_.push_lazy("transfers.txt", "transfer_with_invalid_trip_and_route", Severity::ERROR, [&] {
                    return Notice("transfer_with_invalid_trip_and_route", Severity::ERROR)
                        .with("csvRowNumber", transfers_.csv_row_number(r))
                        .with("tripFieldName", end.trip_field)
                        .with("tripId", clip(trip_id))
                        .with("routeFieldName", end.route_field)
                        .with("routeId", clip(given))
                        .with("expectedRouteId", clip(trip_route(*trip)));
                });
        }
        const Served served = served_[r * 2 + static_cast<size_t>(e)];
        if (!stop || served == kNotWalked) return;
        auto notice = [&](const char* code, Severity severity) {
            return Notice(code, severity)
                .with("csvRowNumber", transfers_.csv_row_number(r))
                .with("tripFieldName", end.trip_field)
                .with("tripId", clip(trip_id))
                .with("stopFieldName", end.stop_field)
                .with("stopId", clip(stop_id_(*stop)));
        };
        // A stop the trip does not serve is an error for any transfer_type; stopping mid-trip is
        // flagged only for in-seat transfers.
        if (served == kNotServed)
            out_.push_lazy("transfers.txt", "transfer_with_invalid_trip_and_stop", Severity::ERROR,
                           [&] { return notice("transfer_with_invalid_trip_and_stop", Severity::ERROR); });
        else if (in_seat && served == kServedMidTrip)
            out_.push_lazy("transfers.txt", "transfer_with_suspicious_mid_trip_in_seat", Severity::WARNING,
                           [&] { return notice("transfer_with_suspicious_mid_trip_in_seat", Severity::WARNING); });
    }

    // Compares the route_type of the routes the two trips run on; an unknown route or an
    // unparsable route_type on either side reports nothing. Example: types 3 and 0 give a warning,
    // 3 and 3 do not.
    void route_types(size_t r, uint32_t from_trip, uint32_t to_trip) {
        if (!route_type_) return;
        const Column &trip_id = *trip_id_, &trip_route = *trip_route_, &type = *route_type_;
        const uint32_t* from = route_rows_.find(trip_route(from_trip));
        const uint32_t* to = route_rows_.find(trip_route(to_trip));
        if (!from || !to) return;
        auto from_type = parse_int64(type(*from)), to_type = parse_int64(type(*to));
        if (!from_type || !to_type || *from_type == *to_type) return;
        out_.push_lazy("transfers.txt", "inconsistent_route_type_for_in_seat_transfer", Severity::WARNING, [&] {
            return Notice("inconsistent_route_type_for_in_seat_transfer", Severity::WARNING)
                .with("csvRowNumber", transfers_.csv_row_number(r))
                .with("fromTripId", clip(trip_id(from_trip)))
                .with("toTripId", clip(trip_id(to_trip)))
                .with("fromRouteId", clip(trip_route(from_trip)))
                .with("toRouteId", clip(trip_route(to_trip)))
                .with_signed("fromRouteType", *from_type)
                .with_signed("toRouteType", *to_type);
        });
    }

    const FeedModel& feed_;
    const Table& transfers_;
    FamilyOutput& out_;
    // Id to first row, built by rows_by; trip_rows_ and route_rows_ stay empty when their tables
    // are absent, so no trip or route id resolves.
    ViewMap<uint32_t> stop_rows_, trip_rows_, route_rows_;
    Column stop_id_, type_, parent_, lat_, lon_;
    // Set only when trips.txt (trip_id_, trip_route_) or routes.txt (route_type_) was found.
    std::optional<Column> trip_id_, trip_route_, route_type_;
    const Table* stop_times_ = nullptr;
    std::optional<size_t> stop_time_stop_;
    std::optional<StopTimeNumbers> numbers_;
    // Filled by walk_named_trips and read once per end by trip_end.
    std::vector<Served> served_;  // by row * 2 + end
};

// Does nothing without a non-empty transfers.txt and a stops.txt; all other tables are optional
// and their checks fall away when missing.
void run(const FeedModel& feed, FamilyOutput& out) {
    const Table* transfers = find_table(feed.result, "transfers.txt");
    const Table* stops = find_table(feed.result, "stops.txt");
    if (!transfers || transfers->empty() || !stops) return;
    TransferChecks(feed, *transfers, *stops, out).run();
}

}  // namespace

// Built once on first call and shared afterwards, tying the family's name, description, codes and
// needed tables to run.
const Family& transfers_family() {
    static const Family family{"transfers", "What transfers.txt names: stops, trips and routes that fit together.",
                               kCodes, kNeeds, run};
    return family;
}

}  // namespace meridel

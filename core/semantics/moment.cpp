#include "semantics/moment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/rounding.h"
#include "common/text_sets.h"
#include "notice/sampler.h"
#include "scan/table_access.h"
#include "fields/value_syntax.h"

namespace meridel {

namespace {

constexpr int64_t kDay = 86400;
constexpr double kThreshold = 0.5;


using Windows = std::vector<std::pair<int64_t, int64_t>>;

// One per trips.txt row with a span; kept small, as feeds have millions of trips.
struct Operates {
    uint32_t row;      // in trips.txt
    uint32_t service;  // index into the services of the trips
    uint32_t windows;  // frequency window list + 1; 0: none
    uint32_t first, last;
    bool operates;
};

bool under_way(const Operates& o, const std::vector<Windows>& lists, int64_t t) {
    const int64_t first = o.first, last = o.last;
    if (!o.windows) return first <= t && t <= last;
    const int64_t length = std::max<int64_t>(last - first, 0);
    for (const auto& [start, end] : lists[o.windows - 1])
        if (start <= t && t < end + length) return true;
    return false;
}

// Dates d of `dates` with first <= d + k days <= last.
uint64_t dates_in_window(const std::vector<Date>& dates, int64_t k, Date first, Date last) {
    auto lo = std::lower_bound(dates.begin(), dates.end(), first - std::chrono::days(k));
    auto hi = std::upper_bound(dates.begin(), dates.end(), last - std::chrono::days(k));
    return lo < hi ? static_cast<uint64_t>(hi - lo) : 0;
}

std::string time_text(uint32_t t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t / 3600, t % 3600 / 60, t % 60);
    return buf;
}

}  // namespace

void MomentSummary::write(json::Writer& w) const {
    w.begin_object();
    w.key("activeRoutes").uint(active_routes);
    w.key("activeTrips").uint(active_trips);
    w.key("baselineTrips").number_or_null(baseline_trips);
    w.key("referenceDate").string(reference_date);
    w.key("referenceTime").string_or_null(reference_time);
    w.key("stopsServed").uint(stops_served);
    w.key("windowDays").uint(window_days);
    w.end_object();
}

std::optional<MomentSummary> moment_checks(const ScanResult& result, const TripSpans& spans,
                                           const Services& services, const ReferenceMoment& moment,
                                           TripRows& by_trip, Samplers& samplers, Notices& out) {
    const Table* trips = find_table(result, "trips.txt");
    if (!trips) return std::nullopt;
    const Date date(moment.date);

    MomentSummary summary;
    summary.reference_date = format_date(date);
    if (moment.time_of_day) summary.reference_time = time_text(*moment.time_of_day);

    bool any_on_date = false;
    for (const auto& [id, calendar] : services.calendars)
        if (runs_on(calendar, date)) {
            any_on_date = true;
            break;
        }
    const auto window = window_dates(services.calendars);
    const Table* stop_times = find_table(result, "stop_times.txt");
    const bool columns = stop_times && stop_times->column("trip_id") && stop_times->column("stop_id") &&
                         trips->column("trip_id") && trips->column("route_id") && trips->column("service_id");
    Sampler& calendar_sampler = samplers.file("calendar.txt");

    if (!window) {
        calendar_sampler.push(out, Notice("no_service_on_reference_date", Severity::WARNING)
                                       .with("referenceDate", summary.reference_date));
        if (!columns) return std::nullopt;
        if (!services.truncated) summary.baseline_trips = 0.0;
        return summary;
    }
    const auto [first, last] = *window;
    const uint64_t window_days = static_cast<uint64_t>((last - first).count()) + 1;

    // Frequency windows; a trip named there without a usable window does not run.
    std::vector<Windows> window_lists;
    ViewMap<uint32_t> windows;  // trip id -> its list + 1
    if (const Table* frequencies = find_table(result, "frequencies.txt")) {
        Column trip_id(*frequencies, "trip_id"), start_time(*frequencies, "start_time"),
            end_time(*frequencies, "end_time"), headway(*frequencies, "headway_secs");
        for (size_t r = 0; r < frequencies->size(); ++r) {
            std::string_view trip = trip_id(r);
            if (trip.empty()) continue;
            uint32_t& slot = windows[trip];
            if (slot == 0) {
                window_lists.emplace_back();
                slot = static_cast<uint32_t>(window_lists.size());
            }
            Windows& list = window_lists[slot - 1];
            auto start = parse_gtfs_time(start_time(r)), end = parse_gtfs_time(end_time(r));
            auto secs = parse_uint64(headway(r));
            if (start && end && secs && *secs != 0 && *start < *end) list.emplace_back(*start, *end);
        }
    }

    // Services are numbered in order of first use by a trip.
    std::vector<std::string_view> service_ids;
    std::unordered_map<std::string_view, uint32_t, TextHash, std::equal_to<>> service_index;
    std::vector<Operates> operates;
    operates.reserve(trips->size());
    Column trip_id(*trips, "trip_id"), route_id(*trips, "route_id");
    {
        for (size_t r = 0; r < trips->size(); ++r) {
            std::string_view trip = trip_id(r);
            const TripSpan* span = spans.of_trips_row(r);
            if (!span) continue;
            auto [it, inserted] = service_index.try_emplace(span->service_id, uint32_t(service_ids.size()));
            if (inserted) service_ids.push_back(span->service_id);
            Operates o{static_cast<uint32_t>(r), it->second, 0, span->first, span->last, true};
            if (const uint32_t* w = windows.find(trip)) {
                o.operates = !window_lists[*w - 1].empty();
                if (o.operates) o.windows = *w;
            }
            operates.push_back(o);
        }
    }
    const size_t service_count = service_ids.size();
    auto runs = [&](uint32_t s, std::optional<Date> d) {
        if (!d) return false;
        auto it = services.calendars.find(service_ids[s]);
        return it != services.calendars.end() && runs_on(it->second, *d);
    };
    std::vector<const std::vector<Date>*> dates_of(service_count, nullptr);
    for (uint32_t s = 0; s < service_count; ++s)
        if (auto it = services.active_dates.find(service_ids[s]); it != services.active_dates.end())
            dates_of[s] = &it->second;

    // Daily counts are kept per service and day offset: daily(d + k) gains
    // count[s][k] for every running date d of s.
    uint64_t active_trips = 0;
    std::vector<char> active(operates.size(), 0);
    std::vector<uint64_t> counts;
    int64_t back = 0;
    if (!moment.time_of_day) {
        counts.assign(service_count, 0);
        std::vector<char> on_date(service_count);
        for (uint32_t s = 0; s < service_count; ++s) on_date[s] = runs(s, date);
        for (size_t i = 0; i < operates.size(); ++i) {
            ++counts[operates[i].service];
            if (on_date[operates[i].service]) {
                ++active_trips;
                active[i] = 1;
            }
        }
    } else {
        const int64_t t = *moment.time_of_day;
        int64_t horizon = 0;
        for (const Operates& o : operates) {
            if (!o.operates) continue;
            const int64_t first = o.first, last = o.last;
            horizon = std::max(horizon, last);
            if (o.windows)
                for (const auto& [start, end] : window_lists[o.windows - 1]) horizon = std::max(horizon, end + (last - first));
        }
        back = horizon / kDay;
        counts.assign(service_count * static_cast<size_t>(back + 1), 0);
        std::vector<char> running(counts.size());
        for (int64_t k = 0; k <= back; ++k) {
            auto day = shift(date, -k);
            for (uint32_t s = 0; s < service_count; ++s) running[s * (back + 1) + k] = runs(s, day);
        }
        for (size_t i = 0; i < operates.size(); ++i) {
            const Operates& o = operates[i];
            if (!o.operates) continue;
            for (int64_t k = 0; k <= back; ++k) {
                if (!under_way(o, window_lists, t + kDay * k)) continue;
                const size_t slot = o.service * static_cast<size_t>(back + 1) + static_cast<size_t>(k);
                ++counts[slot];
                if (running[slot]) {
                    ++active_trips;
                    active[i] = 1;
                }
            }
        }
    }
    const bool activity = moment.time_of_day ? active_trips > 0 : any_on_date;

    Sampler& stop_times_sampler = samplers.file("stop_times.txt");
    if (!activity) {
        if (!any_on_date)
            calendar_sampler.push(out, Notice("no_service_on_reference_date", Severity::WARNING)
                                           .with("referenceDate", summary.reference_date)
                                           .with("serviceWindowEnd", format_date(last))
                                           .with("serviceWindowStart", format_date(first)));
        else
            stop_times_sampler.push(out, Notice("no_trips_at_reference_time", Severity::WARNING)
                                             .with("referenceDate", summary.reference_date)
                                             .with("referenceTime", summary.reference_time.value_or("")));
    }

    double daily_total = 0;
    for (uint32_t s = 0; s < service_count; ++s) {
        if (!dates_of[s]) continue;
        for (int64_t k = 0; k <= back; ++k) {
            uint64_t c = counts[s * static_cast<size_t>(back + 1) + static_cast<size_t>(k)];
            if (c) daily_total += static_cast<double>(c * dates_in_window(*dates_of[s], k, first, last));
        }
    }
    const double baseline = daily_total / static_cast<double>(window_days);

    // The active trip set holds ids, so a trip listed twice counts once here.
    KeySet active_ids;
    bool empty_id_active = false;
    for (size_t i = 0; i < operates.size(); ++i)
        if (active[i]) {
            if (std::string_view trip = trip_id(operates[i].row); trip.empty())
                empty_id_active = true;
            else
                active_ids.insert(trip);
        }
    auto is_active = [&](std::string_view trip) {
        return trip.empty() ? empty_id_active : active_ids.contains(trip);
    };

    if (columns && active_trips > 0) {
        const Table& st = *stop_times;
        Column stop_id(st, "stop_id");
        const RowGroups& groups = by_trip.of(st);
        KeySet stops;
        for (size_t g = 0; g < groups.size(); ++g) {
            if (!is_active(groups.keys[g])) continue;
            for (uint32_t i = 0, n = groups.count(g); i < n; ++i) stops.insert(stop_id(groups.row(g, i)));
        }
        summary.stops_served = stops.size();
    }
    KeySet routes;
    for (const Operates& o : operates)
        if (is_active(trip_id(o.row))) routes.insert(route_id(o.row));

    summary.active_trips = active_trips;
    summary.active_routes = routes.size();
    summary.window_days = window_days;
    if (!services.truncated) summary.baseline_trips = round_half_away(baseline, 2);

    if (activity && !services.truncated && kThreshold * baseline > static_cast<double>(active_trips)) {
        Notice n("service_level_below_baseline", Severity::WARNING);
        n.with("activeTrips", active_trips).with("baselineTrips", round_half_away(baseline, 2));
        n.with("referenceDate", summary.reference_date);
        if (summary.reference_time) n.with("referenceTime", *summary.reference_time);
        calendar_sampler.push(out, std::move(n.with("threshold", kThreshold)));
    }

    if (any_on_date) {
        std::map<std::string_view, std::set<uint32_t>> route_services;
        for (const Operates& o : operates)
            if (std::string_view route = route_id(o.row); !route.empty()) route_services[route].insert(o.service);
        Sampler& routes_sampler = samplers.file("routes.txt");
        std::vector<Date> days;
        for (const auto& [route, ids] : route_services) {
            days.clear();
            bool runs_on_date = false;
            for (uint32_t s : ids) {
                if (!dates_of[s]) continue;
                days.insert(days.end(), dates_of[s]->begin(), dates_of[s]->end());
                runs_on_date = runs_on_date || std::binary_search(dates_of[s]->begin(), dates_of[s]->end(), date);
            }
            if (ids.size() > 1) {
                std::sort(days.begin(), days.end());
                days.erase(std::unique(days.begin(), days.end()), days.end());
            }
            const uint64_t active_days = days.size();
            const double share = static_cast<double>(active_days) / static_cast<double>(window_days);
            if (!runs_on_date && share >= kThreshold)
                routes_sampler.push(out, Notice("route_inactive_on_reference_date", Severity::WARNING)
                                             .with("activeDays", active_days)
                                             .with("referenceDate", summary.reference_date)
                                             .with("routeId", clip(route))
                                             .with("windowDays", window_days));
        }
    }

    if (!columns) return std::nullopt;
    return summary;
}

}  // namespace meridel

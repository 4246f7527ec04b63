/*
 * Compares the trips running at a reference date, and optionally a time of day, with the trips on
 * an average day of the service window, and summarises active trips, routes and stops.
 * moment_checks finds the window from the exact calendars and handles the case where no service
 * ever runs. Otherwise it runs MomentChecks, which reads frequency windows, collects trips that
 * have a span, counts them per service and day offset, derives the baseline from the bounded date
 * lists, and fills the summary. Notices pass through the per-file samplers.
 */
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

// Seconds in a day; times after midnight of the service day exceed it.
constexpr int64_t kDay = 86400;
// Used twice: the active count must reach half the baseline, and a route running on at least half
// the window days is reported when absent on the date.
constexpr double kThreshold = 0.5;


using Windows = std::vector<std::pair<int64_t, int64_t>>;

// One per trips.txt row with a span; kept small, as feeds have millions of trips.
struct Operates {
    uint32_t row;      // in trips.txt
    uint32_t service;  // index into the services of the trips
    uint32_t windows;  // frequency window list + 1; 0: none
    // Times in seconds, compared directly with frequency window times and the reference time.
    uint32_t first, last;
    // False when frequencies.txt names the trip but gives no usable window.
    bool operates;
};

bool under_way(const Operates& o, const std::vector<Windows>& lists, int64_t t) {
    const int64_t first = o.first, last = o.last;
    // Without windows, the trip is under way from its first to its last time, both inclusive.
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
    // Both bounds shift by k: with k = 1 and a window of Jan 2 to Jan 10, this counts dates from
    // Jan 1 to Jan 9. The dates must be ascending.
    return lo < hi ? static_cast<uint64_t>(hi - lo) : 0;
}

std::string time_text(uint32_t t) {
    char buf[16];
    // Hours are not wrapped, so 90000 prints as 25:00:00.
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t / 3600, t % 3600 / 60, t % 60);
    return buf;
}

}  // namespace

void MomentSummary::write(json::Writer& w) const {
    // Keys are written in alphabetical order; the baseline is null when unset and the time is null
    // when none was given.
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

namespace {

// What runs at the reference moment against what runs on an average day of
// the service window, step by step: frequency windows, the operating trips,
// their counts by service and day offset, the baseline, the active sets.
class MomentChecks {
public:
    // window_days_ counts both ends, so first equal to last gives 1.
    MomentChecks(const ScanResult& result, const Table& trips, const TripSpans& spans, const Services& services,
                 const ReferenceMoment& moment, TripRows& by_trip, Samplers& samplers, Notices& out, Date first,
                 Date last)
        : result_(result), trips_(trips), spans_(spans), services_(services), moment_(moment), date_(moment.date),
          by_trip_(by_trip), samplers_(samplers), out_(out), first_(first), last_(last),
          window_days_(static_cast<uint64_t>((last - first).count()) + 1), trip_id_(trips, "trip_id"),
          route_id_(trips, "route_id") {}

    void run(MomentSummary& summary, bool any_on_date, bool columns) {
        // The steps share state through members and must run in this order: windows before trips,
        // trips before counts, counts before the baseline.
        frequency_windows();
        operating_trips();
        if (moment_.time_of_day) counts_at_time(*moment_.time_of_day);
        else counts_on_date();
        // Without a time, activity only asks whether any service runs on the date, even one that
        // no trip uses.
        const bool activity = moment_.time_of_day ? active_trips_ > 0 : any_on_date;
        if (!activity) no_activity_notice(summary, any_on_date);
        const double baseline = baseline_trips();
        active_sets(summary, columns);
        summary.active_trips = active_trips_;
        summary.window_days = window_days_;
        // The baseline comes from the bounded date lists, so it is left unset when expansion was
        // cut.
        if (!services_.truncated) summary.baseline_trips = round_half_away(baseline, 2);
        // Example: a baseline of 10.4 and 5 active trips gives 5.2 > 5, so the notice fires; 6
        // active trips would not.
        if (activity && !services_.truncated && kThreshold * baseline > static_cast<double>(active_trips_))
            below_baseline_notice(summary, baseline);
        if (any_on_date) inactive_routes(summary);
    }

private:
    // Frequency windows; a trip named there without a usable window does not run.
    void frequency_windows() {
        const Table* frequencies = find_table(result_, "frequencies.txt");
        if (!frequencies) return;
        Column trip_id(*frequencies, "trip_id"), start_time(*frequencies, "start_time"),
            end_time(*frequencies, "end_time"), headway(*frequencies, "headway_secs");
        for (size_t r = 0; r < frequencies->size(); ++r) {
            std::string_view trip = trip_id(r);
            if (trip.empty()) continue;
            // The slot holds the list index + 1, so a fresh entry's 0 marks an unseen trip. Every
            // non-empty trip id named here gets a list, even if none of its rows is usable.
            uint32_t& slot = windows_[trip];
            if (slot == 0) {
                window_lists_.emplace_back();
                slot = static_cast<uint32_t>(window_lists_.size());
            }
            Windows& list = window_lists_[slot - 1];
            auto start = parse_gtfs_time(start_time(r)), end = parse_gtfs_time(end_time(r));
            auto secs = parse_uint64(headway(r));
            // Rows with an unparseable time or headway, a zero headway, or a start not before end
            // add no window.
            if (start && end && secs && *secs != 0 && *start < *end) list.emplace_back(*start, *end);
        }
    }

    // The trips with a span; services are numbered in order of first use by a trip.
    void operating_trips() {
        std::unordered_map<std::string_view, uint32_t, TextHash, std::equal_to<>> service_index;
        operates_.reserve(trips_.size());
        for (size_t r = 0; r < trips_.size(); ++r) {
            std::string_view trip = trip_id_(r);
            const TripSpan* span = spans_.of_trips_row(r);
            // Trips without a span are left out of every count.
            if (!span) continue;
            // Services are numbered 0, 1, ... in order of first appearance among these trips.
            auto [it, inserted] = service_index.try_emplace(span->service_id, uint32_t(service_ids_.size()));
            if (inserted) service_ids_.push_back(span->service_id);
            Operates o{static_cast<uint32_t>(r), it->second, 0, span->first, span->last, true};
            if (const uint32_t* w = windows_.find(trip)) {
                // A trip listed in frequencies.txt with an empty list stays in operates_ but is
                // marked as not operating.
                o.operates = !window_lists_[*w - 1].empty();
                if (o.operates) o.windows = *w;
            }
            operates_.push_back(o);
        }
        dates_of_.assign(service_ids_.size(), nullptr);
        // dates_of_[s] stays null for a service with no settled date list, and baseline_trips and
        // inactive_routes then skip it.
        for (uint32_t s = 0; s < service_ids_.size(); ++s)
            if (auto it = services_.active_dates.find(service_ids_[s]); it != services_.active_dates.end())
                dates_of_[s] = &it->second;
        active_.assign(operates_.size(), 0);
    }

    bool runs(uint32_t s, std::optional<Date> d) const {
        // No date, as when shift left the year_month_day range, means not running; so does a
        // service id with no calendar.
        if (!d) return false;
        auto it = services_.calendars.find(service_ids_[s]);
        return it != services_.calendars.end() && runs_on(it->second, *d);
    }

    // Daily counts are kept per service and day offset: daily(d + k) gains
    // count[s][k] for every running date d of s. Without a time, a trip
    // counts on its service day.
    void counts_on_date() {
        const size_t service_count = service_ids_.size();
        // One slot per service: back_ stays 0 here, so the s * (back_ + 1) + k layout read by
        // baseline_trips reduces to s.
        counts_.assign(service_count, 0);
        std::vector<char> on_date(service_count);
        for (uint32_t s = 0; s < service_count; ++s) on_date[s] = runs(s, date_);
        for (size_t i = 0; i < operates_.size(); ++i) {
            ++counts_[operates_[i].service];
            if (on_date[operates_[i].service]) {
                ++active_trips_;
                active_[i] = 1;
            }
        }
    }

    // With a time, a trip counts on each service day, up to `back` days
    // before the date, whose run is under way at that time.
    void counts_at_time(int64_t t) {
        const size_t service_count = service_ids_.size();
        int64_t horizon = 0;
        for (const Operates& o : operates_) {
            if (!o.operates) continue;
            const int64_t first = o.first, last = o.last;
            // horizon is the latest second at which any operating trip can still be under way: its
            // last time, or a window end plus the trip's length.
            horizon = std::max(horizon, last);
            if (o.windows)
                for (const auto& [start, end] : window_lists_[o.windows - 1])
                    horizon = std::max(horizon, end + (last - first));
        }
        // Each full day in the horizon adds one earlier service day to check. A horizon of 97200
        // (27:00:00) gives back_ = 1, so yesterday's trips still running after midnight are
        // counted.
        back_ = horizon / kDay;
        counts_.assign(service_count * static_cast<size_t>(back_ + 1), 0);
        std::vector<char> running(counts_.size());
        for (int64_t k = 0; k <= back_; ++k) {
            auto day = shift(date_, -k);
            // running says whether service s runs k days before the date, in the same layout as
            // counts_.
            for (uint32_t s = 0; s < service_count; ++s) running[s * (back_ + 1) + k] = runs(s, day);
        }
        for (size_t i = 0; i < operates_.size(); ++i) {
            const Operates& o = operates_[i];
            if (!o.operates) continue;
            for (int64_t k = 0; k <= back_; ++k) {
                // On the service day k days back, the moment lies at t + k days: t = 3600 with k =
                // 1 is 25:00:00 on yesterday's schedule.
                if (!under_way(o, window_lists_, t + kDay * k)) continue;
                const size_t slot = o.service * static_cast<size_t>(back_ + 1) + static_cast<size_t>(k);
                // The count grows whether or not the service runs on that day, because the
                // baseline needs the per-offset count for every running date.
                ++counts_[slot];
                if (running[slot]) {
                    // active_trips_ grows once for each offset at which the trip runs, while
                    // active_ marks the trip only once.
                    ++active_trips_;
                    active_[i] = 1;
                }
            }
        }
    }

    void no_activity_notice(const MomentSummary& summary, bool any_on_date) {
        // A service runs on the date here only when a time was given, since otherwise activity
        // equals any_on_date; that is the case for the time-of-day notice.
        if (!any_on_date)
            samplers_.file("calendar.txt")
                .push(out_, Notice("no_service_on_reference_date", Severity::WARNING)
                                .with("referenceDate", summary.reference_date)
                                .with("serviceWindowEnd", format_date(last_))
                                .with("serviceWindowStart", format_date(first_)));
        else
            samplers_.file("stop_times.txt")
                .push(out_, Notice("no_trips_at_reference_time", Severity::WARNING)
                                .with("referenceDate", summary.reference_date)
                                .with("referenceTime", summary.reference_time.value_or("")));
    }

    // Trips on an average day of the window.
    double baseline_trips() const {
        double daily_total = 0;
        for (uint32_t s = 0; s < service_ids_.size(); ++s) {
            if (!dates_of_[s]) continue;
            for (int64_t k = 0; k <= back_; ++k) {
                uint64_t c = counts_[s * static_cast<size_t>(back_ + 1) + static_cast<size_t>(k)];
                // A trip counted at offset k adds to day d + k in the window for each running date
                // d of its service. Example: 5 trips at k = 0 on a service with 20 dates in a
                // 30-day window give 100 / 30 ≈ 3.33 trips a day.
                if (c) daily_total += static_cast<double>(c * dates_in_window(*dates_of_[s], k, first_, last_));
            }
        }
        return daily_total / static_cast<double>(window_days_);
    }

    // The stops and routes of the active trips. The active trip set holds
    // ids, so a trip listed twice counts once here.
    void active_sets(MomentSummary& summary, bool columns) {
        KeySet active_ids;
        // Empty trip ids are tracked by a flag beside the set.
        bool empty_id_active = false;
        for (size_t i = 0; i < operates_.size(); ++i)
            if (active_[i]) {
                if (std::string_view trip = trip_id_(operates_[i].row); trip.empty())
                    empty_id_active = true;
                else
                    active_ids.insert(trip);
            }
        auto is_active = [&](std::string_view trip) {
            return trip.empty() ? empty_id_active : active_ids.contains(trip);
        };
        // stops_served is filled only when the needed columns exist and some trip is active;
        // otherwise it keeps its default.
        if (columns && active_trips_ > 0) {
            const Table& st = *find_table(result_, "stop_times.txt");
            Column stop_id(st, "stop_id");
            // Groups come from the shared TripRows, built from stop_times.txt on first use.
            const RowGroups& groups = by_trip_.of(st);
            KeySet stops;
            for (size_t g = 0; g < groups.size(); ++g) {
                if (!is_active(groups.keys[g])) continue;
                for (uint32_t i = 0, n = groups.count(g); i < n; ++i) stops.insert(stop_id(groups.row(g, i)));
            }
            summary.stops_served = stops.size();
        }
        KeySet routes;
        // A route counts when any trips row carrying an active id names it.
        for (const Operates& o : operates_)
            if (is_active(trip_id_(o.row))) routes.insert(route_id_(o.row));
        summary.active_routes = routes.size();
    }

    void below_baseline_notice(const MomentSummary& summary, double baseline) {
        Notice n("service_level_below_baseline", Severity::WARNING);
        // The notice carries the same rounded baseline as the summary.
        n.with("activeTrips", active_trips_).with("baselineTrips", round_half_away(baseline, 2));
        n.with("referenceDate", summary.reference_date);
        if (summary.reference_time) n.with("referenceTime", *summary.reference_time);
        samplers_.file("calendar.txt").push(out_, std::move(n.with("threshold", kThreshold)));
    }

    // Routes that run on most days of the window but not on the date.
    void inactive_routes(const MomentSummary& summary) {
        // An ordered map, so notices come out by ascending route id; empty route ids are skipped.
        std::map<std::string_view, std::set<uint32_t>> route_services;
        for (const Operates& o : operates_)
            if (std::string_view route = route_id_(o.row); !route.empty()) route_services[route].insert(o.service);
        Sampler& routes_sampler = samplers_.file("routes.txt");
        std::vector<Date> days;
        for (const auto& [route, ids] : route_services) {
            days.clear();
            bool runs_on_date = false;
            for (uint32_t s : ids) {
                if (!dates_of_[s]) continue;
                days.insert(days.end(), dates_of_[s]->begin(), dates_of_[s]->end());
                // Membership uses the bounded date lists, which are ascending, so binary_search
                // applies.
                runs_on_date = runs_on_date || std::binary_search(dates_of_[s]->begin(), dates_of_[s]->end(), date_);
            }
            // A single service's list is already ascending and distinct; only unions need sorting
            // and deduplication.
            if (ids.size() > 1) {
                std::sort(days.begin(), days.end());
                days.erase(std::unique(days.begin(), days.end()), days.end());
            }
            const uint64_t active_days = days.size();
            // Example: 20 active days in a 30-day window is a share of 0.67, at least 0.5, so a
            // route not running on the date is reported.
            const double share = static_cast<double>(active_days) / static_cast<double>(window_days_);
            if (!runs_on_date && share >= kThreshold)
                routes_sampler.push(out_, Notice("route_inactive_on_reference_date", Severity::WARNING)
                                              .with("activeDays", active_days)
                                              .with("referenceDate", summary.reference_date)
                                              .with("routeId", clip(route))
                                              .with("windowDays", window_days_));
        }
    }

    const ScanResult& result_;
    const Table& trips_;
    const TripSpans& spans_;
    const Services& services_;
    const ReferenceMoment& moment_;
    const Date date_;
    TripRows& by_trip_;
    Samplers& samplers_;
    Notices& out_;
    const Date first_, last_;
    const uint64_t window_days_;
    const Column trip_id_, route_id_;

    std::vector<Windows> window_lists_;
    ViewMap<uint32_t> windows_;  // trip id -> its list + 1
    std::vector<std::string_view> service_ids_;
    std::vector<Operates> operates_;
    // Per service number, its settled date list, or null.
    std::vector<const std::vector<Date>*> dates_of_;
    uint64_t active_trips_ = 0;
    // One flag per operates_ entry, set when that trip is active at the moment.
    std::vector<char> active_;
    // Trip counts indexed by service * (back_ + 1) + day offset.
    std::vector<uint64_t> counts_;
    // Number of earlier service days checked; 0 when no time is given.
    int64_t back_ = 0;
};

}  // namespace

std::optional<MomentSummary> moment_checks(const ScanResult& result, const TripSpans& spans,
                                           const Services& services, const ReferenceMoment& moment,
                                           TripRows& by_trip, Samplers& samplers, Notices& out) {
    const Table* trips = find_table(result, "trips.txt");
    // Without trips.txt there is no summary and no notice.
    if (!trips) return std::nullopt;
    const Date date(moment.date);

    MomentSummary summary;
    summary.reference_date = format_date(date);
    if (moment.time_of_day) summary.reference_time = time_text(*moment.time_of_day);

    bool any_on_date = false;
    // Checks the exact calendars, not the bounded lists.
    for (const auto& [id, calendar] : services.calendars)
        if (runs_on(calendar, date)) {
            any_on_date = true;
            break;
        }
    // The window spans the first and last running date of any service, from the exact calendars.
    const auto window = window_dates(services.calendars);
    const Table* stop_times = find_table(result, "stop_times.txt");
    // Every column read for the stop and route figures must exist; without them, notices are still
    // produced but no summary is returned.
    const bool columns = stop_times && stop_times->column("trip_id") && stop_times->column("stop_id") &&
                         trips->column("trip_id") && trips->column("route_id") && trips->column("service_id");

    // No service ever runs: the notice has no window bounds, and the baseline is 0 unless the
    // expansion was cut.
    if (!window) {
        samplers.file("calendar.txt")
            .push(out, Notice("no_service_on_reference_date", Severity::WARNING)
                           .with("referenceDate", summary.reference_date));
        if (!columns) return std::nullopt;
        if (!services.truncated) summary.baseline_trips = 0.0;
        return summary;
    }
    MomentChecks(result, *trips, spans, services, moment, by_trip, samplers, out, window->first, window->second)
        .run(summary, any_on_date, columns);
    if (!columns) return std::nullopt;
    return summary;
}

}  // namespace meridel

// Stops against the shapes of the trips that serve them: how far each stop
// lies from its shape, whether the stops meet the shape in trip order, and
// whether shape_dist_traveled places them where they are. Each distinct
// (shape, stop pattern) is judged once, shape by shape, over the stops and
// shapes distance readiness already built.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/rounding.h"
#include "common/same_text.h"
#include "extended/families.h"
#include "extended/first_trip_rows.h"
#include "fields/value_syntax.h"
#include "readiness/distance_products.h"
#include "readiness/projection.h"
#include "rules/stop_time_values.h"
#include "scan/table_access.h"
#include "semantics/visits.h"

namespace meridel {

namespace {

constexpr CodeInfo kCodes[] = {
    {"stop_too_far_from_shape", Severity::WARNING,
     "A stop lies farther from its trip's shape than 100 m (400 m at the ends of rail trips)."},
    {"stop_too_far_from_shape_using_user_distance", Severity::WARNING,
     "The point of the shape at a stop time's shape_dist_traveled lies far from the stop."},
    {"stops_match_shape_out_of_order", Severity::WARNING,
     "Stops of a trip lie along its shape in the reverse of their order in the trip: one notice per trip, naming "
     "the first such pair and counting them."},
    {"stop_has_too_many_matches_for_shape", Severity::WARNING,
     "A trip's shape passes near one of its stops so many times that the stop's place along it is ambiguous."},
    {"trip_distance_exceeds_shape_distance", Severity::ERROR,
     "A trip's shape_dist_traveled goes beyond its shape's, and its last stop lies 11.1 m or more from the shape's "
     "end."},
    {"trip_distance_exceeds_shape_distance_below_threshold", Severity::WARNING,
     "A trip's shape_dist_traveled goes beyond its shape's, though its last stop lies within 11.1 m of the shape's "
     "end."},
    {"trip_with_shape_dist_traveled_but_no_shape_distances", Severity::INFO,
     "A trip gives shape_dist_traveled but its shape does not give it on every point."},
};
constexpr const char* kNeeds[] = {"stops.txt", "stop_times.txt", "trips.txt", "shapes.txt", "routes.txt"};

constexpr double kTolerance = 100.0;
// A rail trip's first and last stop is often the station as a whole, placed
// mid-building, while the shape ends at the platform's far end.
constexpr double kStationTolerance = 400.0;
// More separate passes of the shape within tolerance than this leave the
// stop's place along the shape to a guess.
constexpr uint32_t kManyMatches = 20;
// Two stops a few metres apart may project in either order onto the same
// piece of shape: that is noise, not stops out of order.
constexpr double kOrderSlack = 5.0;
constexpr double kExceedThreshold = 11.1;
constexpr size_t kChunk = 32;  // segments under one bounding box
constexpr const char* kGeometricFar = "stop_too_far_from_shape";

// Route types whose stations are long: rail, and the railway services of the
// extended types.
bool long_stations(std::string_view route_type) {
    auto t = parse_int64(route_type);
    return t && (*t == 2 || (*t >= 100 && *t < 200));
}

// The point a fraction `t` along segment `segment` of `line`.
LatLon interpolate(std::span<const LatLon> line, uint32_t segment, double t) {
    const LatLon& a = line[segment];
    const LatLon& b = line[std::min<size_t>(segment + 1, line.size() - 1)];
    return {a.lat + t * (b.lat - a.lat), a.lon + t * (b.lon - a.lon)};
}

// One place where a shape comes near a stop: the nearest point of one run of
// consecutive segments within tolerance, or the nearest point of all when
// none is within it.
struct Match {
    double position;  // metres along the shape, in the plane
    double offset;    // metres from the stop, in the plane
    uint32_t segment;
    double t;  // along the segment
};

struct StopMatches {
    uint32_t begin = 0, count = 0;  // in the shape's match arena: the passes used, in shape order
    uint32_t passes = 0;            // runs within tolerance
    uint32_t nearest = 0;           // the nearest match, from `begin`
    bool far = false;
};

// The geometry's work, counted before it is done: once a step would pass the
// limit, it and every later one are refused.
class WorkBudget {
public:
    explicit WorkBudget(uint64_t limit) : limit_(limit) {}
    bool take(uint64_t units) {
        if (spent_ || units > limit_ - used_) {
            spent_ = true;
            return false;
        }
        used_ += units;
        return true;
    }
    bool spent() const { return spent_; }
    uint64_t used() const { return used_; }

private:
    uint64_t limit_, used_ = 0;
    bool spent_ = false;
};

// One shape in a local plane (equirectangular about its middle latitude: the
// shapes a trip follows are short enough), with boxes over runs of segments
// so that a stop looks only at the parts of the shape near it.
class PlaneShape {
public:
    // False, with nothing laid out, when the budget cannot pay for it.
    bool load(std::span<const LatLon> points, WorkBudget& budget) {
        if (!budget.take(points.size())) return false;
        points_ = points;
        double lo = points[0].lat, hi = points[0].lat;
        for (const LatLon& p : points) {
            lo = std::min(lo, p.lat);
            hi = std::max(hi, p.lat);
        }
        ky_ = kEarthRadiusMetres * kRadiansPerDegree;
        kx_ = ky_ * std::cos((lo + hi) / 2 * kRadiansPerDegree);
        origin_ = points[0];
        xy_.resize(points.size());
        along_.resize(points.size());
        for (size_t k = 0; k < points.size(); ++k) {
            xy_[k] = plane(points[k]);
            along_[k] = k == 0 ? 0.0 : along_[k - 1] + std::hypot(xy_[k].x - xy_[k - 1].x, xy_[k].y - xy_[k - 1].y);
        }
        const size_t segments = points.size() - 1;
        boxes_.clear();
        for (size_t c = 0; c < segments; c += kChunk) {
            Box b{xy_[c].x, xy_[c].y, xy_[c].x, xy_[c].y};
            for (size_t k = c + 1; k <= std::min(c + kChunk, segments); ++k) {
                b.x0 = std::min(b.x0, xy_[k].x);
                b.y0 = std::min(b.y0, xy_[k].y);
                b.x1 = std::max(b.x1, xy_[k].x);
                b.y1 = std::max(b.y1, xy_[k].y);
            }
            boxes_.push_back(b);
        }
        return true;
    }

    // The matches of `stop` within `tolerance`, appended to `into`: the first
    // kManyMatches passes, and the nearest pass after them when it lies
    // beyond. Nullopt when the budget ran out on the way.
    std::optional<StopMatches> match(LatLon stop, double tolerance, std::vector<Match>& into,
                                     WorkBudget& budget) const {
        const XY p = plane(stop);
        const size_t segments = points_.size() - 1;
        // Every box is looked at twice: once for a bound, once against it.
        if (!budget.take(2 * uint64_t{boxes_.size()})) return std::nullopt;
        // Any point of the shape bounds the nearest distance from above.
        double bound = std::numeric_limits<double>::infinity();
        for (size_t c = 0; c < boxes_.size(); ++c)
            bound = std::min(bound, squared(p, xy_[c * kChunk]));
        bound = std::min(bound, squared(p, xy_[segments]));
        const double radius = std::max(tolerance * tolerance, bound);
        const double within = tolerance * tolerance;

        StopMatches out;
        out.begin = static_cast<uint32_t>(into.size());
        const Match none{0, std::numeric_limits<double>::infinity(), 0, 0};
        Match nearest = none;   // of every segment
        Match pass = none;      // the nearest of the pass under way
        Match closest = none;   // the nearest of the passes ended, finished
        uint32_t closest_pass = 0;
        // A pass is kept, and weighed against the others, once it ends.
        auto end_pass = [&] {
            finish(pass);
            if (out.passes <= kManyMatches) into.push_back(pass);
            if (pass.offset < closest.offset) {
                closest = pass;
                closest_pass = out.passes - 1;
            }
        };
        size_t last_within = std::numeric_limits<size_t>::max() - 1;
        for (size_t c = 0; c < boxes_.size(); ++c) {
            if (!(boxes_[c].squared_from(p) <= radius)) continue;
            const size_t end = std::min(segments, (c + 1) * kChunk);
            if (!budget.take(end - c * kChunk)) return std::nullopt;
            for (size_t k = c * kChunk; k < end; ++k) {
                const double dx = xy_[k + 1].x - xy_[k].x, dy = xy_[k + 1].y - xy_[k].y;
                const double u = dx * dx + dy * dy;
                double t = u > 0 ? ((p.x - xy_[k].x) * dx + (p.y - xy_[k].y) * dy) / u : 0.0;
                t = t < 0 ? 0 : (t > 1 ? 1 : t);
                const double fx = p.x - (xy_[k].x + t * dx), fy = p.y - (xy_[k].y + t * dy);
                const double d = fx * fx + fy * fy;
                if (d < nearest.offset) nearest = {0, d, static_cast<uint32_t>(k), t};
                if (!(d <= within)) continue;
                if (k != last_within + 1) {  // a new pass near the stop
                    if (out.passes > 0) end_pass();
                    ++out.passes;
                    pass = none;
                }
                last_within = k;
                if (d < pass.offset) pass = {0, d, static_cast<uint32_t>(k), t};
            }
        }
        if (out.passes == 0) {
            out.far = true;
            finish(nearest);
            into.push_back(nearest);
        } else {
            end_pass();
            out.nearest = closest_pass;
            if (closest_pass >= kManyMatches) {
                out.nearest = kManyMatches;
                into.push_back(closest);
            }
        }
        out.count = out.far ? 1 : std::min(out.passes, kManyMatches);
        return out;
    }

    LatLon at(const Match& m) const { return interpolate(points_, m.segment, m.t); }

private:
    struct XY {
        double x, y;
    };
    struct Box {
        double x0, y0, x1, y1;
        double squared_from(XY p) const {
            const double dx = p.x < x0 ? x0 - p.x : (p.x > x1 ? p.x - x1 : 0.0);
            const double dy = p.y < y0 ? y0 - p.y : (p.y > y1 ? p.y - y1 : 0.0);
            return dx * dx + dy * dy;
        }
    };
    XY plane(LatLon p) const { return {(p.lon - origin_.lon) * kx_, (p.lat - origin_.lat) * ky_}; }
    static double squared(XY a, XY b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }
    double t_length(uint32_t k) const { return k + 1 < along_.size() ? along_[k + 1] - along_[k] : 0.0; }
    // From squared plane offset to metres, and its place along the shape.
    void finish(Match& m) const {
        m.offset = std::sqrt(m.offset);
        m.position = along_[m.segment] + t_length(m.segment) * m.t;
    }

    std::span<const LatLon> points_;
    LatLon origin_{};
    double kx_ = 0, ky_ = 0;
    std::vector<XY> xy_;
    std::vector<double> along_;
    std::vector<Box> boxes_;
};

class StopShapeCheck {
public:
    StopShapeCheck(const FeedModel& feed, const DistanceProducts& built, const Table& trips, const Table& stop_times,
                   const Table& stops, const Table* routes, FamilyOutput& out)
        : built_(built), stops_(built.stops), shapes_(built.shapes), trips_(trips),
          stop_times_(stop_times), groups_(*feed.stop_times_by_trip),
          numbers_(stop_times, &feed.reading.values), st_stop_(stop_times, "stop_id"), trip_id_(trips, "trip_id"),
          trip_shape_(trips, "shape_id"), trip_route_(trips, "route_id"), stop_name_(stops, "stop_name"), out_(out),
          budget_(feed.geometry_work_budget), counts_(feed.stop_shape_counts) {
        if (routes) {
            Column id(*routes, "route_id"), type(*routes, "route_type");
            for (size_t r = 0; r < routes->size(); ++r)
                if (!id(r).empty() && long_stations(type(r))) rail_routes_.insert(id(r));
        }
        Column stop_id(stops, "stop_id");
        stop_rows_.assign(stops_.coords.size(), kNoNumber);
        for (size_t r = 0; r < stops.size(); ++r)
            if (uint32_t n = stops_.numbers.find(stop_id(r)); n != kNoNumber) stop_rows_[n] = static_cast<uint32_t>(r);
        for (int c = 0; c < 2; ++c) {
            stamp_[c].assign(stops_.coords.size(), 0);
            matches_of_[c].resize(stops_.coords.size());
        }
        geometric_ = out.wants("stop_too_far_from_shape") || out.wants("stops_match_shape_out_of_order") ||
                     out.wants("stop_has_too_many_matches_for_shape");
    }

    void run() {
        // Trips shape by shape, so that each shape is laid out once. A trip_id
        // given again names the same trip: its first row is the trip.
        std::vector<std::array<uint32_t, 3>> by_shape;  // shape number, trips row, stop_times group
        by_shape.reserve(trips_.size());
        const FirstTripRows first_rows(trips_, groups_);
        for (size_t r = 0; r < trips_.size(); ++r) {
            if (trip_id_(r).empty()) continue;
            const size_t group = first_rows.group(r);
            if (group == first_rows.none() || trip_shape_(r).empty()) continue;
            const uint32_t shape = shapes_.numbers.find(trip_shape_(r));
            if (shape != kNoNumber && shapes_.size_of(shape) >= 2)
                by_shape.push_back({shape, static_cast<uint32_t>(r), static_cast<uint32_t>(group)});
        }
        std::sort(by_shape.begin(), by_shape.end());
        for (size_t i = 0; i < by_shape.size();) {
            const uint32_t shape = by_shape[i][0];
            size_t j = i;
            while (j < by_shape.size() && by_shape[j][0] == shape) ++j;
            start_shape(shape);
            for (size_t k = i; k < j && !budget_.spent(); ++k) trip(shape, by_shape[k][1], by_shape[k][2]);
            if (budget_.spent()) {
                out_.truncate("the stop-to-shape work budget ran out after " + std::to_string(patterns_judged_) +
                              " stop patterns judged in whole");
                break;
            }
            i = j;
        }
        if (counts_) *counts_ = {budget_.used(), trips_walked_};
    }

private:
    void start_shape(uint32_t shape) {
        ++generation_;
        patterns_seen_.clear();
        arena_.clear();
        for (LastPattern& last : last_) last.key.clear();
        laid_out_ = false;
        exceed_reported_ = missing_reported_ = false;
        const size_t begin = shapes_.start[shape], n = shapes_.size_of(shape);
        line_ = std::span<const LatLon>(shapes_.points.data() + begin, n);
        // Distances serve to place stops only when every point has one and they never decrease.
        measured_ = false;
        all_measured_ = false;
        if (!shapes_.distances.empty()) {
            measures_ = std::span<const double>(shapes_.distances.data() + begin, n);
            all_measured_ = std::none_of(measures_.begin(), measures_.end(), [](double d) { return std::isnan(d); });
            measured_ = all_measured_ && std::is_sorted(measures_.begin(), measures_.end()) &&
                        measures_.back() > measures_.front();
        }
    }

    void trip(uint32_t shape, uint32_t trip_row, uint32_t group) {
        ++trips_walked_;
        visits_in_sequence(groups_, group, numbers_, visits_);
        if (visits_.size() < 2) return;
        // The readiness numbered the stops of every trip it read.
        stop_list_.clear();
        for (const Visit& v : visits_) {
            const uint32_t n = built_.stop_of_row[v.row];
            if (n == kNoNumber) return;
            stop_list_.push_back(n);
        }

        // The trip's own distances: all of them, some, or none.
        size_t given = 0;
        double top = -std::numeric_limits<double>::infinity();
        uint32_t top_index = 0;
        distances_.clear();
        for (size_t i = 0; i < visits_.size(); ++i) {
            auto d = numbers_.distance(visits_[i].row);
            distances_.push_back(d ? *d : std::numeric_limits<double>::quiet_NaN());
            if (!d) continue;
            ++given;
            if (*d >= top) {
                top = *d;
                top_index = static_cast<uint32_t>(i);
            }
        }
        if (given > 0 && !all_measured_) report_missing_shape_distances(trip_row);
        if (given > 0 && measured_) check_trip_end(trip_row, top, top_index);

        // A trip that gives every distance is placed by them alone; one that
        // gives some is placed by its geometry, and each distance it gives is
        // judged as well.
        const bool whole = given == visits_.size() && measured_;
        const bool by_geometry = !whole && geometric_;
        const bool by_distance =
            given > 0 && measured_ && out_.wants("stop_too_far_from_shape_using_user_distance");
        if (!by_geometry && !by_distance) return;
        const bool rail = rail_routes_.contains(trip_route_(trip_row));
        trip_rail_ = rail;
        if (by_geometry) {
            key_.assign(stop_list_.begin(), stop_list_.end());
            if (new_pattern(rail ? 2u : 0u, last_[0]) && place_by_geometry(shape, trip_row, rail)) ++patterns_judged_;
            if (budget_.spent()) return;
        }
        if (by_distance) {
            key_.assign(stop_list_.begin(), stop_list_.end());
            // Where the distances are missing is part of the pattern.
            for (double d : distances_) {
                uint32_t halves[2];
                std::memcpy(halves, &d, sizeof d);
                key_.push_back(halves[0]);
                key_.push_back(halves[1]);
            }
            const uint32_t tag = 1u | (rail ? 2u : 0u) | (whole ? 0u : 4u);
            if (new_pattern(tag, last_[1]) && place_by_distance(shape, trip_row, rail, whole)) ++patterns_judged_;
        }
    }

    struct LastPattern {
        uint32_t tag = 0;
        std::vector<uint32_t> key;
    };

    // Whether `key_` under `tag` is a pattern this shape has not judged yet,
    // which it then has.
    bool new_pattern(uint32_t tag, LastPattern& last) {
        // Successive trips of a shape mostly repeat the last pattern: one
        // comparison settles those before any hashing.
        if (tag == last.tag && key_ == last.key) return false;
        last.tag = tag;
        last.key.assign(key_.begin(), key_.end());
        if (patterns_seen_.find(tag, key_)) return false;
        patterns_seen_.insert(tag, key_, 0);
        return true;
    }

    double tolerance(bool rail, size_t i) const {
        return rail && (i == 0 || i + 1 == visits_.size()) ? kStationTolerance : kTolerance;
    }

    // The matches of stop `stop` on the current shape, made once per shape;
    // nullptr once the budget has run out.
    const StopMatches* matches(uint32_t stop, bool station) {
        const int c = station ? 1 : 0;
        if (stamp_[c][stop] != generation_) {
            if (!laid_out_ && !plane_.load(line_, budget_)) return nullptr;
            laid_out_ = true;
            auto made = plane_.match(stops_.coords[stop], station ? kStationTolerance : kTolerance, arena_, budget_);
            if (!made) return nullptr;
            stamp_[c][stop] = generation_;
            matches_of_[c][stop] = *made;
        }
        return &matches_of_[c][stop];
    }

    // False when the budget ran out before the pattern was judged in whole.
    bool place_by_geometry(uint32_t shape, uint32_t trip_row, bool rail) {
        order_pairs_ = 0;
        const bool whole = chain_stops(shape, trip_row, rail);
        report_order(trip_row);
        return whole;
    }

    bool chain_stops(uint32_t shape, uint32_t trip_row, bool rail) {
        // Costs of the best ordered assignment ending at each match of the
        // previous stop that was near the shape.
        chain_.clear();
        size_t previous = visits_.size();  // index of that stop
        for (size_t i = 0; i < visits_.size(); ++i) {
            const uint32_t stop = stop_list_[i];
            const double tol = tolerance(rail, i);
            const StopMatches* made = matches(stop, tol > kTolerance);
            if (!made) return false;
            const StopMatches m = *made;
            const Match* first = arena_.data() + m.begin;
            if (m.far) {
                const LatLon at = plane_.at(*first);
                const double distance = great_circle_metres(stops_.coords[stop], at);
                if (distance > tol) report_far(kGeometricFar, shape, trip_row, i, at, distance);
                continue;  // an unplaced stop says nothing about the order of the others
            }
            if (m.passes > kManyMatches) report_many(shape, trip_row, i, m);
            const uint32_t count = m.count;
            if (!budget_.take(uint64_t{count} * (chain_.size() + 1))) return false;
            next_.assign(count, std::numeric_limits<double>::infinity());
            bool placed = false;
            for (uint32_t a = 0; a < count; ++a) {
                double best = previous == visits_.size() ? 0.0 : std::numeric_limits<double>::infinity();
                for (const auto& [position, cost] : chain_)
                    if (position <= first[a].position + kOrderSlack) best = std::min(best, cost);
                next_[a] = best + first[a].offset;
                placed = placed || std::isfinite(next_[a]);
            }
            if (!placed) {
                note_order(shape, previous, i);
                for (uint32_t a = 0; a < count; ++a) next_[a] = first[a].offset;  // a new chain starts here
            }
            chain_.clear();
            for (uint32_t a = 0; a < count; ++a)
                if (std::isfinite(next_[a])) chain_.emplace_back(first[a].position, next_[a]);
            previous = i;
        }
        return true;
    }

    // `whole` when the trip gives every distance, and these are its only judgement.
    bool place_by_distance(uint32_t shape, uint32_t trip_row, bool rail, bool whole) {
        if (!budget_.take(visits_.size())) return false;
        for (size_t i = 0; i < visits_.size(); ++i) {
            const double d = distances_[i];
            if (std::isnan(d)) continue;  // placed by the geometry
            // Beyond the shape's ends is the business of the trip-end check.
            if (d < measures_.front() || d > measures_.back()) continue;
            const size_t k = static_cast<size_t>(std::upper_bound(measures_.begin(), measures_.end(), d) -
                                                 measures_.begin());
            const uint32_t segment = static_cast<uint32_t>(std::min(k, measures_.size() - 1) - 1);
            const double span = measures_[segment + 1] - measures_[segment];
            const double t = span > 0 ? std::clamp((d - measures_[segment]) / span, 0.0, 1.0) : 0.0;
            const LatLon at = interpolate(line_, segment, t);
            const double distance = great_circle_metres(stops_.coords[stop_list_[i]], at);
            if (distance > tolerance(rail, i))
                report_far("stop_too_far_from_shape_using_user_distance", shape, trip_row, i, at, distance, whole);
        }
        return true;
    }

    void check_trip_end(uint32_t trip_row, double top, uint32_t top_index) {
        if (exceed_reported_ || !(top > measures_.back())) return;
        exceed_reported_ = true;
        const double distance = great_circle_metres(stops_.coords[stop_list_[top_index]], line_.back());
        const bool error = distance >= kExceedThreshold;
        const char* code = error ? "trip_distance_exceeds_shape_distance"
                                 : "trip_distance_exceeds_shape_distance_below_threshold";
        const Severity severity = error ? Severity::ERROR : Severity::WARNING;
        out_.push_lazy("trips.txt", code, severity, [&] {
            return Notice(code, severity)
                .with("tripCsvRowNumber", trips_.csv_row_number(trip_row))
                .with("tripId", clip(trip_id_(trip_row)))
                .with("shapeId", clip(trip_shape_(trip_row)))
                .with("maxTripDistanceTraveled", top)
                .with("maxShapeDistanceTraveled", measures_.back())
                .with("geoDistanceToShape", round_half_away(distance, 2));
        });
    }

    void report_missing_shape_distances(uint32_t trip_row) {
        if (missing_reported_) return;
        missing_reported_ = true;
        const char* code = "trip_with_shape_dist_traveled_but_no_shape_distances";
        out_.push_lazy("trips.txt", code, Severity::INFO, [&] {
            return Notice(code, Severity::INFO)
                .with("tripCsvRowNumber", trips_.csv_row_number(trip_row))
                .with("tripId", clip(trip_id_(trip_row)))
                .with("shapeId", clip(trip_shape_(trip_row)));
        });
    }

    // One notice per shape and stop, across both ways of placing it, and
    // none where distance readiness already reported the stop far from the shape.
    // A distance judged beside the geometry (`alone` false) keeps its own
    // record, so that it never silences what the geometry finds later.
    void report_far(const char* code, uint32_t shape, uint32_t trip_row, size_t i, LatLon at, double distance,
                    bool alone = true) {
        const uint32_t stop = stop_list_[i];
        if (!out_.wants(code) || built_.found_far(shape, stop)) return;
        const uint64_t key = uint64_t{shape} << 32 | stop;
        if (alone ? !far_reported_.insert(key).second : far_reported_.contains(key)) return;
        if (std::strcmp(code, kGeometricFar) != 0 && !distance_far_reported_.insert(key).second) return;
        out_.push_lazy("stop_times.txt", code, Severity::WARNING, [&] {
            return stop_notice(code, Severity::WARNING, trip_row, i, at, "")
                .with("geoDistanceToShape", round_half_away(distance, 2));
        });
    }

    void report_many(uint32_t shape, uint32_t trip_row, size_t i, const StopMatches& m) {
        const char* code = "stop_has_too_many_matches_for_shape";
        if (!out_.wants(code) || !many_reported_.insert(uint64_t{shape} << 32 | stop_list_[i]).second) return;
        const Match& nearest = arena_[m.begin + m.nearest];
        out_.push_lazy("stop_times.txt", code, Severity::WARNING, [&] {
            return stop_notice(code, Severity::WARNING, trip_row, i, plane_.at(nearest), "")
                .with("matchCount", uint64_t{m.passes});
        });
    }

    // A pair of stops found in reverse; each pair is counted once per shape.
    void note_order(uint32_t shape, size_t before, size_t after) {
        if (!out_.wants("stops_match_shape_out_of_order") ||
            !order_reported_.insert({shape, stop_list_[before], stop_list_[after]}).second)
            return;
        if (order_pairs_++ == 0) first_order_ = {before, after};
    }

    // One notice for the pattern's pairs: a shape drawn the other way round
    // reverses every one of them.
    void report_order(uint32_t trip_row) {
        if (order_pairs_ == 0) return;
        const char* code = "stops_match_shape_out_of_order";
        const size_t before = first_order_.first, after = first_order_.second;
        auto nearest_of = [&](size_t i) {
            // Both stops were matched on the way here.
            const StopMatches& m = matches_of_[tolerance(trip_rail_, i) > kTolerance ? 1 : 0][stop_list_[i]];
            return plane_.at(arena_[m.begin + m.nearest]);
        };
        out_.push_lazy("stop_times.txt", code, Severity::WARNING, [&] {
            Notice n = stop_notice(code, Severity::WARNING, trip_row, before, nearest_of(before), "1");
            add_stop(n, after, nearest_of(after), "2");
            return n.with("pairCount", order_pairs_);
        });
    }

    Notice stop_notice(const char* code, Severity severity, uint32_t trip_row, size_t i, LatLon at,
                       const char* suffix) {
        Notice n(code, severity);
        n.with("tripCsvRowNumber", trips_.csv_row_number(trip_row))
            .with("tripId", clip(trip_id_(trip_row)))
            .with("shapeId", clip(trip_shape_(trip_row)));
        add_stop(n, i, at, suffix);
        return n;
    }

    // The fields naming visit `i`: with `suffix` "1" or "2" when a notice names two.
    void add_stop(Notice& n, size_t i, LatLon at, const char* suffix) {
        const bool one = suffix[0] == '\0';
        const bool first = suffix[0] == '1';
        const uint32_t stop = stop_list_[i], stop_row = stop_rows_[stop];
        const uint32_t row = visits_[i].row;
        n.with(one ? "stopTimeCsvRowNumber" : first ? "stopTimeCsvRowNumber1" : "stopTimeCsvRowNumber2",
               stop_times_.csv_row_number(row))
            .with(one ? "stopId" : first ? "stopId1" : "stopId2", clip(st_stop_(row)))
            .with(one ? "stopName" : first ? "stopName1" : "stopName2",
                  stop_row == kNoNumber ? std::string() : clip(stop_name_(stop_row)))
            .with(one ? "match" : first ? "match1" : "match2",
                  std::vector<double>{round_half_away(at.lat, 7), round_half_away(at.lon, 7)});
    }

    const DistanceProducts& built_;
    const StopPoints& stops_;
    const ShapeLines& shapes_;
    const Table& trips_;
    const Table& stop_times_;
    const RowGroups& groups_;
    const StopTimeNumbers numbers_;
    const Column st_stop_, trip_id_, trip_shape_, trip_route_, stop_name_;
    FamilyOutput& out_;
    KeySet rail_routes_;
    std::vector<uint32_t> stop_rows_;  // stops.txt row by stop number
    bool geometric_ = true;
    bool trip_rail_ = false;

    // The current shape.
    uint32_t generation_ = 0;
    std::span<const LatLon> line_;
    std::span<const double> measures_;
    bool measured_ = false, all_measured_ = false;
    bool laid_out_ = false;
    PlaneShape plane_;
    std::vector<Match> arena_;
    std::array<std::vector<uint32_t>, 2> stamp_;  // generation at which a stop's matches were made
    std::array<std::vector<StopMatches>, 2> matches_of_;
    PatternCache<char> patterns_seen_;
    bool exceed_reported_ = false, missing_reported_ = false;

    WorkBudget budget_;
    StopShapeCounts* counts_;
    uint64_t patterns_judged_ = 0, trips_walked_ = 0;

    std::unordered_set<uint64_t> far_reported_, distance_far_reported_, many_reported_;
    std::set<std::array<uint32_t, 3>> order_reported_;
    uint64_t order_pairs_ = 0;
    std::pair<size_t, size_t> first_order_;

    std::vector<Visit> visits_;
    std::vector<uint32_t> stop_list_, key_;
    std::array<LastPattern, 2> last_;  // geometry, distances
    std::vector<double> distances_, next_;
    std::vector<std::pair<double, double>> chain_;  // position, cost
};

void run(const FeedModel& feed, FamilyOutput& out) {
    const DistanceProducts* built = feed.reading.distances.get();
    const Table* trips = find_table(feed.result, "trips.txt");
    const Table* stop_times = find_table(feed.result, "stop_times.txt");
    const Table* stops = find_table(feed.result, "stops.txt");
    if (!built || !trips || !stop_times || !stops || !feed.stop_times_by_trip || built->shapes.points.empty()) return;
    StopShapeCheck(feed, *built, *trips, *stop_times, *stops, find_table(feed.result, "routes.txt"), out).run();
}

}  // namespace

const Family& stop_shape_family() {
    static const Family family{"stop_shape", "Stops against the shapes of the trips that serve them.", kCodes, kNeeds,
                               run};
    return family;
}

}  // namespace meridel

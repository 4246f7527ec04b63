#include "readiness/distances.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "readiness/distance_products.h"
#include "readiness/projection.h"
#include "common/rounding.h"
#include "common/same_text.h"
#include "common/text_sets.h"
#include "notice/sampler.h"
#include "scan/table_access.h"
#include "fields/value_syntax.h"
#include "semantics/stop_times_reading.h"
#include "semantics/visits.h"

namespace meridel {

namespace {

constexpr double kMetresPerMile = 1609.344;

constexpr double kToleranceMeters = 100.0;
constexpr uint32_t kNone = kNoNumber;

std::optional<double> coordinate(std::string_view text) {
    auto v = parse_decimal(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

enum class Outcome { linref, off_shape, undecided };

struct Tier2 {
    Outcome outcome = Outcome::undecided;
    std::vector<std::pair<uint32_t, double>> far_stops;  // stop index, smallest offset over the zones
};

Tier2 linear_referencing(std::span<const int32_t> zones, std::span<const LatLon> shape,
                         std::span<const LatLon> stops) {
    std::vector<ZoneOutcome> outcomes;
    outcomes.reserve(zones.size());
    size_t ok = 0;
    for (int32_t zone : zones) {
        outcomes.push_back(evaluate_zone(zone, shape, stops));
        const ZoneOutcome& o = outcomes.back();
        // Written as a negation so that a NaN offset fails.
        bool near = std::all_of(o.offsets.begin(), o.offsets.end(), [](double d) { return d <= kToleranceMeters; });
        if (o.monotonic && near) ++ok;
    }
    Tier2 out;
    if (ok == zones.size()) {
        out.outcome = Outcome::linref;
    } else if (ok == 0) {
        out.outcome = Outcome::off_shape;
        for (size_t i = 0; i < stops.size(); ++i) {
            bool far = true;
            double smallest = std::numeric_limits<double>::infinity();
            for (const ZoneOutcome& o : outcomes) {
                far = far && o.offsets[i] > kToleranceMeters;
                if (o.offsets[i] < smallest) smallest = o.offsets[i];
            }
            if (far) out.far_stops.emplace_back(static_cast<uint32_t>(i), smallest);
        }
    }
    return out;
}

}  // namespace

const char* DistanceReadiness::verdict() const {
    uint64_t placed = shape_dist + shape_linref;
    if (placed + crow_fly == 0) return nullptr;
    if (crow_fly == 0) return "full";
    if (placed == 0) return "straight_line";
    return "partial";
}

void DistanceReadiness::write(json::Writer& w) const {
    w.begin_object();
    w.key("predicted").begin_object();
    w.key("crow_fly").uint(crow_fly);
    w.key("shape_dist").uint(shape_dist);
    w.key("shape_linref").uint(shape_linref);
    w.end_object();
    w.key("skipped").uint(skipped);
    w.key("trips").uint(trips);
    w.key("unprocessed").uint(unprocessed);
    w.key("varnok").string("0.10.0");
    w.key("verdict");
    if (const char* v = verdict()) w.string(v);
    else w.null();
    w.end_object();
}

StopPoints stop_points(const Table& stops) {
    StopPoints out(stops.size());
    Column id(stops, "stop_id"), lat(stops, "stop_lat"), lon(stops, "stop_lon");
    for (size_t r = 0; r < stops.size(); ++r) {
        auto a = coordinate(lat(r)), b = coordinate(lon(r));
        if (!a || !b) continue;
        uint32_t n = out.numbers.number(id(r));
        if (n == out.coords.size()) {
            out.coords.push_back({*a, *b});
            out.cos_lat.push_back(0.0);
            out.ids.push_back(id(r));
        }
        out.coords[n] = {*a, *b};
        out.cos_lat[n] = std::cos(*a * kRadiansPerDegree);
    }
    return out;
}

ShapeLines shape_lines(const Table* shapes, bool with_distances) {
    ShapeLines out(shapes ? shapes->size() / 16 : 0);
    if (!shapes) return out;
    Column id(*shapes, "shape_id"), seq(*shapes, "shape_pt_sequence"), lat(*shapes, "shape_pt_lat"),
        lon(*shapes, "shape_pt_lon"), travelled(*shapes, "shape_dist_traveled");
    struct ShapeRow {
        uint32_t shape;
        uint32_t row;  // in the padding after `shape`
        int64_t seq;
        LatLon point;
    };
    // A row whose sequence and coordinates all parse.
    auto usable = [&](size_t r) -> std::optional<ShapeRow> {
        auto s = parse_int64(seq(r));
        auto a = coordinate(lat(r)), b = coordinate(lon(r));
        if (!s || !a || !b) return std::nullopt;
        return ShapeRow{out.numbers.number(id(r)), static_cast<uint32_t>(r), *s, {*a, *b}};
    };
    auto distance_of = [&](size_t r) {
        auto d = coordinate(travelled(r));
        return d ? *d : std::numeric_limits<double>::quiet_NaN();
    };
    if (with_distances) out.distances.reserve(shapes->size());
    // Feeds usually list each shape's points together and in sequence
    // order: those points are taken as they stand, with no copy to sort.
    bool in_order = true;
    uint32_t current = kNone;
    int64_t previous = 0;
    out.points.reserve(shapes->size());
    for (size_t r = 0; r < shapes->size() && in_order; ++r) {
        const std::optional<ShapeRow> row = usable(r);
        if (!row) continue;
        if (row->shape != current) {
            in_order = row->shape + 1 == out.start.size();  // first seen here
            out.start.push_back(out.start.back());
            current = row->shape;
        } else {
            in_order = row->seq >= previous;
        }
        previous = row->seq;
        out.points.push_back(row->point);
        if (with_distances) out.distances.push_back(distance_of(r));
        ++out.start.back();
    }
    if (!in_order) {
        // Numbers given so far stand: they follow first appearance either way.
        std::vector<ShapeRow> rows;
        rows.reserve(shapes->size());
        for (size_t r = 0; r < shapes->size(); ++r)
            if (std::optional<ShapeRow> row = usable(r)) rows.push_back(*row);
        std::stable_sort(rows.begin(), rows.end(), [](const ShapeRow& x, const ShapeRow& y) {
            return x.shape != y.shape ? x.shape < y.shape : x.seq < y.seq;
        });
        out.start.assign(out.numbers.size() + 1, 0);
        out.points.clear();
        out.distances.clear();
        for (const ShapeRow& row : rows) {
            ++out.start[row.shape + 1];
            out.points.push_back(row.point);
            if (with_distances) out.distances.push_back(distance_of(row.row));
        }
        for (size_t s = 0; s < out.numbers.size(); ++s) out.start[s + 1] += out.start[s];
    }
    return out;
}

namespace {

struct Trip {
    std::string_view id, shape;
};

// Trips in byte order of their id; a later row replaces an earlier one.
std::vector<Trip> trips_by_id(const Table& table) {
    std::vector<Trip> trips;
    Column id(table, "trip_id"), shape(table, "shape_id");
    trips.reserve(table.size());
    for (size_t r = 0; r < table.size(); ++r)
        if (!id(r).empty()) trips.push_back({id(r), shape(r)});
    auto by_id = [](const Trip& a, const Trip& b) { return text_less(a.id, b.id); };
    // Sorting sorted trips would still take a buffer as large as they are.
    if (!std::is_sorted(trips.begin(), trips.end(), by_id)) std::stable_sort(trips.begin(), trips.end(), by_id);
    size_t kept = 0;
    for (size_t i = 0; i < trips.size(); ++i) {
        if (kept && trips[kept - 1].id == trips[i].id) trips[kept - 1] = trips[i];
        else trips[kept++] = trips[i];
    }
    trips.resize(kept);
    return trips;
}

// Each trip in turn, into the tier that can compute its distances: its own
// shape_dist_traveled, its shape by linear referencing, or straight lines.
class TripTiers {
public:
    TripTiers(const StopPoints& stops, const ShapeLines& shapes, const Table& stop_times, StopTimesReading& reading,
              DistanceWork& budget, DistanceReadiness& out, Samplers& samplers, Notices& notices)
        : stops_(stops), shapes_(shapes), groups_(reading.by_trip.of(stop_times)),
          numbers_(stop_times, &reading.values), st_stop_(stop_times, "stop_id"), zones_(candidate_zones(stops.coords)),
          budget_(budget), remaining_(budget.budget), out_(out), samplers_(samplers), notices_(notices),
          stop_times_sampler_(samplers.file("stop_times.txt")), last_by_shape_(shapes.numbers.size()) {}

    void classify(const Trip& trip) {
        if (!read_visits(trip) || !locate_stops(trip)) {
            ++out_.skipped;
            return;
        }
        const uint32_t shape = shape_of(trip);
        const bool has_shape = shapes_.size_of(shape) >= 2;
        if (!has_shape) ++without_shape_;
        if (own_distances_serve(trip)) {
            ++out_.shape_dist;
            return;
        }
        if (!has_shape) {
            ++out_.crow_fly;
            return;
        }
        shape_tiers(trip, shape);
    }

    // Where to note each stop found far from its shape, and the stop of
    // each row; nullptr: nowhere.
    void keep_for_later(std::vector<uint64_t>* far, std::vector<uint32_t>* stop_of_row) {
        far_found_ = far;
        stop_of_row_ = stop_of_row;
    }

    // The notices about the feed as a whole.
    void finish() {
        if (in_miles_ > 0)
            stop_times_sampler_.push(notices_, Notice("shape_dist_in_miles", Severity::INFO)
                                                   .with("tripId", clip(first_in_miles_.first))
                                                   .with("ratio", round_half_away(first_in_miles_.second, 6))
                                                   .with("tripCount", in_miles_));
        if (without_shape_ > 0)
            samplers_.file("trips.txt").push(
                notices_, Notice("trips_without_shapes", Severity::INFO).with("tripCount", without_shape_));
    }

private:
    // A trip without a shape id has no shape, whatever shapes.txt holds under the empty id.
    uint32_t shape_of(const Trip& trip) const { return trip.shape.empty() ? kNone : shapes_.numbers.find(trip.shape); }

    // The trip's stop times with a sequence, in sequence order; false when none.
    bool read_visits(const Trip& trip) {
        visits_.clear();
        while (group_ < groups_.size() && text_less(groups_.keys[group_], trip.id)) ++group_;
        if (group_ < groups_.size() && same_text(groups_.keys[group_], trip.id))
            visits_in_sequence(groups_, group_, numbers_, visits_);
        return !visits_.empty();
    }

    // The stop number of every visit; false when a stop has no location.
    bool locate_stops(const Trip& trip) {
        // Trips of one shape mostly repeat its last stop pattern: checking the
        // guess costs one comparison per stop instead of a hash lookup.
        const uint32_t shape = shape_of(trip);
        std::vector<uint32_t>& guess = shape == kNone ? previous_list_ : last_by_shape_[shape];
        stop_list_.clear();
        for (size_t i = 0; i < visits_.size(); ++i) {
            std::string_view id = st_stop_(visits_[i].row);
            uint32_t n =
                i < guess.size() && same_text(stops_.ids[guess[i]], id) ? guess[i] : stops_.numbers.find(id);
            if (n == kNone) return false;
            stop_list_.push_back(n);
            if (stop_of_row_) (*stop_of_row_)[visits_[i].row] = n;
        }
        guess.assign(stop_list_.begin(), stop_list_.end());
        return true;
    }

    // The straight-line length through the trip's stops; trips of one pattern share it.
    double straight_length() {
        if (const double* cached = straight_lines_.find(0, stop_list_)) return *cached;
        double straight = 0.0;
        for (size_t i = 1; i < stop_list_.size(); ++i) {
            const uint32_t a = stop_list_[i - 1], b = stop_list_[i];
            straight += great_circle_metres(stops_.coords[a], stops_.coords[b], stops_.cos_lat[a], stops_.cos_lat[b]);
        }
        straight_lines_.insert(0, stop_list_, straight);
        return straight;
    }

    // Tier shape_dist: complete, non-decreasing distances of a plausible scale.
    bool own_distances_serve(const Trip& trip) {
        double first = 0.0, previous = 0.0;
        for (size_t i = 0; i < visits_.size(); ++i) {
            auto d = numbers_.distance(visits_[i].row);
            if (!d || (i > 0 && !(*d >= previous))) return false;
            if (i == 0) first = *d;
            previous = *d;
        }
        const double straight = straight_length();
        const double span = previous - first;
        if (!(straight > 0.0 && span > 0.0)) return false;
        const double ratio = span / straight;
        if (ratio >= 0.8 && ratio <= 5.0) return true;
        if (ratio >= 0.0008 && ratio <= 0.005) {
            stop_times_sampler_.push_lazy(notices_, "shape_dist_in_kilometers", Severity::INFO, [&] {
                return Notice("shape_dist_in_kilometers", Severity::INFO)
                    .with("tripId", clip(trip.id))
                    .with("ratio", round_half_away(ratio, 6));
            });
            return true;
        }
        // Miles: the metre band over 1609.344 metres a mile, below the
        // kilometre band it would otherwise overlap. A producer picks one
        // unit for the whole feed, so one notice says it for every trip.
        if (ratio >= 0.8 / kMetresPerMile && ratio < 0.0008) {
            if (in_miles_++ == 0) first_in_miles_ = {std::string(trip.id), ratio};
            return true;
        }
        stop_times_sampler_.push_lazy(notices_, "shape_dist_ratio_implausible", Severity::WARNING, [&] {
            return Notice("shape_dist_ratio_implausible", Severity::WARNING)
                .with("tripId", clip(trip.id))
                .with("ratio", round_half_away(ratio, 6))
                .with("acceptedBands", "0.8..5 or 0.0008..0.005");
        });
        return false;
    }

    // Tiers shape_linref and crow_fly for a trip with a shape of two points or more.
    void shape_tiers(const Trip& trip, uint32_t shape) {
        const size_t points = shapes_.size_of(shape);
        if (points <= visits_.size()) {
            if (chord_only_reported_.insert(shape).second) {
                samplers_.file("shapes.txt").push(notices_, Notice("chord_only_shape", Severity::WARNING)
                                                                .with("shapeId", clip(trip.shape))
                                                                .with("tripId", clip(trip.id)));
            }
            ++out_.crow_fly;
            return;
        }
        const Tier2* tier2 = cache_.find(shape, stop_list_);
        if (!tier2) {
            uint64_t cost = saturating_mul(saturating_mul(zones_.size(), visits_.size()), points - 1);
            if (exhausted_ || cost > remaining_) {
                // Once one pattern does not fit, no further pattern is computed.
                exhausted_ = true;
                ++out_.unprocessed;
                return;
            }
            remaining_ -= cost;
            budget_.used += cost;
            ++budget_.patterns;
            stop_points_.clear();
            for (uint32_t s : stop_list_) stop_points_.push_back(stops_.coords[s]);
            std::span<const LatLon> line(shapes_.points.data() + shapes_.start[shape], points);
            tier2 = &cache_.insert(shape, stop_list_, linear_referencing(zones_, line, stop_points_));
            if (far_found_)
                for (const auto& far : tier2->far_stops)
                    far_found_->push_back(uint64_t{shape} << 32 | stop_list_[far.first]);
        }
        switch (tier2->outcome) {
            case Outcome::linref:
                ++out_.shape_linref;
                break;
            case Outcome::undecided:
                ++out_.unprocessed;
                break;
            case Outcome::off_shape:
                for (const auto& far : tier2->far_stops) {
                    const uint32_t index = far.first;
                    const double distance = far.second;
                    stop_times_sampler_.push_lazy(notices_, "stop_far_from_shape", Severity::WARNING, [&] {
                        return Notice("stop_far_from_shape", Severity::WARNING)
                            .with("tripId", clip(trip.id))
                            .with("stopId", clip(st_stop_(visits_[index].row)))
                            .with("shapeId", clip(trip.shape))
                            .with("toleranceMeters", kToleranceMeters)
                            .with("distanceMeters", round_half_away(distance, 2));
                    });
                }
                ++out_.crow_fly;
                break;
        }
    }

    const StopPoints& stops_;
    const ShapeLines& shapes_;
    const RowGroups& groups_;  // each trip's stop-time rows in row order, groups in the trips' order
    const StopTimeNumbers numbers_;
    const Column st_stop_;
    const std::vector<int32_t> zones_;
    DistanceWork& budget_;
    uint64_t remaining_;
    bool exhausted_ = false;
    DistanceReadiness& out_;
    Samplers& samplers_;
    Notices& notices_;
    Sampler& stop_times_sampler_;

    PatternCache<Tier2> cache_;
    PatternCache<double> straight_lines_;
    std::unordered_set<uint32_t> chord_only_reported_;
    std::vector<uint64_t>* far_found_ = nullptr;
    std::vector<uint32_t>* stop_of_row_ = nullptr;
    uint64_t without_shape_ = 0;
    uint64_t in_miles_ = 0;  // trips whose distances are in miles; the first of them
    std::pair<std::string, double> first_in_miles_;

    size_t group_ = 0;
    std::vector<Visit> visits_;
    std::vector<uint32_t> stop_list_;
    std::vector<LatLon> stop_points_;
    std::vector<uint32_t> previous_list_;
    std::vector<std::vector<uint32_t>> last_by_shape_;
};

}  // namespace

std::optional<DistanceReadiness> distance_readiness(ScanResult& result, uint64_t max_notices_per_file,
                                                    DistanceWork& work) {
    StopTimesReading reading;
    return distance_readiness(result, max_notices_per_file, work, reading, result.notices);
}

std::optional<DistanceReadiness> distance_readiness(ScanResult& result, uint64_t max_notices_per_file,
                                                    DistanceWork& work, StopTimesReading& reading, Notices& into) {
    for (const char* name : {"stops.txt", "stop_times.txt", "trips.txt", "shapes.txt"})
        if (result.incomplete.count(name)) return std::nullopt;
    const Table* trips_table = find_table(result, "trips.txt");
    const Table* stop_times = find_table(result, "stop_times.txt");
    const Table* stops = find_table(result, "stops.txt");
    if (!trips_table || !stop_times || !stops) return std::nullopt;

    DistanceReadiness out;
    Samplers samplers(max_notices_per_file);

    StopPoints points = stop_points(*stops);
    ShapeLines lines = shape_lines(find_table(result, "shapes.txt"), reading.keep_distance_products);
    const std::vector<Trip> trips = trips_by_id(*trips_table);
    out.trips = trips.size();
    std::vector<uint64_t> far_found;
    std::vector<uint32_t> stop_of_row;
    TripTiers tiers(points, lines, *stop_times, reading, work, out, samplers, into);
    if (reading.keep_distance_products) {
        stop_of_row.assign(stop_times->size(), kNone);
        tiers.keep_for_later(&far_found, &stop_of_row);
    }
    for (const Trip& trip : trips) tiers.classify(trip);
    tiers.finish();
    std::move(samplers).finish(into);
    if (reading.keep_distance_products) {
        auto kept = std::make_shared<DistanceProducts>(std::move(points), std::move(lines));
        std::sort(far_found.begin(), far_found.end());
        far_found.erase(std::unique(far_found.begin(), far_found.end()), far_found.end());
        kept->far_from_shape = std::move(far_found);
        kept->stop_of_row = std::move(stop_of_row);
        reading.distances = std::move(kept);
    }
    return out;
}

}  // namespace meridel

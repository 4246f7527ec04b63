#include "readiness/distances.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "readiness/projection.h"
#include "readiness/rounding.h"
#include "common/same_text.h"
#include "common/text_sets.h"
#include "notice/sampler.h"
#include "scan/table_access.h"
#include "fields/value_syntax.h"
#include "semantics/stop_times_reading.h"

namespace meridel {

namespace {

constexpr double kMetresPerMile = 1609.344;

constexpr double kDegree = 0.017453292519943295;
constexpr double kToleranceMeters = 100.0;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Texts to dense numbers where, unlike in ViewMap, the empty text is a key too.
class IdNumbers {
public:
    explicit IdNumbers(size_t expected) : map_(expected) {}
    // The number of `id`, the next free one when `id` is new.
    uint32_t number(std::string_view id) {
        uint32_t& slot = id.empty() ? empty_ : map_[id];
        if (slot == 0) slot = ++count_;
        return slot - 1;
    }
    uint32_t find(std::string_view id) const {
        if (id.empty()) return empty_ ? empty_ - 1 : kNone;
        const uint32_t* slot = map_.find(id);
        return slot ? *slot - 1 : kNone;
    }
    uint32_t size() const { return count_; }

private:
    ViewMap<uint32_t> map_;  // number + 1
    uint32_t empty_ = 0;
    uint32_t count_ = 0;
};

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

// Results per stop pattern (and shape), keyed by the list of stop numbers.
// Keys live in one arena, so a lookup with a trip's scratch list allocates
// nothing.
template <class V>
class PatternCache {
public:
    const V* find(uint32_t tag, std::span<const uint32_t> stops) const {
        if (entries_.empty()) return nullptr;
        uint64_t h = hash(tag, stops);
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask; slots_[i]; i = (i + 1) & mask) {
            const Entry& e = entries_[slots_[i] - 1];
            if (e.hash == h && e.tag == tag && e.size == stops.size() &&
                std::equal(stops.begin(), stops.end(), arena_.begin() + static_cast<ptrdiff_t>(e.begin)))
                return &e.value;
        }
        return nullptr;
    }
    const V& insert(uint32_t tag, std::span<const uint32_t> stops, V value) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        uint64_t h = hash(tag, stops);
        entries_.push_back({h, tag, arena_.size(), stops.size(), std::move(value)});
        arena_.insert(arena_.end(), stops.begin(), stops.end());
        place(entries_.size() - 1);
        return entries_.back().value;
    }

private:
    struct Entry {
        uint64_t hash;
        uint32_t tag;
        size_t begin, size;
        V value;
    };
    static uint64_t hash(uint32_t tag, std::span<const uint32_t> stops) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ tag;
        for (uint32_t s : stops) {
            h = (h ^ s) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        return h ^ (h >> 29);
    }
    void place(size_t entry) {
        size_t mask = slots_.size() - 1;
        size_t i = entries_[entry].hash & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i] = entry + 1;
    }
    void grow() {
        slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
        for (size_t e = 0; e < entries_.size(); ++e) place(e);
    }

    std::vector<uint32_t> arena_;
    std::vector<Entry> entries_;
    std::vector<size_t> slots_;  // entry index + 1; 0 is free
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

std::optional<DistanceReadiness> distance_readiness(ScanResult& result, uint64_t max_notices_per_file,
                                                    DistanceWork* work, StopTimesReading* reading, Notices* into) {
    for (const char* name : {"stops.txt", "stop_times.txt", "trips.txt", "shapes.txt"})
        if (result.incomplete.count(name)) return std::nullopt;
    const Table* trips_table = find_table(result, "trips.txt");
    const Table* stop_times = find_table(result, "stop_times.txt");
    const Table* stops = find_table(result, "stops.txt");
    if (!trips_table || !stop_times || !stops) return std::nullopt;
    const Table* shapes = find_table(result, "shapes.txt");

    DistanceWork own;
    DistanceWork& budget = work ? *work : own;
    StopTimesReading own_reading;
    if (!reading) reading = &own_reading;
    DistanceReadiness out;
    Samplers samplers(max_notices_per_file);
    Notices& notices = into ? *into : result.notices;

    // Stop coordinates; a later usable row replaces an earlier one.
    IdNumbers stop_numbers(stops->size());
    std::vector<LatLon> coords;
    std::vector<double> cos_lat;
    std::vector<std::string_view> stop_ids;  // by stop number
    {
        Column id(*stops, "stop_id"), lat(*stops, "stop_lat"), lon(*stops, "stop_lon");
        for (size_t r = 0; r < stops->size(); ++r) {
            auto a = coordinate(lat(r)), b = coordinate(lon(r));
            if (!a || !b) continue;
            uint32_t n = stop_numbers.number(id(r));
            if (n == coords.size()) {
                coords.push_back({*a, *b});
                cos_lat.push_back(0.0);
                stop_ids.push_back(id(r));
            }
            coords[n] = {*a, *b};
            cos_lat[n] = std::cos(*a * kDegree);
        }
    }

    // Shapes: usable points grouped by shape, in sequence order.
    IdNumbers shape_numbers(shapes ? shapes->size() / 16 : 0);
    std::vector<size_t> shape_start{0};
    std::vector<LatLon> shape_points;
    if (shapes) {
        Column id(*shapes, "shape_id"), seq(*shapes, "shape_pt_sequence"), lat(*shapes, "shape_pt_lat"),
            lon(*shapes, "shape_pt_lon");
        struct ShapeRow {
            uint32_t shape;
            int64_t seq;
            LatLon point;
        };
        // A row whose sequence and coordinates all parse.
        auto usable = [&](size_t r) -> std::optional<ShapeRow> {
            auto s = parse_int64(seq(r));
            auto a = coordinate(lat(r)), b = coordinate(lon(r));
            if (!s || !a || !b) return std::nullopt;
            return ShapeRow{shape_numbers.number(id(r)), *s, {*a, *b}};
        };
        // Feeds usually list each shape's points together and in sequence
        // order: those points are taken as they stand, with no copy to sort.
        bool in_order = true;
        uint32_t current = kNone;
        int64_t previous = 0;
        shape_points.reserve(shapes->size());
        for (size_t r = 0; r < shapes->size() && in_order; ++r) {
            const std::optional<ShapeRow> row = usable(r);
            if (!row) continue;
            if (row->shape != current) {
                in_order = row->shape + 1 == shape_start.size();  // first seen here
                shape_start.push_back(shape_start.back());
                current = row->shape;
            } else {
                in_order = row->seq >= previous;
            }
            previous = row->seq;
            shape_points.push_back(row->point);
            ++shape_start.back();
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
            shape_start.assign(shape_numbers.size() + 1, 0);
            shape_points.clear();
            for (const ShapeRow& row : rows) {
                ++shape_start[row.shape + 1];
                shape_points.push_back(row.point);
            }
            for (size_t s = 0; s < shape_numbers.size(); ++s) shape_start[s + 1] += shape_start[s];
        }
    }

    // Trips in byte order of their id; a later row replaces an earlier one.
    struct Trip {
        std::string_view id, shape;
    };
    std::vector<Trip> trips;
    {
        Column id(*trips_table, "trip_id"), shape(*trips_table, "shape_id");
        trips.reserve(trips_table->size());
        for (size_t r = 0; r < trips_table->size(); ++r)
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
    }
    out.trips = trips.size();
    // Each trip's stop-time rows in row order; the groups are in the trips' order too.
    const RowGroups& groups = reading->by_trip.of(*stop_times);
    const StopTimeNumbers numbers(*stop_times, &reading->values);
    Column st_stop(*stop_times, "stop_id");

    const std::vector<int32_t> zones = candidate_zones(coords);
    uint64_t remaining = budget.budget;
    bool exhausted = false;
    PatternCache<Tier2> cache;
    PatternCache<double> straight_lines;  // trips of one pattern share their length
    std::unordered_set<uint32_t> chord_only_reported;
    uint64_t without_shape = 0;
    uint64_t in_miles = 0;  // trips whose distances are in miles; the first of them
    std::pair<std::string, double> first_in_miles;
    Sampler& stop_times_sampler = samplers.file("stop_times.txt");

    struct Visit {
        int64_t seq;
        uint32_t row;
    };
    std::vector<Visit> visits;
    std::vector<uint32_t> stop_list;
    std::vector<LatLon> stop_points;
    std::vector<uint32_t> previous_list;
    std::vector<std::vector<uint32_t>> last_by_shape(shape_numbers.size());

    size_t group = 0;
    for (size_t t = 0; t < trips.size(); ++t) {
        const Trip& trip = trips[t];
        visits.clear();
        while (group < groups.size() && text_less(groups.keys[group], trip.id)) ++group;
        if (group < groups.size() && same_text(groups.keys[group], trip.id))
            for (uint32_t i = 0, n = groups.count(group); i < n; ++i) {
                const uint32_t row = groups.row(group, i);
                if (auto seq = numbers.sequence(row)) visits.push_back({*seq, row});
            }
        if (visits.empty()) {
            ++out.skipped;
            continue;
        }
        auto by_seq = [](const Visit& a, const Visit& b) { return a.seq < b.seq; };
        if (!std::is_sorted(visits.begin(), visits.end(), by_seq))
            std::stable_sort(visits.begin(), visits.end(), by_seq);

        // A trip without a shape id has no shape, whatever shapes.txt holds under the empty id.
        uint32_t shape = trip.shape.empty() ? kNone : shape_numbers.find(trip.shape);

        // Trips of one shape mostly repeat its last stop pattern: checking the
        // guess costs one comparison per stop instead of a hash lookup.
        std::vector<uint32_t>& guess = shape == kNone ? previous_list : last_by_shape[shape];
        stop_list.clear();
        bool located = true;
        for (size_t i = 0; i < visits.size(); ++i) {
            std::string_view id = st_stop(visits[i].row);
            uint32_t n = i < guess.size() && same_text(stop_ids[guess[i]], id) ? guess[i] : stop_numbers.find(id);
            if (n == kNone) {
                located = false;
                break;
            }
            stop_list.push_back(n);
        }
        if (!located) {
            ++out.skipped;
            continue;
        }
        guess.assign(stop_list.begin(), stop_list.end());
        size_t points = shape == kNone ? 0 : shape_start[shape + 1] - shape_start[shape];
        bool has_shape = points >= 2;
        if (!has_shape) ++without_shape;

        // Tier shape_dist: complete, non-decreasing distances of a plausible scale.
        bool dists_usable = true;
        double first = 0.0, previous = 0.0;
        for (size_t i = 0; i < visits.size() && dists_usable; ++i) {
            auto d = numbers.distance(visits[i].row);
            if (!d || (i > 0 && !(*d >= previous))) dists_usable = false;
            else if (i == 0) first = *d;
            if (d) previous = *d;
        }
        if (dists_usable) {
            const double* cached = straight_lines.find(0, stop_list);
            double straight = cached ? *cached : 0.0;
            if (!cached) {
                for (size_t i = 1; i < stop_list.size(); ++i) {
                    const LatLon& a = coords[stop_list[i - 1]];
                    const LatLon& b = coords[stop_list[i]];
                    double dphi = (b.lat - a.lat) * kDegree, dlambda = (b.lon - a.lon) * kDegree;
                    double sp = std::sin(dphi / 2), sl = std::sin(dlambda / 2);
                    double h = sp * sp + cos_lat[stop_list[i - 1]] * cos_lat[stop_list[i]] * sl * sl;
                    straight += 12742000.0 * std::asin(std::sqrt(h));
                }
                straight_lines.insert(0, stop_list, straight);
            }
            double span = previous - first;
            if (straight > 0.0 && span > 0.0) {
                double ratio = span / straight;
                if (ratio >= 0.8 && ratio <= 5.0) {
                    ++out.shape_dist;
                    continue;
                }
                if (ratio >= 0.0008 && ratio <= 0.005) {
                    stop_times_sampler.push_lazy(notices, "shape_dist_in_kilometers", Severity::INFO, [&] {
                        return Notice("shape_dist_in_kilometers", Severity::INFO)
                            .with("tripId", clip(trip.id))
                            .with("ratio", round_half_away(ratio, 6));
                    });
                    ++out.shape_dist;
                    continue;
                }
                // Miles: the metre band over 1609.344 metres a mile, below the
                // kilometre band it would otherwise overlap. A producer picks one
                // unit for the whole feed, so one notice says it for every trip.
                if (ratio >= 0.8 / kMetresPerMile && ratio < 0.0008) {
                    if (in_miles++ == 0) first_in_miles = {std::string(trip.id), ratio};
                    ++out.shape_dist;
                    continue;
                }
                stop_times_sampler.push_lazy(notices, "shape_dist_ratio_implausible", Severity::WARNING, [&] {
                    return Notice("shape_dist_ratio_implausible", Severity::WARNING)
                        .with("tripId", clip(trip.id))
                        .with("ratio", round_half_away(ratio, 6))
                        .with("acceptedBands", "0.8..5 or 0.0008..0.005");
                });
            }
        }

        if (!has_shape) {
            ++out.crow_fly;
            continue;
        }
        if (points <= visits.size()) {
            if (chord_only_reported.insert(shape).second) {
                samplers.file("shapes.txt").push(notices, Notice("chord_only_shape", Severity::WARNING)
                                                              .with("shapeId", clip(trip.shape))
                                                              .with("tripId", clip(trip.id)));
            }
            ++out.crow_fly;
            continue;
        }

        const Tier2* tier2 = cache.find(shape, stop_list);
        if (!tier2) {
            uint64_t cost = saturating_mul(saturating_mul(zones.size(), visits.size()), points - 1);
            if (exhausted || cost > remaining) {
                // Once one pattern does not fit, no further pattern is computed.
                exhausted = true;
                ++out.unprocessed;
                continue;
            }
            remaining -= cost;
            budget.used += cost;
            ++budget.patterns;
            stop_points.clear();
            for (uint32_t s : stop_list) stop_points.push_back(coords[s]);
            std::span<const LatLon> line(shape_points.data() + shape_start[shape], points);
            tier2 = &cache.insert(shape, stop_list, linear_referencing(zones, line, stop_points));
        }
        switch (tier2->outcome) {
            case Outcome::linref:
                ++out.shape_linref;
                break;
            case Outcome::undecided:
                ++out.unprocessed;
                break;
            case Outcome::off_shape:
                for (const auto& far : tier2->far_stops) {
                    const uint32_t index = far.first;
                    const double distance = far.second;
                    stop_times_sampler.push_lazy(notices, "stop_far_from_shape", Severity::WARNING, [&] {
                        return Notice("stop_far_from_shape", Severity::WARNING)
                            .with("tripId", clip(trip.id))
                            .with("stopId", clip(st_stop(visits[index].row)))
                            .with("shapeId", clip(trip.shape))
                            .with("toleranceMeters", kToleranceMeters)
                            .with("distanceMeters", round_half_away(distance, 2));
                    });
                }
                ++out.crow_fly;
                break;
        }
    }

    if (in_miles > 0)
        stop_times_sampler.push(notices, Notice("shape_dist_in_miles", Severity::INFO)
                                             .with("tripId", clip(first_in_miles.first))
                                             .with("ratio", round_half_away(first_in_miles.second, 6))
                                             .with("tripCount", in_miles));
    if (without_shape > 0)
        samplers.file("trips.txt").push(notices,
                                        Notice("trips_without_shapes", Severity::INFO).with("tripCount", without_shape));
    std::move(samplers).finish(notices);
    return out;
}

}  // namespace meridel

#include "semantics/shapes_blocks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "common/text_sets.h"
#include "notice/sampler.h"
#include "scan/table_access.h"
#include "fields/value_syntax.h"
#include "semantics/grouping.h"

namespace meridel {

namespace {

struct Point {
    std::optional<double> latitude, longitude, distance;
    int64_t sequence;
    uint32_t index;  // table row
};

std::optional<double> decimal(std::string_view text) {
    return text.empty() ? std::nullopt : parse_decimal(text);
}

bool same(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

constexpr int64_t kDay = 86400;

// Whether some date d of `a` has d + offset days among `b` (both ascending).
bool shifted_meet(const std::vector<Date>& a, const std::vector<Date>& b, int64_t offset) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        auto d = shift(*i, offset);
        if (!d) {
            ++i;
            continue;
        }
        if (*d < *j)
            ++i;
        else if (*j < *d)
            ++j;
        else
            return true;
    }
    return false;
}

}  // namespace

void shape_checks(const ScanResult& result, Samplers& samplers, Notices& out) {
    const Table* shapes = find_table(result, "shapes.txt");
    if (!shapes) return;
    KeySet used;
    if (const Table* trips = find_table(result, "trips.txt")) {
        Column shape_id(*trips, "shape_id");
        for (size_t r = 0; r < trips->size(); ++r) used.insert(shape_id(r));
    }

    Column sequence(*shapes, "shape_pt_sequence"), lat(*shapes, "shape_pt_lat"), lon(*shapes, "shape_pt_lon"),
        distance(*shapes, "shape_dist_traveled");
    RowGroups groups =
        group_rows(*shapes, shapes->column("shape_id"), [&](size_t r) { return parse_int64(sequence(r)).has_value(); });

    Sampler& sampler = samplers.file("shapes.txt");
    std::vector<Point> points;
    for (size_t g = 0; g < groups.size(); ++g) {
        const std::string_view shape = groups.keys[g];
        auto emit = [&](const char* code, Severity severity, const Point& p, const Point* previous) {
            sampler.push_lazy(out, code, severity, [&] {
                Notice n(code, severity);
                n.with("csvRowNumber", shapes->csv_row_number(p.index));
                if (previous) n.with("prevCsvRowNumber", shapes->csv_row_number(previous->index));
                return std::move(n.with("shapeId", clip(shape)));
            });
        };
        points.clear();
        for (uint32_t i = 0, count = groups.count(g); i < count; ++i) {
            const uint32_t r = groups.row(g, i);
            points.push_back({decimal(lat(r)), decimal(lon(r)), decimal(distance(r)), *parse_int64(sequence(r)), r});
        }

        if (points.size() == 1) {
            emit("single_shape_point", Severity::WARNING, points[0], nullptr);
        } else {
            auto by_sequence = [](const Point& a, const Point& b) { return a.sequence < b.sequence; };
            if (!std::is_sorted(points.begin(), points.end(), by_sequence))
                std::stable_sort(points.begin(), points.end(), by_sequence);
        }
        if (!used.contains(shape)) emit("unused_shape", Severity::WARNING, points[0], nullptr);

        for (size_t i = 1; i < points.size(); ++i) {
            const Point& previous = points[i - 1];
            const Point& current = points[i];
            if (!previous.distance || !current.distance) continue;
            if (!(*previous.distance <= *current.distance)) {
                emit("decreasing_shape_distance", Severity::ERROR, current, &previous);
            } else if (*previous.distance == *current.distance) {
                if (same(previous.latitude, current.latitude) && same(previous.longitude, current.longitude))
                    emit("equal_shape_distance_same_coordinates", Severity::WARNING, current, &previous);
                else
                    emit("equal_shape_distance_diff_coordinates", Severity::ERROR, current, &previous);
            }
        }
    }
}

void block_overlap_checks(const ScanResult& result, const TripSpans& spans, const Services& services,
                          Samplers& samplers, Notices& out) {
    const Table* trips = find_table(result, "trips.txt");
    if (!trips) return;
    struct Member {
        std::string_view trip;
        const TripSpan* span;
        const std::vector<Date>* dates;  // running dates of the trip's service; null when none
    };
    std::map<std::string_view, std::vector<Member>> blocks;
    Column trip_id(*trips, "trip_id"), block_id(*trips, "block_id");
    if (!block_id.present()) return;
    for (size_t r = 0; r < trips->size(); ++r) {
        std::string_view block = block_id(r);
        if (block.empty()) continue;
        std::string_view trip = trip_id(r);
        const TripSpan* span = spans.of_trips_row(r);
        if (!span) continue;
        const std::vector<Date>* dates = nullptr;
        if (auto it = services.active_dates.find(span->service_id);
            it != services.active_dates.end() && !it->second.empty())
            dates = &it->second;
        blocks[block].push_back({trip, span, dates});
    }

    Sampler& sampler = samplers.file("trips.txt");
    for (auto& [block, members] : blocks) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.span->first < b.span->first; });
        uint64_t pairs = 0;
        bool capped = false;
        for (size_t i = 0; i < members.size() && !capped; ++i) {
            for (size_t j = i + 1; j < members.size(); ++j) {
                if (++pairs > kMaxBlockPairs) {
                    sampler.push(out, Notice("notice_limit_reached", Severity::WARNING)
                                          .with("blockId", clip(block))
                                          .with("filename", "trips.txt")
                                          .with("message", "block overlap coverage truncated at the pair-check cap"));
                    capped = true;
                    break;
                }
                const Member& a = members[i];
                const Member& b = members[j];
                if (!a.dates || !b.dates) continue;
                const int64_t a_first = a.span->first, a_last = a.span->last;
                const int64_t b_first = b.span->first, b_last = b.span->last;
                const int64_t da = std::min<int64_t>(a_last / kDay, 6), db = std::min<int64_t>(b_last / kDay, 6);
                for (int64_t o = -(db + 1); o <= da + 1; ++o) {
                    if (!(b_first + kDay * o < a_last && a_first < b_last + kDay * o)) continue;
                    if (!shifted_meet(*a.dates, *b.dates, o)) continue;
                    sampler.push(out, Notice("block_trips_with_overlapping_stop_times", Severity::ERROR)
                                          .with("blockId", clip(block))
                                          .with("csvRowNumber", b.span->row)
                                          .with("tripIdA", clip(a.trip))
                                          .with("tripIdB", clip(b.trip)));
                    break;
                }
            }
        }
    }
}

}  // namespace meridel

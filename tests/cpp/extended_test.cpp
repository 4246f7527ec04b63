#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "tables.h"
#include "checks/checks.h"
#include "extended/families.h"
#include "extended/family.h"
#include "notice/sampler.h"
#include "scan/table_access.h"

using namespace meridel;

namespace {

class EveryCode final : public CodeFilter {
public:
    bool keeps(std::string_view) const override { return true; }
};

struct Judged {
    std::optional<std::string> truncated;
    Notices notices;
    StopShapeCounts counts;
};

// The stop-shape family over `result`, held to `budget`.
Judged judge_stop_shape(ScanResult result, uint64_t budget) {
    Limits limits;
    StopTimesReading reading;
    reading.keep_distance_products = true;
    run_checks(result, limits, reading);
    REQUIRE(reading.distances);
    FeedModel feed{result, reading, limits, &reading.by_trip.of(*find_table(result, "stop_times.txt"))};
    Judged judged;
    feed.geometry_work_budget = budget;
    feed.stop_shape_counts = &judged.counts;
    EveryCode every;
    FamilyOutput out(100, every);
    stop_shape_family().run(feed, out);
    judged.truncated = out.truncated();
    Samplers samplers(100);
    std::move(out).merge_into(samplers, judged.notices);
    return judged;
}

constexpr uint64_t kWholeBudget = 150000000;

std::vector<std::string> trips_of(const Notices& notices, std::string_view code) {
    std::vector<std::string> trips;
    for (const Notice& n : notices)
        if (std::string_view(n.code()) == code) trips.push_back(*n.text("tripId"));
    return trips;
}

// Two shapes along one meridian; S3 lies 150 m east of both, so each trip
// that is judged reports it. `trips` rows: trip_id, shape_id; each trip
// visits S1..S4.
ScanResult meridian_feed(const std::vector<std::vector<std::string>>& trips) {
    ScanResult result;
    std::vector<std::vector<std::string>> shape_rows;
    for (const char* shape : {"A", "B"})
        for (int i = 0; i <= 10; ++i)
            shape_rows.push_back({shape, std::to_string(50.0 + 0.001 * i), "3.0", std::to_string(i)});
    result.tables["shapes.txt"] =
        table_of({"shape_id", "shape_pt_lat", "shape_pt_lon", "shape_pt_sequence"}, shape_rows);
    result.tables["stops.txt"] = table_of({"stop_id", "stop_name", "stop_lat", "stop_lon"},
                                          {{"S1", "One", "50.001", "3.0"},
                                           {"S2", "Two", "50.004", "3.0"},
                                           {"S3", "Three", "50.006", "3.0021"},
                                           {"S4", "Four", "50.009", "3.0"}});
    result.tables["routes.txt"] = table_of({"route_id", "route_type"}, {{"R", "3"}});
    std::vector<std::vector<std::string>> trip_rows, stop_time_rows;
    for (const auto& t : trips) trip_rows.push_back({"R", "W", t[0], t[1]});
    result.tables["trips.txt"] = table_of({"route_id", "service_id", "trip_id", "shape_id"}, trip_rows);
    std::vector<std::string> walked;
    for (const auto& t : trips) {
        if (std::find(walked.begin(), walked.end(), t[0]) != walked.end()) continue;
        walked.push_back(t[0]);
        // Metres along the trip: readiness takes them and leaves placing the stops to the family.
        const char* along[] = {"0", "334", "602", "968"};
        int sequence = 1;
        for (const char* stop : {"S1", "S2", "S3", "S4"}) {
            const std::string time = "08:0" + std::to_string(sequence) + ":00";
            stop_time_rows.push_back({t[0], time, time, stop, std::to_string(sequence), along[sequence - 1]});
            ++sequence;
        }
    }
    result.tables["stop_times.txt"] =
        table_of({"trip_id", "arrival_time", "departure_time", "stop_id", "stop_sequence", "shape_dist_traveled"},
                 stop_time_rows);
    return result;
}

// One trip of `stops` stops, all at the centre of a circular shape of
// `points` points about 1 km across: every stop looks at every segment.
ScanResult circle_feed(int stops, int points) {
    ScanResult result;
    std::vector<std::vector<std::string>> shape_rows, stop_rows, stop_time_rows;
    for (int k = 0; k <= points; ++k) {
        const double angle = 2 * 3.141592653589793 * k / points;
        shape_rows.push_back({"C", std::to_string(50.0 + 0.005 * std::sin(angle)),
                              std::to_string(3.0 + 0.0078 * std::cos(angle)), std::to_string(k)});
    }
    for (int i = 0; i < stops; ++i) {
        const std::string id = "S" + std::to_string(i), time = "08:00:" + std::to_string(10 + i % 50);
        stop_rows.push_back({id, id, "50.0", "3.0"});
        stop_time_rows.push_back({"T", time, time, id, std::to_string(i + 1)});
    }
    result.tables["shapes.txt"] =
        table_of({"shape_id", "shape_pt_lat", "shape_pt_lon", "shape_pt_sequence"}, shape_rows);
    result.tables["stops.txt"] = table_of({"stop_id", "stop_name", "stop_lat", "stop_lon"}, stop_rows);
    result.tables["routes.txt"] = table_of({"route_id", "route_type"}, {{"R", "3"}});
    result.tables["trips.txt"] = table_of({"route_id", "service_id", "trip_id", "shape_id"}, {{"R", "W", "T", "C"}});
    result.tables["stop_times.txt"] =
        table_of({"trip_id", "arrival_time", "departure_time", "stop_id", "stop_sequence"}, stop_time_rows);
    return result;
}

}  // namespace

TEST(stop_shape_geometry_stops_at_its_work_budget) {
    const std::vector<std::vector<std::string>> trips = {{"TA", "A"}, {"TB", "B"}};
    const Judged whole = judge_stop_shape(meridian_feed(trips), kWholeBudget);
    CHECK_FALSE(whole.truncated.has_value());
    CHECK_EQ(trips_of(whole.notices, "stop_too_far_from_shape"), std::vector<std::string>{"TA", "TB"});

    // The two shapes cost alike: a budget for one judges the first whole,
    // then the family stops and says so.
    const Judged cut = judge_stop_shape(meridian_feed(trips), whole.counts.work / 2);
    REQUIRE(cut.truncated.has_value());
    CHECK_EQ(*cut.truncated, "the stop-to-shape work budget ran out after 1 stop patterns judged in whole");
    CHECK_EQ(trips_of(cut.notices, "stop_too_far_from_shape"), std::vector<std::string>{"TA"});
    CHECK_EQ(cut.counts.work, whole.counts.work / 2);

    // With none, not even the first shape is laid out.
    const Judged none = judge_stop_shape(meridian_feed(trips), 0);
    REQUIRE(none.truncated.has_value());
    CHECK_EQ(*none.truncated, "the stop-to-shape work budget ran out after 0 stop patterns judged in whole");
    CHECK_EQ(none.counts.work, 0u);
}

TEST(stop_shape_budget_holds_inside_one_trip) {
    // Each of the 40 stops tests all 640 segments of the shape: a budget
    // short of that stops the one trip before its end, and is kept to.
    const Judged whole = judge_stop_shape(circle_feed(40, 640), kWholeBudget);
    CHECK_FALSE(whole.truncated.has_value());
    CHECK_GE(whole.counts.work, 40u * 640u);

    for (uint64_t budget : {whole.counts.work / 4, whole.counts.work - 1, uint64_t{1000}}) {
        CAPTURE(budget);
        const Judged cut = judge_stop_shape(circle_feed(40, 640), budget);
        REQUIRE(cut.truncated.has_value());
        CHECK_EQ(*cut.truncated, "the stop-to-shape work budget ran out after 0 stop patterns judged in whole");
        // It stops short of the budget by less than one look over the shape's boxes.
        CHECK_LE(cut.counts.work, budget);
        CHECK_GT(cut.counts.work + 2 * (640 / 32), budget);
    }
}

TEST(stop_shape_judges_each_trip_id_once) {
    // TA repeated: its first row (on shape A) is the trip, the later ones,
    // even on shape B, are not walked again.
    const Judged once = judge_stop_shape(meridian_feed({{"TA", "A"}}), kWholeBudget);
    std::vector<std::vector<std::string>> repeated(50, {"TA", "A"});
    repeated.push_back({"TA", "B"});
    const Judged again = judge_stop_shape(meridian_feed(repeated), kWholeBudget);
    CHECK_EQ(once.counts.trips, 1u);
    CHECK_EQ(again.counts.trips, 1u);
    CHECK_EQ(again.counts.work, once.counts.work);
    CHECK_EQ(trips_of(again.notices, "stop_too_far_from_shape"), std::vector<std::string>{"TA"});
    CHECK_EQ(again.notices.size(), once.notices.size());
}

// The extended families' work grows with the feed, not with its square:
// each fixture is judged at two sizes and the work the family counts must
// grow about as the fixture does (four times), far below the sixteen times
// of a walk per row of another walk.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "tables.h"
#include "checks/checks.h"
#include "extended/families.h"
#include "notice/sampler.h"
#include "scan/table_access.h"

using namespace meridel;

namespace {

class EveryCode final : public CodeFilter {
public:
    bool keeps(std::string_view) const override { return true; }
};

using Rows = std::vector<std::vector<std::string>>;

struct Judged {
    uint64_t work = 0;
    Notices notices;
    uint64_t count(std::string_view code) const {
        uint64_t n = 0;
        for (const Notice& notice : notices)
            if (notice.code() == code) {
                const ContextValue* count = notice.get("count");
                n += count ? std::get<uint64_t>(*count) : 1;
            }
        return n;
    }
};

Judged judge(ScanResult& result, const Family& family) {
    Limits limits;
    StopTimesReading reading;
    reading.keep_distance_products = true;
    run_checks(result, limits, reading);
    const Table* stop_times = find_table(result, "stop_times.txt");
    const FeedModel feed{result, reading, limits, stop_times ? &reading.by_trip.of(*stop_times) : nullptr};
    EveryCode every;
    FamilyOutput out(1000000, every);
    family.run(feed, out);
    Judged judged;
    judged.work = out.work();
    Samplers samplers(1000000);
    std::move(out).merge_into(samplers, judged.notices);
    return judged;
}

std::string time_at(int minutes) {
    auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    return two(minutes / 60) + ":" + two(minutes % 60) + ":00";
}

// Stops S0.. along a meridian, 100 m apart.
Table stops_along(int n) {
    Rows rows;
    for (int i = 0; i < n; ++i)
        rows.push_back({"S" + std::to_string(i), "Stop " + std::to_string(i), std::to_string(50.0 + 0.0009 * i), "3.0"});
    return table_of({"stop_id", "stop_name", "stop_lat", "stop_lon"}, rows);
}

// Trip T through S0..S(n-1), a minute between stops.
Table one_trip_of(int n) {
    Rows rows;
    for (int i = 0; i < n; ++i)
        rows.push_back({"T", time_at(i), time_at(i), "S" + std::to_string(i), std::to_string(i + 1)});
    return table_of({"trip_id", "arrival_time", "departure_time", "stop_id", "stop_sequence"}, rows);
}

void grows_linearly(uint64_t small, uint64_t large) {
    CHECK_GT(small, 0u);
    CHECK_LT(large, 6 * small);
}

}  // namespace

TEST(route_long_name_search_is_linear_in_the_names) {
    // The short name's every prefix but the whole recurs at every offset of
    // the long one: a search that starts afresh at each offset is quadratic.
    auto judged = [](int n) {
        ScanResult result;
        result.tables["routes.txt"] =
            table_of({"route_id", "route_short_name", "route_long_name", "route_type"},
                     {{"R", std::string(n, 'a') + "b", std::string(2 * n, 'A'), "3"},
                      {"Q", std::string(n, 'a'), std::string(2 * n, 'b') + " " + std::string(n, 'A'), "3"}});
        return judge(result, naming_family());
    };
    const Judged small = judged(500), large = judged(2000);
    grows_linearly(small.work, large.work);
    // Only Q's long name holds its short name as a word.
    CHECK_EQ(large.count("route_long_name_contains_short_name"), 1u);
}

TEST(transfers_walk_each_named_trip_once) {
    // Every row names trip T at both ends, at stop Si: an in-seat transfer
    // there is mid-trip but at the ends. A last row names a stop T does not serve.
    auto judged = [](int n) {
        ScanResult result;
        result.tables["stops.txt"] = stops_along(n + 1);
        result.tables["routes.txt"] = table_of({"route_id", "route_type"}, {{"R", "3"}});
        result.tables["trips.txt"] = table_of({"route_id", "service_id", "trip_id"}, {{"R", "W", "T"}});
        result.tables["stop_times.txt"] = one_trip_of(n);
        Rows rows;
        for (int i = 0; i <= n; ++i) {
            const std::string stop = "S" + std::to_string(i);
            rows.push_back({stop, stop, "T", "T", "4"});
        }
        result.tables["transfers.txt"] =
            table_of({"from_stop_id", "to_stop_id", "from_trip_id", "to_trip_id", "transfer_type"}, rows);
        return judge(result, transfers_family());
    };
    const Judged small = judged(200), large = judged(800);
    grows_linearly(small.work, large.work);
    CHECK_EQ(large.count("transfer_with_suspicious_mid_trip_in_seat"), 2u * (800 - 1));
    CHECK_EQ(large.count("transfer_with_invalid_trip_and_stop"), 2u);
}

TEST(a_trip_id_trips_txt_repeats_is_judged_once) {
    // trips.txt names trip T on every row; its headsign names a stop it
    // passes, and its last leg, 10 km in a minute, is too fast for a bus.
    auto judged = [](int n, const Family& family) {
        ScanResult result;
        Rows stop_rows;
        for (int i = 0; i < n; ++i)
            stop_rows.push_back({"S" + std::to_string(i), "Stop " + std::to_string(i),
                                 std::to_string(i == n - 1 ? 50.2 : 50.0 + 0.0001 * i), "3.0"});
        result.tables["stops.txt"] = table_of({"stop_id", "stop_name", "stop_lat", "stop_lon"}, stop_rows);
        result.tables["routes.txt"] = table_of({"route_id", "route_type"}, {{"R", "3"}});
        result.tables["trips.txt"] =
            table_of({"route_id", "service_id", "trip_id", "trip_headsign"}, Rows(n, {"R", "W", "T", "Stop 1"}));
        result.tables["stop_times.txt"] = one_trip_of(n);
        return judge(result, family);
    };
    struct Case {
        const Family& family;
        const char* code;
    };
    for (const Case& c : {Case{naming_family(), "trip_headsign_matches_intermediate_stop"},
                          Case{speed_family(), "fast_travel_between_consecutive_stops"}}) {
        const std::string code = c.code;
        CAPTURE(code);
        const Judged small = judged(100, c.family), large = judged(400, c.family);
        grows_linearly(small.work, large.work);
        CHECK_EQ(large.count(c.code), 1u);
    }
}

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check.h"
#include "tables.h"
#include "readiness/distances.h"
#include "readiness/projection.h"
#include "common/rounding.h"
#include "readiness/verdict.h"

using namespace meridel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

// Plane distance between two points in one zone.
double plane_distance(int32_t zone, LatLon a, LatLon b) {
    Transverse tm(zone);
    auto [ax, ay] = tm.project(a.lat, a.lon);
    auto [bx, by] = tm.project(b.lat, b.lon);
    return std::hypot(ax - bx, ay - by);
}


}  // namespace

TEST(projection_known_figures) {
    // Zone 31 has its central meridian at 3 degrees east.
    Transverse tm(31);
    auto [x0, y0] = tm.project(0.0, 3.0);
    CHECK((near(x0, 0.0, 1e-9) && near(y0, 0.0, 1e-9)));

    // One degree of longitude on the WGS84 equator is 111319.4908 m; off the
    // central meridian the transverse projection stretches slightly.
    auto [x1, y1] = tm.project(0.0, 4.0);
    CHECK(near(y1, 0.0, 1e-9));
    CHECK(x1 > 0.9996 * 111319.49079327357);
    CHECK(x1 < 0.9996 * 111319.49079327357 * 1.0001);

    // WGS84 meridian arc from the equator to 45 degrees: 4984944.378 m.
    auto [x45, y45] = tm.project(45.0, 3.0);
    CHECK(near(x45, 0.0, 1e-9));
    CHECK(near(y45, 0.9996 * 4984944.377978, 1e-3));
}

TEST(candidate_zones_around_the_centre) {
    struct Case {
        std::vector<LatLon> stops;
        std::vector<int32_t> zones;
    };
    const Case cases[] = {
        {{{10.0, 179.9}}, {59, 60}},
        {{{10.0, -180.0}}, {1, 2}},
        {{{10.0, 10.5}}, {31, 32, 33}},
        {{{10.0, 0.0}, {-5.0, 30.0}}, {32, 33, 34}},  // centre of the extremes, 15
        {{{0.0, 1e308}, {0.0, 1e308}}, {59, 60}},     // bogus longitudes only move the centre
        {{}, {}},
    };
    for (const Case& c : cases) CHECK(candidate_zones(c.stops) == c.zones);
}

TEST(evaluate_zone_offsets) {
    const LatLon a{0.0, 3.0}, b{0.01, 3.0};
    // Stops on the shape, then one beyond its end, which takes the end point.
    auto on = evaluate_zone(31, std::vector<LatLon>{a, b}, std::vector<LatLon>{a, {0.005, 3.0}, b, {0.02, 3.0}});
    CHECK_EQ(on.offsets.size(), 4u);
    CHECK((near(on.offsets[0], 0.0, 1e-9) && near(on.offsets[1], 0.0, 1e-6) && near(on.offsets[2], 0.0, 1e-9)));
    CHECK(near(on.offsets[3], plane_distance(31, b, {0.02, 3.0}), 1e-6));
    CHECK(on.offsets[3] > 1000.0);
    CHECK(on.monotonic);
}

TEST(evaluate_zone_order_along_the_shape) {
    const std::vector<LatLon> line{{0.0, 3.0}, {0.002, 3.0}};
    auto stops_at = [](std::vector<double> lats) {
        std::vector<LatLon> out;
        for (double lat : lats) out.push_back({lat, 3.0});
        return out;
    };
    struct Case {
        std::vector<LatLon> shape;
        std::vector<double> lats;
        bool monotonic;
    };
    const std::vector<LatLon> out_and_back{{0.0, 3.0}, {0.001, 3.0}, {0.0, 3.0}};
    const Case cases[] = {
        {line, {0.0, 0.0005, 0.0005, 0.0011}, true},  // equal positions still advance
        {line, {0.0, 0.0005, 0.0004}, false},
        {line, {0.0005}, false},
        {line, {0.0005, 0.0005}, false},  // never gets beyond the first
        // On an out-and-back shape each stop is equidistant from both legs and
        // lands on the outbound one.
        {out_and_back, {0.0001, 0.0002}, true},
        {out_and_back, {0.0002, 0.0001}, false},
    };
    for (const Case& c : cases) {
        auto outcome = evaluate_zone(31, c.shape, stops_at(c.lats));
        if (outcome.monotonic != c.monotonic) FAIL_CHECK("monotonic");
        for (double d : outcome.offsets) CHECK(near(d, 0.0, 1e-6));
    }
}

TEST(evaluate_zone_degenerate_shapes) {
    const LatLon a{0.0, 3.0}, b{0.001, 3.0}, beside{0.0, 3.0001};
    // A repeated point makes a zero-length segment whose foot is its start.
    auto repeated = evaluate_zone(31, std::vector<LatLon>{a, a, b}, std::vector<LatLon>{beside, b});
    CHECK(near(repeated.offsets[0], plane_distance(31, a, beside), 1e-9));
    CHECK(near(repeated.offsets[1], 0.0, 1e-9));
    CHECK(repeated.monotonic);

    auto single = evaluate_zone(31, std::vector<LatLon>{a}, std::vector<LatLon>{a, b});
    CHECK(single.offsets == (std::vector<double>{kInf, kInf}));
    CHECK(!single.monotonic);
}

TEST(rounding_half_away_from_zero) {
    struct Case {
        double value;
        int decimals;
        double expected;
    };
    const Case cases[] = {
        {0.123456, 4, 0.1235}, {0.15, 4, 0.15}, {0.00105, 6, 0.00105}, {250.004999, 2, 250.0},
        {2.5, 0, 3.0},         {-2.5, 0, -3.0}, {1e300, 6, 1e300},
    };
    for (const Case& c : cases) CHECK_EQ(round_half_away(c.value, c.decimals), c.expected);
    CHECK(std::isinf(round_half_away(kInf, 2)));
    CHECK(std::isnan(round_half_away(std::nan(""), 2)));
}

TEST(distance_cache_and_budget) {
    // One shape of 11 points along a meridian; T1 and T2 share a stop pattern,
    // T3 uses other stops of the same shape.
    ScanResult result;
    std::vector<std::vector<std::string>> shape_rows, stop_rows;
    for (int i = 0; i <= 10; ++i) {
        std::string lat = std::to_string(50.0 + 0.001 * i);
        shape_rows.push_back({"SH", lat, "3.0", std::to_string(i)});
        stop_rows.push_back({"P" + std::to_string(i), lat, "3.0"});
    }
    result.tables["shapes.txt"] = table_of({"shape_id", "shape_pt_lat", "shape_pt_lon", "shape_pt_sequence"}, shape_rows);
    result.tables["stops.txt"] = table_of({"stop_id", "stop_lat", "stop_lon"}, stop_rows);
    result.tables["trips.txt"] = table_of({"trip_id", "shape_id"}, {{"T1", "SH"}, {"T2", "SH"}, {"T3", "SH"}});
    result.tables["stop_times.txt"] = table_of({"trip_id", "stop_id", "stop_sequence"},
                                                 {{"T1", "P1", "1"}, {"T1", "P5", "2"}, {"T1", "P9", "3"},
                                                  {"T2", "P5", "2"}, {"T2", "P1", "1"}, {"T2", "P9", "3"},
                                                  {"T3", "P2", "1"}, {"T3", "P8", "2"}});
    const uint64_t cost = 3 * 3 * 10;  // zones x stops x segments of T1's pattern

    DistanceWork work;
    work.budget = cost;
    auto out = distance_readiness(result, 100, work);
    CHECK(out.has_value());
    CHECK_EQ(out->shape_linref, 2u);  // T2 reuses T1's result
    CHECK_EQ(out->unprocessed, 1u);   // T3 no longer fits
    CHECK_EQ(work.patterns, 1u);
    CHECK_EQ(work.used, cost);
    CHECK(result.notices.empty());

    DistanceWork roomy;
    out = distance_readiness(result, 100, roomy);
    CHECK_EQ(out->shape_linref, 3u);
    CHECK_EQ(roomy.patterns, 2u);
    CHECK_EQ(roomy.used, cost + 3 * 2 * 10);
}

TEST(readiness_json) {
    Readiness readiness;
    FareReadiness fares;
    fares.v1.fares = 1;
    fares.v1.priceable = 1;
    fares.v1.route_compatibility = 1.0;
    fares.verdict = "computable";
    readiness.fares = fares;
    json::Writer w;
    readiness.write(w);
    CHECK_EQ(w.take(),
             std::string("{\"distances\":null,\"fares\":{\"transferPricing\":\"absent\",\"v1\":{\"agencyAmbiguous\":false,"
                         "\"fares\":1,\"priceable\":1,\"routeCompatibility\":1.0},\"v2\":{\"legRules\":false,"
                         "\"present\":false,\"priceable\":0,\"products\":0,\"transferRules\":false},"
                         "\"verdict\":\"computable\"}}"));

    DistanceReadiness distances;
    distances.trips = 7;
    distances.shape_dist = 3;
    distances.shape_linref = 2;
    distances.crow_fly = 1;
    distances.unprocessed = 1;
    json::Writer d;
    distances.write(d);
    CHECK_EQ(d.take(), std::string("{\"predicted\":{\"crow_fly\":1,\"shape_dist\":3,\"shape_linref\":2},\"skipped\":0,"
                                   "\"trips\":7,\"unprocessed\":1,\"varnok\":\"0.10.0\",\"verdict\":\"partial\"}"));
}

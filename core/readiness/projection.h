// Plane geometry for placing stops along a shape: the transverse Mercator
// projection of one UTM zone (fourth-order Krüger series), the zones worth
// trying for a feed, and the nearest-point placement of stops on a polyline.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace meridel {

struct LatLon {
    double lat;
    double lon;
};

inline constexpr double kRadiansPerDegree = 0.017453292519943295;
inline constexpr double kEarthRadiusMetres = 6371000.0;  // the mean radius

// Great-circle metres between two points on the sphere of the mean Earth
// radius; `cos_a` and `cos_b` are the cosines of their latitudes, which
// callers measuring many legs keep per point.
inline double great_circle_metres(LatLon a, LatLon b, double cos_a, double cos_b) {
    const double sp = std::sin((b.lat - a.lat) * kRadiansPerDegree / 2);
    const double sl = std::sin((b.lon - a.lon) * kRadiansPerDegree / 2);
    const double h = sp * sp + cos_a * cos_b * sl * sl;
    return 2 * kEarthRadiusMetres * std::asin(std::sqrt(std::min(1.0, h)));
}

inline double great_circle_metres(LatLon a, LatLon b) {
    return great_circle_metres(a, b, std::cos(a.lat * kRadiansPerDegree), std::cos(b.lat * kRadiansPerDegree));
}

struct Transverse {
    explicit Transverse(int32_t zone) : lon0(6.0 * zone - 183.0) {}

    std::array<double, 4> alpha{8.377318206303529e-4, 7.608527714248998e-7, 1.1976380015605232e-9,
                                2.4433761945220637e-12};
    double lon0;
    double scale = 6364902.166165087;
    double n = 0.0016792203863837047;

    // (x, y) in metres, without false easting or northing: only differences
    // of projected points are ever used.
    std::pair<double, double> project(double lat, double lon) const;
};

struct ZoneOutcome {
    std::vector<double> offsets;  // per stop: metres to the nearest point of the shape
    bool monotonic = false;       // positions never decrease and the last lies beyond the first
};

// Ascending distinct zones around the centre longitude of `stops`.
std::vector<int32_t> candidate_zones(std::span<const LatLon> stops);

ZoneOutcome evaluate_zone(int32_t zone, std::span<const LatLon> shape, std::span<const LatLon> stops);

}  // namespace meridel

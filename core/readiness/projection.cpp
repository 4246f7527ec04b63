/*
 * Projects latitude and longitude onto the transverse Mercator plane of a 6-degree zone and
 * measures there how stops sit along a shape. candidate_zones picks the zone under the middle of
 * the stops' longitude span, plus its neighbours. evaluate_zone projects the shape, sums its
 * segment lengths, and finds for each stop its closest segment, its offset from the shape and its
 * distance along it. The offsets, and whether those distances rise from stop to stop, form the
 * outcome for one zone.
 */
#include "readiness/projection.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace meridel {

// Returns easting (from eta) first and northing (from xi) second, both multiplied by scale, after
// four series terms correct the starting xi0 and eta0.
std::pair<double, double> Transverse::project(double lat, double lon) const {
    double s = std::sin(lat * kRadiansPerDegree);
    double e = 2.0 * std::sqrt(n) / (1.0 + n);
    // atanh through log1p keeps precision near the equator.
    double atanh_s = 0.5 * std::log1p(2.0 * s / (1.0 - s));
    double atanh_es = 0.5 * std::log1p(2.0 * e * s / (1.0 - e * s));
    double t = std::sinh(atanh_s - e * atanh_es);
    double lambda = (lon - lon0) * kRadiansPerDegree;
    double cos_l = std::cos(lambda);
    double xi0 = std::atan2(t, cos_l);
    double eta0 = std::asinh(std::sin(lambda) / std::hypot(t, cos_l));
    double xi = xi0, eta = eta0;
    for (int j = 1; j <= 4; ++j) {
        double a = alpha[j - 1];
        xi += a * std::sin(2 * j * xi0) * std::cosh(2 * j * eta0);
        eta += a * std::cos(2 * j * xi0) * std::sinh(2 * j * eta0);
    }
    return {scale * eta, scale * xi};
}

std::vector<int32_t> candidate_zones(std::span<const LatLon> stops) {
    if (stops.empty()) return {};
    double min_lon = stops[0].lon, max_lon = stops[0].lon;
    for (const LatLon& p : stops) {
        min_lon = std::min(min_lon, p.lon);
        max_lon = std::max(max_lon, p.lon);
    }
    // For example, a span from -3 to 1 has its middle at -1; (-1 + 180) / 6 = 29.83, which floors
    // to 29, giving zone 30.
    double zone = std::floor(((min_lon + max_lon) / 2.0 + 180.0) / 6.0) + 1.0;
    int32_t z;
    // NaN coordinates fall to zone 1; any other value is clamped into 1..60.
    if (std::isnan(zone)) z = 1;
    else if (zone <= 1.0) z = 1;
    else if (zone >= 60.0) z = 60;
    else z = static_cast<int32_t>(zone);
    // At zone 1 this gives {1, 1, 2}; unique merges the adjacent duplicate to leave {1, 2}.
    std::vector<int32_t> out{std::max(z - 1, 1), z, std::min(z + 1, 60)};
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

ZoneOutcome evaluate_zone(int32_t zone, std::span<const LatLon> shape, std::span<const LatLon> stops) {
    const Transverse tm(zone);
    struct Point {
        double x, y;
    };
    std::vector<Point> plane(shape.size());
    for (size_t k = 0; k < shape.size(); ++k) {
        auto [x, y] = tm.project(shape[k].lat, shape[k].lon);
        plane[k] = {x, y};
    }
    // cumulative[k] is the plane length of the shape from its first point up to point k.
    std::vector<double> cumulative(shape.size(), 0.0);
    for (size_t k = 1; k < plane.size(); ++k)
        cumulative[k] = cumulative[k - 1] + std::hypot(plane[k].x - plane[k - 1].x, plane[k].y - plane[k - 1].y);

    ZoneOutcome out;
    out.offsets.reserve(stops.size());
    std::vector<double> positions;
    positions.reserve(stops.size());
    // A shape with fewer than two points has no segments, so each stop gets an infinite offset and
    // position 0.
    const size_t segments = plane.size() < 2 ? 0 : plane.size() - 1;
    std::vector<double> squared(segments);
    for (const LatLon& stop : stops) {
        const auto projected = tm.project(stop.lat, stop.lon);
        const double sx = projected.first, sy = projected.second;
        auto foot = [&](size_t k, double& t, double& u, double& fx, double& fy) {
            double dx = plane[k + 1].x - plane[k].x, dy = plane[k + 1].y - plane[k].y;
            u = dx * dx + dy * dy;
            t = 0.0;
            if (u != 0.0) {  // a NaN length takes this branch and poisons the distance
                t = ((sx - plane[k].x) * dx + (sy - plane[k].y) * dy) / u;
                // Clamping t keeps the foot on the segment, so a stop beyond either end is
                // measured to that end point.
                t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
            }
            fx = sx - (plane[k].x + t * dx);
            fy = sy - (plane[k].y + t * dy);
        };
        // hypot is slow: find the nearest segments by squared distance first,
        // then decide among those few exactly.
        double nearest = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < segments; ++k) {
            double t, u, fx, fy;
            foot(k, t, u, fx, fy);
            squared[k] = fx * fx + fy * fy;
            if (squared[k] < nearest) nearest = squared[k];
        }
        // Widening the minimum by one part in a billion lets segments that differ from it only by
        // rounding be rechecked with hypot.
        const double close = nearest * (1.0 + 1e-9);
        double best = std::numeric_limits<double>::infinity();
        double position = 0.0;
        for (size_t k = 0; k < segments; ++k) {
            if (!(squared[k] <= close)) continue;
            double t, u, fx, fy;
            foot(k, t, u, fx, fy);
            double d = std::hypot(fx, fy);
            if (d < best) {  // ties keep the earlier segment; NaN never wins
                best = d;
                position = cumulative[k] + std::sqrt(u) * t;
            }
        }
        out.offsets.push_back(best);
        positions.push_back(position);
    }
    // Positions must never fall and the last must lie beyond the first: 0, 50, 50, 120 is
    // monotonic, but all-equal positions are not. With fewer than two stops, monotonic keeps its
    // default.
    if (positions.size() >= 2) {
        bool ordered = true;
        for (size_t i = 1; i < positions.size() && ordered; ++i) ordered = positions[i] >= positions[i - 1];
        out.monotonic = ordered && positions.back() > positions.front();
    }
    return out;
}

}  // namespace meridel

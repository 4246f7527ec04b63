#include "crop/request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <tuple>
#include <charconv>
#include <cmath>
#include <set>

#include "csv/text.h"

namespace meridel {

namespace {

constexpr double kEdge = 1e-9;

// Shortest round-trip form without exponent or a trailing ".0".
std::string plain_number(double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

bool on_segment(const Point& a, const Point& b, double x, double y) {
    const auto [x0, y0] = a;
    const auto [x1, y1] = b;
    double length = std::hypot(x1 - x0, y1 - y0);
    double d = length > 0 ? std::fabs((x - x0) * (y1 - y0) - (y - y0) * (x1 - x0)) / length : std::hypot(x - x0, y - y0);
    return d <= kEdge && std::min(x0, x1) - kEdge <= x && x <= std::max(x0, x1) + kEdge &&
           std::min(y0, y1) - kEdge <= y && y <= std::max(y0, y1) + kEdge;
}

bool on_ring(const Ring& ring, double x, double y) {
    for (size_t i = 0; i + 1 < ring.size(); ++i)
        if (on_segment(ring[i], ring[i + 1], x, y)) return true;
    return false;
}

bool crosses(const Ring& ring, double x, double y) {
    bool inside = false;
    for (size_t i = 0; i + 1 < ring.size(); ++i) {
        const auto [x0, y0] = ring[i];
        const auto [x1, y1] = ring[i + 1];
        if ((y0 > y) != (y1 > y) && x < x0 + (x1 - x0) * (y - y0) / (y1 - y0)) inside = !inside;
    }
    return inside;
}

// A decimal with optional sign, fraction and exponent, or inf, infinity, nan in any case.
std::optional<double> coordinate(std::string_view text) {
    text = csv::trim_white_space(text);
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    auto lower_equals = [&](std::string_view word) {
        if (body.size() != word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(body[i])) != word[i]) return false;
        return true;
    };
    if (lower_equals("inf") || lower_equals("infinity")) return negative ? -INFINITY : INFINITY;
    if (lower_equals("nan")) return NAN;
    if (body[0] != '.' && (body[0] < '0' || body[0] > '9')) return std::nullopt;
    double value;
    auto r = std::from_chars(body.data(), body.data() + body.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow and underflow still name a number.
        value = std::strtod(std::string(body).c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

std::optional<std::string> request_error(const CropRequest& request) {
    if (request.bbox && request.polygon) return std::string("pass either bbox or polygon, not both");
    if (!request.has_area() && !request.start_date && !request.end_date && !request.routes && !request.exclude_trips)
        return std::string("nothing to crop: pass an area, a date window, routes and/or trips to exclude");
    if (request.polygon) return validate_polygon(*request.polygon);
    return std::nullopt;
}

std::optional<std::string> validate_polygon(const Polygon& polygon) {
    if (polygon.empty()) return std::string("crop polygon has no parts");
    for (const Part& part : polygon) {
        if (part.empty()) return std::string("crop polygon part has no outer ring");
        for (const Ring& ring : part)
            for (const auto& [lon, lat] : ring) {
                if (!std::isfinite(lon) || !std::isfinite(lat)) return std::string("crop polygon has a non-finite coordinate");
                if (std::fabs(lon) > 180 || std::fabs(lat) > 90)
                    return "crop polygon coordinate out of range: (" + plain_number(lon) + ", " + plain_number(lat) + ")";
            }
        std::set<Point> distinct(part[0].begin(), part[0].end());
        if (distinct.size() < 3) return std::string("crop polygon needs at least three distinct points");
    }
    return std::nullopt;
}

Polygon closed_parts(const Polygon& polygon) {
    Polygon closed = polygon;
    for (Part& part : closed)
        for (Ring& ring : part)
            if (!ring.empty() && ring.back() != ring.front()) ring.push_back(ring.front());
    return closed;
}

bool inside_polygon(const Polygon& closed, double x, double y) {
    for (const Part& part : closed) {
        if (part.empty() || part[0].size() < 2) continue;
        if (on_ring(part[0], x, y)) return true;
        if (!crosses(part[0], x, y)) continue;
        bool excluded = false;
        for (size_t h = 1; h < part.size() && !excluded; ++h) {
            const Ring& hole = part[h];
            if (hole.size() < 2 || on_ring(hole, x, y)) continue;
            excluded = crosses(hole, x, y);
        }
        if (!excluded) return true;
    }
    return false;
}

std::optional<TextSet> inside_stops(const std::map<std::string, Table>& tables,
                                                            const CropRequest& request,
                                                            const std::optional<Polygon>& closed) {
    double min_lon, min_lat, max_lon, max_lat;
    if (closed) {
        min_lon = min_lat = INFINITY;
        max_lon = max_lat = -INFINITY;
        for (const Part& part : *closed)
            for (const Ring& ring : part)
                for (const auto& [lon, lat] : ring) {
                    min_lon = std::min(min_lon, lon);
                    max_lon = std::max(max_lon, lon);
                    min_lat = std::min(min_lat, lat);
                    max_lat = std::max(max_lat, lat);
                }
    } else if (request.bbox) {
        std::tie(min_lon, min_lat, max_lon, max_lat) =
            std::tuple((*request.bbox)[0], (*request.bbox)[1], (*request.bbox)[2], (*request.bbox)[3]);
    } else {
        return std::nullopt;
    }
    TextSet inside;
    auto it = tables.find("stops.txt");
    if (it == tables.end()) return inside;
    const Table& stops = it->second;
    auto id = stops.column("stop_id"), lat_col = stops.column("stop_lat"), lon_col = stops.column("stop_lon");
    if (!id || !lat_col || !lon_col) return inside;
    for (size_t r = 0; r < stops.size(); ++r) {
        RowView row = stops.view(r);
        std::optional<double> lat = coordinate(row.field(*lat_col));
        if (!lat) continue;
        std::optional<double> lon = coordinate(row.field(*lon_col));
        if (!lon) continue;
        if (!(min_lat <= *lat && *lat <= max_lat && min_lon <= *lon && *lon <= max_lon)) continue;
        if (closed && !inside_polygon(*closed, *lon, *lat)) continue;
        inside.emplace(row.field(*id));
    }
    return inside;
}

}  // namespace meridel

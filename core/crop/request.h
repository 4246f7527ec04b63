// What a crop keeps: an area, a date window, routes and excluded trips; and
// the tests that place stops in the area.
#pragma once
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/same_text.h"
#include "scan/table.h"

namespace meridel {

using Point = std::pair<double, double>;  // longitude, latitude
using Ring = std::vector<Point>;
using Part = std::vector<Ring>;           // the outer ring, then holes
using Polygon = std::vector<Part>;

struct CropRequest {
    std::optional<std::array<double, 4>> bbox;  // min lon, min lat, max lon, max lat
    std::optional<Polygon> polygon;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<TextSet> routes;
    std::optional<TextSet> exclude_trips;
    bool full_trips_only = false;

    bool has_area() const { return bbox || polygon; }
};

// The message for a polygon that cannot be used.
std::optional<std::string> validate_polygon(const Polygon& polygon);
// Why a request cannot be carried out, decided before any work: an area given
// twice, nothing asked for, or a polygon that is none.
std::optional<std::string> request_error(const CropRequest& request);
// Every non-empty ring ending on its first point.
Polygon closed_parts(const Polygon& polygon);
// Even-odd test with holes; points within 1e-9 degrees of an edge are inside.
bool inside_polygon(const Polygon& closed, double lon, double lat);

// The stop_ids placed in the area; absent without an area.
std::optional<TextSet> inside_stops(const std::map<std::string, Table>& tables,
                                                            const CropRequest& request,
                                                            const std::optional<Polygon>& closed);

}  // namespace meridel

"""Reading a crop polygon from a GeoJSON file."""

from __future__ import annotations

import json
import math
from typing import Any, List, Tuple

Point = Tuple[float, float]
Parts = List[List[List[Point]]]


class GeoJSONError(ValueError):
    """A GeoJSON file that cannot serve as a crop polygon; the message says why."""


def _number(value: Any, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise GeoJSONError(f"{where}: a coordinate must be a number, not {json.dumps(value)[:40]}")
    number = float(value)
    if not math.isfinite(number):
        raise GeoJSONError(f"{where}: a coordinate must be finite")
    return number


# Tuples as well as lists: an object's __geo_interface__ gives tuples.
_ARRAY = (list, tuple)


def _ring(value: Any, where: str) -> List[Point]:
    if not isinstance(value, _ARRAY):
        raise GeoJSONError(f"{where}: a ring must be an array of positions")
    ring = []
    for i, position in enumerate(value):
        at = f"{where}, position {i}"
        if not isinstance(position, _ARRAY) or len(position) < 2:
            raise GeoJSONError(f"{at}: a position must be an array [longitude, latitude]")
        ring.append((_number(position[0], at), _number(position[1], at)))
    return ring


def _polygon(value: Any, where: str) -> List[List[Point]]:
    if not isinstance(value, _ARRAY) or not value:
        raise GeoJSONError(f"{where}: a polygon needs an array of rings, the first its outer boundary")
    return [_ring(ring, f"{where}, ring {i}") for i, ring in enumerate(value)]


def geometry_parts(document: Any) -> Parts:
    """The polygon parts of a Polygon or MultiPolygon geometry, of the geometry
    of a Feature, or of the one feature of a FeatureCollection."""
    if not isinstance(document, dict):
        raise GeoJSONError("expected a GeoJSON object")
    kind = document.get("type")
    if kind == "FeatureCollection":
        features = document.get("features")
        if not isinstance(features, _ARRAY) or len(features) != 1:
            count = len(features) if isinstance(features, _ARRAY) else "no"
            raise GeoJSONError(f"a FeatureCollection must hold exactly one feature, this one has {count}")
        return geometry_parts(features[0])
    if kind == "Feature":
        geometry = document.get("geometry")
        if geometry is None:
            raise GeoJSONError("the feature has no geometry")
        return geometry_parts(geometry)
    coordinates = document.get("coordinates")
    if kind == "Polygon":
        return [_polygon(coordinates, "Polygon")]
    if kind == "MultiPolygon":
        if not isinstance(coordinates, _ARRAY) or not coordinates:
            raise GeoJSONError("MultiPolygon: coordinates must be a non-empty array of polygons")
        return [_polygon(p, f"MultiPolygon, polygon {i}") for i, p in enumerate(coordinates)]
    raise GeoJSONError(f"expected a Polygon or MultiPolygon geometry, got {json.dumps(kind)[:40]}")


def load_polygon(path: str) -> Parts:
    """Reads `path`; OSError when it cannot be read, GeoJSONError when it is not
    a usable polygon."""
    with open(path, "rb") as f:
        data = f.read(64 * 1024 * 1024 + 1)
    if len(data) > 64 * 1024 * 1024:
        raise GeoJSONError("the file is larger than 64 MiB")
    try:
        document = json.loads(data)
    except (ValueError, RecursionError) as e:
        raise GeoJSONError(f"not valid JSON: {e}") from None
    return geometry_parts(document)

"""Checks and conversions of the three functions' arguments, made before the
core is called, so that a request that cannot work fails at once and says why."""

from __future__ import annotations

import errno as _errno
import json
import math
import os
import stat
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Type

from .geojson import GeoJSONError, Parts, geometry_parts

BUDGETS = ("max_entry_bytes", "max_total_bytes", "max_rows", "max_columns", "max_notices_per_file")
Box = Tuple[float, float, float, float]


class _Worded:
    """Keeps the wording of the core's messages ("cannot open PATH: ...
    (os error 2)") as the text of a standard OSError subclass, whose own text
    would be "[Errno 2] ...: 'PATH'"."""

    text: str

    def __str__(self) -> str:
        return self.text


class FeedFileNotFoundError(_Worded, FileNotFoundError):
    pass


class FeedIsADirectoryError(_Worded, IsADirectoryError):
    pass


class FeedNotADirectoryError(_Worded, NotADirectoryError):
    pass


class FeedPermissionError(_Worded, PermissionError):
    pass


class FeedOSError(_Worded, OSError):
    pass


_BY_ERRNO: Dict[int, Type[OSError]] = {
    _errno.ENOENT: FeedFileNotFoundError,
    _errno.EISDIR: FeedIsADirectoryError,
    _errno.ENOTDIR: FeedNotADirectoryError,
    _errno.EACCES: FeedPermissionError,
    _errno.EPERM: FeedPermissionError,
}


def path_error(number: int, path: Any, text: str) -> OSError:
    """An OSError of the standard subclass for `number`, with errno, strerror
    and filename set, whose text is `text`."""
    error = _BY_ERRNO.get(number, FeedOSError)(number, os.strerror(number), path)
    error.text = text  # type: ignore[attr-defined]
    return error


def _shown(path: Any) -> str:
    # As the core decodes the paths it quotes.
    return os.fsdecode(path)


def check_input(path: Any) -> None:
    """Raises the core's "cannot open" error, as FileNotFoundError,
    IsADirectoryError or PermissionError, for a feed that cannot be opened.
    Only looks: a FIFO or a device is left for the core to open."""
    try:
        status = os.stat(path)
    except OSError as e:
        if e.errno is None:
            raise
        raise path_error(e.errno, path, f"cannot open {_shown(path)}: {e.strerror} (os error {e.errno})") from None
    except ValueError:
        return  # a NUL in the path: the core says so
    if stat.S_ISDIR(status.st_mode):
        number = _errno.EISDIR
    elif not os.access(path, os.R_OK):
        number = _errno.EACCES
    else:
        return
    raise path_error(number, path, f"cannot open {_shown(path)}: {os.strerror(number)} (os error {number})")


def check_output_folder(output: Any) -> None:
    """Raises FileNotFoundError (or NotADirectoryError, PermissionError) naming
    the output when its folder cannot take it, and an OSError when the output
    may not be written at all, before any work is done."""
    try:
        folder = os.path.dirname(os.fspath(output)) or os.curdir
        status = os.stat(folder)
    except OSError as e:
        if e.errno is None:
            raise
        reason = "does not exist" if e.errno == _errno.ENOENT else f"cannot be reached: {e.strerror}"
        raise path_error(e.errno, output, f"cannot write {_shown(output)}: the folder {_shown(folder)} {reason}") \
            from None
    except (TypeError, ValueError):
        return  # the core names the argument
    if not stat.S_ISDIR(status.st_mode):
        raise path_error(_errno.ENOTDIR, output,
                         f"cannot write {_shown(output)}: {_shown(folder)} is not a folder")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise path_error(_errno.EACCES, output,
                         f"cannot write {_shown(output)}: no permission to write in the folder {_shown(folder)}")
    # The core refuses these too, but only once the feed is read: a device,
    # a pipe or a folder would be replaced, another write's staging file published.
    try:
        existing = os.lstat(output)
    except OSError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode) and not stat.S_ISLNK(existing.st_mode):
        raise path_error(_errno.EEXIST, output, "output path is not a regular file; refusing to replace it")
    if os.fsdecode(output).endswith(".zip.part"):
        raise path_error(_errno.EINVAL, output,
                         'output path ends in ".zip.part", the name of a staging file; refusing to write it')


def check_budgets(options: Dict[str, Any]) -> None:
    # The core takes any integer-like value, True included, which is never meant.
    for name in BUDGETS:
        if isinstance(options.get(name), bool):
            raise TypeError(f"argument '{name}': expected int or None, got bool")


def explain_reference_error(error: ValueError) -> ValueError:
    """The core's refusal of a reference date, with the forms it takes."""
    text = str(error)
    if text.startswith("invalid reference_date:"):
        return ValueError(f"{text} (expected YYYYMMDD or a datetime.date)")
    if text.startswith("invalid reference_time:") and "datetime.time" not in text:
        return ValueError(text.replace("(expected HH:MM or HH:MM:SS)", "(expected HH:MM, HH:MM:SS or a datetime.time)"))
    return error


# ---- crop requests ----------------------------------------------------------

def bbox_problem(box: Sequence[float], names: Sequence[str]) -> Optional[str]:
    """Why a (west, south, east, north) box can hold nothing, named by `names`; None when it is usable."""
    for value, name in zip(box, names):
        if not math.isfinite(value):
            return f"{name} must be a finite number, got {value}"
    west, south, east, north = box
    for value, name, limit in zip(box, names, (180, 90, 180, 90)):
        if not -limit <= value <= limit:
            axis = "longitude" if limit == 180 else "latitude"
            return f"{name} {value:g} is not a {axis} (-{limit} to {limit})"
    if west > east:
        return (f"{names[0]} {west:g} is east of {names[2]} {east:g}; a box that crosses the 180th meridian "
                f"needs a polygon of two parts")
    if south > north:
        return f"{names[1]} {south:g} is north of {names[3]} {north:g}"
    return None


def crop_bbox(bbox: Any) -> Optional[Box]:
    """A box as a tuple of four floats, from any sequence of four numbers."""
    if bbox is None:
        return None
    try:
        if isinstance(bbox, (str, bytes, dict)):
            raise TypeError
        items = list(bbox)
        if len(items) != 4 or any(isinstance(v, bool) or isinstance(v, (str, bytes)) for v in items):
            raise TypeError
        box = (float(items[0]), float(items[1]), float(items[2]), float(items[3]))
    except (TypeError, ValueError):
        raise TypeError("argument 'bbox': expected four numbers (min_lon, min_lat, max_lon, max_lat), got "
                        f"{_short(bbox)}") from None
    problem = bbox_problem(box, ("min_lon", "min_lat", "max_lon", "max_lat"))
    if problem:
        raise ValueError(f"bbox: {problem}")
    return box


def crop_polygon(polygon: Any) -> Any:
    """A GeoJSON Polygon or MultiPolygon (a geometry, a Feature, a
    FeatureCollection of one, or an object with __geo_interface__) as the
    parts the core takes; anything else as given."""
    geo = getattr(polygon, "__geo_interface__", None)
    if isinstance(geo, dict):
        polygon = geo
    if not isinstance(polygon, dict):
        return polygon
    try:
        parts: Parts = geometry_parts(polygon)
    except GeoJSONError as e:
        raise GeoJSONError(f"polygon: {e}") from None
    return parts


def window_problem(start: Optional[str], end: Optional[str]) -> Optional[str]:
    """Why a date window is empty: its start after its end (both YYYYMMDD texts)."""
    if start is None or end is None:
        return None
    start, end = start.strip(), end.strip()
    if len(start) == len(end) == 8 and start.isdigit() and end.isdigit() and start > end:
        return f"{start} is after {end}"
    return None


def check_request(bbox: Optional[Box], polygon: Any, start_date: Optional[str], end_date: Optional[str],
                  full_trips_only: Any, routes: Any, exclude_trips: Any) -> None:
    """Refuses the crops that can be known to keep nothing, or to ignore part of the request."""
    window = window_problem(start_date, end_date)
    if window:
        raise ValueError(f"the date window is empty: start_date {window.replace(' is after ', ' is after end_date ')}")
    if routes is not None and not isinstance(routes, (str, bytes)) and hasattr(routes, "__len__") \
            and len(routes) == 0:
        raise ValueError("routes is empty, so no trip could be kept; pass None to keep every route")
    others = start_date is not None or end_date is not None or routes is not None or exclude_trips is not None
    if full_trips_only is True and bbox is None and polygon is None and others:
        raise ValueError("full_trips_only needs an area (bbox or polygon): it keeps the trips whose every stop "
                         "is inside it")


class UnknownRoutesError(ValueError):
    """None of the routes a crop asked for is in the feed."""

    def __init__(self, message: str, unknown: List[str], known: List[str]) -> None:
        super().__init__(message)
        self.unknown = unknown
        self.known = known


def quoted_ids(ids: Iterable[str], limit: int = 10) -> str:
    items = list(ids)
    text = ", ".join(json.dumps(i, ensure_ascii=False) for i in items[:limit])
    return text + (f", … ({len(items)} in all)" if len(items) > limit else "")


def unknown_routes(routes: Optional[Sequence[str]], report: Dict[str, Any]) -> Optional[UnknownRoutesError]:
    """The error for a crop that kept no trip because none of `routes` is in the feed."""
    known = report.get("source_routes")
    if not routes or known is None or report["row_counts"].get("trips.txt", 0):
        return None
    known_set = set(known)
    if any(r in known_set for r in routes):
        return None
    unknown = list(dict.fromkeys(routes))
    listed = f"its routes are {quoted_ids(known)}" if known else "it has no routes"
    return UnknownRoutesError(f"none of the routes asked for is in the feed: {quoted_ids(unknown)}; {listed}",
                              unknown, list(known))


def _short(value: Any, limit: int = 40) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "…"

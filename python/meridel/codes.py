"""Every notice code the engine can emit, with its usual severity and a
one-line description. The text report, the HTML report and the reference
page in docs/codes.md all read this one table, and the catalogue of the
extended checks for theirs; `python -m meridel.codes` rewrites that page."""

from __future__ import annotations

import functools
import json
from typing import Dict, List, NamedTuple


class Code(NamedTuple):
    severity: str
    description: str


# Grouped by the stage that emits them; the reference page sorts them.
CODES: dict[str, Code] = {
    # Archive and tables
    "duplicate_zip_entry": Code("ERROR", "The archive holds two members with the same name; neither copy is read."),
    "invalid_input_files_in_subfolder": Code(
        "ERROR", "Known feed files sit in a subfolder of the archive instead of at its root."),
    "unknown_file": Code("INFO", "A member of the archive is not one of the known feed files; it is kept as is."),
    "unreadable_file": Code(
        "ERROR", "A file could not be read whole (corrupt data, unsupported compression or a budget reached)."),
    "empty_file": Code("ERROR", "A file is empty or has a header but no data rows."),
    "csv_parsing_failed": Code("ERROR", "A record could not be parsed as CSV (for example an unclosed quote)."),
    "invalid_character": Code("ERROR", "A value or header is not valid UTF-8 text."),
    "empty_column_name": Code("WARNING", "A header column has an empty name."),
    "duplicated_column": Code("ERROR", "A header names the same column twice."),
    "missing_required_column": Code("ERROR", "A file lacks a column that it must have."),
    "unknown_column": Code("INFO", "A header names a column that the file does not define; it is ignored."),
    "too_many_rows": Code("ERROR", "A file has more rows than the max_rows budget; the rest was not read."),
    "invalid_row_length": Code("ERROR", "A row has a different number of fields than the header."),
    "empty_row": Code("WARNING", "A row has no values at all."),
    "leading_or_trailing_whitespaces": Code("WARNING", "Values start or end with white space (trimmed on reading)."),
    "new_line_in_value": Code("WARNING", "A value contains a line break."),
    "missing_required_file": Code("ERROR", "A file every feed must have is absent."),
    "missing_calendar_and_calendar_date_files": Code(
        "ERROR", "Neither calendar.txt nor calendar_dates.txt is present, so no service has dates."),
    "missing_recommended_file": Code("WARNING", "A file that feeds should have is absent."),
    "more_than_one_entity": Code("ERROR", "A file that may hold only one row holds several."),
    "duplicate_key": Code("ERROR", "Two rows share the same key (for example the same stop_id)."),
    "notice_limit_reached": Code(
        "ERROR", "More notices of a file than max_notices_per_file; the rest were counted, not listed. "
        "With a blockId: a block has more trip pairs than the overlap check examines (10,000, a fixed "
        "cap that no option raises); its other pairs were not checked."),
    # Values
    "missing_required_field": Code("ERROR", "A required value is empty."),
    "invalid_integer": Code("ERROR", "A value is not a valid integer."),
    "invalid_float": Code("ERROR", "A value is not a valid decimal number."),
    "number_out_of_range": Code("ERROR", "A number is outside the range its field allows."),
    "invalid_date": Code("ERROR", "A date is not a valid YYYYMMDD date."),
    "invalid_time": Code("ERROR", "A time is not a valid H:MM:SS or HH:MM:SS time."),
    "invalid_timezone": Code("ERROR", "A time zone is not a name of the IANA time-zone database."),
    "unexpected_enum_value": Code("WARNING", "A value is not one of those its field allows."),
    # References and cross-row rules
    "foreign_key_violation": Code("ERROR", "A value refers to an id that does not exist in the file it points to."),
    "forbidden_geography_id": Code(
        "ERROR", "A stop time names more than one of stop_id, location_group_id and location_id."),
    "stop_without_location": Code("ERROR", "A stop, station or entrance has no coordinates."),
    "point_near_origin": Code("WARNING", "A stop lies within one degree of latitude 0, longitude 0."),
    "point_near_pole": Code("WARNING", "A stop lies within one degree of a pole."),
    "station_with_parent_station": Code("ERROR", "A station names a parent station; stations cannot have one."),
    "wrong_parent_location_type": Code("ERROR", "A stop's parent station has a location type it cannot have."),
    "route_networks_specified_in_more_than_one_file": Code(
        "ERROR", "Networks are given both in routes.txt and in route_networks.txt."),
    "route_both_short_and_long_name_missing": Code("ERROR", "A route has neither a short nor a long name."),
    "inconsistent_agency_timezone": Code("ERROR", "The agencies of the feed do not share one time zone."),
    "start_and_end_range_equal": Code("WARNING", "A frequency window starts and ends at the same time."),
    "start_and_end_range_out_of_order": Code("ERROR", "A date or time range ends before it starts."),
    # Calendars and the reference moment
    "service_has_no_active_day_of_the_week": Code("WARNING", "A calendar row runs on no day of the week."),
    "calendar_span_truncated": Code(
        "WARNING", "A calendar row spans more than 4000 days; only the first 4000 were expanded."),
    "service_expansion_truncated": Code(
        "WARNING", "The calendars expand to too many service days; later days were not considered."),
    "expired_calendar": Code("WARNING", "A service's last day lies before the reference date."),
    "no_service_on_reference_date": Code("WARNING", "No service runs on the reference date."),
    "no_trips_at_reference_time": Code("WARNING", "No trip is under way at the reference time."),
    "service_level_below_baseline": Code(
        "WARNING", "Fewer than half the trips of an average day of the feed run at the reference moment."),
    "route_inactive_on_reference_date": Code(
        "WARNING", "A route that runs on most days of the feed does not run on the reference date."),
    # Trips, frequencies, shapes and blocks
    "unusable_trip": Code("ERROR", "A trip has fewer than two stop times, so it cannot be travelled."),
    "missing_trip_edge": Code("ERROR", "The first or last stop time of a trip lacks its arrival or departure time."),
    "departure_before_arrival": Code("ERROR", "A stop time departs before it arrives."),
    "stop_time_with_arrival_before_previous_departure_time": Code(
        "ERROR", "A stop time arrives before the trip left its previous stop."),
    "stop_time_with_only_arrival_or_departure_time": Code(
        "ERROR", "A stop time gives an arrival time or a departure time, but not both."),
    "stop_time_timepoint_without_times": Code("ERROR", "A stop time marked as an exact timepoint has no times."),
    "decreasing_or_equal_stop_time_distance": Code(
        "ERROR", "shape_dist_traveled does not increase along a trip's stop times."),
    "overlapping_frequency": Code("ERROR", "Two frequency windows of one trip overlap."),
    "single_shape_point": Code("WARNING", "A shape has a single point."),
    "unused_shape": Code("WARNING", "No trip uses a shape."),
    "decreasing_shape_distance": Code("ERROR", "shape_dist_traveled decreases along a shape."),
    "equal_shape_distance_same_coordinates": Code(
        "WARNING", "Two consecutive shape points repeat the same point and distance."),
    "equal_shape_distance_diff_coordinates": Code(
        "ERROR", "Two consecutive shape points at different places have the same distance."),
    "block_trips_with_overlapping_stop_times": Code(
        "ERROR", "Two trips of one vehicle block overlap in time on a day both run."),
    # Readiness
    "trips_without_shapes": Code("INFO", "Some trips have no usable shape; their distances will be straight lines."),
    "shape_dist_in_kilometers": Code("INFO", "shape_dist_traveled looks like kilometres rather than metres."),
    "shape_dist_in_miles": Code("INFO", "shape_dist_traveled looks like miles; one notice for the feed, with "
                                        "the number of trips (their distances still serve)."),
    "shape_dist_ratio_implausible": Code(
        "WARNING", "shape_dist_traveled does not match the trip's length on the ground."),
    "chord_only_shape": Code(
        "WARNING", "A shape has no more points than its trip has stops, so it only joins the stops."),
    "stop_far_from_shape": Code("WARNING", "A stop lies more than 100 m from its trip's shape."),
    "fare_attribute_not_priceable": Code("WARNING", "A fare has no usable price or currency."),
    "fare_without_agency_id": Code(
        "WARNING", "A fare names no agency although the feed has several, so its routes are ambiguous."),
    "no_fare_information": Code("INFO", "The feed has no fares."),
    "partial_fare_coverage": Code("WARNING", "Fewer than one route in five has a fare that applies to it."),
}

SEVERITIES = ("ERROR", "WARNING", "INFO")

# Faults an extended check would find that a code of the scan already
# reports: the extended twin is left out so that no fault is reported twice.
# Extended code -> the scan's code.
SCAN_TWINS: dict[str, str] = {
    "location_without_parent_station": "missing_required_field",
    "missing_feed_info": "missing_recommended_file",
    "missing_required_agency_id": "missing_required_field",
    "unused_trip": "unusable_trip",
}


class ExtendedCode(NamedTuple):
    family: str
    severity: str
    description: str


@functools.lru_cache(maxsize=1)
def extended_codes() -> Dict[str, ExtendedCode]:
    """The codes of the extended checks, from the engine's catalogue, in its order."""
    from . import _checks

    return {c["code"]: ExtendedCode(f["name"], c["severity"], c["meaning"])
            for f in json.loads(_checks.catalogue()) for c in f["codes"]}


def describe(code: str) -> str:
    """The one-line description of a code, or a plain note for one the tables lack."""
    entry = CODES.get(code)
    if entry:
        return entry.description
    extended = extended_codes().get(code)
    return extended.description if extended else "(no description)"


def _cell(text: str) -> str:
    return text.replace("|", "\\|")


def reference_page() -> str:
    """The Markdown reference page of all codes, by severity then name."""
    lines = [
        "# Notice codes",
        "",
        "Every finding meridel reports has one of these codes: the scan's, by",
        "severity, then those of the extended checks, by family. The severity is the",
        "usual one; `notice_limit_reached` is a WARNING when only empty rows were",
        "left out. Generated by `python -m meridel.codes docs/codes.md`; do not edit",
        "by hand.",
        "",
    ]
    for severity in SEVERITIES:
        lines += [f"## {severity}", "", "| Code | Meaning |", "|---|---|"]
        for code in sorted(c for c, e in CODES.items() if e.severity == severity):
            lines.append(f"| `{code}` | {CODES[code].description} |")
        lines.append("")
    return "\n".join(lines + extended_section())


def extended_section() -> List[str]:
    """The extended checks by family, and the faults they leave to the scan."""
    from . import check_families

    lines = [
        "## Extended checks",
        "",
        "`meridel scan --extended` (and `meridel.check_feed`) runs these families",
        "of checks after the scan, in the same read. `--select` and `--ignore` take",
        "family names and codes.",
        "",
    ]
    for family in check_families():
        lines += [f"### {family['name']}", "", _cell(family["meaning"]), "",
                  "| Code | Severity | Meaning |", "|---|---|---|"]
        for c in family["codes"]:
            lines.append(f"| `{c['code']}` | {c['severity']} | {_cell(c['meaning'])} |")
        lines.append("")
    lines += [
        "### Left to the scan",
        "",
        "Faults that an extended check would find and a code of the scan already",
        "reports: the scan reports them, once.",
        "",
        "| Extended check | Reported by the scan as |",
        "|---|---|",
    ]
    lines += [f"| `{twin}` | `{code}` |" for twin, code in sorted(SCAN_TWINS.items())]
    lines.append("")
    return lines


if __name__ == "__main__":
    import pathlib
    import sys

    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else None
    if target:
        target.write_text(reference_page() + "\n", encoding="utf-8")
    else:
        print(reference_page())

"""The field checks: every value of the 17 described files against its kind."""

import pytest

from feeds import MINIMAL, feed, notices, scan, zip_bytes

SEVERITY = {"invalid_date": "ERROR", "invalid_time": "ERROR", "invalid_integer": "ERROR", "invalid_float": "ERROR",
            "number_out_of_range": "ERROR", "unexpected_enum_value": "WARNING", "invalid_timezone": "ERROR",
            "missing_required_field": "ERROR", "new_line_in_value": "WARNING"}


def csv_value(value):
    if any(c in value for c in ',"\n\r'):
        return '"' + value.replace('"', '""') + '"'
    return value


def value_notices(report, file, field):
    """The rules' per-value notices about one column."""
    return [n for n in report["notices"]
            if n["context"].get("filename") == file and n["context"].get("fieldName") == field
            and n["code"] in SEVERITY]


KIND_CASES = [
    # times: hours of one to three digits, '+' parts, minutes and seconds below 60
    ("stop_times.txt", "arrival_time", "25:30:00", None),
    ("stop_times.txt", "arrival_time", "0:00:00", None),
    ("stop_times.txt", "arrival_time", "999:59:59", None),
    ("stop_times.txt", "arrival_time", "+8:+5:00", None),
    ("stop_times.txt", "arrival_time", "1234:00:00", "invalid_time"),
    ("stop_times.txt", "arrival_time", "7:5:00", "invalid_time"),
    ("stop_times.txt", "arrival_time", "07:60:00", "invalid_time"),
    ("stop_times.txt", "arrival_time", "24:00:60", "invalid_time"),
    ("stop_times.txt", "arrival_time", "12:00", "invalid_time"),
    ("stop_times.txt", "departure_time", "+:00:00", "invalid_time"),
    ("stop_times.txt", "departure_time", "12:-5:00", "invalid_time"),
    ("frequencies.txt", "start_time", "08:00:00:00", "invalid_time"),
    # dates: leap years, year 0000, separators
    ("calendar.txt", "start_date", "20240229", None),
    ("calendar.txt", "start_date", "20230229", "invalid_date"),
    ("calendar.txt", "start_date", "19000229", "invalid_date"),
    ("calendar.txt", "start_date", "20000229", None),
    ("calendar.txt", "start_date", "00000101", None),
    ("calendar.txt", "end_date", "2024-02-29", "invalid_date"),
    ("calendar.txt", "end_date", "20241301", "invalid_date"),
    ("calendar.txt", "end_date", "20240431", "invalid_date"),
    ("calendar_dates.txt", "date", "2024011", "invalid_date"),
    ("feed_info.txt", "feed_end_date", "2024O101", "invalid_date"),
    # integers: signs, 64-bit overflow, range
    ("routes.txt", "route_sort_order", "+7", None),
    ("routes.txt", "route_sort_order", "-1", "number_out_of_range"),
    ("routes.txt", "route_sort_order", "1.0", "invalid_integer"),
    ("routes.txt", "route_sort_order", "1e3", "invalid_integer"),
    ("routes.txt", "route_sort_order", "9223372036854775807", None),
    ("routes.txt", "route_sort_order", "9223372036854775808", "invalid_integer"),
    ("pathways.txt", "stair_count", "-9223372036854775808", None),
    ("pathways.txt", "stair_count", "-9223372036854775809", "invalid_integer"),
    ("pathways.txt", "stair_count", "+-1", "invalid_integer"),
    ("frequencies.txt", "headway_secs", "0", "number_out_of_range"),
    ("stop_times.txt", "stop_sequence", "-0", None),
    # floats: syntax, words that parse but are not finite, overflow to infinity
    ("stop_times.txt", "shape_dist_traveled", ".5", None),
    ("stop_times.txt", "shape_dist_traveled", "5.", None),
    ("stop_times.txt", "shape_dist_traveled", "-0.5", "number_out_of_range"),
    ("stop_times.txt", "shape_dist_traveled", "0x10", "invalid_float"),
    ("stop_times.txt", "shape_dist_traveled", "1e", "invalid_float"),
    ("stop_times.txt", "shape_dist_traveled", "1.2.3", "invalid_float"),
    ("stop_times.txt", "shape_dist_traveled", "1e999", "number_out_of_range"),
    ("levels.txt", "level_index", "-3.5e2", None),
    ("levels.txt", "level_index", "nan", "number_out_of_range"),
    ("levels.txt", "level_index", "-INF", "number_out_of_range"),
    ("fare_attributes.txt", "price", "Infinity", "number_out_of_range"),
    ("fare_attributes.txt", "price", "infinit", "invalid_float"),
    # coordinates: inclusive bounds
    ("stops.txt", "stop_lat", "95", "number_out_of_range"),
    ("stops.txt", "stop_lat", "abc", "invalid_float"),
    ("stops.txt", "stop_lat", "1e1", None),
    ("stops.txt", "stop_lat", "4 5", "invalid_float"),
    ("stops.txt", "stop_lat", "-90", None),
    ("stops.txt", "stop_lat", "90.000001", "number_out_of_range"),
    ("stops.txt", "stop_lat", "NaN", "number_out_of_range"),
    ("stops.txt", "stop_lon", "180", None),
    ("stops.txt", "stop_lon", "-180.5", "number_out_of_range"),
    ("shapes.txt", "shape_pt_lon", "+inf", "number_out_of_range"),
    # enumerations
    ("stops.txt", "location_type", "9", "unexpected_enum_value"),
    ("stops.txt", "location_type", "x", "invalid_integer"),
    ("stops.txt", "location_type", "02", None),
    ("routes.txt", "route_type", "700", "unexpected_enum_value"),
    ("routes.txt", "route_type", "12", None),
    ("calendar_dates.txt", "exception_type", "0", "unexpected_enum_value"),
    ("pathways.txt", "pathway_mode", "0", "unexpected_enum_value"),
    # time zones: exact names of zones and links
    ("agency.txt", "agency_timezone", "Europe/Berlin", None),
    ("agency.txt", "agency_timezone", "Etc/GMT+5", None),
    ("agency.txt", "agency_timezone", "UTC", None),
    ("agency.txt", "agency_timezone", "Europe/Kiev", None),
    ("agency.txt", "agency_timezone", "europe/berlin", "invalid_timezone"),
    ("stops.txt", "stop_timezone", "Mars/Olympus", "invalid_timezone"),
    # text takes anything
    ("stops.txt", "stop_name", "x; %\u00e9", None),
]


@pytest.mark.parametrize("file,field,value,expected", KIND_CASES)
def test_value_kinds(tmp_path, file, field, value, expected):
    report = scan(tmp_path, zip_bytes(feed(**{file: f"{field}\n{csv_value(value)}\n"})))
    found = value_notices(report, file, field)
    if expected is None:
        assert found == []
    else:
        [n] = found
        assert (n["code"], n["severity"]) == (expected, SEVERITY[expected])
        assert n["context"] == {"filename": file, "csvRowNumber": 2, "fieldName": field, "fieldValue": value}


def test_presence(tmp_path):
    # stop_id required and empty; stop_code optional and empty; stop_sequence
    # required but its column absent (the scan's matter, not a value finding).
    stops = "stop_id,stop_code,stop_lat,stop_lon\n,,52.1,21.0\nS2,,52.2,21.1\n"
    stop_times = "trip_id,stop_id,arrival_time\nT1,S2,\n"
    report = scan(tmp_path, zip_bytes(feed(stops=stops, stop_times=stop_times)))
    assert [(n["code"], n["context"]) for n in report["notices"] if "fieldValue" in n["context"]] == [
        ("missing_required_field",
         {"filename": "stops.txt", "csvRowNumber": 2, "fieldName": "stop_id", "fieldValue": ""})]


@pytest.mark.parametrize("file,field,value,expected", [
    ("stops.txt", "stop_name", "a\nb", ["new_line_in_value"]),
    ("stops.txt", "stop_name", "a\rb", ["new_line_in_value"]),
    ("stops.txt", "stop_desc", "0123456\n89abcdefghij", ["new_line_in_value"]),
    ("stops.txt", "stop_desc", "0123456789abcdef\rg", ["new_line_in_value"]),
    ("stops.txt", "stop_desc", "0123456789abcdefgh", []),
    ("calendar.txt", "start_date", "2024\n0101", ["new_line_in_value", "invalid_date"]),
])
def test_line_breaks(tmp_path, file, field, value, expected):
    report = scan(tmp_path, zip_bytes(feed(**{file: f"{field}\n{csv_value(value)}\n"})))
    found = value_notices(report, file, field)
    assert [n["code"] for n in found] == expected
    assert all(n["context"]["fieldValue"] == value for n in found)


@pytest.mark.parametrize("value,quoted", [
    ("x" * 500, "x" * 120 + "\u2026"),
    ("x" * 120, "x" * 120),
    ("\u20ac" * 120, "\u20ac" * 120),
    ("\u20ac" * 121, "\u20ac" * 120 + "\u2026"),
])
def test_quoted_values_are_clipped(tmp_path, value, quoted):
    agency = f"agency_name,agency_url,agency_timezone\nA,http://a.example,{value}\n"
    report = scan(tmp_path, zip_bytes(feed(agency=agency)))
    [n] = notices(report, "invalid_timezone")
    assert n["context"]["fieldValue"] == quoted


def test_unknown_columns(tmp_path):
    # The capitalised header is not stop_id, so its bad values go unexamined;
    # a repeated unknown header is reported per column; files without a field
    # table never report unknown columns.
    stops = "stop_id,Stop_ID,stop_lat,stop_lon,extra,extra\nS1,,52.1,21.0,1,2\nS2,x,52.2,21.1,,\n"
    report = scan(tmp_path, zip_bytes(feed(stops=stops, networks="network_id,whatever\nN,1\n")))
    found = [(n["context"], n["severity"]) for n in notices(report, "unknown_column")]
    assert found == [({"filename": "stops.txt", "fieldName": "Stop_ID"}, "INFO"),
                     ({"filename": "stops.txt", "fieldName": "extra"}, "INFO"),
                     ({"filename": "stops.txt", "fieldName": "extra"}, "INFO")]
    assert [n["code"] for n in report["notices"] if n["context"].get("fieldName") == "Stop_ID"] == ["unknown_column"]


def test_files_checked_in_name_order_after_scan_notices(tmp_path):
    members = feed(trips="route_id,service_id,trip_id,direction_id\nR1,WK,T1,5\n",
                   agency="agency_id,agency_name,agency_url,agency_timezone\nA,Agency,http://a.example,Nowhere\n",
                   stops=MINIMAL["stops.txt"] + "S3,Three,52.3\n")
    report = scan(tmp_path, zip_bytes(members))
    # Later phases append their own findings after these.
    assert [n["code"] for n in report["notices"]][:3] == [
        "invalid_row_length", "invalid_timezone", "unexpected_enum_value"]

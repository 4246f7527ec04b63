"""The hierarchy family: what stop times may name, platforms, levels and
stop_access."""

import pytest

from feeds import check, extended, feed

STOPS_HEAD = "stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station,platform_code,level_id,stop_access\n"
STATION = "ST,Station,52.1,21.0,1,,,,\n"
PATHWAYS_HEAD = "pathway_id,from_stop_id,to_stop_id,pathway_mode,is_bidirectional\n"


def stops(*rows):
    return STOPS_HEAD + STATION + "S1,One,52.1,21.0,0,ST,,,\nS2,Two,52.2,21.1,0,,,,\n" + "".join(rows)


def run(tmp_path, members):
    return check(tmp_path, members, select=["hierarchy"])


def codes(report):
    return [(n["code"], n["context"]["stopId"]) for n in extended(report)]


@pytest.mark.parametrize("row, expected", [
    ("P1,Platform 1,52.1,21.0,0,,1,,\n", [("platform_without_parent_station", "P1")]),
    ("P1,Platform 1,52.1,21.0,,,A,,\n", [("platform_without_parent_station", "P1")]),
    ("P1,Platform 1,52.1,21.0,0,ST,1,,\n", []),
    ("P1,Stop,52.1,21.0,0,,,,\n", []),
    ("P1,Station,52.1,21.0,1,,1,,\n", []),  # platform_code on a station is no platform
    # stop_access belongs to stops, and only to stops in a station.
    ("X1,Node,52.1,21.0,3,ST,,,1\n", [("stop_access_specified_for_incorrect_location", "X1")]),
    ("X1,Station,52.1,21.0,1,,,,0\n", [("stop_access_specified_for_incorrect_location", "X1")]),
    ("X1,Stop,52.1,21.0,0,,,,1\n", [("stop_access_specified_for_stop_with_no_parent_station", "X1")]),
    ("X1,Stop,52.1,21.0,0,ST,,,1\n", []),
])
def test_stop_rows(tmp_path, row, expected):
    assert codes(run(tmp_path, feed(stops=stops(row)))) == expected


def test_stop_row_contexts(tmp_path):
    report = run(tmp_path, feed(stops=stops("P1,Platform 1,52.1,21.0,0,,7,,\n", "X1,Node,52.1,21.0,3,ST,,,1\n")))
    assert [(n["code"], n["severity"], n["context"]) for n in extended(report)] == [
        ("platform_without_parent_station", "INFO",
         {"csvRowNumber": 5, "filename": "stops.txt", "stopId": "P1", "stopName": "Platform 1", "platformCode": "7"}),
        ("stop_access_specified_for_incorrect_location", "ERROR",
         {"csvRowNumber": 6, "filename": "stops.txt", "stopId": "X1", "stopName": "Node", "locationType": 3, "stopAccess": "1"}),
    ]


@pytest.mark.parametrize("location_type, fires", [("1", True), ("2", True), ("3", True), ("4", True), ("0", False),
                                                  ("", False)])
# Located or not, the location is found: rows whose stop has coordinates are
# matched by number, the others by id.
@pytest.mark.parametrize("coordinates", ["52.1,21.0", ","], ids=["located", "unlocated"])
def test_stop_times_name_only_stops(tmp_path, location_type, fires, coordinates):
    parent = "" if location_type == "1" else "ST"
    members = feed(stops=stops(f"L1,Somewhere,{coordinates},{location_type},{parent},,,\n"),
                   stop_times="trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                              "T1,08:00:00,08:00:00,S1,1\nT1,08:05:00,08:05:00,L1,2\nT1,08:10:00,08:10:00,S2,3\n")
    found = extended(run(tmp_path, members), "location_with_unexpected_stop_time")
    expected = [{"csvRowNumber": 3, "filename": "stop_times.txt", "tripId": "T1", "stopId": "L1", "stopName": "Somewhere",
                 "locationType": int(location_type)}] if fires else []
    assert [n["context"] for n in found] == expected


@pytest.mark.parametrize("mode, expected", [
    ("5", ["S1", "E1"]),  # the ends without a level, in stops.txt order
    ("1", []),
])
def test_elevator_ends_need_a_level(tmp_path, mode, expected):
    members = feed(stops=stops("E1,Entrance,52.1,21.0,2,ST,,,\n", "L2,Lift top,52.1,21.0,3,ST,,L0,\n"),
                   levels="level_id,level_index\nL0,0\n",
                   pathways=PATHWAYS_HEAD + f"W1,E1,S1,{mode},1\nW2,L2,S1,{mode},1\nW3,E1,S2,1,1\n")
    found = extended(run(tmp_path, members), "missing_level_id")
    assert [n["context"]["stopId"] for n in found] == expected
    if expected:
        assert found[1]["context"] == {"filename": "stops.txt", "csvRowNumber": 5, "stopId": "E1",
                                         "stopName": "Entrance"}


@pytest.mark.parametrize("location_type, name, flagged", [
    ("", "", True),        # empty location_type: a stop
    ("0", "", True),
    ("1", "", True),
    ("2", "", True),
    ("3", "", False),      # generic nodes and boarding areas may go unnamed
    ("4", "", False),
    ("0", "Main", False),
])
def test_stop_names_required_for_stops_stations_and_entrances(tmp_path, location_type, name, flagged):
    members = feed(stops="stop_id,stop_name,location_type,stop_lat,stop_lon,parent_station\n"
                         f"S9,{name},{location_type},50,20,S1\nS1,Station,1,50,20,\n")
    report = run(tmp_path, members)
    expected = [{"code": "missing_stop_name", "severity": "ERROR",
                 "context": {"csvRowNumber": 2, "filename": "stops.txt", "locationType": int(location_type or 0),
                             "stopId": "S9"}}]
    assert [n for n in extended(report) if n["code"] == "missing_stop_name"] == (expected if flagged else [])
    # A check of the extended family only: the scan itself stays as it was.
    assert all(n["code"] != "missing_stop_name" for n in report["notices"])

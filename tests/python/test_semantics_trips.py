"""Trip checks over stop times, and overlapping frequency windows."""

import pytest

from feeds import feed, scan, zip_bytes

ST = "trip_id,arrival_time,departure_time,stop_id,stop_sequence,shape_dist_traveled,timepoint\n"
TRIP_CODES = {"unusable_trip", "missing_trip_edge", "departure_before_arrival", "stop_time_timepoint_without_times",
              "stop_time_with_only_arrival_or_departure_time",
              "stop_time_with_arrival_before_previous_departure_time", "decreasing_or_equal_stop_time_distance",
              "overlapping_frequency"}


def trip_found(report):
    return [(n["code"], n["context"]) for n in report["notices"] if n["code"] in TRIP_CODES]


def at(code, row, **extra):
    return (code, {"csvRowNumber": row, "tripId": "T1", **extra})


def stop_times(*rows):
    """rows: (arrival, departure, sequence[, distance[, timepoint]]) of trip T1."""
    lines = []
    for i, row in enumerate(rows):
        arrival, departure, sequence, distance, timepoint = (tuple(row) + ("", ""))[:5]
        lines.append(f"T1,{arrival},{departure},S{1 + i % 2},{sequence},{distance},{timepoint}\n")
    return ST + "".join(lines)


@pytest.mark.parametrize("rows, expected", [
    # Clean trip.
    ([("08:00:00", "08:00:00", 1, 0), ("08:10:00", "08:10:00", 2, 5)], []),
    # Equal sequences keep file order: row 4 (sequence 2, second in file)
    # follows row 3, so its arrival is compared with row 3's departure.
    ([("08:00:00", "08:00:00", 1), ("08:10:00", "08:10:00", 2), ("08:05:00", "08:05:00", 2),
      ("08:20:00", "08:20:00", 3)],
     [at("stop_time_with_arrival_before_previous_departure_time", 4, prevCsvRowNumber=3)]),
    # Sorted by sequence, not file order; negative and signed sequences are numbers.
    ([("08:10:00", "08:10:00", "+2"), ("08:00:00", "08:00:00", -1)], []),
    # First stop without departure: an edge and a half-timed stop.
    ([("08:00:00", "", 1), ("08:10:00", "08:10:00", 2)],
     [at("missing_trip_edge", 2, specifiedField="departure_time"),
      at("stop_time_with_only_arrival_or_departure_time", 2)]),
    # Both edges without times: arrival before departure, first before last.
    ([("", "", 1), ("08:10:00", "08:10:00", 2), ("", "", 3)],
     [at("missing_trip_edge", 2, specifiedField="arrival_time"),
      at("missing_trip_edge", 2, specifiedField="departure_time"),
      at("missing_trip_edge", 4, specifiedField="arrival_time"),
      at("missing_trip_edge", 4, specifiedField="departure_time")]),
    ([("08:00:00", "08:05:00", 1), ("08:03:00", "08:04:00", 2)],
     [at("stop_time_with_arrival_before_previous_departure_time", 3, prevCsvRowNumber=2)]),
    ([("08:00:00", "08:05:00", 1), ("08:06:00", "08:04:00", 2)], [at("departure_before_arrival", 3)]),
    # An arrival alone never becomes the previous departure.
    ([("08:00:00", "08:10:00", 1), ("08:20:00", "", 2), ("08:05:00", "08:06:00", 3),
      ("08:30:00", "08:30:00", 4)],
     [at("stop_time_with_only_arrival_or_departure_time", 3),
      at("stop_time_with_arrival_before_previous_departure_time", 4, prevCsvRowNumber=2)]),
    # Distances: the empty one is skipped, the third is compared with the first.
    ([("08:00:00", "08:00:00", 1, 0), ("08:05:00", "08:05:00", 2, ""), ("08:10:00", "08:10:00", 3, 0)],
     [at("decreasing_or_equal_stop_time_distance", 4)]),
    ([("08:00:00", "08:00:00", 1, 5), ("08:05:00", "08:05:00", 2, "x"), ("08:10:00", "08:10:00", 3, 4)],
     [at("decreasing_or_equal_stop_time_distance", 4)]),
    # A timepoint without both times; times after midnight are ordinary.
    ([("23:50:00", "23:50:00", 1), ("", "24:30:00", 2, "", 1), ("25:10:00", "25:10:00", 3, "", 1)],
     [at("stop_time_timepoint_without_times", 3), at("stop_time_with_only_arrival_or_departure_time", 3)]),
    # Unreadable times count as absent, not as text missing.
    ([("8h", "08:00:00", 1), ("08:10:00", "08:10:00", 2)], []),
    # One usable stop time: unusable, nothing else; the row without a
    # sequence is left out.
    ([("08:00:00", "", 1), ("08:10:00", "08:10:00", "x")], [at("unusable_trip", 2)]),
])
def test_stop_time_checks(tmp_path, rows, expected):
    report = scan(tmp_path, zip_bytes(feed(stop_times=stop_times(*rows))))
    assert trip_found(report) == expected


def test_trips_without_stop_times_and_trip_order(tmp_path):
    trips = "route_id,service_id,trip_id\nR1,WK,T1\nR1,WK,T2\nR1,WK,T3\nR1,WK,\nR1,WK,T4\n"
    # Rows of one trip need not be together.
    st = (ST + "T3,08:00:00,08:00:00,S1,x,,\n"           # T3: no usable sequence
          + "Tb,08:00:00,,S1,1,,\n"                     # Tb: not in trips.txt, still checked
          + "Ta,08:00:00,,S1,1,,\n"
          + "T1,08:00:00,08:00:00,S1,1,,\nT1,08:10:00,08:10:00,S2,2,,\n"
          + "Tb,08:10:00,08:10:00,S2,2,,\n"
          + "T4,08:00:00,08:00:00,S1,1,,\n"
          + "Ta,08:10:00,08:10:00,S2,2,,\n")
    report = scan(tmp_path, zip_bytes(feed(trips=trips, stop_times=st)))
    assert trip_found(report) == [
        ("unusable_trip", {"csvRowNumber": 3, "tripId": "T2"}),
        ("unusable_trip", {"csvRowNumber": 4, "tripId": "T3"}),
        ("unusable_trip", {"csvRowNumber": 8, "tripId": "T4"}),
        ("missing_trip_edge", {"csvRowNumber": 4, "specifiedField": "departure_time", "tripId": "Ta"}),
        ("stop_time_with_only_arrival_or_departure_time", {"csvRowNumber": 4, "tripId": "Ta"}),
        ("missing_trip_edge", {"csvRowNumber": 3, "specifiedField": "departure_time", "tripId": "Tb"}),
        ("stop_time_with_only_arrival_or_departure_time", {"csvRowNumber": 3, "tripId": "Tb"}),
    ]


def test_no_trip_checks_when_trips_are_incomplete(tmp_path):
    trips = "route_id,service_id,trip_id\nR1,WK,T1\nR1,WK,T2\nR1,WK,T3\n"
    report = scan(tmp_path, zip_bytes(feed(trips=trips)), max_rows=2, reference_date="20240304")
    assert "trips.txt" in report["incomplete"]
    assert trip_found(report) == []
    # The moment still runs, but no trip has a span.
    assert report["moment"]["activeTrips"] == 0


def test_trip_notices_are_capped_per_file(tmp_path):
    st = ST + "".join(f"T{i},08:00:00,,S1,1,,\nT{i},08:10:00,08:10:00,S2,2,,\n" for i in range(3))
    trips = "route_id,service_id,trip_id\n" + "".join(f"R1,WK,T{i}\n" for i in range(3))
    report = scan(tmp_path, zip_bytes(feed(trips=trips, stop_times=st)), max_notices_per_file=2)
    assert [c for c, _ in trip_found(report)] == ["missing_trip_edge", "stop_time_with_only_arrival_or_departure_time"]
    summary = [n for n in report["notices"] if n["code"] == "notice_limit_reached"
               and n["context"]["filename"] == "stop_times.txt"]
    assert [n["context"] for n in summary] == [{
        "filename": "stop_times.txt", "suppressedCount": 4,
        "suppressedCodes": ["missing_trip_edge", "stop_time_with_only_arrival_or_departure_time"]}]
    assert summary[0]["severity"] == "ERROR"


FREQ = "trip_id,start_time,end_time,headway_secs\n"


@pytest.mark.parametrize("rows, expected", [
    ("T1,06:00:00,09:00:00,600\nT1,09:00:00,10:00:00,600\n", []),
    # Both later windows start before the first ends; the first keeps the latest end.
    ("T1,06:00:00,09:00:00,600\nT1,07:00:00,08:00:00,600\nT1,08:30:00,10:00:00,600\n",
     [(3, 2), (4, 2)]),
    # Sorted by start first; the latest end moves on to a longer window.
    ("T1,08:00:00,12:00:00,600\nT1,06:00:00,09:00:00,600\nT1,11:00:00,13:00:00,600\n",
     [(2, 3), (4, 2)]),
    # Unreadable windows are left out; other trips are separate.
    ("T1,06:00:00,09:00:00,600\nT1,07:00:00,x,600\nT2,07:00:00,08:00:00,600\n", []),
])
def test_overlapping_frequency(tmp_path, rows, expected):
    report = scan(tmp_path, zip_bytes(feed(frequencies=FREQ + rows)))
    assert trip_found(report) == [("overlapping_frequency", {"csvRowNumber": row, "prevCsvRowNumber": prev,
                                                             "tripId": "T1"}) for row, prev in expected]

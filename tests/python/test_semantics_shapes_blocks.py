"""Shape point checks and overlapping trips of one vehicle block."""

import pytest

from feeds import feed, notices, scan, zip_bytes

SHAPES = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence,shape_dist_traveled\n"
SHAPE_CODES = {"single_shape_point", "unused_shape", "decreasing_shape_distance",
               "equal_shape_distance_same_coordinates", "equal_shape_distance_diff_coordinates"}
CAL = "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
ST = "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"


def shape_found(report):
    return [(n["code"], n["severity"], n["context"]) for n in report["notices"] if n["code"] in SHAPE_CODES]


def pair(code, severity, row, prev):
    return (code, severity, {"csvRowNumber": row, "prevCsvRowNumber": prev, "shapeId": "SH"})


USED = "route_id,service_id,trip_id,shape_id\nR1,WK,T1,SH\n"


@pytest.mark.parametrize("points, expected", [
    ("SH,1,1,1,0\nSH,1.1,1,2,5\nSH,1.2,1,3,6\n", []),
    ("SH,1,1,1,0\nSH,1.1,1,2,5\nSH,1.1,1,3,5\n",
     [pair("equal_shape_distance_same_coordinates", "WARNING", 4, 3)]),
    ("SH,1,1,1,0\nSH,1.1,1,2,5\nSH,1.2,1,3,5\n",
     [pair("equal_shape_distance_diff_coordinates", "ERROR", 4, 3)]),
    # Both coordinates absent on both points count as the same place.
    ("SH,1,1,1,0\nSH,,,2,5\nSH,,,3,5\n", [pair("equal_shape_distance_same_coordinates", "WARNING", 4, 3)]),
    ("SH,1,1,1,0\nSH,1.1,1,2,5\nSH,1.2,1,3,4\n", [pair("decreasing_shape_distance", "ERROR", 4, 3)]),
    # Points in sequence order, not file order; a NaN distance fails the order test.
    ("SH,1.2,1,3,4\nSH,1,1,1,0\nSH,1.1,1,2,5\n", [pair("decreasing_shape_distance", "ERROR", 2, 4)]),
    ("SH,1,1,1,0\nSH,1.1,1,2,nan\n", [pair("decreasing_shape_distance", "ERROR", 3, 2)]),
    # A point without a distance breaks the comparison chain.
    ("SH,1,1,1,5\nSH,1.1,1,2,\nSH,1.2,1,3,4\n", []),
    # A point without a usable sequence is left out.
    ("SH,1,1,1,5\nSH,1.1,1,x,4\n", [("single_shape_point", "WARNING", {"csvRowNumber": 2, "shapeId": "SH"})]),
])
def test_shape_points(tmp_path, points, expected):
    report = scan(tmp_path, zip_bytes(feed(trips=USED, shapes=SHAPES + points)))
    assert shape_found(report) == expected


def test_unused_shapes(tmp_path):
    points = "B,1,1,2,\nA,1,1,1,\nB,1,1,1,\n"
    report = scan(tmp_path, zip_bytes(feed(trips=USED, shapes=SHAPES + points)))
    assert shape_found(report) == [
        ("single_shape_point", "WARNING", {"csvRowNumber": 3, "shapeId": "A"}),
        ("unused_shape", "WARNING", {"csvRowNumber": 3, "shapeId": "A"}),
        ("unused_shape", "WARNING", {"csvRowNumber": 4, "shapeId": "B"}),  # first in sequence order
    ]
    # Without trips.txt no shape is used.
    report = scan(tmp_path, zip_bytes(feed(trips=None, shapes=SHAPES + "SH,1,1,1,\nSH,1,1,2,\n")))
    assert [c for c, _, _ in shape_found(report)] == ["unused_shape"]


def block_feed(trips, calendar="WK,1,1,1,1,1,1,1,20240101,20241231\n"):
    """trips: (trip_id, service_id, block_id, first time, last time)."""
    trip_rows = "".join(f"R1,{s},{t},{b}\n" for t, s, b, _, _ in trips)
    st = "".join(f"{t},{a},{a},S1,1\n{t},{z},{z},S2,2\n" for t, _, _, a, z in trips)
    return feed(trips="route_id,service_id,trip_id,block_id\n" + trip_rows, stop_times=ST + st,
                calendar=CAL + calendar)


def block_found(report):
    return [n["context"] for n in notices(report, "block_trips_with_overlapping_stop_times")]


def overlap(a, b, row, block="B1"):
    return {"blockId": block, "csvRowNumber": row, "tripIdA": a, "tripIdB": b}


MONDAYS_TUESDAYS = "MO,1,0,0,0,0,0,0,20240101,20241231\nTU,0,1,0,0,0,0,0,20240101,20241231\n"


@pytest.mark.parametrize("trips, calendar, expected", [
    ([("T1", "WK", "B1", "08:00:00", "09:00:00"), ("T2", "WK", "B1", "08:59:00", "10:00:00")], None,
     [overlap("T1", "T2", 4)]),
    ([("T1", "WK", "B1", "08:00:00", "09:00:00"), ("T2", "WK", "B1", "09:00:00", "10:00:00")], None, []),
    # Different blocks, or no block, never overlap.
    ([("T1", "WK", "B1", "08:00:00", "09:00:00"), ("T2", "WK", "B2", "08:30:00", "10:00:00"),
      ("T3", "WK", "", "08:30:00", "10:00:00")], None, []),
    # Services without a common date.
    ([("T1", "MO", "B1", "08:00:00", "09:00:00"), ("T2", "TU", "B1", "08:00:00", "09:00:00")],
     MONDAYS_TUESDAYS, []),
    # Across midnight: the Monday trip is still under way on Tuesday at 00:10,
    # and the Tuesday trip, starting earlier in the day, is A.
    ([("T1", "MO", "B1", "23:30:00", "24:30:00"), ("T2", "TU", "B1", "00:10:00", "01:00:00")],
     MONDAYS_TUESDAYS, [overlap("T2", "T1", 2)]),
    ([("T1", "MO", "B1", "23:30:00", "24:30:00"), ("T2", "TU", "B1", "00:40:00", "01:00:00")],
     MONDAYS_TUESDAYS, []),
    # A service that never runs has no dates to share.
    ([("T1", "WK", "B1", "08:00:00", "09:00:00"), ("T2", "NONE", "B1", "08:30:00", "10:00:00")], None, []),
    # Equal first times keep trips.txt order.
    ([("T2", "WK", "B1", "08:00:00", "09:00:00"), ("T1", "WK", "B1", "08:00:00", "08:30:00")], None,
     [overlap("T2", "T1", 4)]),
])
def test_block_overlap(tmp_path, trips, calendar, expected):
    members = block_feed(trips, calendar) if calendar else block_feed(trips)
    assert block_found(scan(tmp_path, zip_bytes(members))) == expected


def test_block_pair_cap(tmp_path):
    # B1: 142 trips, 10011 pairs; the last pair, the only one that overlaps,
    # lies beyond the cap. B2: 141 trips, 9870 pairs, all examined.
    def block(name, n):
        trips = [(f"{name}_{i:03}", "WK", name, f"{i // 6:02}:{i % 6 * 10:02}:00", f"{i // 6:02}:{i % 6 * 10 + 5:02}:00")
                 for i in range(n - 1)]
        last_first = trips[-1][3]
        return trips + [(f"{name}_x", "WK", name, last_first, "23:59:00")]
    report = scan(tmp_path, zip_bytes(block_feed(block("B1", 142) + block("B2", 141))))
    caps = [n for n in notices(report, "notice_limit_reached") if "blockId" in n["context"]]
    assert [(n["severity"], n["context"]) for n in caps] == [
        ("WARNING", {"blockId": "B1", "filename": "trips.txt",
                     "message": "block overlap coverage truncated at the pair-check cap"})]
    found = block_found(report)
    assert [(f["tripIdA"], f["tripIdB"]) for f in found] == [("B2_139", "B2_x")]


def test_no_block_check_when_calendar_is_incomplete(tmp_path):
    members = block_feed([("T1", "WK", "B1", "08:00:00", "09:00:00"), ("T2", "WK", "B1", "08:30:00", "10:00:00")])
    members["calendar_dates.txt"] = "service_id,date,exception_type\nWK,20240601,1\nWK,20240602,1\nWK,20240603,1\n"
    assert block_found(scan(tmp_path, zip_bytes(members))) == [overlap("T1", "T2", 4)]
    assert block_found(scan(tmp_path, zip_bytes(members), max_rows=3)) == []

"""The stop_shape family: stops against the shapes of the trips that serve
them, placed by geometry or by shape_dist_traveled."""

import math
import subprocess
import sys

import pytest

from feeds import check, extended, feed, zip_bytes

LAT = 52.0
# Metres per 0.001 degree of longitude at LAT.
STEP = 6371000.0 * math.radians(0.001) * math.cos(math.radians(LAT))


def lon(metres):
    return 21.0 + metres / STEP * 0.001


def stops_txt(**points):
    """stop id -> (metres east of 21.0 on LAT, metres north of LAT)."""
    rows = "".join(f"{sid},Stop {sid},{LAT + north / 111194.9:.7f},{lon(east):.7f}\n"
                   for sid, (east, north) in points.items())
    return "stop_id,stop_name,stop_lat,stop_lon\n" + rows


def straight_shape(length, with_distances=False, step=50.0):
    """SH: due east from 21.0 on LAT, a point every `step` metres."""
    head = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence" + (",shape_dist_traveled" if with_distances else "")
    rows = []
    for k in range(int(length / step) + 1):
        tail = f",{k * step:.1f}" if with_distances else ""
        rows.append(f"SH,{LAT},{lon(k * step):.7f},{k + 1}{tail}")
    return head + "\n" + "\n".join(rows) + "\n"


def stop_times_txt(*stops, distances=None):
    head = "trip_id,arrival_time,departure_time,stop_id,stop_sequence" + (",shape_dist_traveled" if distances else "")
    rows = []
    for i, sid in enumerate(stops):
        t = f"{8 + i // 60:02d}:{i % 60:02d}:00"
        tail = f",{distances[i]}" if distances else ""
        rows.append(f"T1,{t},{t},{sid},{i + 1}{tail}")
    return head + "\n" + "\n".join(rows) + "\n"


TRIPS = "route_id,service_id,trip_id,shape_id\nR1,WK,T1,SH\n"
# Four stops on the shape every 1000 m, and F 300 m north of its middle.
ON_LINE = dict(S1=(0, 0), S2=(1000, 0), S3=(2000, 0), S4=(3000, 0), F=(1500, 300))


def line_feed(*stops, distances=None, shape_distances=False, route_type=3, length=3000, points=ON_LINE):
    return feed(stops=stops_txt(**points), trips=TRIPS, shapes=straight_shape(length, shape_distances),
                routes=f"route_id,agency_id,route_short_name,route_type\nR1,A,1,{route_type}\n",
                stop_times=stop_times_txt(*stops, distances=distances))


def shape_check(tmp_path, members):
    return check(tmp_path, members, select=["stop_shape"])


def codes(report):
    return sorted(n["code"] for n in extended(report))


def test_a_stop_far_from_the_shape(tmp_path):
    # The trip's own distances serve the readiness, so only the family places F.
    report = check(tmp_path, line_feed("S1", "F", "S3", "S4", distances=[0, 1550, 2000, 3000]))
    [far] = extended(report, "stop_too_far_from_shape")
    context = far["context"]
    assert context.pop("geoDistanceToShape") == pytest.approx(300, abs=1)
    assert context.pop("match") == pytest.approx([LAT, lon(1500)], abs=1e-6)
    assert context == {"shapeId": "SH", "stopId": "F", "stopName": "Stop F", "stopTimeCsvRowNumber": 3,
                       "tripCsvRowNumber": 2, "tripId": "T1", "filename": "stop_times.txt"}
    assert far["severity"] == "WARNING"
    # The shape gives no distances of its own: that is said once too.
    [info] = extended(report, "trip_with_shape_dist_traveled_but_no_shape_distances")
    assert info["context"] == {"shapeId": "SH", "tripCsvRowNumber": 2, "tripId": "T1", "filename": "trips.txt"}


def test_a_stop_the_scan_found_far_is_not_reported_again(tmp_path):
    report = check(tmp_path, line_feed("S1", "F", "S3", "S4"))
    assert [n["context"]["stopId"] for n in report["notices"] if n["code"] == "stop_far_from_shape"] == ["F"]
    assert extended(report, "stop_too_far_from_shape") == []


@pytest.mark.parametrize("route_type, stops, far", [
    (3, ("S1", "S2", "S3", "E"), ["E"]),     # a bus trip's last stop 250 m off the shape's end
    (2, ("S1", "S2", "S3", "E"), []),        # a rail trip's terminal may lie that far from it
    (2, ("S1", "M", "S3", "S4"), ["M"]),     # but not a stop along the way
])
def test_rail_trips_end_at_long_stations(tmp_path, route_type, stops, far):
    points = dict(ON_LINE, E=(3000, 250), M=(1000, 250))
    report = check(tmp_path, line_feed(*stops, distances=[0, 1000, 2000, 3000], route_type=route_type,
                                       points=points))
    assert [n["context"]["stopId"] for n in extended(report, "stop_too_far_from_shape")] == far


def test_stops_out_of_order_along_the_shape(tmp_path):
    report = shape_check(tmp_path, line_feed("S1", "S3", "S2", "S4"))
    [order] = extended(report, "stops_match_shape_out_of_order")
    context = order["context"]
    assert (context["stopId1"], context["stopId2"]) == ("S3", "S2")
    assert (context["stopTimeCsvRowNumber1"], context["stopTimeCsvRowNumber2"]) == (3, 4)
    assert context["match1"] == pytest.approx([LAT, lon(2000)], abs=1e-6)
    assert codes(report) == ["stops_match_shape_out_of_order"]
    assert context["pairCount"] == 1


def test_a_shape_drawn_against_its_trip_is_one_notice(tmp_path):
    # Every consecutive pair is reversed: one notice names the first and counts all three.
    report = shape_check(tmp_path, line_feed("S4", "S3", "S2", "S1"))
    [order] = extended(report, "stops_match_shape_out_of_order")
    context = order["context"]
    assert (context["stopId1"], context["stopId2"], context["pairCount"]) == ("S4", "S3", 3)
    assert (context["stopTimeCsvRowNumber1"], context["stopTimeCsvRowNumber2"]) == (2, 3)


@pytest.mark.parametrize("stops", [
    ("S1", "S2", "S3", "S4"),
    ("S1", "S2", "S2", "S4"),  # the same stop twice in a row keeps its place
    ("S1", "F", "S3", "S2"),   # ... and F, unplaced, does not stand between S3 and S2's order
])
def test_stops_in_order_along_the_shape(tmp_path, stops):
    report = shape_check(tmp_path, line_feed(*stops))
    if "F" in stops:
        assert extended(report, "stops_match_shape_out_of_order")[0]["context"]["stopId1"] == "S3"
    else:
        assert codes(report) == []


def laps(count, closer_lap=None):
    """SH: `count` laps of a rectangle whose bottom edge runs east along LAT
    from 0 to 1000 m; on lap `closer_lap` that edge runs 20 m north of it."""
    points = []
    for lap in range(count):
        bottom = LAT + (20 / 111194.9 if lap == closer_lap else 0)
        points += [(bottom, lon(0)), (bottom, lon(1000)), (LAT + 0.01, lon(1000)), (LAT + 0.01, lon(0))]
    points.append((LAT, lon(0)))
    return "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n" + "".join(
        f"SH,{a:.7f},{b:.7f},{i + 1}\n" for i, (a, b) in enumerate(points))


@pytest.mark.parametrize("closer_lap", [3, 24])  # the nearest pass among the first 20 or after them
def test_a_shape_passing_a_stop_too_often(tmp_path, closer_lap):
    # 25 laps pass M, 30 m north of the bottom edge, and N on it.
    members = feed(stops=stops_txt(M=(400, 30), N=(600, 0)), trips=TRIPS, shapes=laps(25, closer_lap),
                   stop_times=stop_times_txt("M", "N"))
    report = check(tmp_path, members)
    many = extended(report, "stop_has_too_many_matches_for_shape")
    assert [(n["context"]["stopId"], n["context"]["matchCount"]) for n in many] == [("M", 25), ("N", 25)]
    # Each is shown at its nearest pass.
    assert many[0]["context"]["match"] == pytest.approx([LAT + 20 / 111194.9, lon(400)], abs=1e-6)
    assert many[1]["context"]["match"] == pytest.approx([LAT, lon(600)], abs=1e-6)
    assert extended(report, "stops_match_shape_out_of_order") == []


PEAK = r"""
import sys, meridel
getattr(meridel, sys.argv[1])(sys.argv[2])
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        print(int(line.split()[1]) * 1024)
"""


def peak_rss(function, path):
    done = subprocess.run([sys.executable, "-c", PEAK, function, str(path)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_a_shape_passing_many_stops_many_times_costs_little_memory(tmp_path):
    # 400 stops at one spot the shape comes back to 10,000 times: a stop
    # keeps the passes it uses, not every one.
    spot, away = (LAT, lon(0)), [(LAT + 0.01, lon(0)), (LAT + 0.01, lon(1000))]
    points = [spot if k % 3 == 0 else away[k % 3 - 1] for k in range(30001)]
    shape = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n" + "".join(
        f"SH,{a:.7f},{b:.7f},{i + 1}\n" for i, (a, b) in enumerate(points))
    stops = {f"S{i}": (0, 0) for i in range(400)}
    path = tmp_path / "feed.zip"
    path.write_bytes(zip_bytes(feed(stops=stops_txt(**stops), trips=TRIPS, shapes=shape,
                                    stop_times=stop_times_txt(*stops))))
    scanned, checked = peak_rss("scan_feed", path), peak_rss("check_feed", path)
    # Every pass kept would take about 130 MB.
    assert checked < scanned + (40 << 20), (scanned, checked)


def test_a_declared_distance_far_from_the_stop(tmp_path):
    # S2 says 1500 m, where the shape is 500 m from it.
    report = shape_check(tmp_path, line_feed("S1", "S2", "S3", "S4", distances=[0, 1500, 2000, 3000],
                                             shape_distances=True))
    [far] = extended(report, "stop_too_far_from_shape_using_user_distance")
    assert far["context"]["stopId"] == "S2"
    assert far["context"]["geoDistanceToShape"] == pytest.approx(500, abs=1)
    assert far["context"]["match"] == pytest.approx([LAT, lon(1500)], abs=1e-6)
    assert codes(report) == ["stop_too_far_from_shape_using_user_distance"]


@pytest.mark.parametrize("shape_length, last_distance, code, beyond", [
    (3000, 3000, None, None),
    (3000, 3005, "trip_distance_exceeds_shape_distance_below_threshold", 0),   # the last stop is the shape's end
    (2500, 3000, "trip_distance_exceeds_shape_distance", 500),                  # the shape stops short
])
def test_trip_distance_beyond_the_shape(tmp_path, shape_length, last_distance, code, beyond):
    members = line_feed("S1", "S2", "S3", "S4", distances=[0, 1000, 2000, last_distance], shape_distances=True,
                        length=shape_length)
    report = check(tmp_path, members, select=["trip_distance_exceeds_shape_distance",
                                              "trip_distance_exceeds_shape_distance_below_threshold"])
    found = extended(report)
    if code is None:
        assert found == []
        return
    [notice] = found
    assert notice["code"] == code
    context = notice["context"]
    assert context.pop("geoDistanceToShape") == pytest.approx(beyond, abs=1)
    assert context == {"maxShapeDistanceTraveled": shape_length, "maxTripDistanceTraveled": last_distance,
                       "shapeId": "SH", "tripCsvRowNumber": 2, "tripId": "T1", "filename": "trips.txt"}


def test_one_notice_per_shape_and_stop(tmp_path):
    # Three trips, two stop patterns, all passing F.
    members = line_feed("S1", "F", "S3", "S4", distances=[0, 1550, 2000, 3000])
    members["trips.txt"] = TRIPS + "R1,WK,T2,SH\nR1,WK,T3,SH\n"
    rows = members["stop_times.txt"].splitlines()
    extra = [r.replace("T1,", "T2,", 1) for r in rows[1:]] + [r.replace("T1,", "T3,", 1) for r in rows[1:3]]
    members["stop_times.txt"] = "\n".join(rows + extra) + "\n"
    report = check(tmp_path, members)
    assert [n["context"]["tripId"] for n in extended(report, "stop_too_far_from_shape")] == ["T1"]


@pytest.mark.parametrize("route_type, distances, far", [
    (3, ["", 1500, 2000, 3000], ["S2"]),   # the first distance left blank hides nothing
    (3, [0, 1000, "", 2500], ["S4"]),      # nor one along the way
    (3, ["", 1000, 2000, 2750], ["S4"]),   # a bus trip's last stop 250 m from its distance's point
    (2, ["", 1000, 2000, 2750], []),       # a rail trip's terminal may lie that far from it
    (2, ["", 1250, 2000, 3000], ["S2"]),   # but not a stop along the way
])
def test_distances_given_for_some_stops_are_judged(tmp_path, route_type, distances, far):
    report = shape_check(tmp_path, line_feed("S1", "S2", "S3", "S4", distances=distances, shape_distances=True,
                                             route_type=route_type))
    found = extended(report, "stop_too_far_from_shape_using_user_distance")
    assert [n["context"]["stopId"] for n in found] == far
    # The stops placed by their geometry stay where they are.
    assert codes(report) == ["stop_too_far_from_shape_using_user_distance"] * len(far)


def test_where_the_distances_are_missing_is_part_of_the_pattern(tmp_path):
    # T1 and T2 give the same values, one stop apart: only T2 puts S3 1000 m back.
    members = line_feed("S1", "S2", "S3", "S4", distances=[0, 1000, "", 3000], shape_distances=True)
    members["trips.txt"] = TRIPS + "R1,WK,T2,SH\n"
    second = stop_times_txt("S1", "S2", "S3", "S4", distances=[0, "", 1000, 3000]).replace("T1,", "T2,")
    members["stop_times.txt"] += "".join(second.splitlines(keepends=True)[1:])
    report = shape_check(tmp_path, members)
    [far] = extended(report, "stop_too_far_from_shape_using_user_distance")
    assert (far["context"]["tripId"], far["context"]["stopId"]) == ("T2", "S3")

"""The speed family: trips timed faster than their mode travels, measured
between timed stops and with the slack minute-rounded times need."""

import math

import pytest

from feeds import check, extended, feed

LAT = 52.1
KM = 1 / (6371.0 * math.radians(1) * math.cos(math.radians(LAT)))  # degrees of longitude per km


def speed_feed(times, km, route_type=3, names=None):
    """One trip through stops at `km` kilometres east of 21.0; a time of
    None leaves the stop to interpolation."""
    names = names or [f"S{i + 1}" for i in range(len(km))]
    stops = "stop_id,stop_name,stop_lat,stop_lon\n" + "".join(
        f"{n},Stop {n},{LAT},{21.0 + k * KM:.7f}\n" for n, k in zip(names, km))
    rows = "".join(f"T1,{t or ''},{t or ''},{n},{i + 1}\n" for i, (n, t) in enumerate(zip(names, times)))
    return feed(stops=stops, routes=f"route_id,agency_id,route_short_name,route_type\nR1,A,1,{route_type}\n",
                stop_times="trip_id,arrival_time,departure_time,stop_id,stop_sequence\n" + rows)


def speed_check(tmp_path, members):
    return extended(check(tmp_path, members, select=["speed"]))


def test_too_fast_between_consecutive_stops(tmp_path):
    # 10 km in two minutes, and a minute's slack for whole-minute times: 200 km/h.
    found = speed_check(tmp_path, speed_feed(["08:00:00", "08:02:00", "08:10:00"], [0, 10, 12]))
    [notice] = found
    assert notice["code"] == "fast_travel_between_consecutive_stops" and notice["severity"] == "WARNING"
    context = notice["context"]
    assert context.pop("speedKph") == pytest.approx(200, abs=0.1)
    assert context.pop("distanceKm") == pytest.approx(10, abs=0.001)
    assert context == {"arrivalTime2": "08:02:00", "csvRowNumber1": 2, "csvRowNumber2": 3,
                       "departureTime1": "08:00:00", "routeId": "R1", "stopId1": "S1", "stopId2": "S2",
                       "stopName1": "Stop S1", "stopName2": "Stop S2", "stopSequence1": 1, "stopSequence2": 2,
                       "tripId": "T1", "filename": "stop_times.txt"}


@pytest.mark.parametrize("route_type, fires", [(3, True), (700, True), (2, False), (101, False), (4, True)])
def test_top_speed_by_mode(tmp_path, route_type, fires):
    found = speed_check(tmp_path, speed_feed(["08:00:00", "08:02:00", "08:10:00"], [0, 10, 12], route_type))
    assert bool(found) == fires


@pytest.mark.parametrize("times, km", [
    # Whole minutes: two stops 2 km apart in the same minute.
    (["08:00:00", "08:00:00", "08:05:00"], [0, 2, 6]),
    # Seconds: 2 km in no time at all reads as up to a minute.
    (["08:00:30", "08:00:30", "08:05:30"], [0, 2, 6]),
    # An untimed stop far off the line says nothing of the vehicle's speed.
    (["08:00:00", None, "08:20:00"], [0, 30, 20]),
    # Times going backwards are the scan's to report.
    (["08:10:00", "08:00:00", "08:20:00"], [0, 10, 20]),
])
def test_times_that_are_no_speed(tmp_path, times, km):
    assert speed_check(tmp_path, speed_feed(times, km)) == []


def test_one_notice_per_trip_for_its_fastest_leg(tmp_path):
    found = speed_check(tmp_path, speed_feed(["08:00:00", "08:02:00", "08:03:00", "08:20:00"], [0, 10, 20, 25]))
    assert [(n["context"]["stopId1"], n["context"]["stopId2"]) for n in found] == [("S2", "S3")]


def test_too_fast_between_far_stops(tmp_path):
    # Every leg of 2 km in the same minute passes (120 km/h with the minute's
    # slack), but 10 km in that one minute does not.
    times = ["08:00:00"] * 6 + ["08:01:00"]
    found = speed_check(tmp_path, speed_feed(times, [0, 2, 4, 6, 8, 10.01, 12.5]))
    [notice] = found
    assert notice["code"] == "fast_travel_between_far_stops"
    context = notice["context"]
    assert (context["stopId1"], context["stopId2"]) == ("S1", "S6")
    assert context["distanceKm"] == pytest.approx(10.01, abs=0.001)
    assert context["speedKph"] == pytest.approx(600.6, abs=0.1)


@pytest.mark.parametrize("km, code, stops", [
    # Legs short enough for the minute of slack, 10 km in all: the far stops.
    ([0, 2, 4, 6, 8, 10.01], "fast_travel_between_far_stops", ("S1", "S6")),
    # A leg of 5 km in no time is too fast on its own.
    ([0, 5, 10], "fast_travel_between_consecutive_stops", ("S1", "S2")),
])
def test_trip_with_one_time_at_every_stop(tmp_path, km, code, stops):
    # Frequency-based trips written as 00:00:00 throughout show riders rides
    # of no minutes; each is measured as if it took one.
    found = speed_check(tmp_path, speed_feed(["00:00:00"] * len(km), km))
    [notice] = found
    assert notice["code"] == code
    assert (notice["context"]["stopId1"], notice["context"]["stopId2"]) == stops
    assert notice["context"]["departureTime1"] == notice["context"]["arrivalTime2"] == "00:00:00"

"""Readiness: distance tiers per trip, the verdict record and its place in the report."""

import math
import warnings

import pytest

from feeds import MINIMAL, feed, notices, scan, zip_bytes

DISTANCE_CODES = {"shape_dist_ratio_implausible", "shape_dist_in_kilometers", "shape_dist_in_miles", "chord_only_shape",
                  "stop_far_from_shape", "trips_without_shapes"}
FARE_CODES = {"fare_attribute_not_priceable", "fare_without_agency_id", "no_fare_information",
              "partial_fare_coverage"}

# 10 km north of latitude 10 on the haversine sphere (diameter 12742 km).
LAT_10KM = 10 + 10000 / 6371000 * 180 / math.pi
# About 250 m east of longitude 21 at latitude 10.
LON_250M = 21 + 250 / (111319.49 * math.cos(math.radians(10)))

STOPS = f"stop_id,stop_lat,stop_lon\nA,10.0,21.0\nB,{LAT_10KM!r},21.0\nA2,10.0,21.0\nNOWHERE,,\n"


def readiness_notices(report):
    """The notices of the readiness phase with their limit summaries."""
    ours = DISTANCE_CODES | FARE_CODES
    return [n for n in report["notices"]
            if n["code"] in ours or (n["code"] == "notice_limit_reached"
                                     and ours.issuperset(n["context"]["suppressedCodes"]))]


def distance_notices(report):
    return [(n["code"], n["context"]) for n in readiness_notices(report) if n["code"] in DISTANCE_CODES]


def with_unread(members, name):
    """The archive of `members` with `name` stored twice, which the scan cannot read."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zip_bytes(list(members.items()) + [(name, members.get(name, "x\n1\n"))] * 2)


def distance_feed(trips, stop_times, shapes=None, stops=STOPS):
    return feed(stops=stops, trips="route_id,service_id,trip_id,shape_id\n" + trips,
                stop_times="trip_id,stop_id,stop_sequence,shape_dist_traveled\n" + stop_times,
                shapes=None if shapes is None else "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n" + shapes)


def predicted(report):
    d = report["readiness"]["distances"]
    return d["predicted"], d["verdict"]


@pytest.mark.parametrize("stop_times,tier,expected", [
    # Rows out of order: the sequence decides, so 0 then 10500 m over 10 km.
    ("T1,B,2,10500\nT1,A,1,0\n", "shape_dist", []),
    ("T1,A,1,0\nT1,B,2,10.5\n", "shape_dist", [("shape_dist_in_kilometers", {"tripId": "T1", "ratio": 0.00105})]),
    # Miles (10 km is 6.2 miles): below the kilometre band, the metre band over 1609.344.
    ("T1,A,1,0\nT1,B,2,6.5\n", "shape_dist",
     [("shape_dist_in_miles", {"tripId": "T1", "ratio": 0.00065, "tripCount": 1})]),
    ("T1,A,1,0\nT1,B,2,4.9\n", "crow_fly",   # 0.79 of the straight line, in miles: too short
     [("shape_dist_ratio_implausible", {"tripId": "T1", "ratio": 0.00049, "acceptedBands": "0.8..5 or 0.0008..0.005"})]),
    ("T1,A,1,0\nT1,B,2,200000\n", "crow_fly",
     [("shape_dist_ratio_implausible", {"tripId": "T1", "ratio": 20.0, "acceptedBands": "0.8..5 or 0.0008..0.005"})]),
    ("T1,A,1,0\nT1,B,2,inf\n", "crow_fly",
     [("shape_dist_ratio_implausible", {"tripId": "T1", "ratio": None, "acceptedBands": "0.8..5 or 0.0008..0.005"})]),
    ("T1,A,1,0\nT1,B,2,50000\n", "shape_dist", []),      # ratio 5, the band's edge
    ("T1,A,1,5\nT1,B,2,3\n", "crow_fly", []),            # decreasing
    ("T1,A,1,7\nT1,B,2,7\n", "crow_fly", []),            # no span
    ("T1,A,1,0\nT1,B,2,\n", "crow_fly", []),             # one missing
    ("T1,A,1,0\nT1,A2,2,100\n", "crow_fly", []),         # no straight-line length
])
def test_shape_dist_tier(tmp_path, stop_times, tier, expected):
    report = scan(tmp_path, zip_bytes(distance_feed("R1,WK,T1,\n", stop_times)))
    counts, _ = predicted(report)
    assert counts == {"crow_fly": 0, "shape_dist": 0, "shape_linref": 0, tier: 1}
    # A trip without a shape is counted as such even when its own distances serve.
    assert distance_notices(report) == expected + [("trips_without_shapes", {"tripCount": 1})]


def test_distances_in_miles_are_one_notice_for_the_feed(tmp_path):
    trips = "R1,WK,T1,\nR1,WK,T2,\nR1,WK,T3,\n"
    stop_times = "".join(f"{t},A,1,0\n{t},B,2,{d}\n" for t, d in (("T1", 6.5), ("T2", 6.4), ("T3", 6.3)))
    report = scan(tmp_path, zip_bytes(distance_feed(trips, stop_times)))
    assert predicted(report)[0]["shape_dist"] == 3
    assert distance_notices(report) == [("shape_dist_in_miles", {"tripId": "T1", "ratio": 0.00065, "tripCount": 3}),
                                        ("trips_without_shapes", {"tripCount": 3})]


# Shape points as listed, each shape rotated, and the two shapes interleaved:
# the sequence numbers alone decide the order.
@pytest.mark.parametrize("arrange", [
    lambda sh, ch: sh + ch,
    lambda sh, ch: sh[2:] + sh[:2] + ch[1:] + ch[:1],
    lambda sh, ch: [r for pair in zip(sh, ch) for r in pair] + sh[len(ch):],
])
def test_shape_tiers(tmp_path, arrange):
    lats = [10.0, 10.005, 10.01, 10.015, 10.02]
    stops = ("stop_id,stop_lat,stop_lon\nP0,10.0,21.0\nP1,10.01,21.0\nP2,10.02,21.0\n"
             f"FAR,10.01,{LON_250M!r}\n")
    shapes = "".join(arrange([f"SH,{lat},21.0,{i}\n" for i, lat in enumerate(lats)],
                             [f"CH,{lat},21.0,{i}\n" for i, lat in enumerate(lats[:3])]))
    trips = "R1,WK,T1,SH\nR1,WK,T2,SH\nR1,WK,T3,SH\nR1,WK,T4,SH\nR1,WK,T5,CH\nR1,WK,T6,CH\n"
    stop_times = ("T1,P0,1,\nT1,P1,2,\nT1,P2,3,\n"      # along the shape
                  "T2,P2,1,\nT2,P1,2,\nT2,P0,3,\n"      # backwards: near, but out of order
                  "T3,P0,1,\nT3,FAR,2,\nT3,P2,3,\n"     # one stop 250 m off
                  "T4,P0,1,\nT4,FAR,2,\nT4,P2,3,\n"     # the same pattern again
                  "T5,P0,1,\nT5,P1,2,\nT5,P2,3,\n"      # as many shape points as stops
                  "T6,P0,1,\nT6,P1,2,\nT6,P2,3,\n")
    report = scan(tmp_path, zip_bytes(distance_feed(trips, stop_times, shapes, stops)))
    assert predicted(report) == ({"crow_fly": 5, "shape_dist": 0, "shape_linref": 1}, "partial")
    found = distance_notices(report)
    assert [(code, c.get("tripId"), c.get("stopId"), c["shapeId"]) for code, c in found] == [
        ("stop_far_from_shape", "T3", "FAR", "SH"),
        ("stop_far_from_shape", "T4", "FAR", "SH"),
        ("chord_only_shape", "T5", None, "CH"),
    ]
    for code, context in found[:2]:
        assert context["toleranceMeters"] == 100.0
        assert 249 < context["distanceMeters"] < 251
        assert context["distanceMeters"] == round(context["distanceMeters"], 2)
    assert found[0][1] == found[1][1] | {"tripId": "T3"}


def test_every_trip_counted_once(tmp_path):
    trips = ("R1,WK,T1,\nR1,WK,T2,ONE\nR1,WK,T3,\nR1,WK,T4,\nR1,WK,,\nR1,WK,T1,\n")
    stop_times = ("T1,A,1,0\nT1,B,2,10500\n"            # own distances, no shape id
                  "T2,A,1,0\nT2,B,2,10500\n"            # shape of a single point
                  "T3,A,1,\nT3,NOWHERE,2,\n"            # a stop without coordinates
                  "T3,B,x,\n"                           # unusable sequence: ignored
                  "T9,A,1,\nT9,B,2,\n")                 # not a trip of trips.txt
    report = scan(tmp_path, zip_bytes(distance_feed(trips, stop_times, "ONE,10.0,21.0,1\n")))
    d = report["readiness"]["distances"]
    assert d == {"predicted": {"crow_fly": 0, "shape_dist": 2, "shape_linref": 0}, "skipped": 2, "trips": 4,
                 "unprocessed": 0, "varnok": "0.10.0", "verdict": "full"}
    assert distance_notices(report) == [("trips_without_shapes", {"tripCount": 2})]


@pytest.mark.parametrize("interleaved", [False, True])
def test_rows_of_a_trip_need_not_be_together(tmp_path, interleaved):
    # Twenty stop times per trip; T1's distances are plausible, T2's twenty times too long.
    rows = {t: [f"{t},{'B' if i == 19 else 'A'},{i},{i * scale}\n" for i in range(20)]
            for t, scale in (("T1", 10500 / 19), ("T2", 200000 / 19))}
    order = [r for pair in zip(rows["T1"], rows["T2"]) for r in pair] if interleaved else rows["T1"] + rows["T2"]
    report = scan(tmp_path, zip_bytes(distance_feed("R1,WK,T1,\nR1,WK,T2,\n", "".join(order))))
    assert predicted(report)[0] == {"crow_fly": 1, "shape_dist": 1, "shape_linref": 0}
    assert [c["tripId"] for code, c in distance_notices(report) if code == "shape_dist_ratio_implausible"] == ["T2"]


@pytest.mark.parametrize("trips,stop_times,verdict", [
    ("R1,WK,T1,\n", "T1,A,1,\nT1,B,2,\n", "straight_line"),
    ("R1,WK,T1,\n", "T1,A,1,0\nT1,B,2,10500\n", "full"),
    ("R1,WK,T1,\nR1,WK,T2,\n", "T1,A,1,0\nT1,B,2,10500\nT2,A,1,\nT2,B,2,\n", "partial"),
    ("R1,WK,T1,\n", "T1,NOWHERE,1,\n", None),
])
def test_distance_verdict(tmp_path, trips, stop_times, verdict):
    report = scan(tmp_path, zip_bytes(distance_feed(trips, stop_times)))
    assert report["readiness"]["distances"]["verdict"] == verdict


def test_no_trip_ids(tmp_path):
    report = scan(tmp_path, zip_bytes(distance_feed("R1,WK,,\n", "T1,A,1,\nT1,B,2,\n")))
    assert report["readiness"]["distances"] == {
        "predicted": {"crow_fly": 0, "shape_dist": 0, "shape_linref": 0}, "skipped": 0, "trips": 0,
        "unprocessed": 0, "varnok": "0.10.0", "verdict": None}
    assert distance_notices(report) == []


def test_work_budget(tmp_path):
    # A shape of 1000 points on a parallel; stops at its vertices. Each trip
    # visits 100 of them, so a new pattern costs 3 zones x 100 x 999 = 299700
    # units: 66 patterns fit in 20,000,000, the 67th does not.
    points = [(52.0, 21.0 + 0.001 * i) for i in range(1000)]
    shapes = "".join(f"SH,{lat},{lon!r},{i}\n" for i, (lat, lon) in enumerate(points))
    stops = "stop_id,stop_lat,stop_lon\n" + "".join(f"V{i},{lat},{lon!r}\n" for i, (lat, lon) in enumerate(points))
    trips, stop_times = [], []
    patterns = [range(p, p + 900, 9) for p in range(67)] + [range(0, 900, 9), range(0, 2)]
    for t, pattern in enumerate(patterns):
        trips.append(f"R1,WK,T{t:03d},SH\n")
        stop_times += [f"T{t:03d},V{v},{k},\n" for k, v in enumerate(pattern)]
    report = scan(tmp_path, zip_bytes(distance_feed("".join(trips), "".join(stop_times), shapes, stops)))
    d = report["readiness"]["distances"]
    # T000..T065 computed; T066 does not fit; T067 repeats T000's pattern and
    # is still placed; T068 would fit the remainder but nothing more is computed.
    assert d["predicted"] == {"crow_fly": 0, "shape_dist": 0, "shape_linref": 67}
    assert d["unprocessed"] == 2
    assert d["verdict"] == "full"


@pytest.mark.parametrize("unread,distances,fares", [
    ("stop_times.txt", False, False),
    ("shapes.txt", False, True),
    ("fare_rules.txt", True, False),
    ("stops.txt", False, False),
])
def test_halves_run_on_complete_inputs(tmp_path, unread, distances, fares):
    members = feed(shapes="shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\nSH,52.1,21.0,1\n",
                   fare_rules="fare_id,route_id\nF1,R1\n")
    report = scan(tmp_path, with_unread(members, unread))
    assert unread in report["incomplete"]
    readiness = report["readiness"]
    assert list(readiness) == ["distances", "fares"]
    assert (readiness["distances"] is not None, readiness["fares"] is not None) == (distances, fares)


def test_minimal_feed_report(tmp_path):
    report = scan(tmp_path, zip_bytes(MINIMAL))
    assert report["readiness"] == {
        "distances": {"predicted": {"crow_fly": 1, "shape_dist": 0, "shape_linref": 0}, "skipped": 0, "trips": 1,
                      "unprocessed": 0, "varnok": "0.10.0", "verdict": "straight_line"},
        "fares": {"transferPricing": "absent",
                  "v1": {"agencyAmbiguous": False, "fares": 0, "priceable": 0, "routeCompatibility": 0.0},
                  "v2": {"legRules": False, "present": False, "priceable": 0, "products": 0,
                         "transferRules": False},
                  "verdict": "absent"}}
    assert [n["code"] for n in readiness_notices(report)] == ["trips_without_shapes", "no_fare_information"]


def test_notice_order_and_caps_per_half(tmp_path):
    # Two implausible distance ratios and two unpriceable fares, one of each kept.
    members = distance_feed("R1,WK,T1,\nR1,WK,T2,\n", "T1,A,1,0\nT1,B,2,99000\nT2,A,1,0\nT2,B,2,99000\n")
    members["fare_attributes.txt"] = ("fare_id,price,currency_type,payment_method,transfers\n"
                                      "F1,x,EUR,0,0\nF2,y,EUR,0,0\n")
    report = scan(tmp_path, zip_bytes(members), max_notices_per_file=1)
    assert [(n["code"], n["context"].get("tripId") or n["context"].get("fareId") or n["context"].get("filename"))
            for n in readiness_notices(report)] == [
        ("shape_dist_ratio_implausible", "T1"),
        ("trips_without_shapes", None),
        ("notice_limit_reached", "stop_times.txt"),
        ("fare_attribute_not_priceable", "F1"),
        ("notice_limit_reached", "fare_attributes.txt"),
    ]
    summaries = notices(report, "notice_limit_reached")[-2:]
    assert [(s["severity"], s["context"]["suppressedCount"], s["context"]["suppressedCodes"]) for s in summaries] == [
        ("WARNING", 1, ["shape_dist_ratio_implausible"]),
        # No fare is priceable, so the one considered route is not covered either.
        ("WARNING", 2, ["fare_attribute_not_priceable", "partial_fare_coverage"])]

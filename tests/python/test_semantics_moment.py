"""What runs at the reference moment: the "moment" summary and its notices."""

import pytest

from feeds import feed, scan, zip_bytes

CAL = "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
ST = "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
MOMENT_CODES = {"no_service_on_reference_date", "no_trips_at_reference_time", "service_level_below_baseline",
                "route_inactive_on_reference_date"}
# March 2024: the 4th is a Monday.
MARCH = "WK,1,1,1,1,1,0,0,20240301,20240331\nSA,0,0,0,0,0,1,0,20240301,20240331\n"


def moment_found(report):
    return [(n["code"], n["context"]) for n in report["notices"] if n["code"] in MOMENT_CODES]


def moment_feed(trips, calendar=MARCH, frequencies=None):
    """trips: (trip_id, route_id, service_id, [(stop_id, time), ...])."""
    trip_rows = "".join(f"{r},{s},{t}\n" for t, r, s, _ in trips)
    st = "".join(f"{t},{time},{time},{stop},{i + 1}\n" for t, _, _, stops in trips for i, (stop, time) in enumerate(stops))
    routes = "route_id,agency_id,route_short_name,route_type\n" + "".join(
        f"{r},A,{r},3\n" for r in sorted({r for _, r, _, _ in trips if r}))
    members = feed(trips="route_id,service_id,trip_id\n" + trip_rows, stop_times=ST + st, calendar=CAL + calendar,
                   routes=routes)
    if frequencies:
        members["frequencies.txt"] = "trip_id,start_time,end_time,headway_secs\n" + frequencies
    return members


def summary(active, routes, stops, baseline, date="20240304", time=None, days=30):
    return {"activeRoutes": routes, "activeTrips": active, "baselineTrips": baseline, "referenceDate": date,
            "referenceTime": time, "stopsServed": stops, "windowDays": days}


def run(s1, s2):
    return [("S1", s1), ("S2", s2)]


THREE = [("T1", "R1", "WK", run("08:00:00", "08:30:00")), ("T2", "R2", "WK", run("09:00:00", "09:30:00")),
         ("T3", "R2", "WK", [("S2", "10:00:00"), ("S3", "10:30:00")]), ("T4", "R1", "SA", run("08:00:00", "08:30:00"))]
NIGHT = [("N1", "R1", "WK", run("23:50:00", "25:10:00")), ("D1", "R1", "SA", run("07:00:00", "07:30:00"))]


@pytest.mark.parametrize("trips, date, time, expected, found", [
    # Date only: three trips of WK on a Monday. The window ends on Saturday the
    # 30th: 21 weekdays × 3 + 5 Saturdays × 1 over 30 days.
    (THREE, "20240304", None, summary(3, 2, 3, 2.27), []),
    (THREE, "20240304", "08:15", summary(1, 1, 2, 0.87, time="08:15:00"), []),
    # Ends are inclusive.
    (THREE, "20240304", "08:30", summary(1, 1, 2, 0.87, time="08:30:00"), []),
    (THREE, "20240304", "08:31",
     summary(0, 0, 0, 0.0, time="08:31:00"),
     [("no_trips_at_reference_time", {"referenceDate": "20240304", "referenceTime": "08:31:00"})]),
    # Saturday: one trip against a baseline of 2.27; R2 runs on weekdays only.
    (THREE, "20240302", None, summary(1, 1, 2, 2.27, date="20240302"),
     [("service_level_below_baseline", {"activeTrips": 1, "baselineTrips": 2.27, "referenceDate": "20240302",
                                        "threshold": 0.5}),
      ("route_inactive_on_reference_date", {"activeDays": 21, "referenceDate": "20240302", "routeId": "R2",
                                            "windowDays": 30})]),
    # A night trip seen from the next morning: Tuesday 00:30 is still Monday's trip.
    (NIGHT, "20240305", "00:30", summary(1, 1, 2, 0.7, date="20240305", time="00:30:00"), []),
    # On Monday morning, the trip of Monday's own service has not started, and
    # Sunday has no service.
    (NIGHT, "20240304", "00:30", summary(0, 0, 0, 0.7, time="00:30:00"),
     [("no_trips_at_reference_time", {"referenceDate": "20240304", "referenceTime": "00:30:00"})]),
    # Saturday 00:30 gets Friday's night trip.
    (NIGHT, "20240302", "00:30", summary(1, 1, 2, 0.7, date="20240302", time="00:30:00"), []),
    # Sunday 00:30: Saturday has no night trip; no service runs on Sunday at all.
    (NIGHT, "20240303", "00:30", summary(0, 0, 0, 0.7, date="20240303", time="00:30:00"),
     [("no_service_on_reference_date", {"referenceDate": "20240303", "serviceWindowEnd": "20240330",
                                        "serviceWindowStart": "20240301"})]),
    # Outside every service.
    (THREE, "20250101", None, summary(0, 0, 0, 2.27, date="20250101"),
     [("no_service_on_reference_date", {"referenceDate": "20250101", "serviceWindowEnd": "20240330",
                                        "serviceWindowStart": "20240301"})]),
])
def test_moment_summary(tmp_path, trips, date, time, expected, found):
    options = {"reference_date": date}
    if time:
        options["reference_time"] = time
    report = scan(tmp_path, zip_bytes(moment_feed(trips)), **options)
    assert report["moment"] == expected
    assert moment_found(report) == found


def test_no_moment_without_reference_date(tmp_path):
    assert scan(tmp_path, zip_bytes(moment_feed(THREE)))["moment"] is None


def test_service_that_never_runs(tmp_path):
    members = moment_feed(THREE, calendar="WK,0,0,0,0,0,0,0,20240301,20240331\n")
    report = scan(tmp_path, zip_bytes(members), reference_date="20240304", reference_time="08:15")
    assert report["service_window"] is None
    assert report["moment"] == summary(0, 0, 0, 0.0, time="08:15:00", days=0)
    assert moment_found(report) == [("no_service_on_reference_date", {"referenceDate": "20240304"})]


FREQ_TRIP = [("F1", "R1", "WK", run("06:00:00", "06:30:00"))]


@pytest.mark.parametrize("frequencies, time, active", [
    # Under way from the window's start up to, not including, its end plus the trip's length.
    ("F1,06:00:00,09:00:00,600\n", "09:29:59", 1),
    ("F1,06:00:00,09:00:00,600\n", "09:30:00", 0),
    ("F1,10:00:00,11:00:00,600\n", "06:15", 0),   # the stop times alone do not count
    ("F1,10:00:00,11:00:00,600\n", "11:10", 1),
    # No usable window: never under way at a time, still counted on the date.
    ("F1,07:00:00,07:00:00,600\n", "07:00", 0),
    ("F1,07:00:00,08:00:00,0\n", "07:00", 0),
    ("F1,07:00:00,08:00:00,-600\n", "07:00", 0),
    ("F1,07:00:00,08:00:00,600\n", "07:00", 1),
    ("F1,07:00:00,07:00:00,600\n", None, 1),
])
def test_frequency_windows(tmp_path, frequencies, time, active):
    options = {"reference_date": "20240304"}
    if time:
        options["reference_time"] = time
    report = scan(tmp_path, zip_bytes(moment_feed(FREQ_TRIP, frequencies=frequencies)), **options)
    assert report["moment"]["activeTrips"] == active


def test_route_inactive_on_reference_date(tmp_path):
    # 30-day window in April 2024; R20 runs on 20 days, R14 on 14, neither on
    # the 15th; R1 runs on the 15th.
    days20 = [d for d in range(1, 31) if d != 15][:20]
    days14 = [d for d in range(1, 31) if d != 15][-14:]
    dates = "service_id,date,exception_type\n" + "".join(f"A20,202404{d:02},1\n" for d in days20) + "".join(
        f"A14,202404{d:02},1\n" for d in days14) + "ONE,20240401,1\nONE,20240415,1\nONE,20240430,1\n"
    members = moment_feed([("T1", "R1", "ONE", run("08:00:00", "08:30:00")),
                           ("T2", "R20", "A20", run("08:00:00", "08:30:00")),
                           ("T3", "R14", "A14", run("08:00:00", "08:30:00"))], calendar="")
    members.pop("calendar.txt")
    members["calendar_dates.txt"] = dates
    report = scan(tmp_path, zip_bytes(members), reference_date="20240415")
    assert report["moment"]["baselineTrips"] == 1.23
    assert moment_found(report) == [
        ("route_inactive_on_reference_date", {"activeDays": 20, "referenceDate": "20240415", "routeId": "R20",
                                              "windowDays": 30})]


def test_truncated_calendar_has_no_baseline(tmp_path):
    calendar = "WK,1,1,1,1,1,0,0,20240101,20341231\nSA,0,0,0,0,0,1,0,20240301,20240331\n"
    report = scan(tmp_path, zip_bytes(moment_feed(THREE, calendar=calendar)), reference_date="20240302")
    assert report["moment"]["baselineTrips"] is None
    # One trip on the Saturday against 2.27 on an ordinary day, yet no
    # comparison; routes are still judged from the bounded date lists.
    assert moment_found(report) == [("route_inactive_on_reference_date", {
        "activeDays": 2858, "referenceDate": "20240302", "routeId": "R2", "windowDays": 4016})]


def test_summary_needs_stop_ids_but_notices_do_not(tmp_path):
    members = moment_feed(THREE)
    members["stop_times.txt"] = members["stop_times.txt"].replace("stop_id", "platform")
    report = scan(tmp_path, zip_bytes(members), reference_date="20240302")
    assert report["moment"] is None
    assert [c for c, _ in moment_found(report)] == ["service_level_below_baseline", "route_inactive_on_reference_date"]


def test_no_moment_when_routes_are_incomplete(tmp_path):
    members = moment_feed(THREE)
    members["routes.txt"] += "R3,A,3,3\nR4,A,4,3\n"
    report = scan(tmp_path, zip_bytes(members), reference_date="20240304", max_rows=3)
    assert "routes.txt" in report["incomplete"] and "calendar.txt" not in report["incomplete"]
    assert report["moment"] is None

"""The transfers family: distances, the locations, trips and routes a
transfer names, and in-seat transfers."""

import pytest

from feeds import check, extended, feed

# A, B, C, D along one parallel: B 0.7 km from A, C 2.1 km, D 13.7 km. A lies
# in station ST, E is one of its entrances; F has no coordinates of its own.
STOPS = ("stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station\n"
         "ST,Station,52.0,21.0,1,\nA,A,52.0,21.0,0,ST\nB,B,52.0,21.01,0,\nC,C,52.0,21.03,0,\n"
         "D,D,52.0,21.2,0,\nE,Entrance,52.0,21.0,2,ST\nF,Far platform,,,0,FS\nFS,Far station,52.0,21.2,1,\n")
ROUTES = "route_id,agency_id,route_short_name,route_type\nR1,A,1,3\nR2,A,2,0\n"
TRIPS = "route_id,service_id,trip_id\nR1,WK,T1\nR2,WK,T2\nR1,WK,T3\n"


def stop_times(*trips):
    rows = []
    for trip, stops in trips:
        for i, stop in enumerate(stops):
            rows.append(f"{trip},08:{i:02}:00,08:{i:02}:00,{stop},{i + 1}\n")
    return "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n" + "".join(rows)


# T1 runs A B C, T2 C D, T3 C A.
MEMBERS = feed(stops=STOPS, routes=ROUTES, trips=TRIPS,
               stop_times=stop_times(("T1", "ABC"), ("T2", "CD"), ("T3", "CA")))
HEAD = "from_stop_id,to_stop_id,from_route_id,to_route_id,from_trip_id,to_trip_id,transfer_type\n"


def run(tmp_path, rows):
    members = dict(MEMBERS, **{"transfers.txt": HEAD + "".join(r + "\n" for r in rows)})
    return check(tmp_path, members, select=["transfers"])


def codes(report):
    return [n["code"] for n in extended(report)]


ONE_TRANSFER = [
    ("A,B,,,,,0", []),
    ("A,C,,,,,0", ["transfer_distance_above_2_km"]),
    ("A,D,,,,,0", ["transfer_distance_too_large"]),
    ("A,F,,,,,0", ["transfer_distance_too_large"]),  # F placed at its station
    ("E,A,,,,,0", ["transfer_with_invalid_stop_location_type"]),
    ("ST,A,,,,,0", []),
    # Trips and routes.
    ("C,C,R1,,T1,,1", []),
    ("C,C,R2,,T1,,1", ["transfer_with_invalid_trip_and_route"]),
    ("D,D,,,T1,,1", ["transfer_with_invalid_trip_and_stop"]),
    ("ST,B,,,T1,T1,1", []),  # T1 serves A, in ST
    ("B,ST,,,T1,T2,1", ["transfer_with_invalid_trip_and_stop"]),
    # In-seat: leave at the last stop, board at the first, within one mode.
    ("C,C,,,T1,T3,4", []),
    ("B,C,,,T1,T3,4", ["transfer_with_suspicious_mid_trip_in_seat"]),
    ("C,A,,,T1,T3,4", ["transfer_distance_above_2_km", "transfer_with_suspicious_mid_trip_in_seat"]),
    ("B,C,,,T1,T3,1", []),
    ("C,C,,,T1,T2,4", ["inconsistent_route_type_for_in_seat_transfer"]),
]


@pytest.mark.parametrize("row, expected", ONE_TRANSFER)
def test_one_transfer(tmp_path, row, expected):
    assert codes(run(tmp_path, [row])) == expected


def test_rows_naming_one_trip_each_report_as_alone(tmp_path):
    # Each named trip is walked once for all the rows naming it: every row
    # still gets its own notices, in row order.
    rows = [row for row, _ in ONE_TRANSFER]
    assert codes(run(tmp_path, rows + rows)) == [code for _, found in ONE_TRANSFER for code in found] * 2


def test_contexts(tmp_path):
    report = run(tmp_path, ["A,C,,,,,0", "E,A,,,,,0", "C,C,,R1,,T2,1", "A,A,,,,T2,1", "C,C,,,T1,T2,4"])
    found = {n["code"]: (n["severity"], n["context"]) for n in extended(report)}
    assert found == {
        "transfer_distance_above_2_km": ("INFO", {"filename": "transfers.txt", "csvRowNumber": 2, "fromStopId": "A", "toStopId": "C",
                                                  "distanceKm": 2.054}),
        "transfer_with_invalid_stop_location_type": ("ERROR", {"filename": "transfers.txt", "csvRowNumber": 3, "stopIdFieldName": "from_stop_id",
                                                               "stopId": "E", "locationType": 2}),
        "transfer_with_invalid_trip_and_route": ("ERROR", {
            "filename": "transfers.txt", "csvRowNumber": 4, "tripFieldName": "to_trip_id", "tripId": "T2", "routeFieldName": "to_route_id",
            "routeId": "R1", "expectedRouteId": "R2"}),
        "transfer_with_invalid_trip_and_stop": ("ERROR", {
            "filename": "transfers.txt", "csvRowNumber": 5, "tripFieldName": "to_trip_id", "tripId": "T2", "stopFieldName": "to_stop_id",
            "stopId": "A"}),
        "inconsistent_route_type_for_in_seat_transfer": ("WARNING", {
            "filename": "transfers.txt", "csvRowNumber": 6, "fromTripId": "T1", "toTripId": "T2", "fromRouteId": "R1", "toRouteId": "R2",
            "fromRouteType": 3, "toRouteType": 0}),
    }


def test_the_ends_of_a_trip_follow_stop_sequence_not_file_order(tmp_path):
    members = dict(MEMBERS, **{
        "stop_times.txt": "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                          "T1,08:10:00,08:10:00,C,30\nT1,08:00:00,08:00:00,A,10\nT1,08:05:00,08:05:00,B,20\n"
                          "T3,08:20:00,08:20:00,C,1\nT3,08:30:00,08:30:00,A,2\n",
        "transfers.txt": HEAD + "C,C,,,T1,T3,4\nA,C,,,T1,T3,4\n"})
    found = extended(check(tmp_path, members, select=["transfers"]), "transfer_with_suspicious_mid_trip_in_seat")
    assert [n["context"]["csvRowNumber"] for n in found] == [3]

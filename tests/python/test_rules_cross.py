"""Rules across fields, rows and files; the per-file cap of the rules."""

import warnings

import pytest

from feeds import MINIMAL, feed, notices, scan, zip_bytes

AGENCY_HEADER = "agency_id,agency_name,agency_url,agency_timezone\n"


def with_unread(members, name, text):
    """The archive of `members` plus `name` stored twice, which the scan cannot read."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zip_bytes(list(members.items()) + [(name, text)] * 2)


def found(report, *codes):
    return [(n["code"], n["context"]) for n in report["notices"] if n["code"] in codes]


@pytest.mark.parametrize("stop,group,location,expected", [
    ("S1", "", "", []),
    ("", "G1", "", []),
    ("", "", "", [("missing_required_field",
                   {"filename": "stop_times.txt", "csvRowNumber": 2, "fieldName": "stop_id"})]),
    ("S1", "", "L1", [("forbidden_geography_id", {"filename": "stop_times.txt", "csvRowNumber": 2})]),
    ("S1", "G1", "L1", [("forbidden_geography_id", {"filename": "stop_times.txt", "csvRowNumber": 2})]),
])
def test_stop_location_exclusivity(tmp_path, stop, group, location, expected):
    stop_times = (f"trip_id,stop_sequence,stop_id,location_group_id,location_id\n"
                  f"T1,1,{stop},{group},{location}\n")
    report = scan(tmp_path, zip_bytes(feed(stop_times=stop_times)))
    assert found(report, "missing_required_field", "forbidden_geography_id") == expected


@pytest.mark.parametrize("location_type,lat,lon,expected", [
    ("3", "", "", []),
    ("", "52.1", "", ["stop_without_location"]),
    ("2", "", "21.0", ["stop_without_location"]),
    ("-1", "", "", []),
    ("x", "", "", ["stop_without_location"]),  # unreadable type counts as 0
    ("0", "0.5", "0.5", ["point_near_origin"]),
    ("0", "-1.0", "1.0", ["point_near_origin"]),
    ("0", "0.5", "2.0", []),
    ("0", "89.0", "10", ["point_near_pole"]),
    ("0", "-89.5", "0.5", ["point_near_pole"]),
    ("4", "nan", "0.5", []),
    ("4", "abc", "0.5", []),
])
def test_stop_coordinates(tmp_path, location_type, lat, lon, expected):
    stops = f"stop_id,location_type,stop_lat,stop_lon,parent_station\nS9,{location_type},{lat},{lon},S1\nS1,1,50,20,\n"
    report = scan(tmp_path, zip_bytes(feed(stops=stops)))
    codes = ("stop_without_location", "point_near_origin", "point_near_pole")
    assert [code for code, _ in found(report, *codes)] == expected
    for code, context in found(report, *codes):
        key = "stopId" if code == "stop_without_location" else "filename"
        assert context == {"csvRowNumber": 2, key: "S9" if key == "stopId" else "stops.txt"}


def test_parent_stations(tmp_path):
    rows = [
        "ST,1,",      # 2 station
        "P0,0,ST",    # 3 platform under a station: fine
        "P1,0,P0",    # 4 platform under a platform
        "B1,4,ST",    # 5 boarding area under a station
        "B2,4,P0",    # 6 boarding area under a platform: fine
        "ST2,1,ST",   # 7 station with a parent
        "E1,2,",      # 8 entrance without a parent
        "N1,3,GONE",  # 9 parent not a stop: left to the foreign keys
        "M1,-1,P0",   # 10 negative type, expected under a station
        "X1,0,DUP",   # 11 DUP's later row (a station) wins
        "DUP,0,",     # 12
        "DUP,1,",     # 13
    ]
    stops = "stop_id,location_type,parent_station,stop_lat,stop_lon\n" + "".join(r + ",50,20\n" for r in rows)
    report = scan(tmp_path, zip_bytes(feed(stops=stops)))

    def wrong(row, stop, parent, t, parent_t, expected):
        return ("wrong_parent_location_type",
                {"csvRowNumber": row, "stopId": stop, "parentStation": parent, "locationType": t,
                 "parentLocationType": parent_t, "expectedLocationType": expected})

    assert found(report, "wrong_parent_location_type", "station_with_parent_station", "missing_required_field") == [
        wrong(4, "P1", "P0", 0, 0, 1),
        wrong(5, "B1", "ST", 4, 1, 0),
        ("station_with_parent_station", {"csvRowNumber": 7, "stopId": "ST2", "parentStation": "ST"}),
        ("missing_required_field", {"filename": "stops.txt", "csvRowNumber": 8, "fieldName": "parent_station"}),
        wrong(10, "M1", "P0", -1, 0, 1),
    ]
    assert [n["context"]["fieldValue"] for n in notices(report, "foreign_key_violation")
            if n["context"]["childFilename"] == "stops.txt"] == ["GONE"]


def test_transfer_time_required_for_type_two(tmp_path):
    transfers = ("from_stop_id,to_stop_id,transfer_type,min_transfer_time\n"
                 "S1,S2,2,\nS1,S2,02,\nS1,S2,2,60\nS1,S2,1,\n")
    report = scan(tmp_path, zip_bytes(feed(transfers=transfers)))
    assert found(report, "missing_required_field") == [
        ("missing_required_field", {"filename": "transfers.txt", "csvRowNumber": 2, "fieldName": "min_transfer_time"})]


@pytest.mark.parametrize("agencies,expected_rows", [
    (["A"], {}),
    (["A", "B"], {"routes.txt": [3], "agency.txt": []}),
    (["A", ""], {"routes.txt": [3], "agency.txt": [3]}),
])
def test_agency_ids_required_with_several_agencies(tmp_path, agencies, expected_rows):
    agency = AGENCY_HEADER + "".join(f"{a},Agency,http://a.example,Europe/Warsaw\n" for a in agencies)
    routes = "route_id,agency_id,route_short_name,route_type\nR1,A,1,3\nR2,,2,3\n"
    report = scan(tmp_path, zip_bytes(feed(agency=agency, routes=routes)))
    rows = {}
    for _, context in found(report, "missing_required_field"):
        assert context["fieldName"] == "agency_id"
        rows.setdefault(context["filename"], []).append(context["csvRowNumber"])
    assert rows == {k: v for k, v in expected_rows.items() if v}


def test_route_names(tmp_path):
    routes = ("route_id,agency_id,route_short_name,route_long_name,route_type\n"
              "R1,A,1,,3\nR2,A,,Long,3\nR3,A,,,3\n")
    report = scan(tmp_path, zip_bytes(feed(routes=routes)))
    assert found(report, "route_both_short_and_long_name_missing") == [
        ("route_both_short_and_long_name_missing", {"csvRowNumber": 4, "routeId": "R3"})]
    # Without either name column every route is missing both.
    report = scan(tmp_path, zip_bytes(feed(routes="route_id,agency_id,route_type\nR1,A,3\n")))
    assert len(notices(report, "route_both_short_and_long_name_missing")) == 1


def test_networks_in_more_than_one_file(tmp_path):
    routes = "route_id,agency_id,route_short_name,route_type,network_id\nR1,A,1,3,\n"
    networks = "network_id,network_name\nN,Net\n"
    members = feed(routes=routes, route_networks="network_id,route_id\nN,R1\n")
    report = scan(tmp_path, with_unread(members, "networks.txt", networks))
    assert "networks.txt" in report["incomplete"]
    expected = [("route_networks_specified_in_more_than_one_file",
                 {"fieldName": "network_id", "fileNameA": "routes.txt", "fileNameB": other})
                for other in ("route_networks.txt", "networks.txt")]
    assert found(report, "route_networks_specified_in_more_than_one_file") == expected
    # Without the network_id column in routes.txt there is nothing to report.
    report = scan(tmp_path, zip_bytes(feed(networks=networks)))
    assert not notices(report, "route_networks_specified_in_more_than_one_file")


def test_inconsistent_agency_timezones(tmp_path):
    zones = ["Europe/Warsaw", "Europe/Berlin", "Europe/Warsaw", "europe/warsaw"]
    agency = AGENCY_HEADER + "".join(f"A{i},Agency,http://a.example,{z}\n" for i, z in enumerate(zones))
    report = scan(tmp_path, zip_bytes(feed(agency=agency)))
    assert found(report, "inconsistent_agency_timezone") == [
        ("inconsistent_agency_timezone", {"csvRowNumber": 3, "expected": "Europe/Warsaw", "actual": "Europe/Berlin"}),
        ("inconsistent_agency_timezone", {"csvRowNumber": 5, "expected": "Europe/Warsaw", "actual": "europe/warsaw"}),
    ]


def test_ranges(tmp_path):
    calendar = ("service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
                "WK,1,1,1,1,1,0,0,20240101,20240101\n"
                "S2,1,1,1,1,1,0,0,20240102,20240101\n"
                "S3,1,1,1,1,1,0,0,2024-01-02,20240101\n")
    frequencies = ("trip_id,start_time,end_time,headway_secs\n"
                   "T1,08:00:00,08:00:00,600\nT1,09:00:00,08:59:59,600\nT1,8:00:00,08:00:00,600\n"
                   "T1,25:00:00,24:00:00,600\nT1,10:00:00,,600\n")
    report = scan(tmp_path, zip_bytes(feed(calendar=calendar, frequencies=frequencies)))
    assert [(n["code"], n["severity"], n["context"])
            for n in report["notices"] if n["code"].startswith("start_and_end")] == [
        ("start_and_end_range_out_of_order", "ERROR", {"filename": "calendar.txt", "csvRowNumber": 3}),
        ("start_and_end_range_equal", "WARNING", {"filename": "frequencies.txt", "csvRowNumber": 2}),
        ("start_and_end_range_out_of_order", "ERROR", {"filename": "frequencies.txt", "csvRowNumber": 3}),
        ("start_and_end_range_equal", "WARNING", {"filename": "frequencies.txt", "csvRowNumber": 4}),
        ("start_and_end_range_out_of_order", "ERROR", {"filename": "frequencies.txt", "csvRowNumber": 5}),
    ]


def violations(report):
    return [(c["childFilename"], c["childFieldName"], c["parentFilename"], c["parentFieldName"], c["fieldValue"],
             c["csvRowNumber"]) for _, c in found(report, "foreign_key_violation")]


def test_foreign_keys(tmp_path):
    stops = ("stop_id,stop_name,stop_lat,stop_lon,zone_id,parent_station\n"
             "S1,One,52.1,21.0,Z1,\nS2,Two,52.2,21.1,,\n")
    trips = "route_id,service_id,trip_id,shape_id\nR1,WK,T1,\nR9,WK,T2,\n"
    stop_times = ("trip_id,arrival_time,departure_time,stop_id,stop_sequence,pickup_booking_rule_id\n"
                  "T1,08:00:00,08:00:00,S1,1,\nT1,08:10:00,08:10:00,S3,2,BR\nT3,08:10:00,08:10:00,S2,3,\n")
    fare_rules = "fare_id,origin_id,destination_id\nF1,Z1,Z2\nF1,,Z1\n"
    fare_attributes = "fare_id,price,currency_type,payment_method\nF1,1.0,EUR,0\n"
    report = scan(tmp_path, zip_bytes(feed(stops=stops, trips=trips, stop_times=stop_times, fare_rules=fare_rules,
                                           fare_attributes=fare_attributes)))
    assert violations(report) == [
        ("trips.txt", "route_id", "routes.txt", "route_id", "R9", 3),
        ("stop_times.txt", "trip_id", "trips.txt", "trip_id", "T3", 4),
        ("stop_times.txt", "stop_id", "stops.txt", "stop_id", "S3", 3),
        ("stop_times.txt", "pickup_booking_rule_id", "booking_rules.txt", "booking_rule_id", "BR", 3),
        ("fare_rules.txt", "destination_id", "stops.txt", "zone_id", "Z2", 2),
    ]
    [n] = notices(report, "foreign_key_violation")[:1]
    assert n["severity"] == "ERROR" and "filename" not in n["context"]


def test_foreign_keys_of_one_file_share_its_cap_in_reference_order(tmp_path):
    # Both references of stop_times miss on every row: the first reference's
    # findings fill the cap, the rest are only counted.
    stop_times = ("trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                  + "".join(f"X{i},08:00:00,08:00:00,Y{i},{i}\n" for i in range(3)))
    report = scan(tmp_path, zip_bytes(feed(stop_times=stop_times)), max_notices_per_file=2)
    assert [(v[1], v[4], v[5]) for v in violations(report)] == [("trip_id", "X0", 2), ("trip_id", "X1", 3)]
    rules_summary = [c for _, c in found(report, "notice_limit_reached") if c["filename"] == "stop_times.txt"][0]
    assert rules_summary == {"filename": "stop_times.txt", "suppressedCount": 4,
                             "suppressedCodes": ["foreign_key_violation"]}


@pytest.mark.parametrize("incomplete,expected", [(False, 2), (True, 0)])
def test_foreign_keys_to_missing_or_unread_parent(tmp_path, incomplete, expected):
    trips = "route_id,service_id,trip_id,shape_id\nR1,WK,T1,SH1\nR1,WK,T2,SH2\n"
    shapes = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\nSH1,52,21,1\n"
    data = with_unread(feed(trips=trips), "shapes.txt", shapes) if incomplete else zip_bytes(feed(trips=trips))
    report = scan(tmp_path, data)
    assert [v[:4] for v in violations(report)] == [("trips.txt", "shape_id", "shapes.txt", "shape_id")] * expected


def test_services_come_from_both_calendars(tmp_path):
    trips = "route_id,service_id,trip_id\nR1,WK,T1\nR1,HOL,T2\nR1,NONE,T3\n"
    calendar_dates = "service_id,date,exception_type\nHOL,20240101,1\n"
    report = scan(tmp_path, zip_bytes(feed(trips=trips, calendar=None, calendar_dates=calendar_dates)))
    assert violations(report) == [("trips.txt", "service_id", "calendar.txt", "service_id", "WK", 2),
                                  ("trips.txt", "service_id", "calendar.txt", "service_id", "NONE", 4)]
    # Either calendar unread: service ids are not checked.
    assert violations(scan(tmp_path, with_unread(feed(trips=trips), "calendar_dates.txt", calendar_dates))) == []


def test_cap_per_file_and_severity_class(tmp_path):
    calendar_dates = "service_id,date,exception_type\n" + "".join(
        f"WK,2024130{i},{e}\n" for i, e in enumerate([1, 1, 9, 9, 9]))
    stops = MINIMAL["stops.txt"] + "S3,Three,abc,21\n"
    report = scan(tmp_path, zip_bytes(feed(calendar_dates=calendar_dates, stops=stops)), max_notices_per_file=2)
    mine = [(n["code"], n["context"].get("csvRowNumber")) for n in report["notices"]
            if n["context"].get("filename") == "calendar_dates.txt"]
    assert mine == [("invalid_date", 2), ("invalid_date", 3), ("unexpected_enum_value", 4),
                    ("unexpected_enum_value", 5), ("notice_limit_reached", None)]
    summaries = notices(report, "notice_limit_reached")
    assert summaries == [{"code": "notice_limit_reached", "severity": "ERROR",
                          "context": {"filename": "calendar_dates.txt", "suppressedCount": 4,
                                      "suppressedCodes": ["invalid_date", "unexpected_enum_value"]}}]
    # The summary closes the rules' findings.
    position = report["notices"].index(summaries[0])
    assert all(n["code"] not in ("invalid_date", "unexpected_enum_value") for n in report["notices"][position:])


def test_cap_counts_notices_without_filename(tmp_path):
    routes = "route_id,agency_id,route_type\n" + "".join(f"R{i},A,3\n" for i in range(3))
    report = scan(tmp_path, zip_bytes(feed(routes=routes)), max_notices_per_file=0)
    routes_summaries = [f for f in found(report, "notice_limit_reached") if f[1]["filename"] == "routes.txt"]
    assert routes_summaries == [
        ("notice_limit_reached", {"filename": "routes.txt", "suppressedCount": 3,
                                  "suppressedCodes": ["route_both_short_and_long_name_missing"]})]
    assert notices(report, "notice_limit_reached")[0]["severity"] == "ERROR"


def test_warning_summary_and_scan_cap_are_separate(tmp_path):
    # The scan caps its bad rows and the rules cap their findings, each with
    # its own summary for the same file.
    stops = "stop_id,stop_name,stop_lat,stop_lon\n" + "".join(f"S{i},n,0.5,0.5\n" for i in range(3)) + "x\ny\nz\n"
    report = scan(tmp_path, zip_bytes(feed(stops=stops)), max_notices_per_file=1)
    summaries = [(n["severity"], n["context"]["suppressedCodes"], n["context"]["suppressedCount"])
                 for n in notices(report, "notice_limit_reached")]
    assert summaries == [("ERROR", ["invalid_row_length"], 2),
                         ("WARNING", ["point_near_origin"], 2)]

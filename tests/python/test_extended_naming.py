"""The naming family: letter case, route names and descriptions, URLs shared
between entities, headsigns and route colours."""

import pytest

from feeds import check, extended, feed


def stops(*names, head="stop_id,stop_name,stop_lat,stop_lon", extra=""):
    rows = "".join(f"S{i + 1},{name},52.1,21.0{extra}\n" for i, name in enumerate(names))
    return f"{head}\n{rows}"


@pytest.mark.parametrize("name, flagged", [
    ("MAIN STREET", True),
    ("main street", True),
    ("ŁÓDŹ KALISKA", True),
    ("łódź kaliska", True),
    ("ΑΓΙΟΣ ΝΙΚΟΛΑΟΣ", True),
    ("ＴＯＫＹＯ ＳＴＡＴＩＯＮ", True),
    ("Main Street", False),
    ("Łódź Kaliska", False),
    ("23RD ST", False),                # digits: a numbered name or a code
    ("WMATA", False),                  # one word in capitals: an acronym as often as not
    ("RER B", False),
    ("via", True),
    ("b", False),
    ("HANAZONOホスピタル", False),      # a script without case carries the name
    ("東京駅", False),
    ("--", False),
])
def test_names_in_one_case(tmp_path, name, flagged):
    report = check(tmp_path, feed(stops=stops(name, "Two")), select=["naming"])
    found = extended(report, "mixed_case_recommended_field")
    assert [n["context"]["fieldValue"] for n in found] == ([name] if flagged else [])


def test_one_notice_a_file_with_the_first_row_and_a_count(tmp_path):
    names = ["Two"] + [f"STOP {chr(65 + i % 26)}{chr(65 + i // 26)}" for i in range(300)]
    members = feed(stops=stops(*names),
                   trips="route_id,service_id,trip_id,trip_headsign\nR1,WK,T1,DOWNTOWN EAST\n",
                   stop_times="trip_id,arrival_time,departure_time,stop_id,stop_sequence,stop_headsign\n"
                              "T1,08:00:00,08:00:00,S1,1,to the airport\nT1,08:10:00,08:10:00,S2,2,Airport\n")
    found = extended(check(tmp_path, members, select=["mixed_case_recommended_field"]))
    assert [n["context"] for n in found] == [
        {"count": 1, "csvRowNumber": 2, "fieldName": "stop_headsign", "fieldValue": "to the airport",
         "filename": "stop_times.txt"},
        {"count": 300, "csvRowNumber": 3, "fieldName": "stop_name", "fieldValue": "STOP AA", "filename": "stops.txt"},
        {"count": 1, "csvRowNumber": 2, "fieldName": "trip_headsign", "fieldValue": "DOWNTOWN EAST",
         "filename": "trips.txt"},
    ]


ROUTE_CODES = ("route_short_name_too_long", "route_long_name_contains_short_name",
               "same_name_and_description_for_route")


@pytest.mark.parametrize("short, long, desc, expected", [
    ("1", "Downtown", "", set()),
    ("1", "Line 1 Downtown", "", {"route_long_name_contains_short_name"}),
    ("1", "Downtown - Line 1", "", {"route_long_name_contains_short_name"}),
    ("RE", "re 5 to Berlin", "", {"route_long_name_contains_short_name"}),
    ("10", "Line 102", "", set()),
    ("10", "Line 102 or 10", "", {"route_long_name_contains_short_name"}),  # a later occurrence is a word
    ("a a", "ba a a", "", {"route_long_name_contains_short_name"}),  # ... overlapping one that is not
    ("aa", "aaa", "", set()),
    ("Ab", "xAB ab", "", {"route_long_name_contains_short_name"}),
    ("A", "Avenue B", "", set()),
    ("X", "X", "", {"route_long_name_contains_short_name"}),
    ("ABCDEFGHIJKLM", "", "", {"route_short_name_too_long"}),
    ("ABCDEFGHIJKL", "", "", set()),
    ("Łódź Kaliska", "", "", set()),  # twelve characters in sixteen bytes
    ("1", "Downtown", "downtown", {"same_name_and_description_for_route"}),
    ("1", "Downtown", "1", {"same_name_and_description_for_route"}),
    ("1", "Downtown", "Runs every ten minutes to Downtown", set()),
])
def test_route_names_and_descriptions(tmp_path, short, long, desc, expected):
    members = feed(routes="route_id,agency_id,route_short_name,route_long_name,route_desc,route_type\n"
                          f"R1,A,{short},{long},{desc},3\n")
    found = extended(check(tmp_path, members, select=["naming"]))
    assert {n["code"] for n in found if n["code"] in ROUTE_CODES} == expected


def test_route_notices_name_the_route_and_its_values(tmp_path):
    members = feed(routes="route_id,agency_id,route_short_name,route_long_name,route_desc,route_type\n"
                          "R1,A,Express to the airport,Express to the airport,Express to the airport,3\n")
    found = {n["code"]: n["context"] for n in extended(check(tmp_path, members, select=["naming"]))}
    assert found["route_short_name_too_long"] == {
        "csvRowNumber": 2, "filename": "routes.txt", "routeId": "R1", "routeShortName": "Express to the airport"}
    assert found["route_long_name_contains_short_name"] == {
        "csvRowNumber": 2, "filename": "routes.txt", "routeId": "R1", "routeLongName": "Express to the airport",
        "routeShortName": "Express to the airport"}
    assert found["same_name_and_description_for_route"] == {
        "csvRowNumber": 2, "filename": "routes.txt", "routeDesc": "Express to the airport", "routeId": "R1",
        "specifiedField": "route_short_name"}


# Brightness is 0.30 R + 0.59 G + 0.11 B, truncated; the colours are flagged
# when they differ by less than 72. The notice still gives the contrast ratio.
@pytest.mark.parametrize("color, text_color, difference", [
    ("FFFFFF", "FFFFFF", 0),
    ("FCCC0A", "FFFFFF", 58),
    ("F1FF30", "FFFFFF", 27),
    ("B8B8B8", "FFFFFF", 71),     # 184 against 255
    ("B7B7B7", "FFFFFF", None),   # 183: 72 apart is enough
    ("474747", "000000", 71),
    ("484848", "000000", None),   # 72
    ("017323", "000000", 71),     # 72 exactly in decimals, 71.99... in doubles
    # Badge colours readable in white though their contrast ratio is below 3:1.
    ("6cbe45", "ffffff", None),
    ("00AEEF", "FFFFFF", None),
    ("FAA61A", "FFFFFF", None),
    ("000000", "FFFFFF", None),
    ("0039A6", "FFFFFF", None),
    ("FFFF00", "000000", None),
    ("ZZZZZZ", "FFFFFF", None),  # not a colour: the formats family's finding
    ("000000", "", None),        # no text colour: the consumer chooses one
])
def test_route_colour_contrast(tmp_path, color, text_color, difference):
    members = feed(routes="route_id,agency_id,route_short_name,route_type,route_color,route_text_color\n"
                          f"R1,A,1,3,{color},{text_color}\n")
    found = extended(check(tmp_path, members, select=["naming"]), "route_color_contrast")
    expected = [] if difference is None else [{"brightnessDifference": difference, "csvRowNumber": 2,
                                               "filename": "routes.txt", "routeColor": color, "routeId": "R1",
                                               "routeTextColor": text_color}]
    assert [n["context"] for n in found] == expected


def test_urls_shared_between_agencies_routes_and_stops(tmp_path):
    members = feed(
        routes="route_id,agency_id,route_short_name,route_type,route_url\n"
               "R1,A,1,3,http://a.example\nR2,A,2,3,http://a.example/2\nR3,A,3,3,\n",
        stops="stop_id,stop_name,stop_lat,stop_lon,stop_url\n"
              "S1,One,52.1,21.0,http://a.example\nS2,Two,52.2,21.1,http://a.example/2\n"
              "S3,Three,52.3,21.2,http://a.example/2\nS4,Four,52.4,21.3,http://a.example/s4\n")
    notices = [n for n in extended(check(tmp_path, members, select=["naming"])) if "url" in n["code"]]
    assert len(notices) == 3
    found = {n["code"]: n for n in notices}
    assert found["same_route_and_agency_url"]["context"] == {
        "agencyCsvRowNumber": 2, "agencyId": "A", "filename": "routes.txt", "routeCsvRowNumber": 2, "routeId": "R1",
        "routeUrl": "http://a.example"}
    assert found["same_stop_and_agency_url"]["context"] == {
        "agencyCsvRowNumber": 2, "agencyName": "Agency", "count": 1, "filename": "stops.txt", "stopCsvRowNumber": 2, "stopId": "S1",
        "stopUrl": "http://a.example"}
    # S1 shares its URL with the agency and with R1, S2 and S3 with R2.
    assert found["same_stop_and_route_url"]["context"] == {
        "count": 3, "filename": "stops.txt", "routeCsvRowNumber": 2, "routeId": "R1", "stopCsvRowNumber": 2, "stopId": "S1",
        "stopUrl": "http://a.example"}


def test_stop_descriptions_that_repeat_the_name(tmp_path):
    members = feed(stops="stop_id,stop_name,stop_lat,stop_lon,stop_desc\n"
                         "S1,One,52.1,21.0,ONE\nS2,Two,52.2,21.1,Two by the river\nS3,Three,52.3,21.2,Three\n")
    found = extended(check(tmp_path, members, select=["naming"]), "same_name_and_description_for_stop")
    assert [n["context"] for n in found] == [{"count": 2, "csvRowNumber": 2, "filename": "stops.txt", "stopDesc": "ONE", "stopId": "S1"}]


# A trip A, B, C, D; stops of one name twice, and a station named like a stop.
HEADSIGN_STOPS = ("stop_id,stop_name,stop_lat,stop_lon,location_type\n"
                  "A,Alpha,52.1,21.0,0\nB,Bravo,52.2,21.1,\nC,Charlie,52.3,21.2,0\nD,Delta,52.4,21.3,0\n"
                  "ST,Central,52.5,21.4,1\nC2,Charlie,52.3,21.2,0\n")


def stop_times(trip, *stops_in_file_order):
    return "".join(f"{trip},08:0{seq}:00,08:0{seq}:00,{stop},{seq}\n" for stop, seq in stops_in_file_order)


@pytest.mark.parametrize("headsign, rows, flagged_stop", [
    ("Bravo", [("A", 1), ("B", 2), ("C", 3), ("D", 4)], "B"),
    ("Delta", [("A", 1), ("B", 2), ("C", 3), ("D", 4)], None),      # the last stop
    ("Alpha", [("A", 1), ("B", 2), ("C", 3), ("D", 4)], "A"),       # the first stop: it heads away from it
    ("Alpha", [("A", 1), ("D", 2)], "A"),                          # two stops are enough
    ("Bravo", [("A", 1), ("B", 2), ("C", 3), ("A", 4)], None),      # a loop's headsign names its turning point
    ("Alpha", [("A", 1), ("B", 2), ("C", 3), ("A", 4)], None),
    ("Charlie", [("C", 1), ("A", 2), ("B", 3), ("C2", 4)], None),   # leaves one platform for another of its name
    ("BRAVO", [("A", 1), ("B", 2), ("C", 3), ("D", 4)], "B"),       # names compare ignoring case
    ("delta", [("A", 1), ("B", 2), ("C", 3), ("D", 4)], None),
    ("Charlie", [("A", 1), ("C", 2), ("B", 3), ("C2", 4)], None),   # ends at a stop of that name
    ("Delta", [("D", 4), ("A", 1), ("B", 2), ("C", 3)], None),      # last by stop_sequence, not by row
    ("Charlie", [("C", 3), ("A", 1), ("B", 2), ("D", 4)], "C"),
    ("Central", [("A", 1), ("B", 2), ("C", 3), ("D", 4)], None),    # a station no trip serves
    ("Elsewhere", [("A", 1), ("B", 2), ("C", 3), ("D", 4)], None),
])
def test_headsigns_naming_a_stop_the_trip_passes(tmp_path, headsign, rows, flagged_stop):
    members = feed(stops=HEADSIGN_STOPS,
                   trips=f"route_id,service_id,trip_id,trip_headsign\nR1,WK,T1,{headsign}\n",
                   stop_times="trip_id,arrival_time,departure_time,stop_id,stop_sequence\n" + stop_times("T1", *rows))
    found = extended(check(tmp_path, members, select=["naming"]), "trip_headsign_matches_intermediate_stop")
    assert [n["context"]["stopId"] for n in found] == ([flagged_stop] if flagged_stop else [])


def test_headsign_notice_is_counted_over_trips(tmp_path):
    trips = "".join(f"R1,WK,T{i},{sign}\n" for i, sign in enumerate(["Delta", "Bravo", "Bravo", "Charlie"]))
    times = "".join(stop_times(f"T{i}", ("A", 1), ("B", 2), ("C", 3), ("D", 4)) for i in range(4))
    members = feed(stops=HEADSIGN_STOPS, trips=f"route_id,service_id,trip_id,trip_headsign\n{trips}",
                   stop_times=f"trip_id,arrival_time,departure_time,stop_id,stop_sequence\n{times}")
    found = extended(check(tmp_path, members, select=["naming"]), "trip_headsign_matches_intermediate_stop")
    assert [(n["severity"], n["context"]) for n in found] == [("INFO", {
        "count": 3, "csvRowNumber": 3, "filename": "trips.txt", "stopId": "B", "stopId1": "B", "stopId2": "D",
        "stopSequence": "2", "tripHeadsign": "Bravo", "tripId": "T1"})]


def test_headsign_is_counted_once_a_stop_time_that_names_it(tmp_path):
    # Two platforms named Charlie before the end: each stop time is a finding.
    members = feed(stops=HEADSIGN_STOPS, trips="route_id,service_id,trip_id,trip_headsign\nR1,WK,T1,Charlie\n",
                   stop_times="trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                              + stop_times("T1", ("C", 1), ("A", 2), ("C2", 3), ("D", 4)))
    found = extended(check(tmp_path, members, select=["naming"]), "trip_headsign_matches_intermediate_stop")
    assert [(n["context"]["count"], n["context"]["stopId1"], n["context"]["stopId2"]) for n in found] == [(2, "C", "D")]

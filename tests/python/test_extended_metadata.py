"""The metadata family: feed contacts and recommended fields, languages,
timepoints, bikes on ferries and duplicate route names."""

import pytest

from feeds import check, extended, feed

FEED_INFO_HEAD = "feed_publisher_name,feed_publisher_url,feed_lang"


@pytest.mark.parametrize("extra_columns, extra_values, contact_missing, fields_missing", [
    ("", "", True, {"feed_start_date", "feed_end_date", "feed_version"}),
    (",feed_contact_url", ",http://p.example/contact", False, {"feed_start_date", "feed_end_date", "feed_version"}),
    (",feed_contact_email,feed_version", ",gtfs@p.example,7", False, {"feed_start_date", "feed_end_date"}),
    (",feed_contact_email,feed_contact_url,feed_start_date,feed_end_date,feed_version",
     ",,,20240101,,", True, {"feed_end_date", "feed_version"}),
    (",feed_contact_email,feed_start_date,feed_end_date,feed_version", ",a@p.example,20240101,20241231,1",
     False, set()),
])
def test_feed_info_contacts_and_recommended_fields(tmp_path, extra_columns, extra_values, contact_missing,
                                                   fields_missing):
    report = check(tmp_path, feed(feed_info=f"{FEED_INFO_HEAD}{extra_columns}\nP,http://p.example,pl{extra_values}\n"),
                   select=["metadata"])
    contact = extended(report, "missing_feed_contact_email_and_url")
    assert [n["context"] for n in contact] == ([{"csvRowNumber": 2, "filename": "feed_info.txt"}] if contact_missing else [])
    missing = extended(report, "missing_recommended_field")
    assert {n["context"]["fieldName"] for n in missing} == fields_missing
    for n in missing:
        assert n["severity"] == "WARNING"
        assert n["context"] | {"fieldName": None} == {"count": 1, "csvRowNumber": 2, "fieldName": None,
                                                      "filename": "feed_info.txt"}


def test_recommended_fields_are_counted_per_field_over_rows(tmp_path):
    # Two rows is the scan's more_than_one_entity; each field still gets one notice.
    report = check(tmp_path, feed(feed_info=f"{FEED_INFO_HEAD},feed_version\nP,http://p.example,pl,\n"
                                            "Q,http://q.example,pl,2\n"), select=["missing_recommended_field"])
    counts = {n["context"]["fieldName"]: (n["context"]["count"], n["context"]["csvRowNumber"])
              for n in extended(report, "missing_recommended_field")}
    assert counts == {"feed_start_date": (2, 2), "feed_end_date": (2, 2), "feed_version": (1, 2)}


def agencies(*langs):
    rows = "".join(f"A{i},Agency {i},http://a.example,Europe/Warsaw,{lang}\n" for i, lang in enumerate(langs))
    return "agency_id,agency_name,agency_url,agency_timezone,agency_lang\n" + rows


@pytest.mark.parametrize("langs, feed_lang, mismatched, inconsistent", [
    (("en", "en"), "en", [], []),
    (("en",), "EN", [], []),
    (("en-US", ""), "en", [], []),
    (("fr",), "en", ["A0"], []),
    (("en", "fr", ""), "en", ["A1"], ["fr"]),
    (("en", "fr"), "mul", [], ["fr"]),
    (("en", "en"), "mul", ["A0"], []),
    (("", ""), "mul", [], []),
])
def test_agency_languages_against_each_other_and_the_feed(tmp_path, langs, feed_lang, mismatched, inconsistent):
    members = feed(agency=agencies(*langs), feed_info=f"{FEED_INFO_HEAD}\nP,http://p.example,{feed_lang}\n")
    report = check(tmp_path, members, select=["metadata"])
    assert [n["context"]["agencyId"] for n in extended(report, "feed_info_lang_and_agency_lang_mismatch")] == mismatched
    assert [n["context"]["actual"] for n in extended(report, "inconsistent_agency_lang")] == inconsistent


def test_language_notices_name_the_agency_and_both_languages(tmp_path):
    members = feed(agency=agencies("en", "fr"), feed_info=f"{FEED_INFO_HEAD}\nP,http://p.example,en\n")
    report = check(tmp_path, members, select=["metadata"])
    assert [n["context"] for n in extended(report, "feed_info_lang_and_agency_lang_mismatch")] == [
        {"agencyId": "A1", "agencyLang": "fr", "agencyName": "Agency 1", "csvRowNumber": 3, "feedLang": "en", "filename": "agency.txt"}]
    assert [n["context"] for n in extended(report, "inconsistent_agency_lang")] == [
        {"actual": "fr", "csvRowNumber": 3, "expected": "en", "filename": "agency.txt"}]


STOP_TIMES_HEAD = "trip_id,arrival_time,departure_time,stop_id,stop_sequence"


def test_empty_timepoints_are_one_notice_with_a_count(tmp_path):
    rows = "".join(f"T1,08:{i:02d}:00,08:{i:02d}:00,S{1 + i % 2},{i + 1},{'1' if i == 0 else ''}\n" for i in range(500))
    report = check(tmp_path, feed(stop_times=f"{STOP_TIMES_HEAD},timepoint\n{rows}"), select=["metadata"])
    assert [n["context"] for n in extended(report, "missing_timepoint_value")] == [
        {"count": 499, "csvRowNumber": 3, "filename": "stop_times.txt", "stopSequence": "2", "tripId": "T1"}]


def test_no_timepoint_column_is_no_missing_value(tmp_path):
    assert extended(check(tmp_path, feed(), select=["metadata"]), "missing_timepoint_value") == []


def test_ferry_trips_without_bike_information(tmp_path):
    members = feed(
        routes="route_id,agency_id,route_short_name,route_type\nF,A,F,4\nX,A,X,1200\nB,A,B,3\nE,A,E,1100\n",
        trips="route_id,service_id,trip_id,bikes_allowed\n"
              "F,WK,F-empty,\nF,WK,F-zero,0\nF,WK,F-yes,1\nF,WK,F-no,2\nX,WK,X-empty,\nB,WK,B-empty,\nE,WK,E-zero,0\n")
    found = extended(check(tmp_path, members, select=["metadata"]), "missing_bike_allowance")
    assert [n["context"]["tripId"] for n in found] == ["F-empty", "F-zero", "X-empty"]
    assert found[0]["context"] == {"csvRowNumber": 2, "filename": "trips.txt", "routeId": "F", "tripId": "F-empty"}


def test_routes_of_one_agency_and_type_with_the_same_names(tmp_path):
    members = feed(
        agency="agency_id,agency_name,agency_url,agency_timezone\n"
               "A,Agency,http://a.example,Europe/Warsaw\nB,Other,http://b.example,Europe/Warsaw\n",
        routes="route_id,agency_id,route_short_name,route_long_name,route_type\n"
               "R1,A,U1,Southern,3\n"
               "R2,A,U1,Southern,3\n"   # the duplicate
               "R3,A,U1,Southern,0\n"   # another type
               "R4,B,U1,Southern,3\n"   # another agency
               "R5,A,U1,Northern,3\n"
               "R6,A,U1,Southern,03\n"  # the same type written otherwise
               "R7,A,,,3\nR8,A,,,3\n")  # nameless: the scan's finding
    found = extended(check(tmp_path, members, select=["metadata"]), "duplicate_route_name")
    assert [(n["context"]["routeId1"], n["context"]["routeId2"]) for n in found] == [("R1", "R2"), ("R1", "R6")]
    assert found[0]["context"] == {
        "agencyId": "A", "csvRowNumber1": 2, "csvRowNumber2": 3, "filename": "routes.txt", "routeId1": "R1", "routeId2": "R2",
        "routeLongName": "Southern", "routeShortName": "U1", "routeType": "3"}


def test_with_one_agency_an_empty_agency_id_is_that_agency(tmp_path):
    members = feed(routes="route_id,agency_id,route_short_name,route_type\nR1,A,7,3\nR2,,7,3\n")
    found = extended(check(tmp_path, members, select=["metadata"]), "duplicate_route_name")
    assert [(n["context"]["routeId1"], n["context"]["routeId2"]) for n in found] == [("R1", "R2")]


AGENCY_HEAD = "agency_id,agency_name,agency_url,agency_timezone\n"


FARES = "fare_id,price,currency_type,payment_method,transfers,agency_id\nF1,1.0,EUR,0,0,\nF2,1.0,EUR,0,0,A\n"


@pytest.mark.parametrize("agencies, routes, expected", [
    # One agency: the agency, its routes and fares may leave agency_id empty, but should not; counted over rows.
    ("A,Agency,http://a.example,Europe/Warsaw\n", "R1,,1,3\nR2,A,2,3\nR3,,3,3\n",
     [("fare_attributes.txt", 1, 2), ("routes.txt", 2, 2)]),
    ("A,Agency,http://a.example,Europe/Warsaw\n", "R1,A,1,3\n", [("fare_attributes.txt", 1, 2)]),
    (",Agency,http://a.example,Europe/Warsaw\n", "R1,,1,3\n",
     [("agency.txt", 1, 2), ("fare_attributes.txt", 1, 2), ("routes.txt", 1, 2)]),
    # Several agencies: an empty agency_id is the scan's missing required field.
    ("A,Agency,http://a.example,Europe/Warsaw\nB,Other,http://b.example,Europe/Warsaw\n", "R1,,1,3\n", []),
])
def test_agency_id_recommended_with_one_agency(tmp_path, agencies, routes, expected):
    report = check(tmp_path, feed(agency=AGENCY_HEAD + agencies, fare_attributes=FARES,
                                  routes="route_id,agency_id,route_short_name,route_type\n" + routes),
                   select=["missing_recommended_field"])
    found = [n["context"] for n in extended(report, "missing_recommended_field")
             if n["context"]["filename"] != "feed_info.txt"]
    assert [(c["filename"], c["count"], c["csvRowNumber"]) for c in found] == expected
    assert all(c["fieldName"] == "agency_id" for c in found)

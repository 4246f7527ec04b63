"""check_feed: the scan report unchanged plus the extended checks, selected
by family or code, capped per file like the scan's phases."""

import json
import os
import subprocess
import sys

import pytest

import meridel
from meridel import _checks, _core
from meridel.codes import SCAN_TWINS
from feeds import MINIMAL, REAL_FEEDS, check, extended, feed, zip_bytes

# Three stops no trip serves, one route without trips; nothing else for any
# family to find.
UNUSED = feed(
    feed_info="feed_publisher_name,feed_publisher_url,feed_lang,feed_start_date,feed_end_date,feed_version,"
              "feed_contact_email\nP,http://p.example,pl,20240101,20241231,1,feed@p.example\n",
    stops="stop_id,stop_name,stop_lat,stop_lon\nS1,One,52.1,21.0\nS2,Two,52.2,21.1\n"
          "X1,Lone,52.3,21.2\nX2,Lone,52.3,21.2\nX3,Lone,52.3,21.2\n",
    routes="route_id,agency_id,route_short_name,route_type\nR1,A,1,3\nR9,A,9,3\n",
)


def test_the_scan_part_is_the_scan_report(tmp_path):
    path = tmp_path / "feed.zip"
    path.write_bytes(zip_bytes(UNUSED))
    for options in ({}, {"reference_date": "20240305", "max_notices_per_file": 1}):
        report = json.loads(_checks.check_feed(str(path), **options))
        report.pop("extended")
        assert report == json.loads(_core.scan_feed(str(path), **options))


def test_families_report_how_they_ran(tmp_path):
    report = check(tmp_path, UNUSED)
    families = report["extended"]["families"]
    assert families["unused"] == {"reason": "", "status": "ran"}
    assert [n["context"]["stopId"] for n in extended(report, "stop_without_stop_time")] == ["X1", "X2", "X3"]
    assert [n["context"]["routeId"] for n in extended(report, "unused_route")] == ["R9"]


@pytest.mark.parametrize("s2", ["52.2,21.1", ","], ids=["located", "unlocated"])
def test_served_stops_located_or_not(tmp_path, s2):
    # A trip with a stop without coordinates is not placed by the distance
    # pass: its stops are found by id, the other trip's by number.
    members = feed(
        stops=f"stop_id,stop_name,stop_lat,stop_lon\nS1,One,52.1,21.0\nS2,Two,{s2}\nS3,Three,52.3,21.2\n"
              "X1,Lone,52.4,21.3\n",
        trips="route_id,service_id,trip_id\nR1,WK,T1\nR1,WK,T2\n",
        stop_times="trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                   "T1,08:00:00,08:00:00,S1,1\nT1,08:10:00,08:10:00,S2,2\n"
                   "T2,09:00:00,09:00:00,S1,1\nT2,09:10:00,09:10:00,S3,2\n")
    report = check(tmp_path, members, select=["stop_without_stop_time"])
    assert [n["context"]["stopId"] for n in extended(report, "stop_without_stop_time")] == ["X1"]


@pytest.mark.parametrize("children, unused", [
    ("", True),
    ("P1,Platform,52.1,21.0,0,ST\n", False),
    ("P1,Platform,52.1,21.0,,ST\n", False),                      # location_type empty: a stop
    ("E1,Entrance,52.1,21.0,2,ST\n", True),                      # entrances and nodes serve no rider
    ("E1,Entrance,52.1,21.0,2,ST\nN1,Node,52.1,21.0,3,ST\n", True),
    ("E1,Entrance,52.1,21.0,2,ST\nP1,Platform,52.1,21.0,0,ST\n", False),
])
def test_unused_station_counts_only_stops_and_platforms(tmp_path, children, unused):
    stops = ("stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station\n"
             "S1,One,52.1,21.0,0,\nS2,Two,52.2,21.1,0,\nST,Central,52.1,21.0,1,\n" + children)
    found = extended(check(tmp_path, feed(stops=stops), select=["unused_station"]), "unused_station")
    assert [(n["severity"], n["context"]) for n in found] == ([("INFO", {
        "csvRowNumber": 4, "filename": "stops.txt", "stopId": "ST", "stopName": "Central"})] if unused else [])


@pytest.mark.parametrize("select, ignore, kept, unused_status", [
    (None, None, {"stop_without_stop_time", "unused_route"}, "ran"),
    (["unused"], None, {"stop_without_stop_time", "unused_route"}, "ran"),
    (["unused_route"], None, {"unused_route"}, "ran"),
    (["ordering"], None, set(), "skipped"),
    (None, ["unused"], set(), "skipped"),
    (None, ["stop_without_stop_time"], {"unused_route"}, "ran"),
    (["unused"], ["unused_route", "stop_without_stop_time", "unused_station", "unused_agency"], set(), "skipped"),
])
def test_select_and_ignore_take_families_and_codes(tmp_path, select, ignore, kept, unused_status):
    report = check(tmp_path, UNUSED, select=select, ignore=ignore)
    assert {n["code"] for n in extended(report)} == kept
    run = report["extended"]["families"]["unused"]
    assert run["status"] == unused_status
    assert (run["reason"] != "") == (unused_status == "skipped")


@pytest.mark.parametrize("name", ["unusable_trip", "no_such_family", ""])
def test_names_that_are_no_extended_family_or_code_are_refused(tmp_path, name):
    path = tmp_path / "feed.zip"
    path.write_bytes(zip_bytes(MINIMAL))
    with pytest.raises(ValueError, match="unknown check family or code"):
        _checks.check_feed(str(path), ignore=[name])


def test_a_refused_name_is_shown_clipped_with_its_control_characters_escaped(tmp_path):
    path = tmp_path / "feed.zip"
    path.write_bytes(zip_bytes(MINIMAL))
    with pytest.raises(ValueError) as e:
        _checks.check_feed(str(path), select=["a\0b\x1b" + "c" * (20 << 20)])
    assert str(e.value) == "unknown check family or code: 'a\\0b\\u{1b}" + "c" * 116 + "…'"


def test_notices_are_capped_per_file_and_summarised(tmp_path):
    report = check(tmp_path, UNUSED, max_notices_per_file=1)
    found = extended(report)
    # Within a family, by file name; the summaries after every family.
    assert [n["code"] for n in found] == ["unused_route", "stop_without_stop_time", "notice_limit_reached"]
    summary = [n for n in found if n["code"] == "notice_limit_reached"]
    assert [(n["context"]["filename"], n["context"]["suppressedCount"]) for n in summary] == [("stops.txt", 2)]


def test_a_family_needing_a_table_cut_short_is_skipped(tmp_path):
    report = check(tmp_path, UNUSED, max_rows=1)
    run = report["extended"]["families"]["unused"]
    assert run["status"] == "skipped" and "read whole" in run["reason"]


def test_a_missing_feed_raises_as_the_scan_does(tmp_path):
    with pytest.raises(OSError):
        _checks.check_feed(str(tmp_path / "absent.zip"))


def test_catalogue_lists_every_family_with_known_severities():
    families = json.loads(_checks.catalogue())
    names = [f["name"] for f in families]
    assert len(names) == len(set(names))
    codes = [c["code"] for f in families for c in f["codes"]]
    assert len(codes) == len(set(codes))
    assert {c["severity"] for f in families for c in f["codes"]} <= {"INFO", "WARNING", "ERROR"}


@pytest.mark.skipif(not REAL_FEEDS.is_dir(), reason="real feeds not present")
def test_one_thread_and_all_give_the_same_report():
    feeds = sorted(str(p) for p in REAL_FEEDS.glob("sample-*.zip"))[:6]
    script = ("import sys, hashlib; from meridel import _checks\n"
              "for p in sys.argv[1:]: print(hashlib.sha256(_checks.check_feed(p).encode()).hexdigest())")
    outputs = []
    for threads in ("1", "4"):
        env = dict(os.environ, MERIDEL_THREADS=threads)
        outputs.append(subprocess.run([sys.executable, "-c", script, *feeds], env=env, check=True,
                                      capture_output=True, text=True).stdout)
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("twin, overrides, field", [
    ("location_without_parent_station",
     {"stops": "stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station\n"
               "S1,One,52.1,21.0,,\nS2,Two,52.2,21.1,,\nE1,Entrance,52.1,21.0,2,\n"}, "parent_station"),
    ("missing_required_agency_id",
     {"agency": "agency_id,agency_name,agency_url,agency_timezone\n"
                "A,Agency,http://a.example,Europe/Warsaw\nB,Other,http://b.example,Europe/Warsaw\n",
      "routes": "route_id,agency_id,route_short_name,route_type\nR1,,1,3\n"}, "agency_id"),
    ("missing_feed_info", {"feed_info": None}, None),
])
def test_the_scan_reports_what_an_extended_twin_would(tmp_path, twin, overrides, field):
    report = check(tmp_path, feed(**overrides))
    code = SCAN_TWINS[twin]
    found = [n for n in report["notices"] if n["code"] == code]
    if field:
        found = [n for n in found if n["context"].get("fieldName") == field]
    assert found, code
    assert not extended(report, twin)

"""crop_feed: argument checks, the choice of trips, what every table keeps,
the restart for unusable trips, the report, and consistency on real feeds."""

import collections
import csv
import glob
import io
import json
import os
import warnings
import zipfile

import pytest

import meridel
from meridel import _core
from feeds import REAL_FEEDS, zip_bytes

GTFS = str(REAL_FEEDS)

# A small city: a station with a platform and an entrance and a stop inside
# the unit square; two stops far outside it.
CITY = {
    "agency.txt": "agency_id,agency_name,agency_url,agency_timezone\n"
                  "A1,One,http://a.example,Europe/Warsaw\nA2,Two,http://b.example,Europe/Warsaw\n",
    "stops.txt": "stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station,zone_id\n"
                 "ST1,Station,0.5,0.5,1,,\n"
                 "P1,Platform,0.5,0.5,0,ST1,Z1\n"
                 "E1,Entrance,0.5,0.5,2,ST1,\n"
                 "P2,Corner,1.0,1.0,0,,Z1\n"
                 "P3,Far,5,5,0,,Z2\n"
                 "P4,Farther,6,6,0,,Z3\n",
    "routes.txt": "route_id,agency_id,route_short_name,route_type,network_id\n"
                  "R1,A1,1,3,N1\nR2,A1,2,3,\nR3,A2,3,3,N2\n",
    "trips.txt": "route_id,service_id,trip_id,shape_id\n"
                 "R1,WK,T1,SH1\nR2,WE,T2,SH2\nR3,WK,T3,SH3\n",
    "stop_times.txt": "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                      "T1,08:00:00,08:00:00,P1,1\nT1,08:10:00,08:10:00,P2,2\n"
                      "T2,09:00:00,09:00:00,P2,1\nT2,09:30:00,09:30:00,P3,2\n"
                      "T3,10:00:00,10:00:00,P3,1\nT3,10:30:00,10:30:00,P4,2\n",
    "calendar.txt": "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
                    "WK,1,1,1,1,1,0,0,20240101,20241231\n"
                    "WE,0,0,0,0,0,1,1,20240101,20240630\n",
    "calendar_dates.txt": "service_id,date,exception_type\nWK,20240102,2\nWK,20240901,1\nWE,20240601,2\n",
    "shapes.txt": "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n"
                  "SH1,0.5,0.5,1\nSH1,1.0,1.0,2\nSH2,1.0,1.0,1\nSH2,5,5,2\nSH3,5,5,1\nSH3,6,6,2\n",
    "frequencies.txt": "trip_id,start_time,end_time,headway_secs\nT1,06:00:00,07:00:00,600\n"
                       "T3,06:00:00,07:00:00,600\n",
    "transfers.txt": "from_stop_id,to_stop_id,from_route_id,to_route_id,transfer_type\n"
                     "P1,P2,,,0\nP2,P4,,,0\n,,R1,R3,0\n,,R1,R2,0\n",
    "pathways.txt": "pathway_id,from_stop_id,to_stop_id,pathway_mode,is_bidirectional\n"
                    "W1,E1,P1,1,1\n",
    "fare_attributes.txt": "fare_id,price,currency_type,payment_method,transfers,agency_id\n"
                           "F1,1.00,EUR,0,0,A1\nF2,2.00,EUR,0,0,A1\nF3,3.00,EUR,0,0,A2\nF4,4.00,EUR,0,0,\n",
    "fare_rules.txt": "fare_id,route_id,origin_id,destination_id,contains_id\n"
                      "F1,R1,,,\nF1,R3,,,\n"       # F1 keeps its R1 rule
                      "F2,,,,Z1\nF2,,,,Z3\n"       # Z3 loses its stop: F2 goes whole
                      "F4,,Z1,Z1,\nF4,,Z3,Z1,\n",  # F4 keeps the rule between kept zones
    "areas.txt": "area_id,area_name\nAR1,Inside\nAR2,Outside\nAR3,Unused\n",
    "stop_areas.txt": "area_id,stop_id\nAR1,P1\nAR2,P4\n",
    "networks.txt": "network_id,network_name\nN1,One\nN2,Two\nN3,Unused\n",
    "feed_info.txt": "feed_publisher_name,feed_publisher_url,feed_lang\nP,http://p.example,pl\n",
}

UNIT = (0.0, 0.0, 1.0, 1.0)


def crop(tmp_path, members=None, raw=False, **options):
    """Crops `members` into out.zip; raw: through the core alone, which
    takes the requests the Python layer refuses as certainly empty."""
    source = tmp_path / "in.zip"
    if members is None:
        members = CITY
    source.write_bytes(members if isinstance(members, bytes) else zip_bytes(members))
    if raw:
        return json.loads(_core.crop_feed(str(source), str(tmp_path / "out.zip"), **options))
    return meridel.crop_feed(str(source), str(tmp_path / "out.zip"), **options)


def rows(tmp_path, name):
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        if name not in z.namelist():
            return None
        return list(csv.reader(io.StringIO(z.read(name).decode())))[1:]


def column(tmp_path, name, index=0):
    found = rows(tmp_path, name)
    return None if found is None else [r[index] for r in found]


SQUARE = [[(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]]


@pytest.mark.parametrize("options,error,message", [
    ({}, ValueError, "nothing to crop: pass an area, a date window, routes and/or trips to exclude"),
    ({"full_trips_only": True}, ValueError, "nothing to crop: pass an area, a date window, routes and/or trips to exclude"),
    ({"bbox": UNIT, "polygon": [[[(0, 0)]]]}, ValueError, "pass either bbox or polygon, not both"),
    ({"polygon": []}, ValueError, "crop polygon has no parts"),
    ({"polygon": [[]]}, ValueError, "crop polygon part has no outer ring"),
    ({"polygon": [[[(0, 0), (200, 10), (0, 1)]]]}, ValueError, "crop polygon coordinate out of range: (200, 10)"),
    ({"polygon": [[[(0, 0), (1, 0), (1, 0)]]]}, ValueError, "crop polygon needs at least three distinct points"),
    ({"polygon": [[[(0, 0), (float("nan"), 0), (0, 1)]]]}, ValueError, "crop polygon has a non-finite coordinate"),
    ({"bbox": "0,0,1,1"}, TypeError, "argument 'bbox'"),
    ({"bbox": (0, 0, 1)}, TypeError, None),
    ({"routes": "R1"}, TypeError, "argument 'routes'"),
    ({"routes": ["R1", 2]}, TypeError, "argument 'routes'"),
    ({"exclude_trips": "T1"}, TypeError, "argument 'exclude_trips'"),
    ({"routes": ["R1"], "full_trips_only": None}, TypeError, "argument 'full_trips_only'"),
    ({"routes": ["R1"], "polygon": [[[(0, 0), (1, "x"), (0, 1)]]]}, TypeError, "argument 'polygon'"),
    ({"routes": ["R1"], "reference_time": "08:00"}, ValueError, "reference_time requires reference_date"),
    ({"routes": ["R1"], "max_rows": -1}, OverflowError, None),
    ({"routes": ["R1"], "start_date": "2024-01-01"}, OSError, "invalid crop date; expected YYYYMMDD"),
    ({"routes": ["R1"], "end_date": "20240230"}, OSError, "invalid crop date; expected YYYYMMDD"),
])
def test_argument_checks(tmp_path, options, error, message):
    with pytest.raises(error) as e:
        crop(tmp_path, **options)
    if message is not None:
        assert str(e.value).startswith(message), str(e.value)
    if error is not OSError:
        assert not (tmp_path / "out.zip.part").exists()


def test_checks_before_the_source_is_opened(tmp_path):
    # A missing source is not looked at when the request itself is wrong.
    with pytest.raises(ValueError):
        meridel.crop_feed(str(tmp_path / "missing.zip"), str(tmp_path / "out.zip"), bbox=UNIT, polygon=[[]])
    with pytest.raises(OSError, match=r"^cannot open .*missing.zip: .* \(os error 2\)$"):
        meridel.crop_feed(str(tmp_path / "missing.zip"), str(tmp_path / "out.zip"), routes=["R1"])
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("options,trips", [
    ({"bbox": UNIT}, ["T1", "T2"]),
    ({"bbox": UNIT, "full_trips_only": True}, ["T1"]),
    ({"polygon": [SQUARE]}, ["T1", "T2"]),
    # A hole around the platform: only the corner stop is left, on the outer edge.
    ({"polygon": [SQUARE + [[(0.4, 0.4), (0.6, 0.4), (0.6, 0.6), (0.4, 0.6)]]]}, ["T1", "T2"]),
    ({"polygon": [SQUARE + [[(0.4, 0.4), (0.6, 0.4), (0.6, 0.6), (0.4, 0.6)]]], "full_trips_only": True}, []),
    # Two parts: the far stops join in.
    ({"polygon": [SQUARE, [[(4.0, 4.0), (7.0, 4.0), (7.0, 7.0), (4.0, 7.0)]]], "full_trips_only": True},
     ["T1", "T2", "T3"]),
    ({"bbox": (10.0, 10.0, 11.0, 11.0)}, []),
    ({"routes": ["R2", "R3"]}, ["T2", "T3"]),
    ({"routes": []}, []),
    ({"exclude_trips": ["T1"]}, ["T2", "T3"]),
    ({"exclude_trips": []}, ["T1", "T2", "T3"]),
    ({"start_date": "20240701"}, ["T1", "T3"]),      # WE ends in June
    ({"end_date": "20240101"}, ["T1", "T3"]),       # a Monday
    ({"start_date": "20241231", "end_date": "20240101"}, []),
    ({"bbox": UNIT, "routes": ["R1", "R3"], "start_date": "20240301"}, ["T1"]),
])
@pytest.mark.parametrize("interleaved", [False, True], ids=["trips_together", "trips_interleaved"])
def test_trip_selection(tmp_path, options, trips, interleaved):
    # Each trip's stop times together, as an area crop decides them while it
    # writes them; or interleaved, as it must decide them in a read of their own.
    members = dict(CITY)
    if interleaved:
        head, *lines = CITY["stop_times.txt"].splitlines(keepends=True)
        members["stop_times.txt"] = head + "".join(lines[0::2] + lines[1::2])
    report = crop(tmp_path, members, raw=True, **options)
    assert column(tmp_path, "trips.txt", 2) == trips
    assert sorted(set(column(tmp_path, "stop_times.txt"))) == trips
    # source_counts holds stops and trips only; every table's source rows are
    # read apart, the streamed stop times too.
    assert report["source_counts"] == {"stops.txt": 6, "trips.txt": 3}
    assert {k: report["source_rows_read"][k] for k in ("stops.txt", "trips.txt", "stop_times.txt")} == {
        "stops.txt": 6, "trips.txt": 3, "stop_times.txt": 6}


def test_retention_of_every_table(tmp_path):
    report = crop(tmp_path, bbox=UNIT, start_date="20240201", end_date="20241130")
    # Kept: T1 (P1, P2) and T2 (P2, P3); P1's station comes along, and so
    # does its entrance and the pathway to it (a kept station stays whole).
    assert column(tmp_path, "stops.txt") == ["ST1", "P1", "E1", "P2", "P3"]
    assert column(tmp_path, "routes.txt") == ["R1", "R2"]
    assert column(tmp_path, "agency.txt") == ["A1"]
    assert rows(tmp_path, "calendar.txt") == [
        ["WK", "1", "1", "1", "1", "1", "0", "0", "20240201", "20241130"],
        ["WE", "0", "0", "0", "0", "0", "1", "1", "20240201", "20240630"]]
    assert rows(tmp_path, "calendar_dates.txt") == [["WK", "20240901", "1"], ["WE", "20240601", "2"]]
    assert column(tmp_path, "shapes.txt") == ["SH1", "SH1", "SH2", "SH2"]
    assert column(tmp_path, "frequencies.txt") == ["T1"]
    assert rows(tmp_path, "transfers.txt") == [["P1", "P2", "", "", "0"], ["", "", "R1", "R2", "0"]]
    assert column(tmp_path, "pathways.txt") == ["W1"]
    assert rows(tmp_path, "fare_rules.txt") == [["F1", "R1", "", "", ""], ["F4", "", "Z1", "Z1", ""]]
    assert column(tmp_path, "fare_attributes.txt") == ["F1", "F4"]
    assert column(tmp_path, "areas.txt") == ["AR1", "AR3"]
    assert column(tmp_path, "stop_areas.txt") == ["AR1"]
    assert column(tmp_path, "networks.txt") == ["N1", "N3"]
    assert column(tmp_path, "feed_info.txt") == ["P"]
    assert report["row_counts"] == {
        "agency.txt": 1, "areas.txt": 2, "calendar.txt": 2, "calendar_dates.txt": 2, "fare_attributes.txt": 2,
        "fare_rules.txt": 2, "feed_info.txt": 1, "frequencies.txt": 1, "networks.txt": 2, "routes.txt": 2,
        "pathways.txt": 1, "shapes.txt": 4, "stop_areas.txt": 1, "stop_times.txt": 4, "stops.txt": 5,
        "transfers.txt": 2, "trips.txt": 2}
    # What each table lost can be told from the counts before and after.
    assert report["source_counts"] == {"stops.txt": 6, "trips.txt": 3}
    assert report["source_rows_read"] == {
        "agency.txt": 2, "areas.txt": 3, "calendar.txt": 2, "calendar_dates.txt": 3, "fare_attributes.txt": 4,
        "fare_rules.txt": 6, "feed_info.txt": 1, "frequencies.txt": 2, "networks.txt": 3, "pathways.txt": 1,
        "routes.txt": 3, "shapes.txt": 6, "stop_areas.txt": 2, "stop_times.txt": 6, "stops.txt": 6,
        "transfers.txt": 4, "trips.txt": 3}
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        names = z.namelist()
    assert names[0] == "stop_times.txt" and names[-1] == "shapes.txt"
    assert names[1:-1] == sorted(names[1:-1])
    assert not [n for n in report["remaining_notices"] if n["code"] == "foreign_key_violation"]


def test_definitions_and_agencies(tmp_path):
    members = dict(CITY)
    members["routes.txt"] = "route_id,route_short_name,route_type\nR1,1,3\nR2,2,3\nR3,3,3\n"
    members["location_groups.txt"] = "location_group_id,location_group_name\nG1,Kept\nG2,Dropped\nG3,Unnamed\n"
    members["stop_times.txt"] = ("trip_id,arrival_time,departure_time,stop_id,location_group_id,stop_sequence\n"
                                 "T1,08:00:00,08:00:00,P1,,1\nT1,08:10:00,08:10:00,,G1,2\n"
                                 "T3,10:00:00,10:00:00,P3,,1\nT3,10:30:00,10:30:00,,G2,2\n")
    crop(tmp_path, members, routes=["R1"])
    # No kept route names an agency: agency.txt stays whole; F3 keeps its agency.
    assert column(tmp_path, "agency.txt") == ["A1", "A2"]
    assert column(tmp_path, "location_groups.txt") == ["G1", "G3"]
    assert column(tmp_path, "stops.txt") == ["ST1", "P1", "E1"]


STATION = {
    **CITY,
    "stops.txt": "stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station,level_id\n"
                 "ST1,Station,0.5,0.5,1,,\n"
                 "P1,Platform,0.5,0.5,0,ST1,L1\n"
                 "B1,Boarding,0.5,0.5,4,P1,L1\n"
                 "B2,Boarding of an unserved platform,0.5,0.5,4,P9,L1\n"
                 "P9,Unserved platform,0.5,0.5,0,ST1,L1\n"
                 "E1,Entrance,0.4,0.4,2,ST1,L0\n"
                 "N1,Node,0.5,0.5,3,ST1,L1\n"
                 "P2,Corner,1.0,1.0,0,,\n"
                 "P3,Far,5,5,0,,\n"
                 "P4,Farther,6,6,0,,\n"
                 "X1,Elsewhere,6,6,2,ST2,\n"
                 "ST2,Other station,6,6,1,,\n",
    "stop_times.txt": "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                      "T1,08:00:00,08:00:00,B1,1\nT1,08:10:00,08:10:00,P2,2\n"
                      "T3,10:00:00,10:00:00,P3,1\nT3,10:30:00,10:30:00,P4,2\n",
    "levels.txt": "level_id,level_index\nL0,0\nL1,-1\n",
    "pathways.txt": "pathway_id,from_stop_id,to_stop_id,pathway_mode,is_bidirectional\n"
                    "W1,E1,N1,1,1\nW2,N1,P1,1,1\nW3,P1,B1,1,1\nW4,N1,P9,1,1\nW5,X1,P4,1,1\n",
    "transfers.txt": "from_stop_id,to_stop_id,transfer_type\nP2,P3,0\n",
    "stop_areas.txt": "area_id,stop_id\nAR1,P1\n",
}


@pytest.mark.parametrize("options", [
    pytest.param({"bbox": (0.45, 0.45, 0.55, 0.55)}, id="box-around-the-platform"),
    pytest.param({"routes": ["R1"]}, id="by-route"),
    pytest.param({"start_date": "20240101", "end_date": "20240105"}, id="by-date"),
])
def test_kept_station_stays_whole(tmp_path, options):
    """A kept boarding area brings its platform and that platform's station,
    and the station keeps its entrances, nodes and the pathways between kept
    stops: nobody can walk in through a station cut apart."""
    report = crop(tmp_path, STATION, **options)
    kept = column(tmp_path, "stops.txt")
    assert {"B1", "P1", "ST1", "E1", "N1"} <= set(kept)
    # An unserved platform is not a stop of the crop; its boarding area would name a parent that is gone.
    assert "P9" not in kept and "B2" not in kept
    assert {"W1", "W2", "W3"} <= set(column(tmp_path, "pathways.txt"))
    assert "W4" not in column(tmp_path, "pathways.txt")
    assert column(tmp_path, "levels.txt") == ["L0", "L1"]
    assert not [n for n in report["remaining_notices"] if n["code"] == "foreign_key_violation"]
    assert report["source_rows_read"]["pathways.txt"] == 5


def test_unusable_trip_restarts_the_archive(tmp_path):
    members = dict(CITY)
    members["stop_times.txt"] = ("trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                                 "T1,08:00:00,08:00:00,P1,1\nT1,08:10:00,08:10:00,X1,2\nT1,08:20:00,08:20:00,X2,3\n"
                                 "T2,09:00:00,09:00:00,X3,1\n"  # one stop time to begin with: not unusable
                                 "T3,10:00:00,10:00:00,P3,1\nT3,10:30:00,10:30:00,P4,2\n")
    report = crop(tmp_path, members, exclude_trips=["nothing"])
    assert column(tmp_path, "trips.txt", 2) == ["T2", "T3"]
    assert column(tmp_path, "stop_times.txt") == ["T3", "T3"]
    assert report["dropped_rows"] == [
        {"code": "foreign_key_violation", "fieldName": "stop_id", "filename": "stop_times.txt",
         "parentFilename": "stops.txt", "rowCount": 3, "sampleValues": ["X1", "X2", "X3"], "valueCount": 3},
        {"code": "unusable_trip", "fieldName": "trip_id", "filename": "trips.txt", "parentFilename": None,
         "rowCount": 1, "sampleValues": ["T1"], "valueCount": 1},
    ]
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        assert z.namelist().count("stop_times.txt") == 1 and z.testzip() is None


def test_duplicate_and_dangling_trips(tmp_path):
    members = dict(CITY)
    members["trips.txt"] = CITY["trips.txt"] + "R1,WK,T1,SH1\nR9,WK,T9,\n"
    report = crop(tmp_path, members, exclude_trips=[])
    assert column(tmp_path, "trips.txt", 2) == ["T1", "T2", "T3"]
    assert report["dropped_rows"] == [
        {"code": "foreign_key_violation", "fieldName": "route_id", "filename": "trips.txt",
         "parentFilename": "routes.txt", "rowCount": 1, "sampleValues": ["R9"], "valueCount": 1},
        {"code": "duplicate_key", "fieldName": "trip_id", "filename": "trips.txt", "parentFilename": None,
         "rowCount": 1, "sampleValues": ["T1"], "valueCount": 1},
    ]
    assert report["source_counts"]["trips.txt"] == 5
    members["trips.txt"] = CITY["trips.txt"] + "R2,WK,T1,SH1\n"
    (tmp_path / "out.zip").write_bytes(b"previous")
    with pytest.raises(OSError, match=r'^trips.txt repeats trip_id "T1"; an ambiguous feed cannot be cropped$'):
        crop(tmp_path, members, exclude_trips=[])
    assert (tmp_path / "out.zip").read_bytes() == b"previous"
    assert not (tmp_path / "out.zip.part").exists()


def test_report(tmp_path):
    members = dict(CITY)
    members["routes.txt"] = ("route_id,agency_id,route_short_name,route_type\n"
                             "R2,A1,2,3\nR1,A1, 1,3\nR2,A1,2,3\n,A1,0,3\nR3,A2,3,3\n")
    members["notes/readme.txt"] = "kept as it was"
    source = tmp_path / "in.zip"
    source.write_bytes(zip_bytes(members))
    text = _core.crop_feed(str(source), str(tmp_path / "out.zip"), bbox=UNIT, reference_date="20240304")
    report = json.loads(text)
    assert list(report) == ["dropped_rows", "remaining_notices", "row_counts", "service_window", "source_counts",
                            "source_notices", "source_routes", "source_rows_read", "validation"]
    assert report["source_routes"] == ["", "R1", "R2", "R3"]
    assert [n["context"]["filename"] for n in report["source_notices"]] == ["routes.txt"]
    assert report["validation"]["notices"] == report["remaining_notices"]
    assert report["validation"]["moment"] is not None
    assert report["service_window"] == report["validation"]["service_window"]
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        assert z.namelist()[-1] == "notes/readme.txt"
        assert z.read("notes/readme.txt") == b"kept as it was"


def test_copied_names_are_unique_ignoring_case(tmp_path):
    # Names that differ only by case overwrite each other when unpacked on a
    # case-insensitive file system: a written table outranks its variants,
    # and among copies the first in the source wins.
    members = list(CITY.items()) + [("README.md", "first"), ("Stops.txt", "variant"), ("readme.md", "second")]
    crop(tmp_path, members, bbox=UNIT)
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        names = z.namelist()
        assert len({n.lower() for n in names}) == len(names), names
        assert [n for n in names if n not in CITY] == ["README.md"]
        assert z.read("README.md") == b"first" and z.read("stops.txt").startswith(b"stop_id")


def test_failures_leave_the_output(tmp_path):
    output = tmp_path / "out.zip"
    output.write_bytes(b"previous")
    # The streamed reads ignore max_rows; the rescan of the result does not.
    members = dict(CITY)
    members["stop_times.txt"] = CITY["stop_times.txt"] + "".join(
        f"T1,08:{m:02d}:00,08:{m:02d}:00,P2,{m}\n" for m in range(20, 30))
    with pytest.raises(OSError, match=r"^stop_times.txt exceeds max_rows \(6\); raise it to crop this feed$"):
        crop(tmp_path, members, max_rows=6, routes=["R1"])
    assert output.read_bytes() == b"previous" and not (tmp_path / "out.zip.part").exists()

    output.unlink()
    output.mkdir()
    (output / "keep").write_text("x")
    with pytest.raises(OSError, match="^output path is not a regular file; refusing to replace it$"):
        crop(tmp_path, routes=["R1"])
    assert (output / "keep").read_text() == "x" and not (tmp_path / "out.zip.part").exists()

    link = tmp_path / "link.zip"
    link.symlink_to(tmp_path / "in.zip")
    with pytest.raises(OSError, match="^output path is a symlink; refusing to follow it$"):
        meridel.crop_feed(str(tmp_path / "in.zip"), str(link), routes=["R1"])
    with pytest.raises(OSError, match="^output path aliases the source archive$"):
        meridel.crop_feed(str(tmp_path / "in.zip"), str(tmp_path / "." / "in.zip"), routes=["R1"])


def test_required_columns_and_missing_tables(tmp_path):
    members = dict(CITY)
    members["routes.txt"] = "agency_id,route_short_name,route_type\nA1,1,3\n"
    members["stops.txt"] = "stop_name,stop_lat,stop_lon\nX,0.5,0.5\n"
    with pytest.raises(OSError, match="^routes.txt has no route_id column; cannot crop this feed$"):
        crop(tmp_path, members, routes=["R1"])
    members = {k: v for k, v in CITY.items() if k != "routes.txt"}
    report = crop(tmp_path, members, exclude_trips=["T2"])
    assert report["source_routes"] is None
    members = {k: v for k, v in CITY.items() if k != "trips.txt"}
    with pytest.raises(OSError, match="^feed has no usable trips.txt$"):
        crop(tmp_path, members, routes=["R1"])


def test_whole_read_of_streamed_tables(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        data = zip_bytes(list(CITY.items()) + [("stop_times.txt", "x")])
    with pytest.raises(OSError, match="^stop_times.txt cannot be read whole: duplicate_zip_entry; cannot crop this feed$"):
        crop(tmp_path, data, routes=["R1"])
    members = dict(CITY)
    members["shapes.txt"] = "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n" + "," * 5000 + "\n"
    with pytest.raises(OSError, match="^shapes.txt line 2 has more than 4096 delimiters outside quotes, the guard set "
                                      r"by max_columns \(1000\); raise it to crop this feed$"):
        crop(tmp_path, members, routes=["R1"])


def foreign_keys(notices):
    return {(n["context"].get("childFilename"), n["context"].get("childFieldName"))
            for n in notices if n["code"] == "foreign_key_violation"}


@pytest.mark.skipif(not os.path.isdir(GTFS), reason="real feeds not available")
@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(GTFS, "*.zip"))), ids=os.path.basename)
def test_real_feeds_stay_consistent(tmp_path, path):
    """A crop never breaks a reference that the source had intact."""
    try:
        source = meridel.scan_feed(path)
    except OSError:
        return
    before = foreign_keys(source["notices"])
    requests = [{"exclude_trips": []}]
    bounds = source["stop_bounds"]
    if bounds:
        w, s, e, n = (max(-180.0, bounds[0]), max(-90.0, bounds[1]), min(180.0, bounds[2]), min(90.0, bounds[3]))
        requests += [{"bbox": (w, s, (w + e) / 2, (s + n) / 2)},
                     {"bbox": ((w + e) / 2, s, e, n), "full_trips_only": True},
                     {"polygon": [[[(w, s), (e, s), (w, n)]]]}]
    if source["service_window"]:
        first, last = source["service_window"]
        requests.append({"start_date": first, "end_date": first})
        requests.append({"start_date": last})
    routes = []
    with zipfile.ZipFile(path) as z:
        if "routes.txt" in z.namelist():
            ids = [r.get("route_id", "") for r in csv.DictReader(io.StringIO(z.read("routes.txt").decode("utf-8", "replace")))]
            routes = ids[:3]
    if routes:
        requests.append({"routes": routes})
    for request in requests:
        try:
            report = meridel.crop_feed(path, str(tmp_path / "out.zip"), **request)
        except OSError as e:
            assert "crop" in str(e) or "trips.txt" in str(e), (request, str(e))
            continue
        assert foreign_keys(report["remaining_notices"]) <= before, request
        assert report["validation"]["row_counts"] == {k: v for k, v in report["row_counts"].items() if v}, request

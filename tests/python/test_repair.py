"""repair_feed: the fix log of each pass, the written archive, the staged
replacement of the destination and the refusals."""

import csv
import glob
import io
import json
import os
import re
import subprocess
import sys
import textwrap
import warnings
import zipfile

import pytest

import meridel
from meridel import _core
from feeds import MINIMAL, REAL_FEEDS, feed, zip_bytes

GTFS = str(REAL_FEEDS)


def repair(tmp_path, members, **options):
    source = tmp_path / "in.zip"
    source.write_bytes(zip_bytes(members) if isinstance(members, (dict, list)) else members)
    return meridel.repair_feed(str(source), str(tmp_path / "out.zip"), **options)


def fix(action, filename, row, triggered_by, field=None, old=None, new=None):
    out = {"action": action, "csvRowNumber": row, "filename": filename, "triggered_by": triggered_by}
    if field is not None:
        out["field"] = field
    if old is not None:
        out["old_value"] = old
    if new is not None:
        out["new_value"] = new
    return out


def drop(filename, row, triggered_by):
    return fix("drop_entity", filename, row, triggered_by)


def members_of(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i).decode() for i in z.infolist()}


def test_value_fixes_in_pass_order(tmp_path):
    members = feed(
        stops="stop_id,stop_name,stop_lat,stop_lon,location_type,wheelchair_boarding\n"
              "S1,One,52.1,21.0,x,7\nS2,Two,52.2,21.1,0, 0\n",
        routes="route_id,agency_id,route_short_name,route_type,continuous_pickup\nR1,A,1,3,9\n",
        stop_times="trip_id,arrival_time,departure_time,stop_id,stop_sequence,timepoint,continuous_pickup\n"
                   "T1,08:00:00,08:00:00,S1,1,2,9\nT1,08:10:00,08:10:00,S2,2,1,0\n")
    source = tmp_path / "in.zip"
    source.write_bytes(zip_bytes(members))
    text = _core.repair_feed(str(source), str(tmp_path / "out.zip"))
    report = json.loads(text)
    assert report["fixes"] == [
        fix("trim_whitespace", "stops.txt", 3, "leading_or_trailing_whitespaces", field="wheelchair_boarding"),
        fix("default_value", "stops.txt", 2, "invalid_integer", "location_type", "x", "0"),
        fix("default_value", "stops.txt", 2, "unexpected_enum_value", "wheelchair_boarding", "7", "0"),
        fix("default_value", "routes.txt", 2, "unexpected_enum_value", "continuous_pickup", "9", "1"),
        fix("default_value", "stop_times.txt", 2, "unexpected_enum_value", "timepoint", "2", "1"),
    ]
    assert text.startswith('{"fixes":[{"action":"trim_whitespace","csvRowNumber":3,"field":"wheelchair_boarding",'
                           '"filename":"stops.txt","triggered_by":"leading_or_trailing_whitespaces"}')
    # continuous_pickup of stop_times has no default: still reported, unchanged.
    assert [(n["code"], n["context"]["fieldName"]) for n in report["remaining_notices"]] == [
        ("unexpected_enum_value", "continuous_pickup")]
    out = members_of(tmp_path / "out.zip")
    assert out["stops.txt"].splitlines()[1:] == ["S1,One,52.1,21.0,0,0", "S2,Two,52.2,21.1,0,0"]
    assert out["stop_times.txt"].splitlines()[1] == "T1,08:00:00,08:00:00,S1,1,1,9"


def test_references_cleared_or_dropped(tmp_path):
    stops = ("stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station\n"
             "S1,One,52.1,21.0,0,X9\n"      # platform, missing parent: cleared
             "S2,Two,52.2,21.1,1,X9\n"      # station: cleared
             "E1,Entrance,52.2,21.1,2,X9\n")  # entrance: dropped
    trips = "route_id,service_id,trip_id,shape_id\nR1,WK,T1,SH9\n"
    report = repair(tmp_path, feed(stops=stops, trips=trips))
    # Optional references first, then the conditional ones in notice order, then drops.
    assert report["fixes"] == [
        fix("clear_reference", "trips.txt", 2, "foreign_key_violation", "shape_id", "SH9", ""),
        fix("clear_reference", "stops.txt", 2, "foreign_key_violation", "parent_station", "X9", ""),
        fix("clear_reference", "stops.txt", 3, "foreign_key_violation", "parent_station", "X9", ""),
        drop("stops.txt", 4, "foreign_key_violation"),
    ]
    out = members_of(tmp_path / "out.zip")
    assert out["trips.txt"] == "route_id,service_id,trip_id,shape_id\nR1,WK,T1,\n"
    assert "E1" not in out["stops.txt"]
    assert not [n for n in report["remaining_notices"] if n["code"] == "foreign_key_violation"]


@pytest.mark.parametrize("agencies,expected", [
    ("A,Agency,http://a.example,Europe/Warsaw\n",
     [fix("clear_reference", "routes.txt", 2, "foreign_key_violation", "agency_id", "ZZ", "")]),
    ("A,Agency,http://a.example,Europe/Warsaw\nB,Other,http://b.example,Europe/Warsaw\n",
     [drop("routes.txt", 2, "foreign_key_violation"), drop("trips.txt", 2, "cascade"),
      drop("stop_times.txt", 2, "cascade"), drop("stop_times.txt", 3, "cascade")]),
])
def test_route_with_unknown_agency(tmp_path, agencies, expected):
    # R2 and its trip survive: a repair that would drop every route refuses instead.
    members = feed(agency="agency_id,agency_name,agency_url,agency_timezone\n" + agencies,
                   routes="route_id,agency_id,route_short_name,route_type\nR1,ZZ,1,3\nR2,A,2,3\n",
                   trips="route_id,service_id,trip_id\nR1,WK,T1\nR2,WK,T2\n",
                   stop_times=MINIMAL["stop_times.txt"] + "T2,09:00:00,09:00:00,S1,1\nT2,09:10:00,09:10:00,S2,2\n")
    assert repair(tmp_path, members)["fixes"] == expected


def test_drop_cascades_over_passes(tmp_path):
    stop_times = ("trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                  "T1,08:00:00,08:00:00,S1,1\nT1,8h10,08:10:00,S2,2\n"
                  "T2,09:00:00,09:00:00,S1,1\nT2,09:10:00,09:10:00,S2,2\n")
    trips = "route_id,service_id,trip_id\nR1,WK,T1\nR1,WK,T2\n"
    frequencies = "trip_id,start_time,end_time,headway_secs\nT1,06:00:00,07:00:00,600\n"
    report = repair(tmp_path, feed(stop_times=stop_times, trips=trips, frequencies=frequencies))
    assert report["fixes"] == [
        drop("stop_times.txt", 3, "invalid_time"),
        drop("trips.txt", 2, "cascade"),
        drop("frequencies.txt", 2, "cascade"),
        drop("stop_times.txt", 2, "cascade"),
    ]
    out = members_of(tmp_path / "out.zip")
    assert out["trips.txt"] == "route_id,service_id,trip_id\nR1,WK,T2\n"
    # A table the repair empties is left out (an empty member is an error of
    # its own); every row of it is in the log.
    assert "frequencies.txt" not in out


def test_stop_without_location_takes_its_dependants(tmp_path):
    stops = "stop_id,stop_name,stop_lat,stop_lon\nS1,One,52.1,21.0\nS2,Two,,\nS3,Three,52.3,21.2\n"
    # T2 keeps the feed worth writing: a repair that would drop every trip refuses.
    stop_times = ("trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                  "T1,08:00:00,08:00:00,S1,1\nT1,08:10:00,08:10:00,S2,2\n"
                  "T2,09:00:00,09:00:00,S1,1\nT2,09:10:00,09:10:00,S3,2\n")
    trips = "route_id,service_id,trip_id\nR1,WK,T1\nR1,WK,T2\n"
    transfers = "from_stop_id,to_stop_id,transfer_type\nS1,S2,0\nS1,S3,0\n"
    pathways = ("pathway_id,from_stop_id,to_stop_id,pathway_mode,is_bidirectional\n"
                "P1,S2,S1,1,0\nP2,S3,S1,1,0\n")
    report = repair(tmp_path, feed(stops=stops, trips=trips, stop_times=stop_times, transfers=transfers,
                                   pathways=pathways))
    assert report["fixes"][:1] == [drop("stops.txt", 3, "stop_without_location")]
    assert report["fixes"][1:] == [
        drop("stop_times.txt", 3, "cascade"),
        drop("trips.txt", 2, "cascade"),
        drop("transfers.txt", 2, "cascade"),
        drop("pathways.txt", 2, "cascade"),
        drop("stop_times.txt", 2, "cascade"),
    ]


def test_flexible_stop_time_survives_and_last_reason_wins(tmp_path):
    stop_times = ("trip_id,arrival_time,departure_time,stop_id,location_group_id,stop_sequence\n"
                  "T1,08:00:00,08:00:00,S1,,1\nT1,08:10:00,08:10:00,,G1,2\n")
    groups = "location_group_id,location_group_name\nG1,Group\n"
    calendar_dates = "service_id,date,exception_type\nWK,2024-01-01,1\nWK,20240102,1\n"
    report = repair(tmp_path, feed(stop_times=stop_times, location_groups=groups, calendar_dates=calendar_dates))
    assert report["fixes"] == [drop("calendar_dates.txt", 2, "invalid_date")]
    assert members_of(tmp_path / "out.zip")["stop_times.txt"].count("\n") == 3


@pytest.mark.parametrize("members,message", [
    # Without routes every trip would go: no feed worth writing is left.
    (feed(routes=None), "routes.txt is missing, trips.txt would lose every row, "
                        "stop_times.txt would lose every row; cannot repair this feed"),
    (feed(stops="stop_id,stop_name,stop_lat,stop_lon\n"), "stops.txt has no usable row, trips.txt would lose "
                                                           "every row, stop_times.txt would lose every row; "
                                                           "cannot repair this feed"),
    # The only calendar row is unusable: its trips, then their stop times, would go.
    (feed(calendar=MINIMAL["calendar.txt"].replace("20241231", "2024-12-31")),
     "trips.txt would lose every row, stop_times.txt would lose every row; cannot repair this feed"),
])
def test_repair_that_would_leave_a_required_table_empty_refuses(tmp_path, members, message):
    with pytest.raises(OSError) as e:
        repair(tmp_path, members)
    assert str(e.value) == message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.zip"]


def test_archive_form(tmp_path):
    members = [
        ("stops.txt", "stop_id,stop_name,stop_lat,stop_lon\nS1,\"Main, North\",52.1,21.0\n"
                      "S2,\"Say \"\"hi\"\"\",52.2,21.1\r\n"),
        ("trips.txt", MINIMAL["trips.txt"]),
        ("readme.md", "hello"),
        ("agency.txt", MINIMAL["agency.txt"]),
        ("notes/../x.txt", "escape"),
        ("Stops.txt", "shadow"),
    ] + [(k, v) for k, v in MINIMAL.items() if k not in ("stops.txt", "trips.txt", "agency.txt")]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        data = zip_bytes(members + [("readme.md", "second")])
    repair(tmp_path, data)
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        assert z.testzip() is None
        infos = z.infolist()
        names = [i.filename for i in infos]
        assert names == ["agency.txt", "calendar.txt", "feed_info.txt", "routes.txt", "stop_times.txt",
                         "stops.txt", "trips.txt", "readme.md"]
        with zipfile.ZipFile(io.BytesIO(data)) as src:
            copied_attr = src.infolist()[2].external_attr  # the first readme.md
        for info in infos:
            assert info.compress_type == zipfile.ZIP_DEFLATED
            # Written members are regular 0644 files; a copied one keeps its own attributes.
            attr = copied_attr if info.filename == "readme.md" else 0o100644 << 16
            assert info.create_system == 3 and info.external_attr == attr
        assert z.read("readme.md") == b"hello"
        assert z.read("stops.txt") == (b'stop_id,stop_name,stop_lat,stop_lon\nS1,"Main, North",52.1,21.0\n'
                                       b'S2,"Say ""hi""",52.2,21.1\n')


@pytest.mark.parametrize("extra, kept", [
    # A known member that gave no table is copied as it is and outranks a
    # case variant wherever that stands, as a written table does.
    ([("Shapes.txt", "variant"), ("shapes.txt", "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n")],
     {"shapes.txt": "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n"}),
    ([("shapes.txt", ""), ("Shapes.txt", "variant")], {"shapes.txt": ""}),
    # Among other copies the first in the source wins.
    ([("README.md", "first"), ("notes/a.txt", "a"), ("readme.md", "second"), ("Notes/A.txt", "A")],
     {"README.md": "first", "notes/a.txt": "a"}),
], ids=["variant_first", "table_first", "copies"])
def test_copied_names_are_unique_ignoring_case(tmp_path, extra, kept):
    repair(tmp_path, list(MINIMAL.items()) + extra)
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        names = z.namelist()
        assert len({n.lower() for n in names}) == len(names), names
        assert {n: z.read(n).decode() for n in names if n not in MINIMAL} == kept


def test_passthrough_keeps_stored_bytes(tmp_path):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, text in MINIMAL.items():
            z.writestr(name, text, zipfile.ZIP_DEFLATED)
        z.writestr("extra/data.bin", os.urandom(5000), zipfile.ZIP_STORED)
        z.writestr("notes.txt", "x" * 10000, zipfile.ZIP_BZIP2)
        link = zipfile.ZipInfo("link")
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        z.writestr(link, "stops.txt")
    repair(tmp_path, buf.getvalue())
    with zipfile.ZipFile(buf) as src, zipfile.ZipFile(tmp_path / "out.zip") as out:
        assert "link" not in out.namelist()
        for name in ("extra/data.bin", "notes.txt"):
            a, b = src.getinfo(name), out.getinfo(name)
            assert (a.compress_type, a.CRC, a.compress_size, a.file_size, a.date_time) == \
                   (b.compress_type, b.CRC, b.compress_size, b.file_size, b.date_time)
            assert out.read(name) == src.read(name)


def test_destination_paths(tmp_path):
    source = tmp_path / "in.zip"
    source.write_bytes(zip_bytes(MINIMAL))
    link = tmp_path / "link.zip"
    link.symlink_to(source)
    dangling = tmp_path / "dangling.zip"
    dangling.symlink_to(tmp_path / "nowhere.zip")
    alias_dir = tmp_path / "alias"
    alias_dir.symlink_to(tmp_path)
    cases = [
        (link, "output path is a symlink; refusing to follow it"),
        (dangling, "output path is a symlink; refusing to follow it"),
        (alias_dir / "in.zip", "output path aliases the source archive"),
        (tmp_path / "." / "in.zip", "output path aliases the source archive"),
    ]
    before = source.read_bytes()
    for output, message in cases:
        with pytest.raises(OSError) as e:
            meridel.repair_feed(str(source), str(output))
        assert str(e.value) == message
    assert source.read_bytes() == before

    # The staging file sits beside the destination: a link there is refused too.
    (tmp_path / "out.zip.part").symlink_to(source)
    with pytest.raises(OSError, match="^staging path is a symlink; refusing to follow it$"):
        meridel.repair_feed(str(source), str(tmp_path / "out.zip"))
    (tmp_path / "out.zip.part").unlink()
    (tmp_path / "in.zip.part").write_text("stale")
    (tmp_path / "in").symlink_to(source)
    with pytest.raises(OSError, match="^output path is a symlink"):
        meridel.repair_feed(str(source), str(tmp_path / "in"))


def test_stale_staging_replaced_and_new_destination(tmp_path):
    source = tmp_path / "in.zip"
    source.write_bytes(zip_bytes(MINIMAL))
    (tmp_path / "feed.zip.part").write_text("stale")
    meridel.repair_feed(str(source), str(tmp_path / "feed"))
    assert not (tmp_path / "feed.zip.part").exists()
    assert zipfile.ZipFile(tmp_path / "feed").testzip() is None


def test_write_failure_leaves_destination(tmp_path):
    """A file-size limit stops the write half way: the destination keeps its old bytes."""
    stop_times = "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n" + "".join(
        f"T1,08:{i % 60:02d}:00,08:{i % 60:02d}:00,S{i % 2 + 1},{i}\n" for i in range(1, 200000))
    source = tmp_path / "in.zip"
    source.write_bytes(zip_bytes(feed(stop_times=stop_times)))
    output = tmp_path / "out.zip"
    output.write_bytes(b"previous")
    script = textwrap.dedent(f"""
        import resource, signal, sys, meridel
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        try:
            meridel.repair_feed({str(source)!r}, {str(output)!r})
        except OSError as e:
            print(e)
            sys.exit(3)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 3, run.stderr
    assert run.stdout.startswith("cannot ")
    assert "File too large" in run.stdout
    assert output.read_bytes() == b"previous"


def test_refusals(tmp_path):
    source = tmp_path / "in.zip"
    output = tmp_path / "out.zip"
    output.write_bytes(b"previous")
    source.write_bytes(zip_bytes(MINIMAL))
    with pytest.raises(OSError) as e:
        meridel.repair_feed(str(source), str(output), max_rows=1)
    assert str(e.value) == ("stop_times.txt exceeds max_rows (1), stops.txt exceeds max_rows (1); "
                            "raise it to repair this feed")

    # A cap that hid a repairable notice would leave repairs silently undone.
    stops = "stop_id,stop_name,stop_lat,stop_lon,wheelchair_boarding\n" + "".join(
        f"S{i},Stop,52.1,21.0,7\n" for i in range(1, 6))
    source.write_bytes(zip_bytes(feed(stops=stops)))
    with pytest.raises(OSError) as e:
        meridel.repair_feed(str(source), str(output), max_notices_per_file=2)
    assert str(e.value) == "stops.txt exceeds max_notices_per_file (2); raise it to repair this feed"

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        source.write_bytes(zip_bytes(list(MINIMAL.items()) + [("trips.txt", "x")]))
    with pytest.raises(OSError) as e:
        meridel.repair_feed(str(source), str(output))
    assert str(e.value) == "trips.txt cannot be read whole: duplicate_zip_entry; cannot repair this feed"
    assert output.read_bytes() == b"previous"
    assert not (tmp_path / "out.zip.part").exists()


ST2 = MINIMAL["stop_times.txt"] + "T2,09:00:00,09:00:00,S1,1\nT2,09:10:00,09:10:00,S2,2\n"
TWO_TRIPS = "route_id,service_id,trip_id\nR1,WK,T1\nR1,WK,T2\n"


@pytest.mark.parametrize("members,expected", [
    # The dropped calendar row's trips go too, not left naming a service that is gone.
    pytest.param(feed(calendar=MINIMAL["calendar.txt"] + "WE,0,0,0,0,0,1,1,2024-01-01,20241231\n",
                      trips="route_id,service_id,trip_id\nR1,WK,T1\nR1,WE,T2\n", stop_times=ST2),
                 [drop("calendar.txt", 3, "invalid_date"), drop("trips.txt", 3, "cascade"),
                  drop("stop_times.txt", 4, "cascade"), drop("stop_times.txt", 5, "cascade")], id="service"),
    # Dropping the last stop time would end T2 on an untimed stop: the trip goes, logged.
    pytest.param(feed(trips=TWO_TRIPS,
                      stop_times="trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                                 "T1,08:00:00,08:00:00,S1,1\nT1,08:10:00,08:10:00,S2,2\n"
                                 "T2,23:50:00,23:50:00,S1,1\nT2,,,S2,2\nT2,00:10:00,00:10:00,S1,3\n"),
                 [drop("stop_times.txt", 6, "stop_time_with_arrival_before_previous_departure_time"),
                  drop("trips.txt", 3, "missing_trip_edge"),
                  drop("stop_times.txt", 4, "cascade"), drop("stop_times.txt", 5, "cascade")], id="trip-edge"),
    # A station dropped for its missing location: its platform's parent is
    # cleared, its entrance (which needs one) goes.
    pytest.param(feed(stops="stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station\n"
                            "S1,One,52.1,21.0,0,ST\nS2,Two,52.2,21.1,0,\nST,Station,,,1,\n"
                            "E1,Entrance,52.1,21.0,2,ST\n"),
                 [drop("stops.txt", 4, "stop_without_location"),
                  fix("clear_reference", "stops.txt", 2, "foreign_key_violation", "parent_station", "ST", ""),
                  drop("stops.txt", 5, "cascade")], id="station"),
    # A row the reader rejected is missing from the copy: the log says so.
    pytest.param(feed(trips=TWO_TRIPS, stop_times=ST2 + "T2,09:20:00,S1,3\n"),
                 [drop("stop_times.txt", 6, "invalid_row_length")], id="rejected-row"),
    # A member that gave no table is copied as it was: nothing lost, nothing logged.
    pytest.param(feed(shapes="shape_id,shape_pt_lat,shape_pt_lon\nSH1,52.1,21.0\n"), [], id="unread-member"),
])
def test_repair_leaves_nothing_it_broke(tmp_path, members, expected):
    report = repair(tmp_path, members)
    assert report["fixes"] == expected
    source, copy = (meridel.scan_feed(str(tmp_path / name)) for name in ("in.zip", "out.zip"))
    assert set(error_counts(copy)) <= set(error_counts(source))
    assert [n for n in copy["notices"] if n["code"] in ("foreign_key_violation", "missing_trip_edge")] == []
    if not expected:
        assert members_of(tmp_path / "out.zip")["shapes.txt"] == members["shapes.txt"]


def csv_records(path):
    """Data records per root .txt member, counted by Python's csv module
    (blank lines are no records)."""
    counts = {}
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if "/" in name or not name.endswith(".txt"):
                continue
            text = z.read(name).decode("utf-8", "replace").lstrip("\ufeff")
            rows = [r for r in csv.reader(io.StringIO(text, newline="")) if r]
            counts[name] = max(len(rows) - 1, 0)
    return counts


def error_counts(report):
    counts = {}
    for n in report["notices"]:
        if n["severity"] == "ERROR":
            counts[n["code"]] = counts.get(n["code"], 0) + 1
    return counts


REQUIRED = ("agency.txt", "stops.txt", "routes.txt", "trips.txt", "stop_times.txt")


@pytest.mark.skipif(not os.path.isdir(GTFS), reason="real feeds not available")
@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(GTFS, "*.zip"))), ids=os.path.basename)
def test_real_feed_round_trip(tmp_path, path):
    """A repair never leaves a feed worse: no more ERRORs of any code, every
    source row the copy lacks is in the fix log (rows the reader rejected
    too), and every required table keeps rows; where that cannot be, it
    refuses and writes nothing."""
    output = tmp_path / "out.zip"
    try:
        report = meridel.repair_feed(path, str(output))
    except OSError as e:
        assert re.search(r"(cannot|to) repair this feed$|^not a readable zip", str(e)), str(e)
        assert not output.exists() and not (tmp_path / "out.zip.part").exists()
        return
    source = meridel.scan_feed(path)
    after = meridel.scan_feed(str(output))
    # The rescan's notices come first; a scan adds its readiness findings after them.
    assert after["notices"][:len(report["remaining_notices"])] == report["remaining_notices"]
    before_errors, after_errors = error_counts(source), error_counts(after)
    assert {c: n for c, n in after_errors.items() if n > before_errors.get(c, 0)} == {}
    dropped = {}
    for f in report["fixes"]:
        if f["action"] == "drop_entity":
            dropped[f["filename"]] = dropped.get(f["filename"], 0) + 1
    records_before, records_after = csv_records(path), csv_records(output)
    unlogged = {name: count - records_after.get(name, 0) - dropped.get(name, 0)
                for name, count in records_before.items()}
    assert {name: n for name, n in unlogged.items() if n} == {}
    assert [name for name in REQUIRED if not after["row_counts"].get(name)] == []

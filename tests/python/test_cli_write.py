"""`meridel repair` and `meridel crop`: summaries, JSON, exit codes and the polygon file."""

import json

import pytest

import meridel
from meridel.geojson import GeoJSONError, geometry_parts, load_polygon
from cli_util import EXAMPLE, run, write
from feeds import feed

FIXABLE_STOPS = ("stop_id,stop_name,stop_lat,stop_lon,wheelchair_boarding\n"
                 "S1, One ,52.1,21.0,7\nS2,Two,52.2,21.1,\n")
SQUARE = [[20.0, 52.0], [21.0, 52.0], [21.0, 53.0], [20.0, 53.0], [20.0, 52.0]]


def test_repair_summary_and_exit(tmp_path):
    source = write(tmp_path, feed(stops=FIXABLE_STOPS))
    out = tmp_path / "fixed.zip"
    result = run("repair", "--no-reference-date", source, out)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"{source}: repaired feed written to {out}"
    expected = meridel.repair_feed(source, tmp_path / "again.zip")
    assert lines[1] == f"fixes: {len(expected['fixes'])}"
    assert any(line.split() == ["default_value", "1", "after", "unexpected_enum_value"] for line in lines)
    assert any(line.split() == ["trim_whitespace", "1", "after", "leading_or_trailing_whitespaces"]
               for line in lines)
    assert any(line.startswith("remaining notices: 0 errors") for line in lines)
    assert out.exists()


def test_repair_json_is_the_api_dict(tmp_path):
    source = write(tmp_path, feed(stops=FIXABLE_STOPS))
    result = run("repair", "--json", "--reference-date", "20240801", source, tmp_path / "a.zip")
    assert json.loads(result.stdout) == meridel.repair_feed(source, tmp_path / "b.zip", reference_date="20240801")


@pytest.mark.parametrize("args, code, message", [
    (["{absent}", "{out}"], 3, "cannot open {absent}"),
    (["{source}", "{source}"], 3, "{source}"),
    (["{source}", "{tmp}/no/such/dir/out.zip"], 3, "{tmp}/no/such/dir/out"),
    (["--reference-time", "08:00", "--no-reference-date", "{source}", "{out}"], 2, "--no-reference-date"),
    (["--reference-date", "20240801", "--reference-time", "8", "{source}", "{out}"], 2,
     "argument --reference-time: expected HH:MM or HH:MM:SS"),
    (["{source}"], 2, "OUT"),
])
def test_repair_failures(tmp_path, args, code, message):
    names = {"source": write(tmp_path, feed()), "out": tmp_path / "out.zip", "absent": tmp_path / "absent.zip",
             "tmp": tmp_path}
    result = run("repair", *(a.format(**names) for a in args))
    assert result.returncode == code
    assert message.format(**names) in result.stderr and "Traceback" not in result.stderr
    assert not names["out"].exists()


@pytest.mark.parametrize("document, parts", [
    ({"type": "Polygon", "coordinates": [SQUARE]}, 1),
    ({"type": "MultiPolygon", "coordinates": [[SQUARE], [SQUARE, SQUARE]]}, 2),
    ({"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": [SQUARE]}}, 1),
    ({"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "MultiPolygon", "coordinates": [[SQUARE]]}}]}, 1),
])
def test_polygon_forms(document, parts):
    read = geometry_parts(document)
    assert len(read) == parts and read[0][0][1] == (21.0, 52.0)


@pytest.mark.parametrize("text, message", [
    ("{", "not valid JSON"),
    ("[1, 2]", "expected a GeoJSON object"),
    ('{"type": "Point", "coordinates": [1, 2]}', 'expected a Polygon or MultiPolygon geometry, got "Point"'),
    ('{"type": "FeatureCollection", "features": []}', "exactly one feature, this one has 0"),
    ('{"type": "Feature", "geometry": null}', "the feature has no geometry"),
    ('{"type": "Polygon", "coordinates": []}', "Polygon: a polygon needs an array of rings"),
    ('{"type": "Polygon", "coordinates": [[[1, 2], [3]]]}', "Polygon, ring 0, position 1: a position must be"),
    ('{"type": "Polygon", "coordinates": [[[1, "2"]]]}', 'a coordinate must be a number, not "2"'),
    ('{"type": "MultiPolygon", "coordinates": [[[[1, 2]]], 5]}', "MultiPolygon, polygon 1: a polygon needs"),
])
def test_bad_polygon_file_is_one_clear_line(tmp_path, text, message):
    path = tmp_path / "area.geojson"
    path.write_text(text)
    with pytest.raises(GeoJSONError, match=message):
        load_polygon(path)
    result = run("crop", "--polygon", path, EXAMPLE, tmp_path / "out.zip")
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and result.stderr.startswith(f"meridel: {path}: ")
    assert message in result.stderr


def test_crop_option_errors(tmp_path):
    out = tmp_path / "out.zip"
    bad_bbox = run("crop", "--bbox", "1,2,3", EXAMPLE, out)
    assert bad_bbox.returncode == 2 and "MINLON,MINLAT,MAXLON,MAXLAT" in bad_bbox.stderr
    missing = run("crop", "--polygon", tmp_path / "none.geojson", EXAMPLE, out)
    assert missing.returncode == 3 and "cannot read" in missing.stderr and "none.geojson" in missing.stderr
    for option in ("--start-date", "--end-date"):
        for value in ("2024-08-01", "20240230", "2024081"):
            bad_date = run("crop", option, value, EXAMPLE, out)
            assert bad_date.returncode == 2 and f"argument {option}: expected YYYYMMDD" in bad_date.stderr
    assert not out.exists()


@pytest.mark.parametrize("args, code, message", [
    ([], 2, "nothing to crop"),
    (["--full-trips-only"], 2, "nothing to crop"),
    (["--bbox", "20,52,21,53", "--polygon", "{square}"], 2, "pass either bbox or polygon, not both"),
])
def test_crop_request_errors(tmp_path, args, code, message):
    square = tmp_path / "square.geojson"
    square.write_text(json.dumps({"type": "Polygon", "coordinates": [SQUARE]}))
    result = run("crop", *(a.format(square=square) for a in args), EXAMPLE, tmp_path / "out.zip")
    assert (result.returncode, message in result.stderr) == (code, True), result.stderr


def test_crop_summary_and_json(tmp_path):
    square = tmp_path / "square.geojson"
    square.write_text(json.dumps({"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [SQUARE]}}))
    out = tmp_path / "out.zip"
    # The example's routes are A1, A12 and ZA1.
    result = run("crop", "--polygon", square, "--start-date", "20240801", "--routes", "A1,A12", "--routes", "ZA1",
                 "--no-reference-date", EXAMPLE, out)
    assert result.returncode == 0, result.stderr
    expected = meridel.crop_feed(EXAMPLE, tmp_path / "b.zip", polygon=[[[tuple(p) for p in SQUARE]]],
                                 start_date="20240801", routes=["A1", "A12", "ZA1"])
    assert expected["row_counts"]["trips.txt"] > 0
    lines = result.stdout.splitlines()
    assert lines[0] == f"{EXAMPLE}: cropped feed written to {out}"
    trips = next(line.split() for line in lines if line.strip().startswith("trips.txt"))
    kept = expected["row_counts"].get("trips.txt", 0)
    assert trips == ["trips.txt", str(kept), str(expected["source_counts"]["trips.txt"] - kept)]
    # Every table the crop read has its source rows counted, the streamed stop times too.
    stop_times = next(line.split() for line in lines if line.strip().startswith("stop_times.txt"))
    read = expected["source_rows_read"]
    assert stop_times[2] == str(read["stop_times.txt"] - expected["row_counts"]["stop_times.txt"])
    assert sorted(expected["source_counts"]) == ["stops.txt", "trips.txt"]
    as_json = run("crop", "--json", "--polygon", square, "--start-date", "20240801", "--routes", "A1,A12,ZA1",
                  "--no-reference-date", EXAMPLE, tmp_path / "c.zip")
    assert json.loads(as_json.stdout) == expected


def test_crop_summary_lines():
    # A hand-made report reaches the cases a small real crop may not: known and unknown source counts.
    from meridel.text_report import Style, crop_text
    notice = {"code": "unused_shape", "context": {"csvRowNumber": 5, "filename": "shapes.txt", "shapeId": "SH9"},
              "severity": "WARNING"}
    report = {
        "dropped_rows": [{"code": "foreign_key_violation", "fieldName": "route_id", "filename": "trips.txt",
                          "parentFilename": "routes.txt", "rowCount": 7, "sampleValues": ["R8", "R9", "R10", "R11"],
                          "valueCount": 4}],
        "remaining_notices": [notice], "row_counts": {"agency.txt": 1, "stops.txt": 3, "trips.txt": 10},
        "service_window": ["20240801", "20240831"], "source_counts": {"stops.txt": 29, "trips.txt": 206},
        "source_notices": [], "source_routes": ["R1"], "validation": {},
    }
    lines = crop_text(report, feed="in.zip", output="out.zip", style=Style(False)).splitlines()
    assert lines[0] == "in.zip: cropped feed written to out.zip"
    assert [line.split() for line in lines[1:5]] == [
        ["table", "kept", "dropped"], ["agency.txt", "1", "?"], ["stops.txt", "3", "26"], ["trips.txt", "10", "196"]]
    assert lines[5].strip() == "? = not counted: the crop did not read that table (`meridel scan` on the source counts it)"
    assert lines[6] == "rows dropped because they broke the feed:"
    assert lines[7].split() == ["trips.txt", "route_id", "->", "routes.txt:", "foreign_key_violation", "7",
                                '"R8",', '"R9",', '"R10",', "…", "(4", "values)"]
    assert "notices of the cropped feed: 0 errors, 1 warning, 0 info" in lines
    assert 'shapes.txt:5 (shapeId "SH9")' in [line.strip() for line in lines]
    assert lines[-1] == "service window: 20240801 .. 20240831 (31 days)"
    # The rows read of every table tell what each lost, beyond the two source_counts.
    report["source_rows_read"] = {"agency.txt": 2, "stops.txt": 29, "trips.txt": 206}
    lines = crop_text(report, feed="in.zip", output="out.zip", style=Style(False)).splitlines()
    assert [line.split() for line in lines[1:5]] == [
        ["table", "kept", "dropped"], ["agency.txt", "1", "1"], ["stops.txt", "3", "26"], ["trips.txt", "10", "196"]]
    assert lines[5] == "rows dropped because they broke the feed:"


# A feed around Tampa: west of Greenwich, so every box starts with a minus sign.
WEST = feed(stops="stop_id,stop_name,stop_lat,stop_lon\nS1,One,27.95,-82.45\nS2,Two,27.94,-82.46\n")


@pytest.mark.parametrize("args, code, message", [
    (["scan", "{source}", "-o", "{source}"], 2, "--output {source} is the feed {source}; refusing to overwrite it"),
    (["scan", "{source}", "--html", "{tmp}/./feed.zip"], 2, "--html {tmp}/./feed.zip is the feed {source}"),
    (["scan", "{source}", "-o", "{tmp}/r.txt", "--html", "{tmp}/r.txt"], 2, "--output and --html name the same file"),
    (["scan", "{zips}"], 2, "{zips} holds 2 zip archives and no feed files: scan them with `meridel scan-many {zips}`"),
    (["crop", "--bbox", "-82.44,27.93,-82.47,27.96", "{source}", "{out}"], 2,
     "argument --bbox: MINLON -82.44 is east of MAXLON -82.47"),
    (["crop", "--bbox", "nan,27.93,-82.44,27.96", "{source}", "{out}"], 2,
     "argument --bbox: MINLON must be a finite number, got nan"),
    (["crop", "--bbox", "-200,27.93,-82.44,27.96", "{source}", "{out}"], 2,
     "argument --bbox: MINLON -200 is not a longitude (-180 to 180)"),
    (["crop", "--bbox", "-82.47,27.96,-82.44,27.93", "{source}", "{out}"], 2, "MINLAT 27.96 is north of MAXLAT 27.93"),
    (["crop", "--start-date", "20241231", "--end-date", "20240101", "{source}", "{out}"], 2,
     "the date window is empty: --start-date 20241231 is after --end-date 20240101"),
    (["crop", "--routes", "", "{source}", "{out}"], 2, "argument --routes: expected ID[,ID...], got ''"),
    (["crop", "--routes", ",", "{source}", "{out}"], 2, "argument --routes: expected ID[,ID...], got ','"),
    (["crop", "--routes", "R1", "--full-trips-only", "{source}", "{out}"], 2,
     "--full-trips-only needs --bbox or --polygon"),
    (["crop", "--routes", "NOPE,NADA", "{source}", "{out}"], 2,
     '--routes: no such route in the feed: "NOPE", "NADA"; its routes are "R1" (nothing was written)'),
    (["crop", "--reference-date", "2024-08-01", "--routes", "R1", "{source}", "{out}"], 2,
     "argument --reference-date: expected YYYYMMDD, got '2024-08-01'"),
    (["repair", "--max-entry-bytes", "1.5G", "{source}", "{out}"], 2,
     "argument --max-entry-bytes: expected a non-negative whole number, optionally with a K, M, G or T suffix"),
    (["repair", "{source}", "{tmp}/no/such/out.zip"], 3,
     "cannot write {tmp}/no/such/out.zip: the folder {tmp}/no/such does not exist"),
    (["crop", "--routes", "R1", "{source}", "{tmp}/no/such/out.zip"], 3,
     "cannot write {tmp}/no/such/out.zip: the folder {tmp}/no/such does not exist"),
])
def test_refusals_name_the_option_and_leave_the_files(tmp_path, args, code, message):
    source = write(tmp_path, WEST)
    zips = tmp_path / "feeds"
    zips.mkdir()
    for name in ("a.zip", "b.zip"):
        (zips / name).write_bytes(source.read_bytes())
    before = source.read_bytes()
    names = {"source": source, "out": tmp_path / "out.zip", "tmp": tmp_path, "zips": zips}
    result = run(*(a.format(**names) for a in args))
    assert result.returncode == code, result.stderr
    assert message.format(**names) in result.stderr
    assert "Traceback" not in result.stderr and ".part" not in result.stderr
    assert result.stdout == ""
    assert source.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["feed.zip", "feeds"]


@pytest.mark.parametrize("bbox_args", [["--bbox", "-82.47,27.93,-82.44,27.96"], ["--bbox=-82.47,27.93,-82.44,27.96"],
                                       ["--bbox", "-1e2,-5,-1,28"]])
def test_a_box_west_of_greenwich_is_taken_as_written(tmp_path, bbox_args):
    source = write(tmp_path, WEST)
    result = run("crop", *bbox_args, "--no-reference-date", source, tmp_path / "out.zip")
    assert result.returncode == 0, result.stderr
    trips = next(line.split() for line in result.stdout.splitlines() if line.strip().startswith("trips.txt"))
    assert trips == ["trips.txt", "1", "0"] and result.stderr == ""


@pytest.mark.parametrize("args, warning", [
    (["--routes", "R1,NOPE"], 'meridel: warning: --routes: not in the feed, so ignored: "NOPE"\n'),
    (["--bbox", "20,52,21,53"], "meridel: warning: no trip of the feed matched the request: {out} has no trips\n"),
    (["--start-date", "20300101"], "meridel: warning: no trip of the feed matched the request: {out} has no trips\n"),
    (["--routes", "R1"], ""),
])
def test_crops_that_ignore_a_route_or_keep_nothing_say_so(tmp_path, args, warning):
    out = tmp_path / "out.zip"
    result = run("crop", *args, "--no-reference-date", write(tmp_path, WEST), out)
    assert result.returncode == 0 and out.exists()
    assert result.stderr == warning.format(out=out)


def test_repair_log_shows_each_kind_of_fix_where_it_was_made(tmp_path):
    from test_cli import ONE_STOP_TRIPS
    source = write(tmp_path, feed(stops=FIXABLE_STOPS, **ONE_STOP_TRIPS))
    out = tmp_path / "fixed.zip"
    result = run("repair", "--no-reference-date", source, out)
    lines = [line.strip() for line in result.stdout.splitlines()]
    groups = {}
    for fix in meridel.repair_feed(source, tmp_path / "again.zip")["fixes"]:
        groups.setdefault((fix["action"], fix["triggered_by"]), []).append(fix)
    assert any(len(fixes) > 3 for fixes in groups.values()), "the feed needs a kind of fix made more than three times"
    for (action, trigger), fixes in groups.items():
        at = next(i for i, line in enumerate(lines) if line.split() == [action, str(len(fixes)), "after", trigger])
        samples = lines[at + 1:at + 1 + min(3, len(fixes))]
        assert [s.split()[0] for s in samples] == [f"{f['filename']}:{f['csvRowNumber']}" for f in fixes[:3]]
        if len(fixes) > 3:
            assert lines[at + 4] == f"… and {len(fixes) - 3} more (--json lists every fix)"
    for sample in ['routes.txt:2 agency_id "NADAR" -> ""', 'stops.txt:2 wheelchair_boarding "7" -> "0"']:
        assert sample in lines
    assert (f"remaining notices: 0 errors, 0 warnings, 0 info (every check of the repaired feed except distance "
            f"and fare readiness; `meridel scan {out}` adds those)") in lines

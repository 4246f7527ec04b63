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
    (["--reference-date", "20240801", "--reference-time", "8", "{source}", "{out}"], 2, "invalid reference_time"),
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
    result = run("crop", "--polygon", square, "--start-date", "20240801", "--routes", "R1,R2", "--routes", "R3",
                 "--no-reference-date", EXAMPLE, out)
    assert result.returncode == 0, result.stderr
    expected = meridel.crop_feed(EXAMPLE, tmp_path / "b.zip", polygon=[[[tuple(p) for p in SQUARE]]],
                                 start_date="20240801", routes=["R1", "R2", "R3"])
    lines = result.stdout.splitlines()
    assert lines[0] == f"{EXAMPLE}: cropped feed written to {out}"
    trips = next(line.split() for line in lines if line.strip().startswith("trips.txt"))
    kept = expected["row_counts"].get("trips.txt", 0)
    assert trips == ["trips.txt", str(kept), str(expected["source_counts"]["trips.txt"] - kept)]
    as_json = run("crop", "--json", "--polygon", square, "--start-date", "20240801", "--routes", "R1,R2,R3",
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
        ["table", "kept", "dropped"], ["agency.txt", "1", "-"], ["stops.txt", "3", "26"], ["trips.txt", "10", "196"]]
    assert lines[5] == "rows dropped because they broke the feed:"
    assert lines[6].split() == ["trips.txt", "route_id", "->", "routes.txt:", "foreign_key_violation", "7",
                                '"R8",', '"R9",', '"R10",', "…", "(4", "values)"]
    assert "notices of the cropped feed: 0 errors, 1 warning, 0 info" in lines
    assert 'shapes.txt:5 (shapeId "SH9")' in [line.strip() for line in lines]
    assert lines[-1] == "service window: 20240801 .. 20240831 (31 days)"

"""The Python API: signatures, argument conversion and the typed results."""

import datetime
import importlib.util
import inspect
import os
import subprocess
import sys
import typing

import pytest

import meridel
from meridel import _core, results
from cli_util import EXAMPLE, ROOT, write
from feeds import MINIMAL, feed

BUDGETS = ["max_entry_bytes", "max_total_bytes", "max_rows", "max_columns", "max_notices_per_file"]
REFERENCE = ["reference_date", "reference_time"]


@pytest.mark.parametrize("function, leading", [
    (meridel.scan_feed, ["path"]),
    (meridel.repair_feed, ["path", "output"]),
    (meridel.crop_feed, ["path", "output", "bbox", "polygon", "start_date", "end_date", "full_trips_only", "routes",
                         "exclude_trips"]),
])
def test_signatures_and_docstrings(function, leading):
    params = inspect.signature(function).parameters
    assert list(params) == leading + BUDGETS + REFERENCE
    positional = [p for p in params.values() if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
    assert [p.name for p in positional] == leading[:2 if "output" in leading else 1]
    assert all(params[name].default is None for name in BUDGETS + REFERENCE)
    doc = inspect.getdoc(function)
    for name, default in zip(BUDGETS, ["2147483648", "2147483648", "20000000", "1000", "10000"]):
        assert f"{name}:" in doc and default in doc.split(f"{name}:")[1].split("\n\n")[0], name
    assert "datetime.date" in doc and "datetime.time" in doc


@pytest.mark.parametrize("date, time, text_date, text_time", [
    (datetime.date(2024, 8, 1), None, "20240801", None),
    (datetime.date(2024, 8, 1), datetime.time(8, 5), "20240801", "08:05"),
    (datetime.date(2024, 8, 1), datetime.time(8, 5, 9, 999999), "20240801", "08:05:09"),
    (datetime.datetime(2024, 8, 1, 23, 0), datetime.time(0, 30), "20240801", "00:30"),
])
def test_date_and_time_objects_mean_their_texts(date, time, text_date, text_time):
    with_objects = meridel.scan_feed(EXAMPLE, reference_date=date, reference_time=time)
    assert with_objects == meridel.scan_feed(EXAMPLE, reference_date=text_date, reference_time=text_time)
    assert with_objects["moment"]["referenceDate"] == text_date


def test_old_dates_keep_four_digits(tmp_path):
    report = meridel.scan_feed(write(tmp_path, MINIMAL), reference_date=datetime.date(33, 1, 2))
    assert report["moment"]["referenceDate"] == "00330102"


@pytest.mark.parametrize("kwargs, message", [
    ({"reference_date": 20240801}, "argument 'reference_date': expected str or datetime.date, got int"),
    ({"reference_date": "20240801", "reference_time": 8.5},
     "argument 'reference_time': expected str or datetime.time, got float"),
    ({"reference_time": datetime.time(8)}, "reference_time requires reference_date"),
])
def test_reference_argument_errors(kwargs, message):
    with pytest.raises((TypeError, ValueError), match=message):
        meridel.scan_feed("/nonexistent.zip", **kwargs)


def test_non_utf8_missing_path_raises_oserror_naming_it(tmp_path):
    path = os.fsencode(tmp_path) + b"/caf\xe9.zip"
    with pytest.raises(OSError) as info:
        _core.scan_feed(path)
    message = str(info.value)
    assert message.startswith("cannot open ") and message.endswith(": No such file or directory (os error 2)")
    assert os.fsencode(message[len("cannot open "):].split(": No such")[0]) == path


def keys_of(typed):
    return set(typing.get_type_hints(typed))


def test_typed_dicts_match_a_real_report():
    report = meridel.scan_feed(EXAMPLE, reference_date="20240801", reference_time="08:05")
    assert set(report) == keys_of(results.ScanReport)
    assert set(report["moment"]) == keys_of(results.Moment)
    assert set(report["readiness"]) == keys_of(results.Readiness)
    distances, fares = report["readiness"]["distances"], report["readiness"]["fares"]
    assert set(distances) == keys_of(results.DistanceReadiness)
    assert set(distances["predicted"]) == keys_of(results.PredictedDistances)
    assert set(fares) == keys_of(results.FareReadiness)
    assert set(fares["v1"]) == keys_of(results.V1Fares) and set(fares["v2"]) == keys_of(results.V2Fares)
    notices = meridel.scan_feed(EXAMPLE, reference_date="20990101")["notices"]
    assert notices and all(set(n) == keys_of(results.Notice) for n in notices)


def test_repair_report_matches_its_types(tmp_path):
    stops = "stop_id,stop_name,stop_lat,stop_lon,wheelchair_boarding\nS1, One ,52.1,21.0,7\nS2,Two,52.2,21.1,\n"
    report = meridel.repair_feed(write(tmp_path, feed(stops=stops)), tmp_path / "out.zip")
    assert set(report) == keys_of(results.RepairReport)
    assert report["fixes"], "the feed has fixable values"
    for fix in report["fixes"]:
        assert set(fix) <= keys_of(results.Fix)
        assert set(results.Fix.__required_keys__) <= set(fix)


def test_crop_report_matches_its_types(tmp_path):
    report = meridel.crop_feed(EXAMPLE, tmp_path / "out.zip", bbox=(20.0, 52.0, 21.0, 53.0),
                               start_date=datetime.date(2024, 8, 1))
    assert set(report) == keys_of(results.CropReport)
    assert set(report["validation"]) == keys_of(results.ScanReport)
    for dropped in report["dropped_rows"]:
        assert set(dropped) == keys_of(results.DroppedRows)


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (pip install .[test])")
def test_results_type_check_strictly():
    usage = ROOT / "tests" / "python" / "typing_usage.py"
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(usage)],
                            capture_output=True, text=True, cwd=ROOT / "tests")
    assert result.returncode == 0, result.stdout + result.stderr

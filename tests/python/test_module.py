import json
import threading

import pytest

import meridel
from meridel import _core
from feeds import MINIMAL, feed, scan, scan_text, zip_bytes


def test_module_surface():
    assert _core.__version__ == "0.28.0" == meridel.__version__
    assert _core.scan_feed.__text_signature__ == (
        "(path, *, max_entry_bytes=None, max_total_bytes=None, max_rows=None, max_columns=None, "
        "max_notices_per_file=None, reference_date=None, reference_time=None)")
    assert "JSON" in _core.scan_feed.__doc__
    import inspect
    params = list(inspect.signature(_core.scan_feed).parameters)
    assert params[0] == "path" and params[-1] == "reference_time"


def test_report_envelope_is_compact_and_ordered(tmp_path):
    text = scan_text(tmp_path, zip_bytes({"stops.txt": "stop_id,stop_lat,stop_lon\nS1,1.5,2\n"}))
    report = json.loads(text)
    assert list(report) == ["incomplete", "moment", "notices", "readiness", "row_counts", "service_window",
                            "stop_bounds"]
    assert report["row_counts"] == {"stops.txt": 1}
    assert report["moment"] is None and isinstance(report["readiness"], dict)
    assert ": " not in text and ", " not in text
    for notice in report["notices"]:
        assert list(notice) == ["code", "context", "severity"]
        assert list(notice["context"]) == sorted(notice["context"])
    assert report["stop_bounds"] == [2.0, 1.5, 2.0, 1.5]
    assert '"stop_bounds":[2.0,1.5,2.0,1.5]' in text


@pytest.mark.parametrize("stops, bounds", [
    ("stop_id,stop_lat,stop_lon\nA,,\nB, , \n", None),
    ("stop_id,stop_lat,stop_lon\nA,NaN,1\nB,2,inf\nC,-3.5,+4e1\nD,123,-7\n", [-7.0, -3.5, 40.0, 123.0]),
    ("stop_id,stop_name\nA,x\n", None),
    ("stop_id,stop_lat,stop_lon\nA,1.25,x\n", None),
])
def test_stop_bounds(tmp_path, stops, bounds):
    assert scan(tmp_path, zip_bytes({"stops.txt": stops}))["stop_bounds"] == bounds


def test_stop_bounds_null_when_stops_read_partly(tmp_path):
    report = scan(tmp_path, zip_bytes({"stops.txt": "stop_id,stop_lat,stop_lon\nA,1,2\nB,3,4\nC,5,6\n"}), max_rows=2)
    assert report["incomplete"] == ["stops.txt"]
    assert report["row_counts"] == {"stops.txt": 2}
    assert report["stop_bounds"] is None


@pytest.mark.parametrize("kwargs, error, message", [
    ({"reference_time": "08:00"}, ValueError, "reference_time requires reference_date"),
    ({"reference_date": "2024-01-31"}, ValueError, 'invalid reference_date: "2024-01-31"'),
    ({"reference_date": "20240230"}, ValueError, 'invalid reference_date: "20240230"'),
    ({"reference_date": 'a"b\\c\n'}, ValueError, 'invalid reference_date: "a\\"b\\\\c\\n"'),
    ({"reference_date": "20240101", "reference_time": "8:00"}, ValueError,
     'invalid reference_time: "8:00" (expected HH:MM or HH:MM:SS)'),
    ({"reference_date": "20240101", "reference_time": "08:60"}, ValueError, "invalid reference_time"),
    ({"reference_date": "20240101", "reference_time": "24:00"}, ValueError, "invalid reference_time"),
    ({"reference_date": "20240101", "reference_time": "08:00:00:00"}, ValueError, "invalid reference_time"),
    ({"reference_date": "20240101", "reference_time": ""}, ValueError, 'invalid reference_time: ""'),
    ({"max_rows": 1.5}, TypeError, "argument 'max_rows': "),
    ({"max_rows": -1}, OverflowError, ""),
    ({"max_rows": 2 ** 64}, OverflowError, ""),
    ({"reference_date": 20240101}, TypeError, "argument 'reference_date': "),
    ({"max_rowz": 1}, TypeError, "scan_feed() got an unexpected keyword argument 'max_rowz'"),
    ({"path": "x"}, TypeError, "scan_feed() got multiple values for argument 'path'"),
])
def test_argument_errors_come_before_the_archive_is_opened(kwargs, error, message):
    with pytest.raises(error) as info:
        _core.scan_feed("/nonexistent/feed.zip", **kwargs)
    assert str(info.value).startswith(message)


def test_binding_errors():
    with pytest.raises(TypeError, match="missing required argument 'path'"):
        _core.scan_feed()
    with pytest.raises(TypeError, match="positional"):
        _core.scan_feed("a", "b")
    with pytest.raises(TypeError, match="argument 'path': "):
        _core.scan_feed(3)


@pytest.mark.parametrize("kwargs", [
    {"reference_date": " 20240131 "},
    {"reference_date": "20240229", "reference_time": " 08:05 "},
    {"reference_date": "00000101", "reference_time": "23:59:59"},
    {"max_rows": None, "max_columns": None},
    {"max_rows": 0},
    {"max_entry_bytes": 2 ** 64 - 1},
])
def test_accepted_arguments(tmp_path, kwargs):
    report = scan(tmp_path, zip_bytes(MINIMAL), **kwargs)
    assert "row_counts" in report


def test_path_forms_and_missing_file(tmp_path):
    data = zip_bytes(MINIMAL)
    path = tmp_path / "feed.zip"
    path.write_bytes(data)
    expected = _core.scan_feed(str(path))
    assert _core.scan_feed(path) == expected
    assert _core.scan_feed(str(path).encode()) == expected
    with pytest.raises(OSError) as info:
        _core.scan_feed(str(tmp_path / "absent.zip"))
    assert str(info.value) == f"cannot open {tmp_path / 'absent.zip'}: No such file or directory (os error 2)"


def test_concurrent_scans_match_sequential(tmp_path):
    paths = []
    for i in range(4):
        members = feed(stops="stop_id,stop_lat,stop_lon\n" + "".join(f"S{j},{i}.{j},1\n" for j in range(2000)))
        p = tmp_path / f"f{i}.zip"
        p.write_bytes(zip_bytes(members))
        paths.append(str(p))
    expected = [_core.scan_feed(p) for p in paths]
    results = [None] * 16

    def work(k):
        results[k] = _core.scan_feed(paths[k % 4])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected[k % 4] for k in range(16)]

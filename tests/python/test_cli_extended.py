"""The extended checks on the command line: `scan --extended`, --select and
--ignore, the configuration file that gives their defaults, the exit code,
the text and HTML reports, and `scan-many`."""

import json
import logging
import subprocess
import sys

import pytest

import meridel
import meridel.batch
from cli_util import run, write
from feeds import MINIMAL, feed
from meridel.html_report import html_page
from meridel.text_report import Style, scan_text
from test_html_report import DomTables

# Extended WARNINGs only (a route without trips, a stop no trip serves);
# the scan itself finds nothing above INFO.
UNUSED = feed(
    stops="stop_id,stop_name,stop_lat,stop_lon\nS1,One,52.1,21.0\nS2,Two,52.2,21.1\nX1,Lone,52.3,21.2\n",
    routes="route_id,agency_id,route_short_name,route_type\nR1,A,1,3\nR9,A,9,3\n",
)
FAMILIES = [f["name"] for f in meridel.check_families()]


@pytest.fixture
def work(tmp_path):
    """A working folder two levels below tmp_path, and the feed in it."""
    folder = tmp_path / "project" / "sub"
    folder.mkdir(parents=True)
    return folder, write(folder, UNUSED, "unused.zip")


def scan(folder, *args):
    return run("scan", "--no-reference-date", *args, cwd=folder)


def report_of(result):
    assert result.returncode in (0, 1), result.stderr
    return json.loads(result.stdout)


# ---- options ----------------------------------------------------------------

@pytest.mark.parametrize("args, code", [
    ([], 0),
    (["--fail-on", "warning"], 0),                      # the scan alone finds no warning
    (["--select", "unused"], 0),
    (["--extended", "--fail-on", "warning"], 1),
    (["--select", "unused_route", "--fail-on", "warning"], 1),
    (["--select", "ordering", "--fail-on", "warning"], 0),
    (["--ignore", "unused", "--ignore", "metadata", "--fail-on", "warning"], 0),
    (["--select", "unused", "--fail-on", "info"], 1),
    (["--extended", "--fail-on", "never"], 0),
    (["--no-extended", "--select", "unused"], 2),
    (["--select", ""], 2),
    (["--config", "absent.toml"], 2),
    (["--config", "x.toml", "--no-config"], 2),
])
def test_exit_codes(work, args, code):
    folder, path = work
    result = scan(folder, *args, path)
    assert result.returncode == code, result.stderr
    assert "Traceback" not in result.stderr
    assert bool(result.stderr.strip()) == (code == 2)


@pytest.mark.parametrize("args, select, ignore", [
    (["--extended"], None, None),
    (["--select", "unused_route"], ["unused_route"], None),
    (["--select", "unused_route,ordering"], ["unused_route", "ordering"], None),
    (["--select", "unused_route", "--select", "ordering"], ["unused_route", "ordering"], None),
    (["--ignore", "stop_without_stop_time"], None, ["stop_without_stop_time"]),
    (["--select", "unused", "--ignore", "unused_route"], ["unused"], ["unused_route"]),
])
def test_json_is_the_check_feed_report(work, args, select, ignore):
    folder, path = work
    report = report_of(scan(folder, "--json", *args, path))
    assert report == meridel.check_feed(path, select=select, ignore=ignore)


def test_without_extended_checks_json_is_the_scan_report(work):
    folder, path = work
    assert report_of(scan(folder, "--json", path)) == meridel.scan_feed(path)


@pytest.mark.parametrize("option, name, says", [
    ("--select", "bogus", "unknown check family or code 'bogus'"),
    ("--ignore", "unsed", "unknown check family or code 'unsed' (did you mean 'unused'?)"),
    ("--select", "unusable_trip", "'unusable_trip' is a code of the scan, which always runs"),
    # Shown clipped, its control characters escaped.
    ("--select", "x\x1b[2J" + "y" * 100000, "unknown check family or code 'x\\x1b[2J" + "y" * 115 + "…'; "),
])
def test_an_unknown_name_is_a_usage_error_that_lists_the_families(work, option, name, says):
    folder, path = work
    result = scan(folder, option, f"unused,{name}", path)
    assert result.returncode == 2
    assert result.stderr.startswith(f"meridel: {option}: {says}")
    if "unknown" in says:
        assert f"the families are {', '.join(FAMILIES)}" in result.stderr
    assert result.stdout == ""


# ---- configuration ----------------------------------------------------------

PYPROJECT_OTHER = "[project]\nname = 'transit-tools'\n"


def extended_part(report):
    return report.get("extended")


def checked(path, selection):
    """The extended part check_feed gives for (select, ignore); None for no extended checks."""
    if selection is None:
        return None
    select, ignore = selection
    return meridel.check_feed(path, select=select, ignore=ignore)["extended"]


@pytest.mark.parametrize("files, selection", [
    # Found from two folders up.
    ({"project/meridel.toml": 'select = ["unused_route"]\n'}, (["unused_route"], None)),
    ({"project/pyproject.toml": "[tool.meridel]\nextended = true\n"}, (None, None)),
    # A pyproject.toml without the table is passed over, even broken if it never names meridel.
    ({"project/sub/pyproject.toml": PYPROJECT_OTHER, "project/meridel.toml": 'ignore = ["unused_route"]\n'},
     (None, ["unused_route"])),
    ({"project/sub/pyproject.toml": "[project\n", "project/meridel.toml": 'ignore = ["unused_route"]\n'},
     (None, ["unused_route"])),
    ({"project/sub/pyproject.toml": "[project]\ndependencies = ['meridel']\n[tool.other]\nx = 1\n",
      "project/meridel.toml": 'ignore = ["unused_route"]\n'}, (None, ["unused_route"])),
    # The nearest wins whole: nothing of the file above is merged in.
    ({"meridel.toml": 'ignore = ["unused"]\nfail-on = "never"\n',
      "project/meridel.toml": 'select = ["unused_route"]\n'}, (["unused_route"], None)),
    # In one folder meridel.toml wins over pyproject.toml.
    ({"project/meridel.toml": 'select = ["unused_route"]\n',
      "project/pyproject.toml": '[tool.meridel]\nselect = ["stop_without_stop_time"]\n'}, (["unused_route"], None)),
    # Naming checks turns them on, unless the file says otherwise.
    ({"project/meridel.toml": 'extended = false\nselect = ["unused_route"]\n'}, None),
    ({"project/meridel.toml": 'extended = false\n'}, None),
    ({"project/pyproject.toml": PYPROJECT_OTHER}, None),
])
def test_configuration_is_found_upward(tmp_path, work, files, selection):
    folder, path = work
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    report = report_of(scan(folder, "--json", path))
    assert extended_part(report) == checked(path, selection)


CONFIG = 'extended = true\nselect = ["unused_route"]\nfail-on = "warning"\n'


@pytest.mark.parametrize("args, code, selection", [
    ([], 1, (["unused_route"], None)),
    (["--fail-on", "error"], 0, (["unused_route"], None)),
    (["--no-extended"], 0, None),
    (["--no-config"], 0, None),
    (["--select", "stop_without_stop_time"], 1, (["stop_without_stop_time"], None)),
    # The file's select stays; the command's ignore takes its only code away.
    (["--ignore", "unused_route"], 0, (["unused_route"], ["unused_route"])),
    (["--config", "../other.toml"], 0, (["ordering"], None)),
])
def test_the_command_line_overrides_the_configuration(tmp_path, work, args, code, selection):
    folder, path = work
    (tmp_path / "project" / "meridel.toml").write_text(CONFIG)
    (tmp_path / "project" / "other.toml").write_text('select = ["ordering"]\n')
    result = scan(folder, "--json", *args, path)
    assert result.returncode == code, result.stderr
    assert extended_part(json.loads(result.stdout)) == checked(path, selection)


@pytest.mark.parametrize("name, text, says", [
    ("meridel.toml", "extended = \n", "not valid TOML"),
    ("meridel.toml", 'selct = ["unused"]\n', "'selct': unknown key (did you mean 'select'?); the keys are "
                                              "extended, select, ignore, fail-on"),
    ("meridel.toml", 'extended = "yes"\n', "extended: expected true or false, got 'yes'"),
    ("meridel.toml", 'select = "unused"\n', "select: expected a list of family names and codes"),
    ("meridel.toml", "select = []\n", "select: an empty list"),
    ("meridel.toml", 'ignore = ["bogus"]\n', "ignore: unknown check family or code 'bogus'"),
    ("meridel.toml", "a = " + "[" * 500 + "]" * 500 + "\n", "not valid TOML: nested too deeply"),
    ("pyproject.toml", "[tool.meridel]\na = " + "{b = " * 500 + "}" * 500 + "\n",
     "not valid TOML: nested too deeply"),
    ("meridel.toml", 'fail-on = "sometimes"\n', "fail-on: expected one of 'error', 'warning', 'info', 'never'"),
    ("meridel.toml", b"extended = true # \xff\n", "not UTF-8 text"),
    ("pyproject.toml", "[tool]\nmeridel = 3\n", "tool.meridel must be a table"),
    ("pyproject.toml", "[tool.meridel]\nextended = tru\n", "not valid TOML"),
    ("pyproject.toml", "[tool.meridel]\nfail_on = 'never'\n", "[tool.meridel] 'fail_on': unknown key (did you "
                                                              "mean 'fail-on'?)"),
])
def test_a_bad_configuration_names_its_file(tmp_path, work, name, text, says):
    folder, path = work
    config = tmp_path / "project" / name
    config.write_bytes(text if isinstance(text, bytes) else text.encode())
    for command in (["scan", "--no-reference-date"], ["scan-many", "--no-reference-date"]):
        result = run(*command, path, cwd=folder)
        assert result.returncode == 2, result.stderr
        assert result.stderr.startswith(f"meridel: {config}: ") and says in result.stderr, result.stderr
        assert "Traceback" not in result.stderr and result.stdout == ""
    # The other commands have nothing to take from it.
    assert run("repair", "--no-reference-date", path, folder / "out.zip", cwd=folder).returncode == 0


def test_a_named_pyproject_without_the_table_is_refused(tmp_path, work):
    folder, path = work
    (tmp_path / "pyproject.toml").write_text(PYPROJECT_OTHER)
    result = scan(folder, "--config", tmp_path / "pyproject.toml", path)
    assert result.returncode == 2
    assert result.stderr == f"meridel: {tmp_path / 'pyproject.toml'}: no [tool.meridel] table\n"


NO_TOML = ("import sys; sys.modules['tomllib'] = sys.modules['tomli'] = None\n"
           "from meridel.cli import main; sys.exit(main(sys.argv[1:]))")


@pytest.mark.parametrize("name, text, code", [
    ("meridel.toml", "extended = true\n", 2),
    ("pyproject.toml", "[tool.meridel]\nextended = true\n", 2),
    ("pyproject.toml", PYPROJECT_OTHER, 0),      # never names meridel, so never parsed
])
def test_without_a_toml_reader_only_a_configuration_is_refused(tmp_path, work, name, text, code):
    folder, path = work
    (tmp_path / "project" / name).write_text(text)
    result = subprocess.run([sys.executable, "-c", NO_TOML, "scan", "--no-reference-date", str(path)], cwd=folder,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == code, result.stderr
    if code:
        assert result.stderr == (f"meridel: {tmp_path / 'project' / name}: reading a configuration file needs "
                                 "Python 3.11 or the tomli package (pip install tomli)\n")


# ---- reports ----------------------------------------------------------------

def test_text_report_marks_the_extended_notices(work):
    folder, path = work
    lines = scan(folder, "--select", "unused", path).stdout.splitlines()
    # The verdict's totals count both; the extended checks have their section.
    assert lines[0] == f"{path}: PASS: 0 errors, 2 warnings, 2 info"
    start = lines.index("extended checks: 0 errors, 2 warnings, 0 info")
    assert all("unused_route" not in line for line in lines[:start])
    others = sorted(name for name in FAMILIES if name != "unused")
    section = lines[start + 1:]
    assert section[:1 + len(others)] == ["  ran: unused"] + [f"  skipped: {n} (not selected)" for n in others]
    section = section[1 + len(others):]
    assert section[0] == "WARNING (2 notices, 2 codes)"
    assert [line.split()[:3] for line in section[1::2]] == [["stop_without_stop_time", "1", "[unused]"],
                                                            ["unused_route", "1", "[unused]"]]
    assert section[4].strip() == 'routes.txt:3 (routeId "R9")'


def truncated(path):
    """A check_feed report of UNUSED as if a work budget had stopped the family early."""
    report = meridel.check_feed(path)
    report["extended"]["families"]["unused"] = {"status": "truncated", "reason": "too many pairs <&>"}
    return report


def test_reports_give_the_reason_a_family_did_not_run_whole(work):
    _, path = work
    text = scan_text(truncated(path), feed="f.zip", reference_note=None, fail_on="error", style=Style(False))
    assert "  truncated: unused (too many pairs <&>)" in text.splitlines()
    tables = DomTables()
    tables.feed(html_page([("f.zip", truncated(path))]))
    assert ["unused", "truncated", "too many pairs <&>"] in tables.tables["families"]


def test_html_report_marks_the_extended_notices(work):
    folder, path = work
    page = folder / "report.html"
    result = scan(folder, "--select", "unused", "--fail-on", "warning", "--html", page, path)
    assert result.returncode == 1
    tables = DomTables()
    tables.feed(page.read_text())
    t = tables.tables
    assert "<p class='verdict FAIL'>" in page.read_text()
    assert t["totals"][1:] == [["ERROR", "0", "0"], ["WARNING", "0", "2"], ["INFO", "2", "0"]]
    assert {row[0]: row[1] for row in t["families"][1:]} == {**dict.fromkeys(FAMILIES, "skipped"), "unused": "ran"}
    assert [row[:4] for row in t["extended-codes"][1:]] == [["WARNING", "unused", "stop_without_stop_time", "1"],
                                                            ["WARNING", "unused", "unused_route", "1"]]
    assert all(row[1] not in ("unused_route", "stop_without_stop_time") for row in t["codes"])
    assert [row[1] for row in t["notices extended"] if row[0] != "File"] == ["4", "3"]


# ---- scan-many --------------------------------------------------------------

@pytest.fixture
def batch(tmp_path):
    zips = tmp_path / "zips"
    zips.mkdir()
    return [write(zips, MINIMAL, "clean.zip"), write(zips, UNUSED, "unused.zip")]


def test_scan_many_lines_and_exit_code(batch, tmp_path):
    result = run("scan-many", "--no-reference-date", "--jobs", "1", "--select", "unused", "--fail-on", "warning",
                 *batch, cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    lines = sorted(result.stdout.splitlines())
    assert lines[0].startswith(f"{batch[0]}: PASS: 0 errors, 0 warnings, 2 info; extended checks: 0 errors, "
                               "0 warnings, 0 info (")
    assert lines[1].startswith(f"{batch[1]}: FAIL: 0 errors, 0 warnings, 2 info; extended checks: 0 errors, "
                               "2 warnings, 0 info (")


def test_scan_many_json_lines_and_output_folder(batch, tmp_path):
    out = tmp_path / "out"
    result = run("scan-many", "--no-reference-date", "--json", "--select", "unused", "--output", out, *batch,
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = {row["feed"]: row for row in map(json.loads, result.stdout.splitlines())}
    stored = [json.loads(line) for line in (out / "summaries.jsonl").read_text().splitlines()]
    for row in stored:
        assert lines[row["feed"]] == row
    unused = lines[str(batch[1])]
    assert (unused["errors"], unused["warnings"], unused["infos"]) == (0, 0, 2)
    assert (unused["extended_errors"], unused["extended_warnings"], unused["extended_infos"]) == (0, 2, 0)
    assert unused["extended_code_counts"] == {"stop_without_stop_time": 1, "unused_route": 1}
    assert unused["extended_families"] == {**dict.fromkeys(FAMILIES, "skipped"), "unused": "ran"}
    tables = DomTables()
    tables.feed((out / unused["page"]).read_text())
    assert ["unused", "ran", ""] in tables.tables["families"]
    index = DomTables()
    index.feed((out / "index.html").read_text())
    assert index.tables["feeds"][0][5] == "Extended checks"
    assert {row[0]: row[5] for row in index.tables["feeds"][1:]} == {
        "clean.zip": "0 errors, 0 warnings, 0 info", "unused.zip": "0 errors, 2 warnings, 0 info"}
    pq = pytest.importorskip("pyarrow.parquet")
    table = pq.read_table(out / "summaries.parquet").to_pylist()
    assert {r["feed"]: dict(r["extended_code_counts"]) for r in table}[str(batch[1])] == \
        unused["extended_code_counts"]


def test_scan_many_without_extended_checks_leaves_their_columns_empty(batch, tmp_path):
    result = run("scan-many", "--no-reference-date", "--json", *batch, cwd=tmp_path)
    for row in map(json.loads, result.stdout.splitlines()):
        assert [row[k] for k in row if k.startswith("extended_")] == [None] * 5


@pytest.mark.parametrize("options, error", [
    ({"select": ["bogus"]}, ValueError),
    ({"ignore": "unused"}, TypeError),
])
def test_scan_many_refuses_bad_names_at_once(batch, options, error):
    with pytest.raises(error):
        meridel.batch.scan_many(batch, **options)


def expected_rows(paths, **selection):
    return {str(p): meridel.check_feed(p, **selection) for p in paths}


def test_scan_many_on_threads_gives_check_feed_reports(batch):
    rows = list(meridel.batch.scan_many(batch, jobs=2, select=["unused_route"]))
    want = expected_rows(batch, select=["unused_route"])
    assert {r["path"]: r["report"] for r in rows} == want
    for row in rows:
        assert row["summary"] == meridel.batch.summarize(want[row["path"]])


def test_scan_many_passes_the_selection_to_a_cluster(batch, tmp_path):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.CRITICAL) as local:
        with distributed.Client(local, set_as_default=False) as client:
            rows = list(meridel.batch.scan_many(batch, client=client, ignore=["stop_without_stop_time"]))
            assert {r["path"]: r["report"] for r in rows} == expected_rows(batch, ignore=["stop_without_stop_time"])
        result = run("scan-many", "--no-reference-date", "--json", "--dask", local.scheduler_address,
                     "--select", "unused_route", *batch, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    counts = {row["feed"]: row["extended_code_counts"] for row in map(json.loads, result.stdout.splitlines())}
    assert counts == {str(batch[0]): {}, str(batch[1]): {"unused_route": 1}}

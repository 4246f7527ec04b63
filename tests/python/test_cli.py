"""The `meridel` command line, run as a separate process."""

import datetime
import json
import os
import pty
import select
import signal
import subprocess
import sys
import time
import zipfile

import pytest

import meridel
from cli_util import EXAMPLE, REAL, cli_env, run, run_on_terminal, wait_for_worker, write
from feeds import MINIMAL, feed

BAD_STOPS = "stop_id,stop_name,stop_lat,stop_lon\nS1,One,-200,21.0\nS2,Two,52.2,21.1\nS3, Three ,52.3,21.2\n"
WARN_ONLY = "stop_id,stop_name,stop_lat,stop_lon\nS1,One,52.1,21.0\nS2, Two ,52.2,21.1\n"


@pytest.fixture
def feeds(tmp_path):
    return {
        "clean": write(tmp_path, MINIMAL, "clean.zip"),
        "errors": write(tmp_path, feed(stops=BAD_STOPS), "errors.zip"),
        "warnings": write(tmp_path, feed(stops=WARN_ONLY), "warnings.zip"),
        "not_zip": tmp_path / "not.zip",
        "missing": tmp_path / "absent.zip",
    }


@pytest.mark.parametrize("args, code", [
    (["scan", "{clean}"], 0),
    (["scan", "{errors}"], 1),
    (["scan", "{warnings}"], 0),
    (["scan", "--fail-on", "warning", "{warnings}"], 1),
    (["scan", "--fail-on", "never", "{errors}"], 0),
    (["scan", "--fail-on", "info", "{clean}"], 1),
    (["scan", "{clean}", "{errors}"], 1),
    (["scan", "{errors}", "{missing}", "{clean}"], 3),
    (["scan", "{missing}"], 3),
    (["scan", "{not_zip}"], 3),
    (["scan"], 2),
    (["scan", "--max-rows", "x", "{clean}"], 2),
    (["scan", "--max-rows", "-1", "{clean}"], 2),
    (["scan", "--fail-on", "sometimes", "{clean}"], 2),
    (["scan", "--reference-date", "2024-01-31", "{clean}"], 2),
    (["scan", "--reference-time", "25:00", "{clean}"], 2),
    (["scan", "--no-reference-date", "--reference-date", "20240101", "{clean}"], 2),
    (["scan", "--frobnicate", "{clean}"], 2),
    (["frobnicate"], 2),
])
def test_exit_codes(feeds, args, code):
    feeds["not_zip"].write_bytes(b"this is not an archive")
    result = run(*(a.format(**feeds) for a in args))
    assert result.returncode == code, result.stderr
    assert "Traceback" not in result.stderr
    if code in (2, 3):
        assert result.stderr.strip(), "a failure must say why"
    if code == 3:
        assert "absent.zip" in result.stderr or "not.zip" in result.stderr


def test_failures_name_the_file_and_keep_other_feeds(feeds):
    result = run("scan", "--no-reference-date", feeds["missing"], feeds["clean"])
    assert result.returncode == 3
    assert result.stderr == f"meridel: cannot open {feeds['missing']}: No such file or directory (os error 2)\n"
    assert result.stdout.startswith(f"{feeds['clean']}: PASS")


def test_text_report_of_a_small_feed(feeds):
    result = run("scan", "--no-reference-date", feeds["errors"])
    lines = result.stdout.splitlines()
    assert lines[0] == f"{feeds['errors']}: FAIL: 1 error, 2 warnings, 2 info"
    assert lines[1] == "reference moment: none (the checks that need one were skipped)"
    assert "tables: 7 (10 rows)" in lines
    assert "service window: 20240101 .. 20241231 (366 days)" in lines
    assert ("stop bounds: longitude 21.00000 .. 21.20000, latitude -200.00000 .. 52.30000 "
            "(includes coordinates out of range, see the notices)") in lines
    at = lines.index("ERROR (1 notice, 1 code)")
    assert lines[at + 1].split() == ["number_out_of_range", "1", *"A number is outside the range its field allows.".split()]
    assert lines[at + 2].strip() == 'stops.txt:2 stop_lat = "-200"'
    assert lines.index("WARNING (2 notices, 2 codes)") > at
    assert any(line.strip() == 'stops.txt:4 stop_name = " Three " (trimmedCount 1)' for line in lines)
    assert lines.index("INFO (2 notices, 2 codes)") > lines.index("WARNING (2 notices, 2 codes)")
    assert any(line.startswith("  distances: straight_line: of 1 trip") for line in lines)


def test_text_report_of_the_example_feed_at_a_moment():
    result = run("scan", "--reference-date", "20240801", "--reference-time", "08:05", EXAMPLE)
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] == f"{EXAMPLE}: PASS: 0 errors, 0 warnings, 0 info"
    assert lines[1] == "reference moment: 20240801 08:05"
    assert "tables: 9 (4903 rows)" in lines
    assert "stop bounds: longitude 20.62843 .. 21.00040, latitude 52.10065 .. 52.22769" in lines
    assert ("moment 20240801 08:05:00: 8 trips under way (an average day of the 170-day service window: 7.99) "
            "on 2 routes, 29 stops served") in lines
    assert any(line.startswith("  fares: computable: 3 of 3 fares priceable") for line in lines)


def test_reference_date_defaults_to_today_and_can_be_turned_off():
    today = datetime.date.today().strftime("%Y%m%d")
    result = run("scan", EXAMPLE)
    assert f"reference moment: {today} (today;" in result.stdout
    # The example feed's service ended in 2024: today it has expired.
    assert "expired_calendar" in result.stdout
    off = run("scan", "--no-reference-date", EXAMPLE)
    assert "expired_calendar" not in off.stdout and "reference moment: none" in off.stdout


def test_samples_are_capped_at_three_per_code(tmp_path):
    stops = "stop_id,stop_lat,stop_lon\n" + "".join(f"S{i},-200,1\n" for i in range(5))
    result = run("scan", "--no-reference-date", write(tmp_path, feed(stops=stops)))
    lines = result.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.strip().startswith("number_out_of_range"))
    assert [line.strip() for line in lines[at + 1:at + 5]] == [
        'stops.txt:2 stop_lat = "-200"', 'stops.txt:3 stop_lat = "-200"', 'stops.txt:4 stop_lat = "-200"',
        "… and 2 more (all in --json and --html)"]


@pytest.mark.parametrize("extra", [[], ["--reference-date", "20240801", "--reference-time", "08:05"],
                                   ["--no-reference-date", "--max-notices-per-file", "0"]])
def test_json_is_the_api_dict(extra):
    result = run("scan", "--json", *extra, EXAMPLE)
    options = {"max_notices_per_file": 0} if "--max-notices-per-file" in extra else {}
    if "--no-reference-date" not in extra:
        given = "--reference-date" in extra
        options["reference_date"] = "20240801" if given else datetime.date.today().strftime("%Y%m%d")
        options["reference_time"] = "08:05" if given else None
    assert json.loads(result.stdout) == meridel.scan_feed(str(EXAMPLE), **options)
    assert result.stdout.count("\n") == 1 and ": " not in result.stdout


def test_json_indent_output_file_and_several_feeds(feeds, tmp_path):
    out = tmp_path / "report.json"
    result = run("scan", "--indent", "2", "--no-reference-date", "-o", out, feeds["clean"], feeds["errors"])
    assert result.returncode == 1 and result.stdout == ""
    text = out.read_text()
    assert text.startswith('{\n  "')
    reports = json.loads(text)
    assert list(reports) == [str(feeds["clean"]), str(feeds["errors"])]
    assert reports[str(feeds["errors"])] == meridel.scan_feed(str(feeds["errors"]))


def test_budgets_reach_the_core(feeds):
    result = run("scan", "--json", "--no-reference-date", "--max-rows", "1", feeds["clean"])
    report = json.loads(result.stdout)
    assert report["row_counts"]["stops.txt"] == 1 and "stops.txt" in report["incomplete"]
    sized = run("scan", "--json", "--no-reference-date", "--max-entry-bytes", "1k", "--max-total-bytes", "1G",
                "--max-columns", "100", feeds["clean"])
    assert json.loads(sized.stdout) == meridel.scan_feed(str(feeds["clean"]), max_entry_bytes=1024)


def test_unzipped_folder_is_zipped_on_the_fly(tmp_path):
    folder = tmp_path / "feed"
    folder.mkdir()
    with zipfile.ZipFile(EXAMPLE) as z:
        z.extractall(folder)
    result = run("scan", "--json", "--no-reference-date", folder)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == meridel.scan_feed(str(EXAMPLE))


def test_version_and_help():
    assert run("--version").stdout.strip() == f"meridel {meridel.__version__}"
    for command in ("scan", "repair", "crop", "scan-many"):
        text = run(command, "--help").stdout
        assert "exit codes:" in text and "130" in text
        for option in ("--max-entry-bytes", "--max-total-bytes", "--max-rows", "--max-columns",
                       "--max-notices-per-file", "--reference-date", "--reference-time", "--json", "--output"):
            assert option in text, (command, option)


@pytest.mark.parametrize("owner, names", [
    ("exits", ["EXIT_OK", "EXIT_FINDINGS", "EXIT_USAGE", "EXIT_IO", "EXIT_INTERRUPTED", "EXIT_PIPE",
               "CommandError", "PipeClosed", "core_failure", "shown"]),
    ("options", ["build_parser", "attach_negative_values", "budget", "bbox", "crop_date", "time_of_day",
                 "core_options", "reference_note"]),
    ("inputs", ["staging_path", "holds_flock", "feed_path", "zip_folder", "batch_feeds", "cleanup_temporaries"]),
    ("terminal", ["Progress", "BatchProgress", "in_worker", "colour_wanted", "write_out", "write_file"]),
    ("scan", ["run_scan", "check_report_files"]),
    ("scan_many", ["run_scan_many", "feed_line"]),
    ("write", ["run_repair", "run_crop", "check_crop_request", "crop_warnings"]),
])
def test_meridel_cli_still_offers_the_names_it_had_as_one_module(owner, names):
    import importlib
    import meridel.cli
    module = importlib.import_module(f"meridel.cli.{owner}")
    for name in names:
        assert getattr(meridel.cli, name) is getattr(module, name), name
        assert name in meridel.cli.__all__, name


def test_the_meridel_command_runs_meridel_cli_main():
    from importlib.metadata import entry_points
    import meridel.cli
    (script,) = entry_points(group="console_scripts", name="meridel")
    assert script.value == "meridel.cli:main" and script.load() is meridel.cli.main


def test_closed_pipe_ends_quietly(tmp_path):
    # A report far larger than a pipe's buffer, so the writer meets the closed end.
    stops = "stop_id,stop_lat,stop_lon\n" + "".join(f"S{i},-200,1\n" for i in range(3000))
    path = write(tmp_path, feed(stops=stops))
    process = subprocess.Popen([sys.executable, "-m", "meridel", "scan", "--indent", "2", path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env())
    process.stdout.read(100)
    process.stdout.close()
    stderr = process.stderr.read().decode()
    assert process.wait(timeout=60) == 141
    assert stderr == ""


def test_interrupt_while_the_core_works(tmp_path):
    # Opening a FIFO blocks the core until a writer appears, so the call is
    # certainly still running when the interrupt arrives.
    fifo = tmp_path / "feed.zip"
    os.mkfifo(fifo)
    process = subprocess.Popen([sys.executable, "-m", "meridel", "scan", fifo], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=cli_env())
    wait_for_worker(process)
    time.sleep(0.2)
    assert process.poll() is None
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=10)
    assert time.monotonic() - sent < 0.5
    assert process.returncode == 130
    assert err == b"meridel: interrupted\n" and out == b""


@pytest.mark.skipif(not (REAL / "large-nyc-bus-brooklyn.zip").exists(), reason="real feeds absent")
def test_interrupt_during_a_large_scan():
    process = subprocess.Popen([sys.executable, "-m", "meridel", "scan", REAL / "large-nyc-bus-brooklyn.zip"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env())
    wait_for_worker(process)
    time.sleep(0.1)
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    if process.returncode == 1 and out:
        pytest.skip("the scan finished before the interrupt arrived")
    assert time.monotonic() - sent < 0.5
    assert (process.returncode, err) == (130, b"meridel: interrupted\n")


def test_colour_only_on_a_terminal_without_no_color(feeds):
    coloured = run_on_terminal(["scan", "--no-reference-date", feeds["errors"]], cli_env())
    assert "\033[31mERROR" in coloured
    plain = run_on_terminal(["scan", "--no-reference-date", feeds["errors"]], cli_env(NO_COLOR="1"))
    assert "\033[" not in plain and "ERROR (1 notice, 1 code)" in plain
    piped = run("scan", "--no-reference-date", feeds["errors"])
    assert "\033[" not in piped.stdout


def test_progress_on_a_terminal_for_a_long_call(tmp_path):
    fifo = tmp_path / "feed.zip"
    os.mkfifo(fifo)
    leader, follower = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "meridel", "scan", fifo], stdout=follower, stderr=follower,
                               env=cli_env())
    os.close(follower)
    wait_for_worker(process)
    time.sleep(3.0)
    seen = b""
    while select.select([leader], [], [], 0.2)[0]:
        seen += os.read(leader, 65536)
    process.send_signal(signal.SIGINT)
    process.wait(timeout=10)
    os.close(leader)
    assert f"meridel: scanning {fifo} … ".encode() in seen
    assert b"s" in seen.split("…".encode())[-1]


def test_non_utf8_path_is_reported_not_raised(tmp_path):
    name = os.fsencode(tmp_path) + b"/f\xff\xfe.zip"
    result = subprocess.run([sys.executable, "-m", "meridel", "scan", name], capture_output=True, env=cli_env())
    assert result.returncode == 3
    assert b"cannot open" in result.stderr and b"Traceback" not in result.stderr


@pytest.mark.parametrize("count, by_feed", [(1, False), (1, True), (2, False), (2, True)])
def test_json_shape_of_one_feed_or_several(feeds, count, by_feed):
    paths = [feeds["clean"], feeds["errors"]][:count]
    result = run("scan", "--json", "--no-reference-date", *(["--by-feed"] if by_feed else []), *paths)
    printed = json.loads(result.stdout)
    if count == 1 and not by_feed:
        assert printed == meridel.scan_feed(str(paths[0]))
    else:
        assert printed == {str(p): meridel.scan_feed(str(p)) for p in paths}


# Hostile text in a header and a value: ESC, DEL, a C1 control and a right-to-left override.
HOSTILE_STOPS = ("stop_id,stop_name,stop_lat,stop_lon,x\x1b[2Jy\n"
                 "S1, A\x7fB\x85C\u202eD ,52.1,21.0,\nS2,Two,52.2,21.1,\n")
ONE_STOP_TRIPS = {
    "routes": "route_id,agency_id,route_short_name,route_type\nR1,NADAR,1,3\n",
    "trips": "route_id,service_id,trip_id\n" + "".join(f"R1,WK,T{i}\n" for i in range(1, 6)),
    "stop_times": "trip_id,arrival_time,departure_time,stop_id,stop_sequence\nT1,08:00:00,08:00:00,S1,1\n"
                  "T1,08:10:00,08:10:00,S2,2\n" + "".join(f"T{i},08:00:00,08:00:00,S1,1\n" for i in range(2, 6)),
}


@pytest.mark.parametrize("line", [
    # The id a broken reference misses, and where it should be.
    'routes.txt:2 agency_id = "NADAR" (not in agency.txt agency_id)',
    # A row number always comes with its file, also where the context leaves the file out.
    'trips.txt:4 (tripId "T2")',
    "… and 1 more (all in --json and --html)",
    # Control characters arrive escaped, wherever they stand.
    'stops.txt:2 stop_name = " A\\x7fB\\x85C\\u202eD " (trimmedCount 1)',
    "stops.txt x\\x1b[2Jy",
])
def test_text_report_lines_say_where_and_what(tmp_path, line):
    result = run("scan", "--no-reference-date", write(tmp_path, feed(stops=HOSTILE_STOPS, **ONE_STOP_TRIPS)))
    assert line in [text.strip() for text in result.stdout.splitlines()]
    assert not [c for c in result.stdout if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) < 0xA0
                or 0x202A <= ord(c) <= 0x202E]


@pytest.mark.parametrize("data, hint", [
    ("\ufeff" + MINIMAL["agency.txt"], None),
    (MINIMAL["agency.txt"].encode("utf-16"), "agency.txt looks like UTF-16 text"),
    (MINIMAL["agency.txt"].encode("utf-16-le"), "agency.txt looks like UTF-16 text"),
    (MINIMAL["agency.txt"].replace("Agency", "Agência São Paulo").encode("cp1252"),
     "agency.txt looks like Latin-1 or Windows-1252 text"),
])
def test_hint_for_a_file_in_another_encoding(tmp_path, data, hint):
    result = run("scan", "--no-reference-date", write(tmp_path, feed(agency=data)))
    hints = [line for line in result.stdout.splitlines() if line.startswith("hint: ")]
    assert hints == ([f"hint: {hint}: convert to UTF-8 (e.g. iconv -f "
                      f"{'UTF-16' if 'UTF-16' in hint else 'WINDOWS-1252'} -t UTF-8)"] if hint else [])

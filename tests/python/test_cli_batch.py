"""`meridel scan-many`, run as a separate process (on threads; the cluster run is in test_batch.py)."""

import html.parser
import json
import os
import signal
import subprocess
import sys
import zipfile

import pytest

import meridel
from cli_util import EXAMPLE, cli_env, run, run_on_terminal, write
from feeds import MINIMAL, feed

BAD_STOPS = "stop_id,stop_name,stop_lat,stop_lon\nS1,One,-200,21.0\nS2,Two,52.2,21.1\n"
WARN_ONLY = "stop_id,stop_name,stop_lat,stop_lon\nS1,One,52.1,21.0\nS2, Two ,52.2,21.1\n"


@pytest.fixture
def feeds(tmp_path):
    zips = tmp_path / "zips"
    zips.mkdir()
    not_zip = zips / "not.zip"
    not_zip.write_bytes(b"this is not an archive")
    return {
        "clean": write(zips, MINIMAL, "clean.zip"),
        "errors": write(zips, feed(stops=BAD_STOPS), "errors.zip"),
        "warnings": write(zips, feed(stops=WARN_ONLY), "warnings.zip"),
        "not_zip": not_zip,
        "missing": tmp_path / "absent.zip",
        "zips": zips,
    }


@pytest.mark.parametrize("args, code", [
    (["{clean}"], 0),
    (["{clean}", "{errors}"], 1),
    (["{clean}", "{warnings}"], 0),
    (["--fail-on", "warning", "{clean}", "{warnings}"], 1),
    (["--fail-on", "never", "{errors}"], 0),
    (["{errors}", "{missing}"], 3),
    (["{clean}", "{not_zip}"], 3),
    (["{zips}/nothing-*.zip", "{clean}"], 3),
    (["--jobs", "0", "{clean}"], 2),
    (["--reference-date", "2024-01-31", "{clean}"], 2),
    (["--reference-time", "08:00", "--no-reference-date", "{clean}"], 2),
    ([], 2),
])
def test_exit_code_is_the_worst_feed(feeds, args, code):
    result = run("scan-many", *(a.format(**feeds) for a in args))
    assert result.returncode == code, result.stderr
    assert "Traceback" not in result.stderr
    if code in (2, 3):
        assert result.stderr.strip() or "UNREADABLE" in result.stdout


class Index(html.parser.HTMLParser):
    """The index page's rows: (verdict, link, feed name)."""

    def __init__(self):
        super().__init__()
        self.rows, self.link, self.text, self.in_row = [], None, "", False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tr" and "data-verdict" in attrs:
            self.rows.append([attrs["data-verdict"], None, ""])
            self.in_row = True
        elif tag == "a" and self.in_row:
            self.rows[-1][1] = attrs["href"]
        elif tag == "td" and self.in_row and self.rows[-1][2] == "":
            self.text = ""

    def handle_data(self, data):
        if self.in_row and self.rows[-1][2] == "":
            self.text += data

    def handle_endtag(self, tag):
        if tag == "td" and self.in_row and self.rows[-1][2] == "":
            self.rows[-1][2] = self.text
        elif tag == "tr":
            self.in_row = False


def test_output_folder_table_reports_and_index(feeds, tmp_path):
    pa = pytest.importorskip("pyarrow.parquet")
    folder = tmp_path / "unzipped"
    folder.mkdir()
    with zipfile.ZipFile(EXAMPLE) as z:
        z.extractall(folder)
    out = tmp_path / "out"
    given = [feeds["zips"], folder, f"{feeds['zips']}/clean*.zip", feeds["missing"]]
    result = run("scan-many", "--jobs", "2", "--output", out, "--no-reference-date", *given)
    assert result.returncode == 3, result.stderr
    # The folder of zips gives its four, sorted; the glob's match was already given; the feed folder is zipped.
    order = [feeds[k] for k in ("clean", "errors", "not_zip", "warnings")] + [folder, feeds["missing"]]
    printed = sorted(line.split(": ")[0] for line in result.stdout.splitlines())
    assert printed == sorted(str(p) for p in order)

    rows = [json.loads(line) for line in (out / "summaries.jsonl").read_text().splitlines()]
    assert [r["feed"] for r in rows] == [str(p) for p in order]
    assert [r["verdict"] for r in rows] == ["PASS", "FAIL", "UNREADABLE", "PASS", "PASS", "UNREADABLE"]
    expected = meridel.scan_feed(str(feeds["errors"]))
    assert rows[1]["errors"] == 1 and rows[1]["code_counts"]["number_out_of_range"] == 1
    assert sum(rows[1]["code_counts"].values()) == len(expected["notices"])
    assert rows[4]["service_start"] is not None and rows[4]["fares"] == "computable"
    assert rows[2]["error"].startswith("not a readable zip") and rows[2]["page"] is None

    table = pa.read_table(out / "summaries.parquet").to_pylist()
    for row in table:
        row["code_counts"] = None if row["code_counts"] is None else dict(row["code_counts"])
    assert table == rows

    index = Index()
    index.feed((out / "index.html").read_text())
    assert [r[0] for r in index.rows] == ["UNREADABLE", "UNREADABLE", "FAIL", "PASS", "PASS", "PASS"]
    for verdict, link, name in index.rows:
        if verdict == "UNREADABLE":
            assert link is None
        else:
            page = (out / link).read_text()
            # The index names each feed by its path below the folder they share.
            assert page.startswith("<!DOCTYPE html>") and f"<h2>{tmp_path}/{name}</h2>" in page


def test_ctrl_c_writes_what_finished(feeds, tmp_path):
    # The FIFO is the smallest feed, so it starts last and blocks until a writer appears.
    fifo = tmp_path / "stuck.zip"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    process = subprocess.Popen([sys.executable, "-m", "meridel", "scan-many", "--jobs", "1", "--output", str(out),
                                str(feeds["clean"]), str(fifo), str(feeds["errors"])],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env())
    lines = [process.stdout.readline(), process.stdout.readline()]
    process.send_signal(signal.SIGINT)
    rest, err = process.communicate(timeout=30)
    assert process.returncode == 130 and err.endswith(b"meridel: interrupted\n")
    assert rest == b"" and all(b": PASS: " in line or b": FAIL: " in line for line in lines)
    rows = [json.loads(line) for line in (out / "summaries.jsonl").read_text().splitlines()]
    assert {r["feed"] for r in rows} == {str(feeds["clean"]), str(feeds["errors"])}
    assert "interrupted: 2 of 3 feeds scanned" in (out / "index.html").read_text()


def test_without_the_extra(feeds, tmp_path):
    # Packages that fail to import stand in for a machine without meridel[batch].
    shadow = tmp_path / "shadow"
    for name in ("distributed", "pyarrow"):
        (shadow / name).mkdir(parents=True)
        (shadow / name / "__init__.py").write_text(f"raise ImportError('no {name} here')\n")
    env = cli_env(PYTHONPATH=str(shadow))
    dask = run("scan-many", "--dask", "tcp://127.0.0.1:1", feeds["clean"], env=env)
    assert dask.returncode == 2
    assert dask.stderr == "meridel: --dask needs the batch extra: pip install 'meridel[batch]'\n"
    out = tmp_path / "out"
    threads = run("scan-many", "--output", out, feeds["clean"], env=env)
    assert threads.returncode == 0 and ": PASS: " in threads.stdout
    assert "summaries.parquet: pyarrow is not installed" in threads.stderr
    assert sorted(os.listdir(out)) == ["feeds", "index.html", "summaries.jsonl"]


def test_progress_bar_on_a_terminal(feeds):
    shown = run_on_terminal(["scan-many", "--no-reference-date", feeds["clean"], feeds["errors"],
                             feeds["not_zip"]], cli_env(NO_COLOR="1"))
    assert "3/3 feeds, 1 FAIL, 1 unreadable" in shown
    assert f"{feeds['not_zip']}: UNREADABLE: not a readable zip" in shown


@pytest.mark.parametrize("readable", [True, False], ids=["feed", "unreadable"])
def test_non_utf8_feed_names_reach_every_output(tmp_path, readable):
    folder = tmp_path / "zips"
    folder.mkdir()
    name = os.fsencode(folder) + b"/caf\xe9.zip"
    with open(name, "wb") as f:
        f.write((EXAMPLE.read_bytes() if readable else b"not an archive"))
    out = tmp_path / "report"
    result = subprocess.run([sys.executable, "-m", "meridel", "scan-many", "--no-reference-date", "--output",
                             str(out), str(folder)], capture_output=True, env=cli_env())
    assert result.returncode == (0 if readable else 3), result.stderr
    assert b"Traceback" not in result.stderr
    shown = f"{folder}/caf\\xe9.zip"
    row = json.loads((out / "summaries.jsonl").read_text(encoding="utf-8"))
    assert (row["feed"], row["path"]) == (shown, shown)
    assert shown in (out / "index.html").read_text(encoding="utf-8")
    if readable:
        assert shown in (out / row["page"]).read_text(encoding="utf-8")
    else:
        assert row["verdict"] == "UNREADABLE" and row["error"].startswith(f"not a readable zip")

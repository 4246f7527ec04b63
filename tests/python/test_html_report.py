"""The HTML report, opened in a real browser (headless Chromium)."""

import collections
import html.parser
import os
import re
import shutil
import subprocess

import pytest

import meridel
from cli_util import EXAMPLE, run, write
from feeds import feed

CHROMIUM = os.environ.get("MERIDEL_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
needs_chromium = pytest.mark.skipif(CHROMIUM is None, reason="headless Chromium is not installed "
                                                             "(Debian: apt-get install chromium)")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-extensions", "--disable-sync"]


class DomTables(html.parser.HTMLParser):
    """Collects the cells of every table row, keyed by the class of its table."""

    def __init__(self):
        super().__init__()
        self.tables = collections.defaultdict(list)
        self.stack, self.row, self.cell = [], None, None
        self.details = 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table":
            self.stack.append(attrs.get("class", ""))
        elif tag == "tr":
            self.row = []
        elif tag in ("td", "th"):
            self.cell = ""
        elif tag == "details":
            self.details += 1

    def handle_endtag(self, tag):
        if tag == "table":
            self.stack.pop()
        elif tag in ("td", "th") and self.row is not None:
            self.row.append(self.cell.strip())
            self.cell = None
        elif tag == "tr" and self.stack:
            self.tables[self.stack[-1]].append(self.row)
            self.row = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def test_page_is_self_contained(tmp_path):
    page = tmp_path / "report.html"
    result = run("scan", "--no-reference-date", "--html", page, EXAMPLE)
    assert result.returncode == 0
    text = page.read_text()
    for outside in ("http:", "https:", "<script", "<link", "@import", "url(", "src="):
        assert outside not in text, outside


@needs_chromium
def test_report_renders_in_chromium(tmp_path):
    stops = "stop_id,stop_name,stop_lat,stop_lon\nS1,One,-200,21.0\nS2, <b>Two</b> ,52.2,21.1\nS3,Three,-95,1\n"
    bad = write(tmp_path, feed(stops=stops), "bad.zip")
    page = tmp_path / "report.html"
    result = run("scan", "--reference-date", "20240801", "--reference-time", "08:05", "--html", page, bad, EXAMPLE)
    assert result.returncode == 1

    dom = subprocess.run([CHROMIUM, *FLAGS, "--dump-dom", page.as_uri()], capture_output=True, text=True,
                         timeout=120)
    assert dom.returncode == 0 and "</html>" in dom.stdout, dom.stderr[-2000:]
    tables = DomTables()
    tables.feed(dom.stdout)

    report = meridel.scan_feed(str(bad), reference_date="20240801", reference_time="08:05")
    by_code = collections.Counter((n["severity"], n["code"]) for n in report["notices"])
    codes = [row for row in tables.tables["codes"] if row[0] != "Severity"]
    assert {(row[0], row[1]): int(row[2]) for row in codes} == by_code
    assert [row[0] for row in codes] == sorted((row[0] for row in codes), key=["ERROR", "WARNING", "INFO"].index)
    meaning = {row[1]: row[3] for row in codes}
    assert meaning["number_out_of_range"] == "A number is outside the range its field allows."

    totals = [row for row in tables.tables["totals"] if row[0] != "Severity"]
    counts = collections.Counter(n["severity"] for n in report["notices"])
    assert totals[:3] == [[s, str(counts[s])] for s in ("ERROR", "WARNING", "INFO")]
    assert totals[3:] == [["ERROR", "0"], ["WARNING", "0"], ["INFO", "0"]]  # the example feed at that moment

    # Every notice is in a collapsible section, with the feed's text escaped.
    notices = [row for row in tables.tables["notices"] if row[0] != "File"]
    assert len(notices) == len(report["notices"])
    assert ["stops.txt", "3", "stop_name", "<b>Two</b>"] in [row[:4] for row in notices]
    assert "<b>Two</b>" not in dom.stdout
    service = {row[0]: row[1] for row in tables.tables["service"]}
    assert service["Reference moment"] == "20240801 08:05:00" and service["Active trips"] == "8"

    shot = tmp_path / "report.png"
    subprocess.run([CHROMIUM, *FLAGS, "--window-size=1200,1600", f"--screenshot={shot}", page.as_uri()],
                   capture_output=True, timeout=120)
    data = shot.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert (width, height) == (1200, 1600) and len(data) > 20000
    assert re.search(r"FAIL", dom.stdout) and re.search(r"PASS", dom.stdout)


def rendered(page):
    dom = subprocess.run([CHROMIUM, *FLAGS, "--dump-dom", page.as_uri()], capture_output=True, text=True, timeout=120)
    assert dom.returncode == 0 and "</html>" in dom.stdout, dom.stderr[-2000:]
    tables = DomTables()
    tables.feed(dom.stdout)
    return dom.stdout, tables.tables


@needs_chromium
def test_notice_rows_name_their_file_and_field_and_the_feed_is_named_once(tmp_path):
    routes = "route_id,agency_id,route_short_name,route_type\nR1,NADAR,1,3\n"
    stop_times = ("trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                  "T1,08:00:00,08:00:00,S1,1\nT1,08:10:00,08:10:00,S2,2\nT1,08:05:00,08:05:00,S1,3\n")
    source = write(tmp_path, feed(routes=routes, stop_times=stop_times), "broken.zip")
    page = tmp_path / "report.html"
    assert run("scan", "--no-reference-date", "--html", page, source).returncode == 1
    dom, tables = rendered(page)
    rows = [row for row in tables["notices"] if row[0] != "File"]
    # File, Row, Field and Value of a broken reference, and of a notice whose context has no file.
    assert ["routes.txt", "2", "agency_id", "NADAR"] in [row[:4] for row in rows]
    assert "stop_times.txt" in [row[0] for row in rows if "tripId: T1" in row[4]]
    assert all(row[0] for row in rows if row[1])
    body = dom.split("<body>", 1)[1]
    assert body.count(str(source)) == 1


@needs_chromium
def test_batch_index_names_the_folder_once_and_explains_blank_readiness(tmp_path):
    folder = tmp_path / "feeds"
    (folder / "sub").mkdir(parents=True)
    (folder / "a.zip").write_bytes(EXAMPLE.read_bytes())
    write(folder / "sub", feed(stop_times=None, shapes=None), "b.zip")
    out = tmp_path / "report"
    result = run("scan-many", "--no-reference-date", "--output", out, str(folder) + "/**/*.zip")
    assert result.returncode == 1, result.stderr
    dom, tables = rendered(out / "index.html")
    rows = {row[0]: row for row in tables["feeds"] if row[0] != "Feed"}
    assert set(rows) == {"a.zip", "sub/b.zip"}
    assert dom.split("<body>", 1)[1].count(str(folder)) == 1
    assert rows["sub/b.zip"][6] == "not computed" and rows["a.zip"][6] == "partial"
    assert "not computed</em>: the feed lacks a table they need" in dom

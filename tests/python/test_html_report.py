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

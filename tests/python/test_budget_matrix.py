"""Every budget, at 0, 1 and just below, at and above what a large feed
needs, through scan, repair and crop, on one thread and on several: a report
or a clear refusal, never a crash, and the same answer on any thread count.
A budget below the need stops a large member part-way, which is where the
reads that inflate on a second thread must stop cleanly."""

import json
import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

from feeds import REAL_FEEDS

REPO = pathlib.Path(__file__).resolve().parents[2]
GEN = REPO / "bench" / "gen_feed.py"
LARGE_REAL = sorted(REAL_FEEDS.glob("large-*.zip"))
# Feeds of over 100 MB inflated take minutes each through the whole matrix;
# MERIDEL_SLOW_TESTS=1 runs them too.
SLOW = pytest.mark.skipif(os.environ.get("MERIDEL_SLOW_TESTS") != "1",
                          reason="over 100 MB inflated: set MERIDEL_SLOW_TESTS=1")
# The others take a minute or two each: scripts/deep_tests.sh runs them.
DEEP = pytest.mark.skipif(os.environ.get("MERIDEL_DEEP_TESTS") != "1",
                          reason="a minute or more per feed: set MERIDEL_DEEP_TESTS=1 (scripts/deep_tests.sh does)")


def inflated(path):
    with zipfile.ZipFile(path) as z:
        return sum(m.file_size for m in z.infolist())

BUDGETS = ("max_rows", "max_entry_bytes", "max_total_bytes", "max_columns")
# The code a scan reports when each budget stops a table.
TRUNCATION = {"max_rows": "too_many_rows", "max_entry_bytes": "unreadable_file",
              "max_total_bytes": "unreadable_file", "max_columns": "unreadable_file"}

# Runs the cases given on argv in this process (whose MERIDEL_THREADS the
# parent sets) and prints what each call gave.
CHILD = r"""
import hashlib, json, sys
import meridel
feed, scratch, cases, bbox = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
out = {}
for key, options, writes in cases:
    got = {}
    calls = [("scan", lambda: meridel.scan_feed(feed, **options))]
    if writes:
        calls.append(("repair", lambda: meridel.repair_feed(feed, scratch + "/repaired.zip", **options)))
        calls.append(("crop", lambda: meridel.crop_feed(feed, scratch + "/cropped.zip", bbox=tuple(bbox), **options)))
    for name, call in calls:
        try:
            result = call()
        except Exception as e:
            got[name] = {"error": type(e).__name__ + ": " + str(e)}
            continue
        text = json.dumps(result, ensure_ascii=False, sort_keys=True)
        got[name] = {"digest": hashlib.sha256(text.encode()).hexdigest()}
        if name == "scan":
            got[name]["incomplete"] = result["incomplete"]
            got[name]["codes"] = sorted({n["code"] for n in result["notices"]})
    out[key] = got
print(json.dumps(out))
"""


def needs(path):
    """What reading the feed whole takes, by budget."""
    import meridel
    report = meridel.scan_feed(str(path))
    members = zipfile.ZipFile(path).infolist()
    header_sizes = []
    with zipfile.ZipFile(path) as z:
        for name in report["row_counts"]:
            with z.open(name) as f:
                header_sizes.append(f.readline().count(b",") + 1)
    return report, {
        "max_rows": max(report["row_counts"].values()),
        "max_entry_bytes": max(m.file_size for m in members),
        "max_total_bytes": sum(m.file_size for m in members),
        "max_columns": max(header_sizes),
    }


def cases_for(need):
    """(key, options, whether repair and crop run too) for every case. Repair
    and crop run where they refuse (below) and where they must work (at);
    1 and just above show nothing more for them."""
    cases = []
    for budget in BUDGETS:
        n = need[budget]
        for label, value in (("0", 0), ("1", 1), ("below", n - 1), ("at", n), ("above", n + 1)):
            cases.append((f"{budget}={label}", {budget: value}, label in ("0", "below", "at")))
    for value in (0, 1, 100):
        cases.append((f"max_notices_per_file={value}", {"max_notices_per_file": value}, value == 1))
    return cases


def run_matrix(path, cases, bbox, threads, scratch):
    scratch.mkdir(exist_ok=True)
    env = dict(os.environ, MERIDEL_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), str(scratch), json.dumps(cases), json.dumps(bbox)],
                          capture_output=True, text=True, env=env)
    assert proc.returncode == 0, f"MERIDEL_THREADS={threads}: status {proc.returncode}\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout)


def middle_quarter(report):
    w, s, e, n = report["stop_bounds"]
    dx, dy = (e - w) / 4, (n - s) / 4
    return [w + dx, s + dy, e - dx, n - dy]


def check_matrix(path, tmp_path):
    base, need = needs(path)
    cases = cases_for(need)
    bbox = middle_quarter(base)
    one = run_matrix(path, cases, bbox, 1, tmp_path / "one")
    many = run_matrix(path, cases, bbox, 4, tmp_path / "many")
    assert [k for k in one if one[k] != many[k]] == []

    wrong = []
    for key, got in one.items():
        budget, label = key.split("=")
        scan = got["scan"]
        if "error" in scan:
            wrong.append((key, "scan", scan))
            continue
        if budget == "max_notices_per_file":
            if label in ("0", "1") and "notice_limit_reached" not in scan["codes"]:
                wrong.append((key, "scan", scan["codes"]))
            continue
        stopped = label in ("0", "1", "below")
        if stopped != bool(scan["incomplete"]) or (stopped and TRUNCATION[budget] not in scan["codes"]):
            wrong.append((key, "scan", scan["incomplete"], scan["codes"]))
        for call in ("repair", "crop"):
            if call not in got:
                continue
            refused = re.search(f"(cannot|to) {call} this feed$", got[call].get("error", ""))
            # A crop applies the row and byte budgets to its output, which may fit.
            if (label == "at" and "error" in got[call]) or (label != "at" and not refused and call == "repair"):
                wrong.append((key, call, got[call]))
    assert wrong == [], json.dumps(wrong, indent=1)
    # Nothing is left beside the outputs, whatever failed.
    for folder in ("one", "many"):
        assert sorted(p.name for p in (tmp_path / folder).iterdir()) == ["cropped.zip", "repaired.zip"]


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    path = tmp_path_factory.mktemp("matrix") / "dirty.zip"
    # stop_times.txt above the size from which a member is parsed while it inflates.
    subprocess.run([sys.executable, str(GEN), "--stop-times", "300000", "--profile", "dirty", "--out", str(path)],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def test_budget_matrix_on_a_generated_feed(generated, tmp_path):
    with zipfile.ZipFile(generated) as z:
        assert z.getinfo("stop_times.txt").file_size > 16 << 20
    check_matrix(generated, tmp_path)


@pytest.mark.skipif(not LARGE_REAL, reason="real feeds not available")
@pytest.mark.parametrize("path", [pytest.param(p, marks=SLOW if inflated(p) > 100 << 20 else DEEP) for p in LARGE_REAL],
                         ids=lambda p: p.name)
def test_budget_matrix_on_large_real_feeds(path, tmp_path):
    check_matrix(path, tmp_path)

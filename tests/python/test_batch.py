"""meridel.batch.scan_many on threads and on a real Dask cluster of worker processes."""

import _thread
import hashlib
import json
import logging
import os
import signal
import threading
import time

import pytest

import meridel
import meridel.batch
from cli_util import REAL, run, write
from feeds import MINIMAL, feed

REFERENCE = {"reference_date": "20250301"}
BAD_STOPS = "stop_id,stop_name,stop_lat,stop_lon\nS1,One,-200,21.0\nS2,Two,52.2,21.1\n"
REAL_FEEDS = sorted(str(p) for p in REAL.glob("*.zip")) if REAL.is_dir() else []
needs_real = pytest.mark.skipif(not REAL_FEEDS, reason="real feeds not available")
LARGE = [f for f in REAL_FEEDS if os.path.basename(f).startswith("large-")]


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """Good feeds and broken ones: (paths, the paths that cannot be scanned)."""
    folder = tmp_path_factory.mktemp("small")
    clean = write(folder, MINIMAL, "clean.zip")
    errors = write(folder, feed(stops=BAD_STOPS), "errors.zip")
    not_zip = folder / "not.zip"
    not_zip.write_bytes(b"no archive here, but a feed list can hold anything")
    missing = folder / "absent.zip"
    # A device is not hashed (it could be endless); the scan refuses it.
    return [str(clean), str(not_zip), str(errors), str(missing), os.devnull], {str(not_zip), str(missing), os.devnull}


def sequential(paths, **options):
    """What one scan_feed call after another gives: the report or the error text."""
    out = {}
    for path in paths:
        try:
            out[path] = meridel.scan_feed(path, **options)
        except OSError as e:
            out[path] = str(e)
    return out


def check_rows(rows, expected):
    """Every feed has exactly one row, equal to its sequential scan."""
    assert sorted(r["path"] for r in rows) == sorted(expected)
    for row in rows:
        want = expected[row["path"]]
        if isinstance(want, str):
            assert (row["error"], row["report"], row["summary"]) == (want, None, None)
        else:
            assert row["error"] is None and row["report"] == want, row["path"]
            assert row["summary"] == meridel.batch.summarize(want)
        if os.path.isfile(row["path"]):
            data = open(row["path"], "rb").read()
            assert (row["size"], row["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
        else:
            assert (row["size"], row["sha256"]) == (None, None)
        assert row["elapsed"] >= 0


# ---- threads ----------------------------------------------------------------

def test_threads_give_the_sequential_reports_and_an_error_row_per_bad_feed(small):
    paths, bad = small
    rows = list(meridel.batch.scan_many(paths, jobs=2, **REFERENCE))
    check_rows(rows, sequential(paths, **REFERENCE))
    by = {r["path"]: r for r in rows}
    assert by[paths[1]]["error"].startswith("not a readable zip")
    assert by[paths[3]]["error"].startswith("cannot open")
    assert by[os.devnull]["error"].startswith("not a readable zip")
    summary = by[paths[2]]["summary"]
    assert summary["severity_counts"]["ERROR"] == 1 and summary["code_counts"]["number_out_of_range"] == 1
    assert summary["service_window"] == ["20240101", "20241231"] and summary["distances"] == "straight_line"


@needs_real
def test_threads_over_the_real_feeds():
    rows = list(meridel.batch.scan_many(REAL_FEEDS, jobs=2, **REFERENCE))
    check_rows(rows, sequential(REAL_FEEDS, **REFERENCE))


class FakeScans:
    """Stands in for scan_feed: records what runs at once, and holds chosen feeds until released."""

    def __init__(self, hold=(), on_hold=None):
        self.lock = threading.Lock()
        self.running = {}
        self.calls = []
        self.peaks = []  # (feeds at once, their bytes, the sizes running) at each start
        self.hold = set(hold)
        self.on_hold = on_hold
        self.release = threading.Event()

    def __call__(self, path, **options):
        size = os.path.getsize(path)
        with self.lock:
            self.calls.append(path)
            self.running[path] = size
            self.peaks.append((len(self.running), sum(self.running.values()), sorted(self.running.values())))
        try:
            if path in self.hold:
                if self.on_hold:
                    self.on_hold()
                self.release.wait(30)
            else:
                time.sleep(0.03)
            return {"notices": [], "readiness": None, "service_window": None, "incomplete": []}
        finally:
            with self.lock:
                del self.running[path]


def sized_files(folder, sizes):
    paths = []
    for i, size in enumerate(sizes):
        path = folder / f"f{i}.zip"
        path.write_bytes(b"x" * size)
        paths.append(str(path))
    return paths


@pytest.mark.parametrize("jobs, budget, sizes, most, most_bytes", [
    (3, None, [10] * 9, 3, 30),
    (1, None, [10, 30, 20, 40, 20], 1, 40),
    (4, 100, [60, 50, 40, 30, 20, 10], 3, 100),       # the budget, not jobs, limits
    (4, 100, [250, 40, 40, 40, 40], 2, 250),          # over the budget: runs alone
    (2, 0, [5, 5, 5], 1, 5),                          # every feed is over a zero budget
])
def test_jobs_and_byte_budget_limit_what_runs_at_once(tmp_path, monkeypatch, jobs, budget, sizes, most, most_bytes):
    fake = FakeScans()
    monkeypatch.setattr(meridel.batch, "scan_feed", fake)
    paths = sized_files(tmp_path, sizes)
    rows = list(meridel.batch.scan_many(paths, jobs=jobs, byte_budget=budget))
    assert sorted(r["path"] for r in rows) == sorted(paths) and all(r["error"] is None for r in rows)
    assert max(p[0] for p in fake.peaks) == most
    assert max(p[1] for p in fake.peaks) == most_bytes
    if budget is not None:
        for count, held, running in fake.peaks:
            assert held <= budget or count == 1, running
    # Largest first; equal sizes in the order given.
    assert paths[sizes.index(max(sizes))] in fake.calls[:most]
    if jobs == 1:
        assert fake.calls == [p for _, p in sorted(zip(sizes, paths), key=lambda t: -t[0])]


def test_a_raising_scan_gives_its_feed_an_error_row(tmp_path, monkeypatch):
    paths = sized_files(tmp_path, [10, 10])

    def scan(path, **options):
        if path == paths[0]:
            raise RuntimeError("engine bug")
        return {"notices": [], "readiness": None, "service_window": None, "incomplete": []}

    monkeypatch.setattr(meridel.batch, "scan_feed", scan)
    rows = {r["path"]: r for r in meridel.batch.scan_many(paths, jobs=2)}
    assert rows[paths[0]]["error"] == "RuntimeError: engine bug" and rows[paths[0]]["report"] is None
    assert rows[paths[0]]["sha256"] == hashlib.sha256(b"x" * 10).hexdigest()
    assert rows[paths[1]]["error"] is None


@pytest.mark.parametrize("options, error", [
    ({"reference_date": "2024"}, ValueError),
    ({"reference_time": "08:00"}, ValueError),          # a time needs a date
    ({"max_rows": "many"}, TypeError),
    ({"max_rowz": 5}, TypeError),
    ({"jobs": 0}, ValueError),
    ({"byte_budget": -1}, ValueError),
])
def test_a_bad_option_fails_the_call_before_any_scan(small, monkeypatch, options, error):
    fake = FakeScans()
    monkeypatch.setattr(meridel.batch, "scan_feed", fake)
    with pytest.raises(error):
        meridel.batch.scan_many(small[0], **options)
    assert fake.calls == []


def test_ctrl_c_starts_nothing_more(tmp_path, monkeypatch):
    # jobs=1 and the largest feed first: it is running when Ctrl-C comes, the others wait their turn.
    paths = sized_files(tmp_path, [40, 30, 20, 10])
    fake = FakeScans(hold=[paths[0]], on_hold=_thread.interrupt_main)
    monkeypatch.setattr(meridel.batch, "scan_feed", fake)
    try:
        with pytest.raises(KeyboardInterrupt):
            next(meridel.batch.scan_many(paths, jobs=1))
    finally:
        fake.release.set()
    time.sleep(0.2)
    assert fake.calls == [paths[0]]


def test_leaving_the_loop_starts_nothing_more(tmp_path, monkeypatch):
    paths = sized_files(tmp_path, [40, 30, 20, 10])
    fake = FakeScans(hold=[paths[1]])
    monkeypatch.setattr(meridel.batch, "scan_feed", fake)
    results = meridel.batch.scan_many(paths, jobs=1)
    try:
        assert next(results)["path"] == paths[0]
        while len(fake.calls) < 2:
            time.sleep(0.01)
        results.close()
    finally:
        fake.release.set()
    time.sleep(0.2)
    assert fake.calls == paths[:2]


# ---- a Dask cluster of worker processes -------------------------------------

@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.CRITICAL) as local:
        with distributed.Client(local, set_as_default=False) as client:
            yield local, client


def test_cluster_gives_the_sequential_reports_row_for_row(cluster, small):
    _, client = cluster
    paths = small[0] + REAL_FEEDS
    rows = list(meridel.batch.scan_many(paths, client=client, **REFERENCE))
    check_rows(rows, sequential(paths, **REFERENCE))


@pytest.mark.skipif(len(LARGE) < 2, reason="the large real feeds are not available")
def test_a_killed_worker_costs_a_retry_not_a_row(cluster):
    _, client = cluster
    rows, failure = [], []

    def consume():
        try:
            rows.extend(meridel.batch.scan_many(LARGE, client=client, **REFERENCE))
        except BaseException as e:  # handed to the test thread
            failure.append(e)

    consumer = threading.Thread(target=consume)
    consumer.start()
    deadline = time.monotonic() + 60
    busy = []
    while not busy and time.monotonic() < deadline:
        busy = [w for w, keys in client.processing().items() if any("meridel-scan" in str(k) for k in keys)]
        time.sleep(0.02)
    assert busy, "no scan task ever ran"
    time.sleep(0.3)  # well inside a scan of a large feed
    pid = client.run(os.getpid, workers=[busy[0]])[busy[0]]
    os.kill(pid, signal.SIGKILL)
    consumer.join(240)
    assert not consumer.is_alive() and failure == []
    check_rows(rows, sequential(LARGE, **REFERENCE))
    client.wait_for_workers(2, timeout=60)
    assert pid not in client.run(os.getpid).values()


def test_closing_cancels_the_queued_tasks(cluster, small):
    _, client = cluster
    paths = small[0] + REAL_FEEDS
    results = meridel.batch.scan_many(paths, client=client, jobs=2, **REFERENCE)
    next(results)
    results.close()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        left = [k for keys in client.processing().values() for k in keys if "meridel-scan" in str(k)]
        if not left:
            break
        time.sleep(0.05)
    assert left == []
    assert not [k for k in client.futures if "meridel-scan" in str(k)]


def test_cli_on_the_cluster(cluster, small, tmp_path):
    local, _ = cluster
    paths, bad = small
    out = tmp_path / "out"
    result = run("scan-many", "--dask", local.scheduler_address, "--output", out, "--reference-date", "20250301",
                 *paths)
    assert result.returncode == 3, result.stderr
    rows = [json.loads(line) for line in (out / "summaries.jsonl").read_text().splitlines()]
    assert [r["path"] for r in rows] == paths
    assert {r["path"] for r in rows if r["verdict"] == "UNREADABLE"} == bad

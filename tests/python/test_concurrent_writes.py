"""Writes whose outputs share a staging file (the same output, or out.zip and
out.gtfs): one at a time goes through, the others are refused with a clear
message, and no output ends up holding another call's feed or a mix."""

import os
import pathlib
import random
import subprocess
import sys
import threading
import time

import pytest

import meridel
from cli_util import cli_env, flock_in_child
from feeds import generated_feed

# Every stop of the generated city is inside.
CITY = (-75.0, 40.0, -73.0, 41.0)
OPS = {
    "repair": (lambda source, output: meridel.repair_feed(str(source), str(output)), ["repair"]),
    "crop": (lambda source, output: meridel.crop_feed(str(source), str(output), bbox=CITY),
             ["crop", "--bbox=-75,40,-73,41"]),
}
PAIRS = [("out.zip", "out.zip"), ("out.zip", "out.gtfs")]


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Two feeds apiece told apart by their row counts: small ones for calls
    on threads, larger ones for processes, whose start-up varies more."""
    folder = tmp_path_factory.mktemp("sources")
    return {"threads": [generated_feed(folder / "a.zip", 20000), generated_feed(folder / "b.zip", 22000, seed=2)],
            "processes": [generated_feed(folder / "c.zip", 50000), generated_feed(folder / "d.zip", 55000, seed=2)]}


def row_counts(path):
    return meridel.scan_feed(str(path))["row_counts"]


@pytest.fixture(scope="module")
def solo(tmp_path_factory):
    """The row counts of an operation's output when it runs alone."""
    folder = tmp_path_factory.mktemp("solo")
    known = {}

    def counts(op, source):
        if (op, source) not in known:
            output = folder / f"{len(known)}.zip"
            OPS[op][0](source, output)
            known[op, source] = row_counts(output)
        return known[op, source]
    return counts


def check_trial(folder, op, sources, outputs, failures, solo):
    """failures: per call, None when it went through, else its message."""
    assert None in failures, failures
    for name, failure in zip(outputs, failures):
        if failure is not None:
            assert failure == f"another write to {folder / name} is in progress"
    written = []
    for name in sorted(set(outputs)):
        through = [source for source, out, failure in zip(sources, outputs, failures) if out == name and failure is None]
        if through:
            # With two calls through, each wrote in turn and either may have been last.
            assert row_counts(folder / name) in [solo(op, source) for source in through]
            written.append(name)
    assert sorted(os.listdir(folder)) == written


def on_threads(op, sources, outputs):
    start = threading.Barrier(len(sources))
    failures = [None] * len(sources)

    def call(k):
        start.wait()
        try:
            OPS[op][0](sources[k], outputs[k])
        except OSError as e:
            failures[k] = str(e)

    threads = [threading.Thread(target=call, args=(k,)) for k in range(len(sources))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def in_processes(op, sources, outputs, delay):
    processes = []
    for k, (source, output) in enumerate(zip(sources, outputs)):
        if k:
            delay()
        processes.append(subprocess.Popen([sys.executable, "-m", "meridel", *OPS[op][1], "--no-reference-date",
                                           str(source), str(output)], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, text=True, env=cli_env()))
    failures = []
    for process in processes:
        err = process.communicate(timeout=120)[1]
        if process.returncode == 0:
            failures.append(None)
        else:
            assert process.returncode == 3 and err.startswith("meridel: ") and err.count("\n") == 1, err
            failures.append(err[len("meridel: "):-1])
    return failures


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("names", PAIRS, ids="-".join)
@pytest.mark.parametrize("way, trials", [("threads", 20), ("processes", 8)])
def test_writes_sharing_a_staging_file(tmp_path, sources, solo, op, names, way, trials):
    feeds = sources[way]
    assert solo(op, feeds[0]) != solo(op, feeds[1])
    rng = random.Random(7)
    refused = 0
    for trial in range(trials):
        folder = tmp_path / str(trial)
        folder.mkdir()
        outputs = [folder / name for name in names]
        if way == "threads":
            failures = on_threads(op, feeds, outputs)
        else:
            failures = in_processes(op, feeds, outputs, lambda: time.sleep(rng.uniform(0, 0.05)))
        check_trial(folder, op, feeds, names, failures, solo)
        refused += failures.count(None) < len(failures)
    # Else the calls never overlapped, and nothing above was put to the test.
    assert refused > 0


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("stale", ["left", "hard-link"])
def test_stale_staging_file_is_replaced(tmp_path, sources, solo, op, stale):
    staging = tmp_path / "out.zip.part"
    if stale == "left":
        # Left by a write that was killed: nobody holds it.
        staging.write_bytes(b"half a feed " * 10000)
    else:
        # Another name of a file that must survive: only the name goes, never the bytes.
        keep = tmp_path / "keep.zip"
        keep.write_bytes(pathlib.Path(sources["threads"][0]).read_bytes())
        os.link(keep, staging)
    OPS[op][0](sources["threads"][0], tmp_path / "out.zip")
    assert sorted(os.listdir(tmp_path)) == (["out.zip"] if stale == "left" else ["keep.zip", "out.zip"])
    assert row_counts(tmp_path / "out.zip") == solo(op, sources["threads"][0])
    if stale == "hard-link":
        assert keep.read_bytes() == pathlib.Path(sources["threads"][0]).read_bytes()


def test_staging_path_linked_to_the_source_leaves_the_source_whole(tmp_path, sources):
    source = tmp_path / "in.zip"
    source.write_bytes(pathlib.Path(sources["threads"][0]).read_bytes())
    os.link(source, tmp_path / "out.zip.part")
    before = source.read_bytes()
    meridel.repair_feed(str(source), str(tmp_path / "out.zip"))
    assert source.read_bytes() == before


@pytest.mark.parametrize("op", OPS)
def test_staging_file_held_by_another_process_stops_the_write(tmp_path, sources, op):
    staging, output = tmp_path / "out.zip.part", tmp_path / "out.zip"
    staging.write_bytes(b"another write's bytes")
    output.write_bytes(b"previous")
    before = staging.stat()
    with flock_in_child(staging):
        with pytest.raises(OSError) as e:
            OPS[op][0](sources["threads"][0], output)
        assert str(e.value) == f"another write to {output} is in progress"
        after = staging.stat()
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
        assert staging.read_bytes() == b"another write's bytes"
    assert sorted(os.listdir(tmp_path)) == ["out.zip", "out.zip.part"]
    assert output.read_bytes() == b"previous"

"""A validation on several threads reports exactly what one thread reports."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import meridel
from feeds import REAL_FEEDS, feed, notices, zip_bytes

REPO = pathlib.Path(__file__).resolve().parents[2]
GEN = REPO / "bench" / "gen_feed.py"


def real_feeds():
    return sorted(REAL_FEEDS.glob("*.zip"))


# Each report of every feed under every option set, as one digest apiece.
CHILD = r"""
import hashlib, json, sys
import meridel
feeds, ways = json.loads(sys.argv[1]), json.loads(sys.argv[2])
out = {}
for feed in feeds:
    for i, options in enumerate(ways):
        try:
            text = json.dumps(meridel.scan_feed(feed, **options), ensure_ascii=False)
        except Exception as e:
            text = "raised " + type(e).__name__ + ": " + str(e)
        out[feed + " #" + str(i)] = hashlib.sha256(text.encode()).hexdigest()
print(json.dumps(out))
"""

WAYS = [
    {},
    {"reference_date": "20250301", "reference_time": "08:00"},
    {"reference_date": "20250301"},
    {"max_notices_per_file": 3},
]


def digests(feeds, threads):
    env = dict(os.environ, MERIDEL_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(feeds), json.dumps(WAYS)],
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(proc.stdout)


def keyed_stop_times(trips, repeat_trip):
    """Stop times in runs of 20 per trip after a lead trip of 10, enough for
    the key check to split them: a repeated sequence in the run across the
    middle, a run out of order after it, and with `repeat_trip` a trip's rows
    coming back at the end."""
    rows = ["trip_id,stop_id,stop_sequence,arrival_time,departure_time"]
    rows += [f"lead,S1,{q},07:00:00,07:00:00" for q in range(1, 11)]
    for t in range(trips):
        sequences = list(range(1, 21))
        if t == trips // 2 - 1:
            sequences[7] = sequences[6]
        if t == trips // 2:
            sequences[3], sequences[4] = sequences[4], sequences[3]
        rows += [f"T{t},S{(t + k) % 50},{q},08:{k:02d}:00,08:{k:02d}:00" for k, q in enumerate(sequences)]
    if repeat_trip:
        rows += [f"T3,S1,{q},09:00:00,09:00:00" for q in (5, 21)]
    return "\n".join(rows) + "\n"


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    folder = tmp_path_factory.mktemp("generated")
    feeds = []
    for profile in ("clean", "dirty"):
        path = folder / f"{profile}.zip"
        # Enough stop times for a member read while it inflates.
        subprocess.run([sys.executable, str(GEN), "--stop-times", "300000", "--profile", profile,
                        "--out", str(path)], check=True, stdout=subprocess.DEVNULL)
        feeds.append(str(path))
    stops = "stop_id,stop_name,stop_lat,stop_lon\n" + "".join(f"S{i},s,45.0,7.{i:02d}\n" for i in range(50))
    trips = "route_id,service_id,trip_id\nR1,WK,lead\n" + "".join(f"R1,WK,T{t}\n" for t in range(7500))
    for repeat in (False, True):
        path = folder / f"keys-{repeat}.zip"
        path.write_bytes(zip_bytes(feed(stops=stops, trips=trips, stop_times=keyed_stop_times(7500, repeat))))
        feeds.append(str(path))
    return feeds


def test_generated_profiles_report_the_same_on_any_thread_count(generated):
    one = digests(generated, 1)
    assert digests(generated, 4) == one


def test_split_key_check_finds_what_one_piece_finds(generated):
    for path, repeated in zip(generated[2:], (False, True)):
        found = [(n["context"]["oldCsvRowNumber"], n["context"]["csvRowNumber"])
                 for n in notices(meridel.scan_feed(path), "duplicate_key")]
        across = 2 + 10 + 3749 * 20  # the run holding the middle row
        assert found == [(across + 6, across + 7)] + ([(2 + 10 + 3 * 20 + 4, 2 + 150010)] if repeated else [])


@pytest.mark.skipif(not real_feeds(), reason="real feeds not available")
def test_real_feeds_report_the_same_on_any_thread_count():
    feeds = [str(f) for f in real_feeds()]
    one = digests(feeds, 1)
    many = digests(feeds, 4)
    assert [k for k in one if one[k] != many[k]] == []

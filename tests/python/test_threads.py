"""A validation on several threads reports exactly what one thread reports."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from feeds import REAL_FEEDS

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
    return feeds


def test_generated_profiles_report_the_same_on_any_thread_count(generated):
    one = digests(generated, 1)
    assert digests(generated, 4) == one


@pytest.mark.skipif(not real_feeds(), reason="real feeds not available")
def test_real_feeds_report_the_same_on_any_thread_count():
    feeds = [str(f) for f in real_feeds()]
    one = digests(feeds, 1)
    many = digests(feeds, 4)
    assert [k for k in one if one[k] != many[k]] == []

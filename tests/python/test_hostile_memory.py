"""Peak memory of scans of hostile archives: small archives that expand into
very large inputs, each scanned with default budgets in a fresh process."""

import pathlib
import struct
import subprocess
import sys
import zlib

import pytest

HERE = pathlib.Path(__file__).resolve()
HOSTILE = next((p / "shared" / "data" / "hostile" for p in HERE.parents if (p / "shared" / "data" / "hostile").is_dir()),
               None)
pytestmark = pytest.mark.skipif(HOSTILE is None, reason="hostile archives not available")

GIB = 1 << 30
ALLOWED = 2 * GIB  # the default entry budget
# What the interpreter and the module cost before any scan, with room to spare.
BASE = 128 << 20

PEAK = r"""
import sys, meridel
meridel.scan_feed(sys.argv[1])
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        print(int(line.split()[1]) * 1024)
"""


def peak_rss(path):
    done = subprocess.run([sys.executable, "-c", PEAK, str(path)], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def lying_deflate(path):
    """3 GiB of zeros as one Deflate member declaring 100 bytes. Every 16 MiB
    piece ends in a full flush, so one compressed piece serves for all."""
    piece = bytes(16 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(piece) + c.flush(zlib.Z_FULL_FLUSH)
    count = 3 * GIB // len(piece)
    data = block * count + zlib.compressobj(9, zlib.DEFLATED, -15).flush()
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(piece, crc)
    name = b"stop_times.txt"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(data), 100, len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(data), 100, len(name),
                          0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(data), 0)
    path.write_bytes(local + data + central + end)
    return path


@pytest.mark.parametrize("name, bound", [
    # A member read to its budget holds allowed + 1 bytes, whatever it declares and however it is compressed.
    ("bomb-bz2-3g-lies100.zip", ALLOWED + BASE),
    ("deflate-3g-lies100.zip", ALLOWED + BASE),
    # A 1 GiB member that is one line costs its size once.
    ("bomb-bz2-1g-truthful.zip", GIB + BASE),
    # Rows cost a small multiple of their text: 16.7 million rows of 4 bytes, 8.4 million short stops.
    ("rows-16m-lzma-16kb.zip", 1_200_000_000),
    ("rows-8m-stops-lzma-10kb.zip", 700_000_000),
])
def test_peak_memory_is_bounded(name, bound, tmp_path):
    path = lying_deflate(tmp_path / name) if name.startswith("deflate") else HOSTILE / name
    peak = peak_rss(path)
    assert peak < bound, f"{name}: peak RSS {peak / 1e9:.2f} GB, bound {bound / 1e9:.2f} GB"

#!/usr/bin/env python3
"""check_feed on small crafted feeds that a check quadratic in its input would
hold for minutes, each against scan_feed of the same feed.

    python3 bench/hostile_bench.py [--repeat 3] [--dir /tmp/meridel-hostile] [CASE ...]

Each case is written once into --dir (a few KB to a few MB zipped), then timed
in fresh processes taken in turns, check_feed with every family and scan_feed;
printed: the median and best of each, their ratio, and each one's peak memory
over an idle interpreter. A linear check stays within a few tenths of a second
and a few tens of MB of the scan on every case. The deflate64 case times
scan_feed of a member of 10 MB of empty fixed-code blocks read as Deflate64
against the same bytes read as Deflate.
"""

import argparse
import io
import json
import math
import os
import statistics
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "fuzz")]
from make_seeds import Bits  # noqa: E402
from scan_bench import measure_memory, timed_scan_child  # noqa: E402

MB = 1e6
BASE = {
    "agency.txt": "agency_name,agency_url,agency_timezone\nA,https://a.example,Europe/Rome\n",
    "calendar.txt": "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
                    "WK,1,1,1,1,1,0,0,20240101,20241231\n",
    "routes.txt": "route_id,route_short_name,route_long_name,route_type\nR1,1,One,3\n",
}


def clock(i):
    minute = i // 2
    return f"{6 + minute // 60 % 18:02d}:{minute % 60:02d}:00"


def stop_times(n, stop_count):
    rows = "".join(f"T1,{clock(i)},{clock(i)},S{i % stop_count},{i + 1}\n" for i in range(n))
    return "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n" + rows


def stops(n, spot):
    """`n` stops along a line, or within a metre of one spot."""
    step = 1e-6 if spot else 1e-3
    return "stop_id,stop_name,stop_lat,stop_lon\n" + "".join(
        f"S{i},Stop {i},{45 + step * (i % 7 if spot else i):.7f},{7 + step * (i % 7 if spot else i):.7f}\n"
        for i in range(n))


def shape(points):
    return "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n" + "".join(
        f"SH,{lat:.7f},{lon:.7f},{k + 1}\n" for k, (lat, lon) in enumerate(points))


def trips(headsign="x", copies=1):
    return "route_id,service_id,trip_id,trip_headsign,shape_id\n" + f"R1,WK,T1,{headsign},SH\n" * copies


def naming():
    # One route whose long name holds its short name but for the last letter, at every offset.
    routes = "route_id,route_short_name,route_long_name,route_type\n" + f"R1,{'a' * 300000}b,{'a' * 600000},3\n"
    return dict(BASE, **{"routes.txt": routes, "trips.txt": trips(), "stops.txt": stops(3, False),
                         "stop_times.txt": stop_times(3, 3)})


def transfers():
    # 50,000 transfers, each end naming the one trip of 50,000 stop times.
    n = 50000
    rows = "".join(f"S{i % 100},S{i * 7 % 100},T1,T1,{4 if i % 2 else 1}\n" for i in range(n))
    return dict(BASE, **{"trips.txt": trips(), "stops.txt": stops(100, False), "stop_times.txt": stop_times(n, 100),
                         "transfers.txt": "from_stop_id,to_stop_id,from_trip_id,to_trip_id,transfer_type\n" + rows})


def repeated_trips():
    # One trip_id on 30,000 rows of trips.txt, its headsign the name of a stop it passes.
    n = 30000
    line = [(45 + 1e-3 * k, 7 + 1e-3 * k) for k in range(200)]
    return dict(BASE, **{"trips.txt": trips("Stop 5", n), "stops.txt": stops(200, False),
                         "stop_times.txt": stop_times(n, 200), "shapes.txt": shape(line)})


def shape_passes():
    # 3,000 stops at one spot; a 90,000-point shape back at it every third point.
    points = [(45 + (0 if k % 3 == 0 else 0.01 * (k % 3)), 7.0) for k in range(90000)]
    return dict(BASE, **{"trips.txt": trips(), "stops.txt": stops(3000, True), "stop_times.txt": stop_times(3000, 3000),
                         "shapes.txt": shape(points)})


def ring():
    # 20,000 stops at the centre of a 400,000-point ring, every 32nd point pushed
    # out so that no part of the ring can be passed over.
    n = 400000
    points = []
    for k in range(n):
        a = 2 * math.pi * k / n
        r = 0.02 if k % 32 == 0 else 0.01
        points.append((45 + r * math.sin(a), 7 + 1.4 * r * math.cos(a)))
    return dict(BASE, **{"trips.txt": trips(), "stops.txt": stops(20000, True),
                         "stop_times.txt": stop_times(20000, 20000), "shapes.txt": shape(points)})


def empty_fixed_blocks(text, megabytes=10):
    """`megabytes` of empty fixed-code blocks, then one holding `text` as
    literals: the same stream in Deflate and in Deflate64."""
    four = Bits()  # four empty blocks of 10 bits fill 5 bytes exactly
    for _ in range(4):
        four.put(0, 1)  # not final
        four.put(1, 2)  # fixed codes
        four.symbol(256)  # end of block
    w = Bits()
    w.put(1, 1)
    w.put(1, 2)
    for b in text:
        w.symbol(b)
    w.symbol(256)
    return four.done() * (megabytes * 1_000_000 // 5) + w.done()


def raw_zip(members):
    """A zip of (name, method, data, crc, size) as given, data unchanged."""
    out, central = io.BytesIO(), []
    for name, method, data, crc, size in members:
        offset = out.tell()
        n = name.encode()
        out.write(struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 21, 0, method, 0, 0x21, crc, len(data), size, len(n), 0))
        out.write(n + data)
        central.append(struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\x01\x02", 21, 21, 0, method, 0, 0x21, crc, len(data),
                                   size, len(n), 0, 0, 0, 0, 0, offset) + n)
    start = out.tell()
    for c in central:
        out.write(c)
    out.write(struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, len(central), len(central), out.tell() - start, start, 0))
    return out.getvalue()


def deflate64_members(method):
    files = dict(BASE, **{"trips.txt": trips(), "stops.txt": stops(3, False)})
    members = []
    for name, text in files.items():
        data = text.encode()
        members.append((name, 8, zlib.compress(data)[2:-4], zlib.crc32(data), len(data)))
    text = stop_times(3, 3).encode()
    members.append(("stop_times.txt", method, empty_fixed_blocks(text), zlib.crc32(text), len(text)))
    return raw_zip(members)


CASES = {"naming": naming, "transfers": transfers, "repeated-trips": repeated_trips, "shape-passes": shape_passes,
         "ring": ring}


def write_feed(path, files):
    if os.path.exists(path):
        return
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)
    os.replace(path + ".tmp", path)


def over_idle(call, path):
    mem = measure_memory(call, [path], {})
    return (mem["peak"] - mem["baseline"]) / MB


def times(calls, repeat):
    """Each call's seconds in fresh processes, the calls taken in turns."""
    out = {key: [] for key in calls}
    for _ in range(repeat):
        for key, (path, call) in calls.items():
            out[key].append(timed_scan_child(path, {}, call=call))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    ap.add_argument("cases", nargs="*", help=f"some of: {', '.join(CASES)}, deflate64 (default: all)")
    ap.add_argument("--repeat", type=int, default=3, help="fresh processes per call (default 3)")
    ap.add_argument("--dir", default="/tmp/meridel-hostile", help="where the crafted feeds are kept")
    args = ap.parse_args(argv)
    wanted = args.cases or [*CASES, "deflate64"]
    os.makedirs(args.dir, exist_ok=True)
    median = statistics.median
    for case in wanted:
        if case == "deflate64":
            paths = {}
            for label, method in (("deflate64", 9), ("deflate", 8)):
                paths[label] = os.path.join(args.dir, f"empty-fixed-blocks-{label}.zip")
                if not os.path.exists(paths[label]):
                    with open(paths[label], "wb") as f:
                        f.write(deflate64_members(method))
            t = times({k: (p, "scan_feed") for k, p in paths.items()}, args.repeat)
            print(f"deflate64 ({os.path.getsize(paths['deflate64']) / MB:.1f} MB zip): scan_feed as Deflate64 "
                  f"median {median(t['deflate64']):.3f} s (best {min(t['deflate64']):.3f}), as Deflate median "
                  f"{median(t['deflate']):.3f} s (best {min(t['deflate']):.3f}); ratio of medians "
                  f"{median(t['deflate64']) / median(t['deflate']):.2f}")
            continue
        if case not in CASES:
            raise SystemExit(f"unknown case {case!r}: choose from {', '.join(CASES)}, deflate64")
        path = os.path.join(args.dir, f"{case}.zip")
        write_feed(path, CASES[case]())
        t = times({"check": (path, "check_feed"), "scan": (path, "scan_feed")}, args.repeat)
        import meridel
        families = meridel.check_feed(path)["extended"]["families"]
        cut = {name: run.get("reason", "") for name, run in families.items() if run["status"] == "truncated"}
        check_mb, scan_mb = over_idle("check_feed", path), over_idle("scan_feed", path)
        print(f"{case} ({os.path.getsize(path) / MB:.2f} MB zip): check_feed median {median(t['check']):.3f} s "
              f"(best {min(t['check']):.3f}), scan_feed median {median(t['scan']):.3f} s "
              f"(best {min(t['scan']):.3f}); check minus scan {median(t['check']) - median(t['scan']):.3f} s; "
              f"peak over idle: check {check_mb:.1f} MB, scan {scan_mb:.1f} MB"
              + (f"; truncated: {json.dumps(cut)}" if cut else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

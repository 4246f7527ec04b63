#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into OUT/<target>/.

Seeds come from a small synthetic feed (always) and, when the shared data is
there, from the real sample feeds cut down to a trip or two with everything
those trips reference, and from the small broken feeds as they are. Archives
are written with every compression method the reader supports (PPMd and
7-Zip's own Deflate64 only where 7z is installed).

Usage: make_seeds.py OUT [--data DIR]
"""
import argparse
import bz2
import csv
import hashlib
import io
import lzma
import pathlib
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

try:
    import zstandard
except ImportError:  # zstd members are then left out
    zstandard = None

SYNTHETIC = {
    "agency.txt": "agency_id,agency_name,agency_url,agency_timezone\nA,Agency,https://example.org,Europe/Warsaw\n",
    "stops.txt": "stop_id,stop_name,stop_lat,stop_lon,location_type,parent_station\n"
    "P,Station,52.2,21.0,1,\nS1,One,52.21,21.01,0,P\nS2,Two,52.22,21.02,0,\n\"S3\",\"Three, quoted\",52.23,21.03,,\n",
    "routes.txt": "route_id,agency_id,route_short_name,route_type\nR,A,1,3\n",
    "trips.txt": "route_id,service_id,trip_id,shape_id\nR,W,T1,SH\nR,W,T2,\n",
    "stop_times.txt": "trip_id,arrival_time,departure_time,stop_id,stop_sequence,shape_dist_traveled\n"
    "T1,08:00:00,08:00:00,S1,1,0\nT1,08:05:00,08:06:00,S2,2,1.5\nT1,25:10:00,25:10:00,S3,3,3.1\n"
    "T2,09:00:00,09:00:00,S3,1,\nT2,,,S2,2,\nT2,09:20:00,09:20:00,S1,3,\n",
    "calendar.txt": "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
    "W,1,1,1,1,1,0,0,20240101,20241231\n",
    "calendar_dates.txt": "service_id,date,exception_type\nW,20240304,2\nW,20240309,1\n",
    "shapes.txt": "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence,shape_dist_traveled\n"
    "SH,52.21,21.01,1,0\nSH,52.215,21.015,2,0.8\nSH,52.23,21.03,3,3.2\n",
    "frequencies.txt": "trip_id,start_time,end_time,headway_secs\nT2,09:00:00,12:00:00,600\n",
    "fare_attributes.txt": "fare_id,price,currency_type,payment_method,transfers\nF,2.50,EUR,0,\n",
    "fare_rules.txt": "fare_id,route_id\nF,R\n",
    "feed_info.txt": "feed_publisher_name,feed_publisher_url,feed_lang\nMe,https://example.org,pl\n",
}

METHODS = {"stored": 0, "deflate": 8, "deflate64": 9, "bzip2": 12, "lzma": 14, "xz": 95, "zstd": 93}


class Bits:
    """Bits packed LSB-first, as Deflate lays them out."""

    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, bits):
        self.acc |= value << self.n
        self.n += bits
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, c, length):  # a Huffman code goes out first bit first
        self.put(int(format(c, "0%db" % length)[::-1], 2), length)

    def symbol(self, s):  # the fixed literal/length code
        if s < 144:
            self.code(0x30 + s, 8)
        elif s < 256:
            self.code(0x190 + s - 144, 9)
        elif s < 280:
            self.code(s - 256, 7)
        else:
            self.code(0xC0 + s - 280, 8)

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def deflate64(data):
    """One fixed-code Deflate64 block of greedy matches up to 64 KiB back. Every
    match takes length code 285 (3 + 16 bits), so the seeds hold what only
    Deflate64 has: 285 as a long length and, in longer members, distance
    codes 30 and 31."""
    w = Bits()
    w.put(1, 1)
    w.put(1, 2)
    last, at = {}, 0
    while at < len(data):
        cand = last.get(data[at:at + 3]) if at + 3 <= len(data) else None
        length = 0
        if cand is not None and at - cand <= 65536:
            while at + length < len(data) and length < 65538 and data[cand + length] == data[at + length]:
                length += 1
        if length >= 3:
            w.symbol(285)
            w.put(length - 3, 16)
            dist, base = at - cand, 1
            for c in range(32):
                extra = 0 if c < 4 else c // 2 - 1
                if dist < base + (1 << extra):
                    w.code(c, 5)
                    w.put(dist - base, extra)
                    break
                base += 1 << extra
        else:
            w.symbol(data[at])
            length = 1
        for i in range(at, at + length):
            last[data[i:i + 3]] = i
        at += length
    w.symbol(256)
    return w.done()


def seven_zip(members, method):
    """The archive 7-Zip writes with `method` (its -mm= name); None without 7z."""
    if not shutil.which("7z"):
        return None
    with tempfile.TemporaryDirectory() as folder:
        for name, data in members:
            pathlib.Path(folder, name).write_bytes(data)
        subprocess.run(["7z", "a", "-tzip", "-mm=" + method, "out.zip"] + [n for n, _ in members], cwd=folder,
                       check=True, stdout=subprocess.DEVNULL)
        return pathlib.Path(folder, "out.zip").read_bytes()


def stored_members(data):
    """The (name, stored bytes) of each member of an archive, as packed."""
    out = []
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist():
            name_len, extra_len = struct.unpack_from("<HH", data, info.header_offset + 26)
            start = info.header_offset + 30 + name_len + extra_len
            out.append((info.filename, data[start:start + info.compress_size]))
    return out


def deflate64_seeds(texts):
    """Raw streams for the deflate64 target, each behind its mode byte (bit 0:
    plain Deflate; the rest: the piece size of the second decode): 7-Zip's own
    Deflate64 (dynamic codes) where 7z is installed, the fixed-code streams
    above, zlib's Deflate, and a run of empty fixed blocks."""
    seeds = []
    packed = seven_zip([("t%d.txt" % i, t) for i, t in enumerate(texts)], "Deflate64")
    for i, (_, stream) in enumerate(stored_members(packed) if packed else []):
        seeds.append(bytes([(i * 34) & 0xFE]) + stream)
    for i, text in enumerate(texts):
        seeds.append(bytes([(i * 50 + 2) & 0xFE]) + deflate64(text))
        c = zlib.compressobj(9 if i % 2 else 1, zlib.DEFLATED, -15)
        seeds.append(bytes([(i * 50 + 3) & 0xFF | 1]) + c.compress(text) + c.flush())
    w = Bits()
    for _ in range(400):
        w.put(0b0000000010, 10)
    w.put(1, 1)
    w.put(1, 2)
    w.symbol(256)
    seeds.append(b"\x10" + w.done())
    return seeds


def compress(method, data):
    if method == 0:
        return data
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == 9:
        return deflate64(data)
    if method == 12:
        return bz2.compress(data)
    if method == 14:
        filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}]
        props = lzma._encode_filter_properties(filters[0])
        body = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
        return bytes([9, 20]) + struct.pack("<H", len(props)) + props + body
    if method == 95:
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if method == 93:
        return zstandard.ZstdCompressor().compress(data)
    raise ValueError(method)


def archive(members, method):
    """A plain ZIP archive of (name, bytes) members, all with one method."""
    out, directory = bytearray(), bytearray()
    for name, data in members:
        raw = name.encode()
        stored = compress(method, data)
        crc = zlib.crc32(data)
        # bit 1 of the flags: the LZMA stream ends with a marker
        flags = 2 if method == 14 else 0
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, len(stored), len(data), len(raw), 0)
        out += raw + stored
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc, len(stored),
                                 len(data), len(raw), 0, 0, 0, 0, 0, offset) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory), len(out), 0)
    return bytes(out + directory + end)


def read_rows(text):
    rows = list(csv.reader(io.StringIO(text)))
    return (rows[0], rows[1:]) if rows else ([], [])


def write_rows(header, rows):
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    w.writerow(header)
    w.writerows(rows)
    return buf.getvalue()


def cut_down(files, trips_kept=2, rows_per_trip=25, points_per_shape=30, other_rows=5):
    """A real feed reduced to its first trips and the rows they reference."""
    tables = {name: read_rows(text) for name, text in files.items()}

    def column(name, col):
        header = tables.get(name, ([], []))[0]
        return header.index(col) if col in header else None

    def keep(name, col, values, cap=None):
        header, rows = tables.get(name, ([], []))
        i = column(name, col)
        if i is None:
            return
        kept = [r for r in rows if len(r) > i and r[i] in values]
        tables[name] = (header, kept[:cap] if cap else kept)

    def keep_each(name, col, values, most):
        """At most `most` rows for each of `values`; none when the column is missing."""
        if name not in tables:
            return
        header, rows = tables[name]
        i = column(name, col)
        per, kept = {}, []
        for r in rows:
            if i is not None and len(r) > i and r[i] in values and per.get(r[i], 0) < most:
                per[r[i]] = per.get(r[i], 0) + 1
                kept.append(r)
        tables[name] = (header, kept)

    header, trips = tables.get("trips.txt", ([], []))
    trips = trips[:trips_kept]
    tables["trips.txt"] = (header, trips)

    def values(name, col):
        i = column(name, col)
        return {r[i] for r in tables.get(name, ([], []))[1] if i is not None and len(r) > i}

    trip_ids = values("trips.txt", "trip_id")
    keep_each("stop_times.txt", "trip_id", trip_ids, rows_per_trip)
    stop_ids = values("stop_times.txt", "stop_id")
    keep("stops.txt", "stop_id", stop_ids)
    stop_ids |= values("stops.txt", "parent_station")
    keep("stops.txt", "stop_id", stop_ids)
    keep("routes.txt", "route_id", values("trips.txt", "route_id"))
    services = values("trips.txt", "service_id")
    keep("calendar.txt", "service_id", services)
    keep("calendar_dates.txt", "service_id", services, cap=10)
    keep("frequencies.txt", "trip_id", trip_ids)
    keep_each("shapes.txt", "shape_id", values("trips.txt", "shape_id"), points_per_shape)
    done = {"trips.txt", "stop_times.txt", "stops.txt", "routes.txt", "calendar.txt", "calendar_dates.txt",
            "frequencies.txt", "shapes.txt"}
    for name in tables:
        if name not in done:
            h, rows = tables[name]
            tables[name] = (h, rows[:other_rows])
    return {name: write_rows(h, rows) for name, (h, rows) in tables.items() if h}


def put(directory, data):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out", type=pathlib.Path)
    ap.add_argument("--data", type=pathlib.Path, help="the real feeds (default: shared/data/gtfs beside the checkout)")
    args = ap.parse_args()
    if args.data is None:
        here = pathlib.Path(__file__).resolve()
        found = [p / "shared" / "data" / "gtfs" for p in here.parents if (p / "shared" / "data" / "gtfs").is_dir()]
        args.data = found[0] if found else here.parent / "no-shared-data"
    methods = [m for m in METHODS.values() if m != 93 or zstandard]

    feeds = {"synthetic": SYNTHETIC}
    broken = []
    if args.data.is_dir():
        for path in sorted(args.data.glob("sample-*.zip")):
            with zipfile.ZipFile(path) as z:
                files = {n: z.read(n).decode("utf-8", "replace") for n in z.namelist() if n.endswith(".txt") and "/" not in n}
            feeds[path.stem] = cut_down(files)
        broken = [p.read_bytes() for p in sorted(args.data.glob("bad-*.zip")) if p.stat().st_size <= 8192]

    for number, (name, files) in enumerate(feeds.items()):
        members = [(n, t.encode()) for n, t in files.items()]
        # Every method for the synthetic feed; one each, in turn, for the real ones.
        for method in methods if name == "synthetic" else [methods[number % len(methods)], 8]:
            data = archive(members, method)
            for target in ("scan", "zip", "repair", "crop"):
                put(args.out / target, data)
            # The check target: family, reference and budget bytes, then the archive.
            put(args.out / "check", bytes([0x80 | number % 16, 0, 0, 0]) + data)
        for n, t in files.items():
            put(args.out / "csv", n.encode() + b"\n" + t.encode())
            put(args.out / "stream", n.encode() + b"\n" + t.encode())
    # What 7-Zip writes, as published feeds packed with it are: its Deflate64 (dynamic codes) and PPMd.
    for method in ("Deflate64", "PPMd"):
        data = seven_zip([(n, t.encode()) for n, t in SYNTHETIC.items()], method)
        for target in ("scan", "zip", "repair", "crop") if data else ():
            put(args.out / target, data)
    for data in broken:
        for target in ("scan", "zip", "repair", "crop"):
            put(args.out / target, data)
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                for n in z.namelist():
                    put(args.out / "csv", n.encode() + b"\n" + z.read(n))
                    put(args.out / "stream", n.encode() + b"\n" + z.read(n))
        except zipfile.BadZipFile:
            pass
    texts = [t.encode() for t in SYNTHETIC.values()] + [bytes(range(256)) * 300, b"abc" * 30000]
    texts.append(hashlib.sha256(b"seed").digest() * 600 + hashlib.sha256(b"other").digest() * 600)
    for data in deflate64_seeds(texts):
        put(args.out / "deflate64", data)
    # The expanded target: a call byte, five budget bytes, then stop_times rows
    # to repeat; each budget once near the row count, the rest unlimited.
    rows = b"T1,08:00:00,08:00:00,S1,1\nT1,08:05:00,08:06:00,S2,2\nT2,09:00:00,09:00:00,S3,1\n"
    for call in (0, 1, 2):
        for budget in range(5):
            picks = [6, 5, 5, 5, 3]
            picks[budget] = 4 if budget < 4 else 1
            put(args.out / "expanded", bytes([call] + picks) + rows)
        put(args.out / "expanded", bytes([call, 6, 5, 5, 5, 3]) + b"T1,08:00:00,x,S1,1,extra\n\n")
    # The grown target: a shape, its size, then text for names; each shape small and at its largest.
    for shape in range(5):
        for size in (0, 31):
            put(args.out / "grown", bytes([shape, size]) + b"ab")
    for target in sorted(p.name for p in args.out.iterdir()):
        print(f"{target}: {len(list((args.out / target).iterdir()))} seeds")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Generate a synthetic but plausible GTFS Schedule feed for benchmarking.

    python3 bench/gen_feed.py --stop-times 5000000 --out /tmp/feed5m.zip [--profile dirty]

The output is a pure function of the arguments: the same seed gives a
byte-identical archive. stop_times.txt holds exactly --stop-times rows.

The clean profile raises almost no notices. The dirty one looks like the
feeds people publish: long stop ids, short trips over dense shapes, vehicle
blocks whose trips overlap, stops placed off their shapes, route types
outside the base set, zone fares, frequencies and many calendar exceptions.
"""

import argparse
import bisect
import datetime as dt
import heapq
import math
import os
import random
import re
import sys
import time
import zipfile

# A city-sized box; geometry is built in local metres and projected at output.
LAT0, LAT1 = 40.600000, 40.880000
LON0, LON1 = -74.030000, -73.750000
M_PER_DEG_LAT = 110_574.0
M_PER_DEG_LON = 111_320.0 * math.cos(math.radians((LAT0 + LAT1) / 2))
WIDTH = (LON1 - LON0) * M_PER_DEG_LON
HEIGHT = (LAT1 - LAT0) * M_PER_DEG_LAT
MARGIN = 400.0

BUS_CELL = 200.0    # bus routes crossing the same cell share its stop
RAIL_CELL = 600.0   # likewise for rail stations
STOP_TIMES_PER_ROUTE = 25_000
DIRTY_STOP_TIMES_PER_ROUTE = 4_400  # more, shorter routes: shapes outnumber trips
ZONE_CELL = 5000.0  # fare zones of the dirty profile

ZIP_DATE = (2025, 1, 1, 0, 0, 0)  # fixed so output bytes are reproducible
CHUNK_ROWS = 100_000

SERVICES = ("WKD", "SAT", "SUN")
SERVICE_SHARE = {"WKD": 0.62, "SAT": 0.21, "SUN": 0.17}
# Relative departures per hour of the service day; hours >= 24 run past
# midnight and yield times such as 25:10:00.
PROFILE = {
    "WKD": (5, [0.5, 1.0, 1.7, 1.7, 1.2, 0.9, 0.9, 0.9, 0.9, 1.0, 1.3, 1.6,
                1.7, 1.3, 0.9, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2]),
    "SAT": (6, [0.4, 0.6, 0.8, 1.0, 1.1, 1.1, 1.1, 1.1, 1.1, 1.1, 1.1, 1.1,
                1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3]),
    "SUN": (7, [0.4, 0.6, 0.8, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
                0.8, 0.6, 0.5, 0.4, 0.3, 0.2]),
}
# Running-time multipliers: trips in the peaks take longer than at night.
SPEED_CLASSES = (0.85, 1.0, 1.12, 1.25)

AGENCIES = [
    ("CMT", "Central Metro Transit", "https://transit.example.org",
     "+1 212-555-0100"),
    ("HBL", "Harbor Bus Lines", "https://harborbus.example.com",
     "+1 718-555-0142"),
    ("NVX", "Northvale Express", "https://northvale.example.net",
     "+1 914-555-0177"),
]
AGENCY_PREFIX = ("", "H", "X")

STREETS = [
    "Atlantic", "Bedford", "Clinton", "Delancey", "Essex", "Fulton", "Grand",
    "Hudson", "Irving", "Jay", "Kent", "Lafayette", "Madison", "Nassau",
    "Orchard", "Pearl", "Quincy", "Rivington", "Spring", "Thompson", "Union",
    "Varick", "Warren", "Wythe", "Bleecker", "Canal", "Dean", "Elm", "Flatbush",
    "Greene", "Henry", "Lexington", "Morton", "Norfolk", "Prince", "Rector",
    "Stanton", "Vesey", "Water", "York", "Park", "Linden", "Myrtle", "Halsey",
]
STREET_KIND = ["St", "St", "St", "Av", "Blvd", "Rd", "Pl"]
RAIL_COLORS = ["EE352E", "00933C", "0039A6", "FF6319", "B933AD", "FCCC0A",
               "6CBE45", "A7A9AC", "996633", "00ADD0"]
BUS_COLORS = ["1D5FA8", "0B7A75", "7A2E8E", "B5121B", "2E6E1F", "005DAA"]


def ordinal(n):
    if 10 <= n % 100 <= 20:
        return f"{n}th"
    return f"{n}{ {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th') }"


def cross_street(iy):
    name = STREETS[iy % len(STREETS)]
    kind = STREET_KIND[(iy // len(STREETS) + iy) % len(STREET_KIND)]
    return f"{name} {kind}"


def avenue(ix):
    return f"{ordinal(ix + 1)} Av"


def csv_field(s):
    if any(c in s for c in ',"\r\n'):
        return '"' + s.replace('"', '""') + '"'
    return s


def to_lat(y):
    return LAT0 + y / M_PER_DEG_LAT


def to_lon(x):
    return LON0 + x / M_PER_DEG_LON


def plain_stop_id(idx):
    return f"S{idx + 1:06d}"


def regional_stop_id(idx):
    # the shape of ids in national stop registers: country, district, number
    return f"de:{9162 + idx % 7:05d}:{idx + 1:06d}"


class Stops:
    """stop rows: [stop_id, code, name, x, y, location_type, parent, wheelchair, platform_code]"""

    def __init__(self, rng, stop_id=plain_stop_id):
        self.rng = rng
        self.stop_id = stop_id
        self.rows = []
        self.bus_cells = {}
        self.rail_cells = {}
        self.platforms = {}

    def _add(self, code, name, x, y, loc_type, parent, platform_code=""):
        idx = len(self.rows)
        wc = self.rng.choices((0, 1, 2), (2, 7, 1))[0]
        self.rows.append([self.stop_id(idx), code, name, x, y, loc_type,
                          parent, wc, platform_code])
        return idx

    def bus_stop(self, x, y):
        cell = (int(x // BUS_CELL), int(y // BUS_CELL))
        idx = self.bus_cells.get(cell)
        if idx is None:
            name = f"{cross_street(cell[1])} & {avenue(cell[0])}"
            idx = self._add(str(10000 + len(self.bus_cells)), name, x, y, 0, -1)
            self.bus_cells[cell] = idx
        return idx

    def station(self, x, y):
        cell = (int(x // RAIL_CELL), int(y // RAIL_CELL))
        idx = self.rail_cells.get(cell)
        if idx is None:
            iy = int(y // BUS_CELL)
            name = f"{cross_street(iy)} / {avenue(int(x // BUS_CELL))}"
            idx = self._add("", name, x, y, 1, -1)
            self.rail_cells[cell] = idx
        return idx

    def platform(self, station, direction):
        key = (station, direction)
        idx = self.platforms.get(key)
        if idx is None:
            st = self.rows[station]
            off = 9.0 if direction == 0 else -9.0
            idx = self._add("", f"{st[2]} Platform {direction + 1}",
                            st[3] + off, st[4], 0, station, str(direction + 1))
            self.platforms[key] = idx
        return idx


def headsign(stops, idx):
    row = stops.rows[idx]
    return stops.rows[row[6]][2] if row[6] >= 0 else row[2]


def dist(a, b):
    return math.hypot(a[0] - b[0], a[1] - b[1])


def inside(x, y):
    return MARGIN <= x <= WIDTH - MARGIN and MARGIN <= y <= HEIGHT - MARGIN


def walk(rng, want, step_lo, step_hi, turn, snap, min_gap):
    """A route as a heading-biased random walk; snap() maps a point to a stop."""
    while True:
        x = rng.uniform(WIDTH * 0.15, WIDTH * 0.85)
        y = rng.uniform(HEIGHT * 0.15, HEIGHT * 0.85)
        heading = rng.choice((0.0, 90.0, 180.0, 270.0))
        path, seen = [], set()
        tries = 0
        while len(path) < want and tries < want * 8:
            tries += 1
            if rng.random() < turn[0]:
                heading += rng.choice((-1, 1)) * turn[1]
            step = rng.uniform(step_lo, step_hi)
            h = math.radians(heading + rng.uniform(-4, 4))
            nx, ny = x + step * math.cos(h), y + step * math.sin(h)
            if not inside(nx, ny):
                heading += rng.choice((90.0, 180.0, 270.0))
                continue
            idx, px, py = snap(nx, ny)
            if idx in seen or (path and dist(path[-1][1:], (px, py)) < min_gap):
                x, y = nx, ny
                continue
            seen.add(idx)
            path.append((idx, px, py))
            x, y = px, py
        if len(path) >= min(want, 8):
            return path


def build_shape(rng, pts, per_shape):
    """Densify a polyline; returns ([(x, y, dist)], dist at each input point)."""
    seg = [dist(pts[i], pts[i + 1]) for i in range(len(pts) - 1)]
    total = sum(seg) or 1.0
    extra = max(0, per_shape - len(pts))
    out = [(pts[0][0], pts[0][1])]
    vertex = [0]
    for i, length in enumerate(seg):
        n = int(round(extra * length / total))
        (ax, ay), (bx, by) = pts[i], pts[i + 1]
        # streets are not ruler-straight: a gentle bump perpendicular to the segment
        amp = rng.uniform(-0.015, 0.015) * length
        nxp, nyp = (-(by - ay) / (length or 1.0), (bx - ax) / (length or 1.0))
        for k in range(1, n + 1):
            t = k / (n + 1)
            b = amp * math.sin(math.pi * t)
            out.append((ax + (bx - ax) * t + nxp * b, ay + (by - ay) * t + nyp * b))
        out.append((bx, by))
        vertex.append(len(out) - 1)
    cum = [0.0]
    for i in range(1, len(out)):
        cum.append(cum[-1] + dist(out[i - 1], out[i]))
    return [(p[0], p[1], d) for p, d in zip(out, cum)], [cum[v] for v in vertex]


class Pattern:
    """One route direction: stop sequence, shape, running times and row tails."""

    def __init__(self, rng, route, direction, stop_idx, shape_id, shape_dists,
                 stops, is_rail, seq_step, with_dist=True):
        self.route = route
        self.direction = direction
        self.stops = stop_idx
        self.shape_id = shape_id
        n = len(stop_idx)
        self.n = n
        speed = rng.uniform(10.0, 13.0) if is_rail else rng.uniform(4.2, 6.5)
        dwell = 30 if is_rail else 0
        seg_secs = [max(30.0, (shape_dists[i + 1] - shape_dists[i]) / speed *
                        rng.uniform(0.9, 1.1)) for i in range(n - 1)]
        self.offsets = []
        for f in SPEED_CLASSES:
            arr, dep = [0], [0]
            for i, s in enumerate(seg_secs):
                a = dep[-1] + max(30, int(round(s * f)))
                arr.append(a)
                dep.append(a + (dwell if i + 1 < n - 1 else 0))
            self.offsets.append((arr, dep))
        self.mid, self.last = [], []
        rows = stops.rows
        for i, s in enumerate(stop_idx):
            tp = 1 if is_rail or i == 0 or i == n - 1 or i % 5 == 0 else 0
            drop = 1 if i == 0 else 0
            pick = 1 if i == n - 1 else 0
            d = f"{shape_dists[i]:.1f}" if with_dist else ""
            sid = rows[s][0]
            seq = (i + 1) * seq_step
            self.mid.append(f"{sid},{seq},{pick},{drop},{d},{tp}")
            self.last.append(f"{sid},{seq},1,{drop},{d},{tp}")
        self.headsign = headsign(stops, stop_idx[-1])


def fit_trip_lengths(groups, target):
    """Trip counts per group so that stop_time rows sum to exactly target.

    groups: list of [pattern_len, share]. Returns per group a list of trip
    lengths; a few short-turn trips absorb the remainder."""
    counts = [int(share // n) for n, share in groups]
    left = target - sum(c * g[0] for c, g in zip(counts, groups))
    changed = True
    while changed:
        changed = False
        order = sorted(range(len(groups)),
                       key=lambda i: groups[i][1] - counts[i] * groups[i][0],
                       reverse=True)
        for i in order:
            if groups[i][0] <= left:
                counts[i] += 1
                left -= groups[i][0]
                changed = True
    lengths = [[g[0]] * c for g, c in zip(groups, counts)]
    if left:
        longest = max(range(len(groups)), key=lambda i: groups[i][0])
        if left == 1:
            # a lone row cannot be a trip: cut one full trip short by one instead
            if lengths[longest]:
                lengths[longest][-1] -= 1
                left = 2
            else:
                raise SystemExit("--stop-times too small for the generated routes")
        lengths[longest].append(left)
    return lengths


def start_times(svc, n, phase):
    """n departures spread by the service's hourly demand profile."""
    first, weights = PROFILE[svc]
    cum = [0.0]
    for w in weights:
        cum.append(cum[-1] + w)
    out = []
    for j in range(n):
        q = (j + phase) / n * cum[-1]
        h = min(bisect.bisect_right(cum, q) - 1, len(weights) - 1)
        frac = (q - cum[h]) / weights[h]
        out.append(int(round((first + h + frac) * 60)) * 60)
    return out


def speed_class(svc, start):
    h = start // 3600
    if h < 6 or h >= 22:
        return 0
    if svc != "WKD":
        return 1
    if h in (7, 8, 16, 17, 18):
        return 3
    if h in (6, 9, 15, 19):
        return 2
    return 1


def us_holidays(year):
    def nth(month, weekday, n):
        d = dt.date(year, month, 1)
        d += dt.timedelta(days=(weekday - d.weekday()) % 7)
        return d + dt.timedelta(weeks=n - 1)

    def last(month, weekday):
        d = dt.date(year, month + 1, 1) - dt.timedelta(days=1)
        return d - dt.timedelta(days=(d.weekday() - weekday) % 7)

    return [dt.date(year, 1, 1), nth(1, 0, 3), nth(2, 0, 3), last(5, 0),
            dt.date(year, 6, 19), dt.date(year, 7, 4), nth(9, 0, 1),
            nth(10, 0, 2), dt.date(year, 11, 11), nth(11, 3, 4),
            nth(11, 3, 4) + dt.timedelta(days=1), dt.date(year, 12, 25)]


def zinfo(name):
    zi = zipfile.ZipInfo(name, date_time=ZIP_DATE)
    zi.compress_type = zipfile.ZIP_DEFLATED
    zi._compresslevel = 6  # 3.13 keeps this name as an alias of compress_level
    zi.external_attr = 0o644 << 16
    return zi


class Writer:
    def __init__(self, path, eol):
        self.zf = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6)
        self.eol = eol
        self.stats = []

    def small(self, name, header, rows):
        text = self.eol.join([header] + rows) + self.eol
        self.zf.writestr(zinfo(name), text.encode("utf-8"))
        self.stats.append((name, len(rows)))

    def stream(self, name, header, chunks):
        """chunks yields lists of row strings; written as they come."""
        n = 0
        with self.zf.open(zinfo(name), "w", force_zip64=True) as f:
            f.write((header + self.eol).encode("utf-8"))
            for rows in chunks:
                if rows:
                    f.write((self.eol.join(rows) + self.eol).encode("utf-8"))
                    n += len(rows)
        self.stats.append((name, n))

    def close(self):
        self.zf.close()


def generate(args):
    rng = random.Random(args.seed)
    dirty = args.profile == "dirty"
    # Draws only the dirty profile makes come from their own stream, so the
    # clean profile's output does not depend on them.
    drng = random.Random(args.seed * 7919 + 17)
    target = args.stop_times
    if target < 10:
        raise SystemExit("--stop-times must be at least 10")
    per_shape = args.shape_points_per_shape or (400 if dirty else 300)
    start = dt.datetime.strptime(args.start_date, "%Y%m%d").date()
    end = start + dt.timedelta(days=364)
    ymd = lambda d: d.strftime("%Y%m%d")

    n_agencies = rng.choice((1, 2, 2, 3))
    n_routes = max(3, round(target / (DIRTY_STOP_TIMES_PER_ROUTE if dirty else STOP_TIMES_PER_ROUTE)))
    n_rail = max(1, n_routes // 12)

    stops = Stops(rng, regional_stop_id if dirty else plain_stop_id)

    def snap_bus(x, y):
        i = stops.bus_stop(x, y)
        r = stops.rows[i]
        return i, r[3], r[4]

    def snap_rail(x, y):
        i = stops.station(x, y)
        r = stops.rows[i]
        return i, r[3], r[4]

    routes = []      # [route_id, agency, short, long, type, color, text_color, weight, layover]
    patterns = []    # per route: (pattern dir 0, pattern dir 1)
    shapes = []      # (shape_id, [(x, y, dist)])
    seq_steps = [1] + [rng.choice((1, 1, 5, 10)) for _ in range(2)]
    bus_no = [0, 0, 0]
    for r in range(n_routes):
        is_rail = r < n_rail
        route_id = f"R{r + 1}"
        if is_rail:
            agency = 0
            path = walk(rng, rng.randint(22, 38) if dirty else rng.randint(12, 28),
                        900, 1600, (0.25, 30.0), snap_rail, 500)
            k = r
            short = chr(ord("A") + k % 26) + (str(k // 26 + 1) if k >= 26 else "")
            color, text_color = RAIL_COLORS[r % len(RAIL_COLORS)], "FFFFFF"
            weight = 2.0 * rng.uniform(0.8, 1.2)
        else:
            agency = 0 if n_agencies == 1 or rng.random() < 0.7 else rng.randrange(1, n_agencies)
            path = walk(rng, rng.randint(24, 36) if dirty else rng.randint(18, 70),
                        230, 420, (0.12, 90.0), snap_bus, 90)
            bus_no[agency] += 1
            short = f"{AGENCY_PREFIX[agency]}{bus_no[agency]}"
            color = BUS_COLORS[r % len(BUS_COLORS)]
            text_color = "FFFFFF"
            weight = rng.uniform(0.5, 1.5)
        a_name = headsign(stops, path[0][0])
        b_name = headsign(stops, path[-1][0])
        long_name = f"{a_name} - {b_name}"
        if r % 5 == 2:
            mid = re.split(" & | / ", stops.rows[path[len(path) // 2][0]][2])[0]
            long_name += f", via {mid}"
        pts = [(p[1], p[2]) for p in path]
        sh0, d0 = build_shape(rng, pts, per_shape)
        sh1, d1 = build_shape(rng, pts[::-1], per_shape)
        sid0, sid1 = f"SH_{route_id}_0", f"SH_{route_id}_1"
        shapes.append((sid0, sh0))
        shapes.append((sid1, sh1))
        idx0 = [p[0] for p in path]
        idx1 = idx0[::-1]
        if is_rail:
            idx0 = [stops.platform(s, 0) for s in idx0]
            idx1 = [stops.platform(s, 1) for s in idx1]
        step = seq_steps[agency]
        # many feeds give distances on their shapes but not on every stop time:
        # those trips have to be placed against the shape
        with_dist = not dirty or drng.random() >= 0.35
        p0 = Pattern(rng, r, 0, idx0, sid0, d0, stops, is_rail, step, with_dist)
        p1 = Pattern(rng, r, 1, idx1, sid1, d1, stops, is_rail, step, with_dist)
        patterns.append((p0, p1))
        route_type = 1 if is_rail else 3
        if dirty and drng.random() < 0.25:
            # extended route types, common in published feeds
            route_type = drng.choice((100, 109, 400) if is_rail else (700, 702, 704, 715))
        routes.append([route_id, agency, short, long_name, route_type,
                       color, text_color, weight, rng.randint(4, 12) * 60])

    # Share the row budget across route x service x direction.
    wsum = sum(rt[7] for rt in routes)
    keys, groups = [], []
    for r, rt in enumerate(routes):
        for svc in SERVICES:
            for d in (0, 1):
                n = patterns[r][d].n
                keys.append((r, svc, d))
                groups.append([n, target * rt[7] / wsum * SERVICE_SHARE[svc] / 2])
    lengths = dict(zip(keys, fit_trip_lengths(groups, target)))

    # trips: [route, svc, dir, start, length, speed_class, block]
    trips = []
    for r, rt in enumerate(routes):
        for svc in SERVICES:
            day = []
            for d in (0, 1):
                lens = lengths[(r, svc, d)]
                if not lens:
                    continue
                full = [x for x in lens if x == patterns[r][d].n]
                short = [x for x in lens if x != patterns[r][d].n]
                starts = start_times(svc, len(lens), 0.25 + 0.5 * d)
                # short-turns run late in the evening
                order = full + short
                for s, ln in zip(starts, order):
                    day.append([r, svc, d, s, ln, speed_class(svc, s), None])
            # Chain trips into vehicle blocks: a vehicle waits at the terminal
            # where its last trip ended until its layover has passed.
            day.sort(key=lambda t: (t[3], t[2]))
            waiting = ([], [])
            vehicles = 0
            for t in day:
                _, _, d, s, ln, cls, _ = t
                pat = patterns[r][d]
                q = waiting[d]
                if q and q[0][0] <= s:
                    _, v = heapq.heappop(q)
                else:
                    v = vehicles
                    vehicles += 1
                if not dirty:
                    t[6] = f"{rt[0]}_{svc}_{v + 1:03d}"
                elif r % 40 == 7:
                    # one block for a whole service day: past the pair-check cap
                    t[6] = f"{rt[0]}_{svc}_ALL"
                else:
                    # four vehicles filed under one block: their trips overlap
                    t[6] = f"{rt[0]}_{svc}_{v // 4 + 1:03d}"
                if ln == pat.n:
                    arr = pat.offsets[cls][0]
                    heapq.heappush(waiting[1 - d], (s + arr[-1] + rt[8], v))
            day.sort(key=lambda t: (t[2], t[3]))
            trips.extend(day)

    max_time = max(t[3] + patterns[t[0]][t[2]].offsets[t[5]][1][t[4] - 1] for t in trips)
    times = [f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}"
             for s in range(max_time + 1)]

    per_route = [0] * len(routes)
    trip_ids = []
    for t in trips:
        r = t[0]
        per_route[r] += 1
        s = t[3]
        trip_ids.append(f"{routes[r][0]}_{t[1]}_{s // 3600:02d}{s // 60 % 60:02d}_{per_route[r]:04d}")

    w = Writer(args.out, "\r\n" if args.crlf else "\n")

    w.small("agency.txt",
            "agency_id,agency_name,agency_url,agency_timezone,agency_lang,agency_phone",
            [f"{a[0]},{a[1]},{a[2]},America/New_York,en,{a[3]}"
             for a in AGENCIES[:n_agencies]])

    stop_rows = []
    zones = set()
    for s in stops.rows:
        parent = stops.rows[s[6]][0] if s[6] >= 0 else ""
        x, y = s[3], s[4]
        row = (f"{s[0]},{s[1]},{csv_field(s[2])},{{lat}},{{lon}},{s[5]},{parent},{s[7]},{s[8]}")
        if dirty:
            zone = f"Z{int(x // ZONE_CELL)}-{int(y // ZONE_CELL)}"
            zones.add(zone)
            if s[5] == 0 and drng.random() < 0.03:
                # a stop filed a few hundred metres from where its routes pass
                a = drng.uniform(0, 2 * math.pi)
                off = drng.uniform(250, 700)
                x, y = x + off * math.cos(a), y + off * math.sin(a)
            row += f",{zone}"
        stop_rows.append(row.format(lat=f"{to_lat(y):.6f}", lon=f"{to_lon(x):.6f}"))
    w.small("stops.txt",
            "stop_id,stop_code,stop_name,stop_lat,stop_lon,location_type,"
            "parent_station,wheelchair_boarding,platform_code" + (",zone_id" if dirty else ""),
            stop_rows)

    w.small("routes.txt",
            "route_id,agency_id,route_short_name,route_long_name,route_type,"
            "route_color,route_text_color,route_sort_order",
            [f"{rt[0]},{AGENCIES[rt[1]][0]},{rt[2]},{csv_field(rt[3])},{rt[4]},"
             f"{rt[5]},{rt[6]},{i + 1}" for i, rt in enumerate(routes)])

    trip_rows = []
    for t, tid in zip(trips, trip_ids):
        pat = patterns[t[0]][t[2]]
        head = pat.headsign if t[4] == pat.n else headsign(stops, pat.stops[t[4] - 1])
        trip_rows.append(f"{routes[t[0]][0]},{t[1]},{tid},{csv_field(head)},{t[2]},"
                         f"{t[6]},{pat.shape_id},{1 if t[3] % 420 else 2}")
    w.small("trips.txt",
            "route_id,service_id,trip_id,trip_headsign,direction_id,block_id,"
            "shape_id,wheelchair_accessible", trip_rows)
    del trip_rows

    w.small("calendar.txt",
            "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,"
            "start_date,end_date",
            [f"WKD,1,1,1,1,1,0,0,{ymd(start)},{ymd(end)}",
             f"SAT,0,0,0,0,0,1,0,{ymd(start)},{ymd(end)}",
             f"SUN,0,0,0,0,0,0,1,{ymd(start)},{ymd(end)}"])

    cd_rows = []
    for hol in sorted(set(us_holidays(start.year) + us_holidays(start.year + 1))):
        if not start <= hol <= end or hol.weekday() == 6:
            continue
        regular = "WKD" if hol.weekday() < 5 else "SAT"
        cd_rows.append(f"{regular},{ymd(hol)},2")
        cd_rows.append(f"SUN,{ymd(hol)},1")
    if dirty:
        # timetable changes through the year: days dropped and days added
        for svc in SERVICES:
            for _ in range(90):
                day = start + dt.timedelta(days=drng.randrange(365))
                cd_rows.append(f"{svc},{ymd(day)},{drng.choice((1, 2, 2))}")
    w.small("calendar_dates.txt", "service_id,date,exception_type", cd_rows)

    if dirty:
        write_fares(w, sorted(zones), routes, n_rail, AGENCIES[0][0])
        freq_rows = []
        for t, tid in zip(trips, trip_ids):
            if drng.random() >= 0.02:
                continue
            s = t[3]
            freq_rows.append(f"{tid},{times[s]},{times[min(s + 3600, max_time)]},600,0")
            if drng.random() < 0.2:
                # a second window that overlaps the first
                freq_rows.append(f"{tid},{times[min(s + 1800, max_time)]},"
                                 f"{times[min(s + 5400, max_time)]},900,0")
        w.small("frequencies.txt", "trip_id,start_time,end_time,headway_secs,exact_times",
                freq_rows)

    def shape_chunks():
        buf = []
        for sid, pts in shapes:
            if dirty:
                # traced shapes repeat a point now and then
                seq = 0
                for x, y, d in pts:
                    for _ in range(2 if drng.random() < 0.04 else 1):
                        seq += 1
                        buf.append(f"{sid},{to_lat(y):.6f},{to_lon(x):.6f},{seq},{d:.1f}")
            else:
                buf.extend(f"{sid},{to_lat(y):.6f},{to_lon(x):.6f},{i + 1},{d:.1f}"
                           for i, (x, y, d) in enumerate(pts))
            if len(buf) >= CHUNK_ROWS:
                yield buf
                buf = []
        yield buf

    w.stream("shapes.txt",
             "shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence,shape_dist_traveled",
             shape_chunks())

    def stop_time_chunks():
        T = times
        buf = []
        for t, tid in zip(trips, trip_ids):
            pat = patterns[t[0]][t[2]]
            arr, dep = pat.offsets[t[5]]
            s = t[3]
            m = t[4]
            if m == pat.n:
                buf.extend([f"{tid},{T[s + a]},{T[s + b]},{x}"
                            for a, b, x in zip(arr, dep, pat.mid)])
            else:
                buf.extend([f"{tid},{T[s + a]},{T[s + b]},{x}"
                            for a, b, x in zip(arr[:m - 1], dep[:m - 1], pat.mid)])
                # a short-turn ends here: arrival only, nobody boards
                a = arr[m - 1]
                buf.append(f"{tid},{T[s + a]},{T[s + a]},{pat.last[m - 1]}")
            if len(buf) >= CHUNK_ROWS:
                yield buf
                buf = []
        yield buf

    w.stream("stop_times.txt",
             "trip_id,arrival_time,departure_time,stop_id,stop_sequence,"
             "pickup_type,drop_off_type,shape_dist_traveled,timepoint",
             stop_time_chunks())

    w.small("feed_info.txt",
            "feed_publisher_name,feed_publisher_url,feed_lang,feed_start_date,"
            "feed_end_date,feed_version,feed_contact_email",
            [f"{AGENCIES[0][1]},{AGENCIES[0][2]},en,{ymd(start)},{ymd(end)},"
             f"{ymd(start)}-s{args.seed}-{target},gtfs@transit.example.org"])
    w.close()
    return w.stats


def write_fares(w, zones, routes, n_rail, agency_id):
    """Zone fares: a price by how many zones a ride crosses, and rail fares by route."""
    def cell(z):
        return tuple(int(v) for v in z[1:].split("-"))
    far = max(max(abs(a[0] - b[0]), abs(a[1] - b[1]))
              for a in map(cell, zones) for b in map(cell, zones)) if zones else 0
    attrs = [f"F{k},{2.75 + 0.5 * k:.2f},USD,{k % 2},{'' if k < 3 else 1},{agency_id},"
             f"{5400 if k < 3 else ''}" for k in range(far + 1)]
    attrs.append(f"RAIL,4.50,USD,1,0,{agency_id},")
    w.small("fare_attributes.txt",
            "fare_id,price,currency_type,payment_method,transfers,agency_id,transfer_duration",
            attrs)
    rules = []
    for o in zones:
        for d in zones:
            (ox, oy), (dx, dy) = cell(o), cell(d)
            rules.append(f"F{max(abs(ox - dx), abs(oy - dy))},,{o},{d},")
    for r in range(n_rail):
        rules.append(f"RAIL,{routes[r][0]},,,")
    for z in zones[::3]:
        rules.append(f"F0,,,,{z}")
    w.small("fare_rules.txt", "fare_id,route_id,origin_id,destination_id,contains_id", rules)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    ap.add_argument("--stop-times", type=int, default=100_000,
                    help="exact number of stop_times.txt rows (default 100000)")
    ap.add_argument("--out", required=True, help="output .zip path")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--shape-points-per-shape", type=int, default=None,
                    help="points per shape (default 300, or 400 for the dirty profile)")
    ap.add_argument("--profile", choices=("clean", "dirty"), default="clean",
                    help="clean: almost no notices; dirty: what real feeds carry")
    ap.add_argument("--start-date", default="20250101",
                    help="first service day, YYYYMMDD; services run one year")
    ap.add_argument("--crlf", action="store_true", help="CRLF line endings")
    args = ap.parse_args(argv)

    t0 = time.perf_counter()
    stats = generate(args)
    elapsed = time.perf_counter() - t0

    with zipfile.ZipFile(args.out) as zf:
        info = {zi.filename: zi for zi in zf.infolist()}
    print(f"{'member':<20} {'rows':>12} {'bytes':>14} {'deflated':>14}")
    tot_u = tot_c = 0
    for name, rows in stats:
        zi = info[name]
        tot_u += zi.file_size
        tot_c += zi.compress_size
        print(f"{name:<20} {rows:>12,} {zi.file_size:>14,} {zi.compress_size:>14,}")
    print(f"{'total':<20} {'':>12} {tot_u:>14,} {tot_c:>14,}")
    print(f"wrote {args.out}: {os.path.getsize(args.out):,} bytes in {elapsed:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

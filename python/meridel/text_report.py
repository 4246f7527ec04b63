"""Readable reports of the three functions' results for the command line."""

from __future__ import annotations

import collections
import datetime as _dt
import json
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from .codes import SEVERITIES, describe
from .results import CropReport, Notice, Readiness, RepairReport, ScanReport

SAMPLES_PER_CODE = 3
_LOCATION_KEYS = ("filename", "csvRowNumber", "fieldName", "fieldValue")
_COLOURS = {"ERROR": "31", "WARNING": "33", "INFO": "36", "bold": "1", "dim": "2", "green": "32"}


class Style:
    """ANSI colour when enabled, plain text otherwise."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled

    def __call__(self, text: str, kind: str) -> str:
        if not self.enabled or kind not in _COLOURS:
            return text
        return f"\033[{_COLOURS[kind]}m{text}\033[0m"


def plural(count: int, word: str, words: Optional[str] = None) -> str:
    return f"{count} {word if count == 1 else (words or word + 's')}"


def _quote(value: Any, limit: int = 60) -> str:
    if isinstance(value, str):
        if len(value) > limit:
            value = value[:limit] + "…"
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        shown = ", ".join(_quote(v, 30) for v in value[:5])
        return f"[{shown}{', …' if len(value) > 5 else ''}]"
    return json.dumps(value)


def location(context: Mapping[str, Any]) -> str:
    """Where a notice points, e.g. `stops.txt:49 stop_lat = "-200"`."""
    parts = []
    filename, row = context.get("filename"), context.get("csvRowNumber")
    if filename is not None and row is not None:
        parts.append(f"{filename}:{row}")
    elif filename is not None:
        parts.append(str(filename))
    elif row is not None:
        parts.append(f"row {row}")
    if "fieldName" in context and "fieldValue" in context:
        parts.append(f"{context['fieldName']} = {_quote(context['fieldValue'])}")
    elif "fieldName" in context:
        parts.append(str(context["fieldName"]))
    rest = [f"{key} {_quote(value)}" for key, value in context.items() if key not in _LOCATION_KEYS]
    if rest:
        parts.append(("(" + ", ".join(rest) + ")") if parts else ", ".join(rest))
    return " ".join(parts) if parts else "(the feed as a whole)"


def severity_counts(notices: Iterable[Notice]) -> Dict[str, int]:
    counts = {s: 0 for s in SEVERITIES}
    for n in notices:
        counts[n["severity"]] = counts.get(n["severity"], 0) + 1
    return counts


def totals(counts: Mapping[str, int]) -> str:
    return ", ".join([plural(counts["ERROR"], "error"), plural(counts["WARNING"], "warning"),
                      f"{counts['INFO']} info"])


def grouped(notices: Sequence[Notice]) -> List[Tuple[str, List[Tuple[str, List[Notice]]]]]:
    """Notices by severity (ERROR first), then by code in name order."""
    by: Dict[str, Dict[str, List[Notice]]] = {s: collections.defaultdict(list) for s in SEVERITIES}
    for n in notices:
        by.setdefault(n["severity"], collections.defaultdict(list))[n["code"]].append(n)
    return [(s, sorted(codes.items())) for s, codes in by.items() if codes]


def notice_lines(notices: Sequence[Notice], style: Style, indent: str = "  ") -> List[str]:
    lines = []
    groups = grouped(notices)
    width = max((len(code) for _, codes in groups for code, _ in codes), default=0)
    for severity, codes in groups:
        total = sum(len(ns) for _, ns in codes)
        lines.append(style(f"{severity} ({plural(total, 'notice')}, {plural(len(codes), 'code')})", severity))
        for code, ns in codes:
            lines.append(f"{indent}{style(code.ljust(width), 'bold')} {len(ns):>7}  {describe(code)}")
            for n in ns[:SAMPLES_PER_CODE]:
                lines.append(f"{indent}    {style(location(n['context']), 'dim')}")
            if len(ns) > SAMPLES_PER_CODE:
                lines.append(f"{indent}    {style(f'… and {len(ns) - SAMPLES_PER_CODE} more', 'dim')}")
    return lines


def _window_days(window: Sequence[str]) -> Optional[int]:
    try:
        first, last = (_dt.datetime.strptime(d, "%Y%m%d").date() for d in window)
    except ValueError:
        return None
    return (last - first).days + 1


def window_text(window: Optional[Sequence[str]]) -> str:
    if not window:
        return "unknown (no service dates)"
    days = _window_days(window)
    return f"{window[0]} .. {window[1]}" + (f" ({plural(days, 'day')})" if days else "")


def bounds_text(bounds: Sequence[float]) -> str:
    min_lon, min_lat, max_lon, max_lat = bounds
    text = f"longitude {min_lon:.5f} .. {max_lon:.5f}, latitude {min_lat:.5f} .. {max_lat:.5f}"
    if not (-180 <= min_lon <= max_lon <= 180 and -90 <= min_lat <= max_lat <= 90):
        text += " (includes coordinates out of range, see the notices)"
    return text


def readiness_lines(readiness: Optional[Readiness]) -> List[str]:
    if readiness is None:
        return ["readiness: not computed"]
    lines = ["readiness:"]
    d = readiness["distances"]
    if d is None:
        lines.append("  distances: not computed (stops, stop times, trips or shapes missing or not read whole)")
    else:
        p = d["predicted"]
        lines.append(f"  distances: {d['verdict'] or 'none'}: of {plural(d['trips'], 'trip')}, "
                     f"{p['shape_dist']} from shape_dist_traveled, {p['shape_linref']} along their shape, "
                     f"{p['crow_fly']} as straight lines, {d['skipped']} skipped, {d['unprocessed']} undecided")
    f = readiness["fares"]
    if f is None:
        lines.append("  fares: not computed (fare tables missing or not read whole)")
    else:
        v1, v2 = f["v1"], f["v2"]
        coverage = v1["routeCompatibility"]
        cover = "unknown" if coverage is None else f"{coverage:.0%}"
        lines.append(f"  fares: {f['verdict']}: {v1['priceable']} of {plural(v1['fares'], 'fare')} priceable, "
                     f"route coverage {cover}"
                     f"{', agency ambiguous' if v1['agencyAmbiguous'] else ''}; "
                     f"fare products {'present' if v2['present'] else 'absent'} "
                     f"({v2['priceable']} of {v2['products']} priceable); "
                     f"transfer pricing {f['transferPricing']}")
    return lines


def moment_lines(report: ScanReport) -> List[str]:
    m = report["moment"]
    if m is None:
        return []
    when = m["referenceDate"] + (f" {m['referenceTime']}" if m["referenceTime"] else "")
    activity = "under way" if m["referenceTime"] else "running that day"
    baseline = m["baselineTrips"]
    base = "unknown" if baseline is None else f"{baseline:g}"
    return [f"moment {when}: {plural(m['activeTrips'], 'trip')} {activity} (an average day of the "
            f"{m['windowDays']}-day service window: {base}) on {plural(m['activeRoutes'], 'route')}, "
            f"{plural(m['stopsServed'], 'stop')} served"]


def verdict(counts: Mapping[str, int], fail_on: str) -> Tuple[str, bool]:
    failing = {"error": ("ERROR",), "warning": ("ERROR", "WARNING"),
               "info": ("ERROR", "WARNING", "INFO"), "never": ()}[fail_on]
    failed = any(counts[s] for s in failing)
    return ("FAIL" if failed else "PASS"), failed


def scan_text(report: ScanReport, *, feed: str, reference_note: Optional[str], fail_on: str,
              style: Style) -> str:
    counts = severity_counts(report["notices"])
    word, failed = verdict(counts, fail_on)
    lines = [style(f"{feed}: {word}: {totals(counts)}", "bold")]
    if reference_note:
        lines.append(reference_note)
    rows = report["row_counts"]
    lines.append(f"tables: {len(rows)} ({plural(sum(rows.values()), 'row')})")
    width = max((len(n) for n in rows), default=0)
    for name, count in rows.items():
        lines.append(f"  {name.ljust(width)} {count:>10}")
    if report["incomplete"]:
        lines.append("not read whole: " + ", ".join(report["incomplete"]))
    lines.append("service window: " + window_text(report["service_window"]))
    if report["stop_bounds"]:
        lines.append("stop bounds: " + bounds_text(report["stop_bounds"]))
    lines += readiness_lines(report["readiness"])
    lines += moment_lines(report)
    if report["notices"]:
        lines.append("")
        lines += notice_lines(report["notices"], style)
    return "\n".join(lines)


def repair_text(report: RepairReport, *, feed: str, output: str, style: Style) -> str:
    fixes = report["fixes"]
    lines = [style(f"{feed}: repaired feed written to {output}", "bold"),
             f"fixes: {len(fixes)}"]
    by = collections.Counter((f["action"], f["triggered_by"]) for f in fixes)
    if by:
        width = max(len(a) for a, _ in by)
        for (action, trigger), count in sorted(by.items()):
            lines.append(f"  {action.ljust(width)} {count:>7}  after {trigger}")
    counts = severity_counts(report["remaining_notices"])
    lines.append(f"remaining notices: {totals(counts)}")
    lines += notice_lines(report["remaining_notices"], style)
    lines.append("service window: " + window_text(report["service_window"]))
    return "\n".join(lines)


def crop_text(report: CropReport, *, feed: str, output: str, style: Style) -> str:
    lines = [style(f"{feed}: cropped feed written to {output}", "bold")]
    kept, source = report["row_counts"], report["source_counts"]
    names = sorted(set(kept) | set(source))
    width = max((len(n) for n in names), default=5)
    lines.append(f"  {'table'.ljust(width)} {'kept':>10} {'dropped':>10}")
    for name in names:
        k = kept.get(name, 0)
        dropped = str(source[name] - k) if name in source and source[name] >= k else "-"
        lines.append(f"  {name.ljust(width)} {k:>10} {dropped:>10}")
    if report["dropped_rows"]:
        lines.append("rows dropped because they broke the feed:")
        for d in report["dropped_rows"]:
            samples = ", ".join(_quote(v, 30) for v in d["sampleValues"][:SAMPLES_PER_CODE])
            more = f", … ({d['valueCount']} values)" if d["valueCount"] > SAMPLES_PER_CODE else ""
            parent = f" -> {d['parentFilename']}" if d["parentFilename"] else ""
            lines.append(f"  {d['filename']} {d['fieldName']}{parent}: {d['code']} {d['rowCount']}  "
                         f"{samples}{more}")
    counts = severity_counts(report["remaining_notices"])
    lines.append(f"notices of the cropped feed: {totals(counts)}")
    lines += notice_lines(report["remaining_notices"], style)
    lines.append("service window: " + window_text(report["service_window"]))
    return "\n".join(lines)

"""Readable reports of the three functions' results for the command line."""

from __future__ import annotations

import collections
import datetime as _dt
import json
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, cast

from .codes import SEVERITIES, describe, extended_codes
from .results import CropReport, ExtendedReport, Fix, Notice, Readiness, RepairReport, ScanReport

SAMPLES_PER_CODE = 3
_LOCATION_KEYS = ("filename", "csvRowNumber", "fieldName", "fieldValue")
# A "message" is the core's own sentence, whose end (a library's name, the
# error) is what a reader needs: only an outlandish one is clipped.
_MESSAGE_LIMIT = 500
_VALUE_LIMIT = 60
# Broken references: the row is the child's; the parent is where the value is missing.
REFERENCE_KEYS = ("childFilename", "childFieldName", "parentFilename", "parentFieldName")
# The file whose rows a code's csvRowNumber counts, for the codes whose
# context does not name it.
ROW_FILES = {
    "expired_calendar": "calendar.txt",
    "service_has_no_active_day_of_the_week": "calendar.txt",
    "unusable_trip": "trips.txt",
    "overlapping_frequency": "frequencies.txt",
    "decreasing_or_equal_stop_time_distance": "stop_times.txt",
    "missing_trip_edge": "stop_times.txt",
    "departure_before_arrival": "stop_times.txt",
    "stop_time_with_arrival_before_previous_departure_time": "stop_times.txt",
    "stop_time_with_only_arrival_or_departure_time": "stop_times.txt",
    "stop_time_timepoint_without_times": "stop_times.txt",
    "single_shape_point": "shapes.txt",
    "unused_shape": "shapes.txt",
    "decreasing_shape_distance": "shapes.txt",
    "equal_shape_distance_same_coordinates": "shapes.txt",
    "equal_shape_distance_diff_coordinates": "shapes.txt",
}
_COLOURS = {"ERROR": "31", "WARNING": "33", "INFO": "36", "bold": "1", "dim": "2", "green": "32"}


class Style:
    """ANSI colour when enabled, plain text otherwise."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled

    def __call__(self, text: str, kind: str) -> str:
        if not self.enabled or kind not in _COLOURS:
            return text
        return f"\033[{_COLOURS[kind]}m{text}\033[0m"


# Characters a terminal acts on rather than shows (C0, DEL, C1), and the
# bidirectional controls that reorder what is shown: escaped wherever text
# from a feed is printed.
_ESCAPES = {c: f"\\x{c:02x}" for c in [*range(0x20), *range(0x7F, 0xA0)]}
_ESCAPES.update({c: f"\\u{c:04x}" for c in [*range(0x202A, 0x202F), *range(0x2066, 0x206A), 0x2028, 0x2029]})


def printable(text: str) -> str:
    """Text from a feed (or a path) as it can be printed: control characters
    escaped as \\xNN, undecodable bytes of a path as \\xNN."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return text.translate(_ESCAPES)


def plural(count: int, word: str, words: Optional[str] = None) -> str:
    return f"{count} {word if count == 1 else (words or word + 's')}"


def _quote(value: Any, limit: int = _VALUE_LIMIT) -> str:
    if isinstance(value, str):
        if len(value) > limit:
            value = value[:limit] + "…"
        return printable(json.dumps(value, ensure_ascii=False))
    if isinstance(value, list):
        shown = ", ".join(_quote(v, 30) for v in value[:5])
        return f"[{shown}{', …' if len(value) > 5 else ''}]"
    return json.dumps(value)


def location(context: Mapping[str, Any], code: str = "") -> str:
    """Where a notice points, e.g. `stops.txt:49 stop_lat = "-200"`, or for a
    broken reference `trips.txt:7 route_id = "NADAR" (not in routes.txt route_id)`."""
    parts = []
    reference = "childFilename" in context and "filename" not in context
    skipped = _LOCATION_KEYS + (REFERENCE_KEYS if reference else ())
    filename = context.get("childFilename") if reference else context.get("filename", ROW_FILES.get(code))
    field = context.get("childFieldName") if reference else context.get("fieldName")
    row = context.get("csvRowNumber")
    if filename is not None and row is not None:
        parts.append(f"{printable(str(filename))}:{row}")
    elif filename is not None:
        parts.append(printable(str(filename)))
    elif row is not None:
        parts.append(f"row {row}")
    if field is not None and "fieldValue" in context:
        parts.append(f"{printable(str(field))} = {_quote(context['fieldValue'])}")
    elif field is not None:
        parts.append(printable(str(field)))
    elif "fieldValue" in context:
        parts.append(f"value {_quote(context['fieldValue'])}")
    if reference and context.get("parentFilename") is not None:
        target = " ".join(printable(str(context[k])) for k in ("parentFilename", "parentFieldName") if context.get(k))
        parts.append(f"(not in {target})")
    rest = [f"{printable(key)} {_quote(value, _MESSAGE_LIMIT if key == 'message' else _VALUE_LIMIT)}"
            for key, value in context.items() if key not in skipped]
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


def notice_lines(notices: Sequence[Notice], style: Style, indent: str = "  ", everything: str = "--json",
                 tag: Callable[[str], str] = lambda code: "") -> List[str]:
    """Notices by severity and code with a few samples each; `everything`
    says where the rest are listed, `tag` what goes before a code's meaning."""
    lines = []
    groups = grouped(notices)
    width = max((len(code) for _, codes in groups for code, _ in codes), default=0)
    for severity, codes in groups:
        total = sum(len(ns) for _, ns in codes)
        lines.append(style(f"{severity} ({plural(total, 'notice')}, {plural(len(codes), 'code')})", severity))
        for code, ns in codes:
            lines.append(f"{indent}{style(code.ljust(width), 'bold')} {len(ns):>7}  {tag(code)}{describe(code)}")
            for n in ns[:SAMPLES_PER_CODE]:
                lines.append(f"{indent}    {style(location(n['context'], code), 'dim')}")
            if len(ns) > SAMPLES_PER_CODE:
                more = f"… and {len(ns) - SAMPLES_PER_CODE} more (all in {everything})"
                lines.append(f"{indent}    {style(more, 'dim')}")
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


def extended_part(report: ScanReport) -> Optional[ExtendedReport]:
    """The extended checks of a check_feed report; None for a scan's."""
    return cast(Optional[ExtendedReport], cast(Mapping[str, Any], report).get("extended"))


def all_notices(report: ScanReport) -> List[Notice]:
    """The scan's notices and the extended checks' (which count alike for a verdict)."""
    extended = extended_part(report)
    return report["notices"] + (extended["notices"] if extended else [])


def family_tag(code: str) -> str:
    """The family an extended code belongs to, as the reports mark it."""
    entry = extended_codes().get(code)
    return f"[{entry.family}] " if entry else ""


def family_lines(extended: ExtendedReport) -> List[str]:
    """How the families ran: those that ran on one line, each other with its reason."""
    runs = extended["families"]
    ran = [name for name, run in runs.items() if run["status"] == "ran"]
    lines = [f"  ran: {', '.join(ran) or 'none'}"]
    for name, run in runs.items():
        if run["status"] != "ran":
            lines.append(f"  {run['status']}: {name}" + (f" ({printable(run['reason'])})" if run["reason"] else ""))
    return lines


def extended_lines(extended: ExtendedReport, style: Style) -> List[str]:
    lines = [style(f"extended checks: {totals(severity_counts(extended['notices']))}", "bold")]
    lines += family_lines(extended)
    lines += notice_lines(extended["notices"], style, everything="--json and --html", tag=family_tag)
    return lines


def scan_text(report: ScanReport, *, feed: str, reference_note: Optional[str], fail_on: str,
              style: Style, hints: Sequence[str] = ()) -> str:
    counts = severity_counts(all_notices(report))
    word, failed = verdict(counts, fail_on)
    lines = [style(f"{printable(feed)}: {word}: {totals(counts)}", "bold")]
    if reference_note:
        lines.append(reference_note)
    rows = report["row_counts"]
    lines.append(f"tables: {len(rows)} ({plural(sum(rows.values()), 'row')})")
    names = {name: printable(name) for name in rows}
    width = max((len(n) for n in names.values()), default=0)
    for name, count in rows.items():
        lines.append(f"  {names[name].ljust(width)} {count:>10}")
    if report["incomplete"]:
        lines.append("not read whole: " + ", ".join(printable(n) for n in report["incomplete"]))
    lines += [f"hint: {printable(hint)}" for hint in hints]
    lines.append("service window: " + window_text(report["service_window"]))
    if report["stop_bounds"]:
        lines.append("stop bounds: " + bounds_text(report["stop_bounds"]))
    lines += readiness_lines(report["readiness"])
    lines += moment_lines(report)
    if report["notices"]:
        lines.append("")
        lines += notice_lines(report["notices"], style, everything="--json and --html")
    extended = extended_part(report)
    if extended is not None:
        lines.append("")
        lines += extended_lines(extended, style)
    return "\n".join(lines)


def fix_place(fix: Fix) -> str:
    """Where a fix was made and what it changed, e.g. `stops.txt:2 stop_name " One " -> "One"`."""
    text = f"{printable(fix['filename'])}:{fix['csvRowNumber']}"
    if "field" in fix:
        text += f" {printable(fix['field'])}"
        if "old_value" in fix or "new_value" in fix:
            text += f" {_quote(fix.get('old_value', ''))} -> {_quote(fix.get('new_value', ''))}"
    return text


def repair_text(report: RepairReport, *, feed: str, output: str, style: Style) -> str:
    fixes = report["fixes"]
    lines = [style(f"{printable(feed)}: repaired feed written to {printable(output)}", "bold"),
             f"fixes: {len(fixes)}"]
    by: Dict[Tuple[str, str], List[Fix]] = collections.defaultdict(list)
    for f in fixes:
        by[(f["action"], f["triggered_by"])].append(f)
    if by:
        width = max(len(a) for a, _ in by)
        for (action, trigger), group in sorted(by.items()):
            lines.append(f"  {action.ljust(width)} {len(group):>7}  after {trigger}")
            for f in group[:SAMPLES_PER_CODE]:
                lines.append(f"      {style(fix_place(f), 'dim')}")
            if len(group) > SAMPLES_PER_CODE:
                lines.append(f"      {style(f'… and {len(group) - SAMPLES_PER_CODE} more (--json lists every fix)', 'dim')}")
    counts = severity_counts(report["remaining_notices"])
    lines.append(f"remaining notices: {totals(counts)} (every check of the repaired feed except distance and fare "
                 f"readiness; `meridel scan {printable(output)}` adds those)")
    lines += notice_lines(report["remaining_notices"], style)
    lines.append("service window: " + window_text(report["service_window"]))
    return "\n".join(lines)


def crop_text(report: CropReport, *, feed: str, output: str, style: Style) -> str:
    lines = [style(f"{printable(feed)}: cropped feed written to {printable(output)}", "bold")]
    # Every table's source rows the crop read; a report without them (an
    # older one, or one made by hand) has the two source_counts always holds.
    kept = report["row_counts"]
    source = report.get("source_rows_read", report["source_counts"])
    names = sorted(set(kept) | set(source))
    width = max((len(printable(n)) for n in names), default=5)
    lines.append(f"  {'table'.ljust(width)} {'kept':>10} {'dropped':>10}")
    unknown = []
    for name in names:
        k = kept.get(name, 0)
        if name in source and source[name] >= k:
            dropped = str(source[name] - k)
        else:
            dropped = "?"
            unknown.append(name)
        lines.append(f"  {printable(name).ljust(width)} {k:>10} {dropped:>10}")
    if unknown:
        # A streamed table that no kept trip needs is never read, so its rows are not counted.
        lines.append("  ? = not counted: the crop did not read that table (`meridel scan` on the source counts it)")
    if report["dropped_rows"]:
        lines.append("rows dropped because they broke the feed:")
        for d in report["dropped_rows"]:
            samples = ", ".join(_quote(v, 30) for v in d["sampleValues"][:SAMPLES_PER_CODE])
            more = f", … ({d['valueCount']} values)" if d["valueCount"] > SAMPLES_PER_CODE else ""
            parent = f" -> {printable(d['parentFilename'])}" if d["parentFilename"] else ""
            lines.append(f"  {printable(d['filename'])} {printable(d['fieldName'])}{parent}: {d['code']} "
                         f"{d['rowCount']}  {samples}{more}")
    counts = severity_counts(report["remaining_notices"])
    lines.append(f"notices of the cropped feed: {totals(counts)}")
    lines += notice_lines(report["remaining_notices"], style)
    lines.append("service window: " + window_text(report["service_window"]))
    return "\n".join(lines)

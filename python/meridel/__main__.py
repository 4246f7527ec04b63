"""Command line: `python -m meridel scan FEED.zip` prints a readable summary."""

import argparse
import collections
import json
import sys

from . import scan_feed


def summarize(report):
    lines = []
    rows = report["row_counts"]
    lines.append(f"tables: {len(rows)}")
    for name, count in rows.items():
        lines.append(f"  {name:<28} {count:>10} rows")
    if report["incomplete"]:
        lines.append("not read whole: " + ", ".join(report["incomplete"]))
    if report["stop_bounds"]:
        lines.append("stop bounds (lon/lat): " + ", ".join(f"{v:.5f}" for v in report["stop_bounds"]))
    if report["service_window"]:
        lines.append("service window: " + " .. ".join(report["service_window"]))
    by_code = collections.Counter((n["severity"], n["code"]) for n in report["notices"])
    lines.append(f"notices: {len(report['notices'])}")
    order = {"ERROR": 0, "WARNING": 1, "INFO": 2}
    for (severity, code), count in sorted(by_code.items(), key=lambda kv: (order[kv[0][0]], kv[0][1])):
        lines.append(f"  {severity:<7} {code:<40} {count:>8}")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="meridel")
    sub = parser.add_subparsers(dest="command", required=True)
    scan = sub.add_parser("scan", help="scan a feed and summarise what is wrong with it")
    scan.add_argument("feed")
    scan.add_argument("--json", action="store_true", help="print the whole report as JSON")
    scan.add_argument("--reference-date")
    scan.add_argument("--reference-time")
    args = parser.parse_args(argv)
    try:
        report = scan_feed(args.feed, reference_date=args.reference_date, reference_time=args.reference_time)
    except (OSError, ValueError) as e:
        print(f"meridel: {e}", file=sys.stderr)
        return 1
    print(json.dumps(report, indent=1) if args.json else summarize(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())

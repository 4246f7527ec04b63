"""`meridel repair` and `meridel crop`: the commands that write a feed, with
the core's staging file for their output and its failures named after it."""

from __future__ import annotations

import argparse
import sys
from typing import Any, Callable, Dict, List, TypeVar

from .. import crop_feed, repair_feed
from ..arguments import UnknownRoutesError, check_output_folder, quoted_ids, window_problem
from ..geojson import GeoJSONError, load_polygon
from ..text_report import crop_text, repair_text
from .exits import EXIT_IO, EXIT_OK, EXIT_USAGE, CommandError, core_failure, shown
from .inputs import feed_path, track_staging
from .options import core_options, id_list
from .terminal import in_worker, json_text, report_style, write_out

T = TypeVar("T")


def _written(args: argparse.Namespace, work: Callable[..., T], label: str, options: Dict[str, Any]) -> T:
    source = feed_path(args.input)
    staging = track_staging(args.output)
    try:
        return in_worker(f"{label} {shown(args.input)}", work, source, args.output, **options)
    except (OSError, ValueError) as e:
        raise core_failure(e, args.input, args.output, staging) from None


def check_output(output: str) -> None:
    """An output whose folder is missing is refused before any work, naming the output."""
    try:
        check_output_folder(output)
    except OSError as e:
        # Named as the core's own refusals of an output are.
        raise core_failure(e, output, output) from None


def run_repair(args: argparse.Namespace) -> int:
    options = core_options(args)
    check_output(args.output)
    report = _written(args, repair_feed, "repairing", options)
    if args.json:
        write_out(json_text(report, args), args)
    else:
        write_out(repair_text(report, feed=shown(args.input), output=shown(args.output),
                              style=report_style(args)), args)
    return EXIT_OK


def run_crop(args: argparse.Namespace) -> int:
    options = core_options(args)
    if args.polygon is not None:
        try:
            options["polygon"] = load_polygon(args.polygon)
        except GeoJSONError as e:
            raise CommandError(f"{shown(args.polygon)}: {e}", EXIT_USAGE) from None
        except OSError as e:
            raise CommandError(f"cannot read {shown(args.polygon)}: {e.strerror or e}", EXIT_IO) from None
    options.update(bbox=args.bbox, start_date=args.start_date, end_date=args.end_date,
                   full_trips_only=args.full_trips_only, routes=id_list(args.routes),
                   exclude_trips=id_list(args.exclude_trips))
    check_crop_request(args, options)
    check_output(args.output)
    report = _written(args, crop_routes, "cropping", options)
    for warning in crop_warnings(args, options, report):
        print(f"meridel: warning: {warning}", file=sys.stderr)
    if args.json:
        write_out(json_text(report, args), args)
    else:
        write_out(crop_text(report, feed=shown(args.input), output=shown(args.output),
                            style=report_style(args)), args)
    return EXIT_OK


def check_crop_request(args: argparse.Namespace, options: Dict[str, Any]) -> None:
    """Refuses, in the options' own words, the crops that can be known to keep nothing."""
    area = args.bbox is not None or args.polygon is not None
    if not area and not any(options[k] is not None for k in ("start_date", "end_date", "routes", "exclude_trips")):
        raise CommandError("nothing to crop: give --bbox or --polygon, --start-date and/or --end-date, --routes "
                           "or --exclude-trips", EXIT_USAGE)
    if args.full_trips_only and not area:
        raise CommandError("--full-trips-only needs --bbox or --polygon: it keeps the trips whose every stop is "
                           "inside the area", EXIT_USAGE)
    window = window_problem(args.start_date, args.end_date)
    if window:
        raise CommandError(f"the date window is empty: --start-date {window.replace(' is after ', ' is after --end-date ')}",
                           EXIT_USAGE)


def crop_routes(*args: Any, **kwargs: Any) -> Any:
    """crop_feed, with its refusal of unknown routes in the option's words."""
    try:
        return crop_feed(*args, **kwargs)
    except UnknownRoutesError as e:
        known = f"its routes are {quoted_ids(e.known)}" if e.known else "it has no routes"
        raise ValueError(f"--routes: no such route in the feed: {quoted_ids(e.unknown)}; {known} "
                         "(nothing was written)") from None


def crop_warnings(args: argparse.Namespace, options: Dict[str, Any], report: Any) -> List[str]:
    """What a user should know about a crop that worked: routes asked for that
    the feed lacks, and a result without trips."""
    warnings = []
    known = report.get("source_routes")
    if options["routes"] and known is not None:
        missing = [r for r in dict.fromkeys(options["routes"]) if r not in set(known)]
        if missing:
            warnings.append(f"--routes: not in the feed, so ignored: {quoted_ids(missing)}")
    if not report["row_counts"].get("trips.txt", 0):
        warnings.append(f"no trip of the feed matched the request: {shown(args.output)} has no trips")
    return warnings

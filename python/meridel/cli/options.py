"""The `meridel` command: scan, repair and crop feeds from a shell or a CI job."""

from __future__ import annotations

import argparse
import datetime as _dt
import glob
import importlib
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import zipfile
from typing import Any, Callable, Dict, List, Optional, Sequence, TextIO, Tuple, TypeVar

from .. import __version__, crop_feed, repair_feed, scan_feed
from ..arguments import UnknownRoutesError, bbox_problem, check_output_folder, quoted_ids, window_problem
from ..batch_output import UNREADABLE
from ..results import FeedResult, ScanReport
from ..encoding import encoding_hints
from ..geojson import GeoJSONError, load_polygon
from ..text_report import Style, crop_text, repair_text, scan_text, severity_counts, totals, verdict

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_USAGE = 2
EXIT_IO = 3
EXIT_PIPE = 141
EXIT_INTERRUPTED = 130

EXIT_CODES = """exit codes:
  0    scan: no ERROR notices; repair, crop: the output was written
  1    scan: the feed has ERROR notices (with --fail-on warning, also WARNING)
  2    usage error or bad option value
  3    a feed could not be read, was refused, or an output could not be written
  130  interrupted (Ctrl-C)
With several feeds the exit code is the worst of them."""

BATCH_EPILOG = """exit codes: the worst over all feeds
  0    no feed has ERROR notices
  1    a feed has ERROR notices (with --fail-on warning, also WARNING)
  2    usage error or bad option value
  3    a feed could not be read, or an output could not be written
  130  interrupted (Ctrl-C): no more scans start, and the results of the feeds
       that finished are written
  141  stdout was closed; as for Ctrl-C, what finished is written"""

T = TypeVar("T")
# Temporaries of our own, removed at exit.
_cleanup: List[str] = []
# The core's staging files, removed at exit if the core call is still writing them.
_staging: List[str] = []
_progress_lock = threading.Lock()


class CommandError(Exception):
    """Ends the command with a message on stderr and an exit code."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


class PipeClosed(Exception):
    pass


def shown(path: str) -> str:
    """A path as it can be printed, whatever bytes it holds."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


# ---- options ---------------------------------------------------------------

_SIZE = re.compile(r"^\s*(\d+)\s*([kmgt]i?b?|b)?\s*$", re.IGNORECASE)


def budget(text: str) -> int:
    """A non-negative count, or a byte size with an optional K, M, G or T (powers of 1024)."""
    match = _SIZE.match(text)
    if not match:
        raise argparse.ArgumentTypeError(f"expected a non-negative whole number, optionally with a K, M, G or T "
                                         f"suffix (powers of 1024, e.g. 512M or 2G), got {text!r}")
    value = int(match.group(1))
    unit = (match.group(2) or "b")[0].lower()
    value *= 1 << (10 * "bkmgt".index(unit))
    if value >= 2 ** 64:
        raise argparse.ArgumentTypeError(f"{text!r} is too large")
    return value


def bbox(text: str) -> Tuple[float, float, float, float]:
    try:
        west, south, east, north = (float(p) for p in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected MINLON,MINLAT,MAXLON,MAXLAT, got {text!r}") from None
    problem = bbox_problem((west, south, east, north), ("MINLON", "MINLAT", "MAXLON", "MAXLAT"))
    if problem:
        raise argparse.ArgumentTypeError(f"{problem} (expected MINLON,MINLAT,MAXLON,MAXLAT in degrees)")
    return west, south, east, north


def id_items(text: str) -> List[str]:
    items = [item for item in text.split(",") if item]
    if not items:
        raise argparse.ArgumentTypeError(f"expected ID[,ID...], got {text!r}")
    return items


_TIME = re.compile(r"(\d\d):(\d\d)(?::(\d\d))?")


def time_of_day(text: str) -> str:
    """An HH:MM[:SS] time of the reference moment, checked here so that a typo is a usage error."""
    match = _TIME.fullmatch(text.strip())
    if not match or int(match.group(1)) > 23 or int(match.group(2)) > 59 or int(match.group(3) or 0) > 59:
        raise argparse.ArgumentTypeError(f"expected HH:MM or HH:MM:SS (00:00 to 23:59:59), got {text!r}")
    return text


def crop_date(text: str) -> str:
    """A YYYYMMDD date, checked here so that a typo is a usage error."""
    try:
        if re.fullmatch(r"\d{8}", text):
            _dt.datetime.strptime(text, "%Y%m%d")
            return text
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"expected YYYYMMDD, got {text!r}")


def indent(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 16:
        raise argparse.ArgumentTypeError(f"expected an integer from 0 to 16, got {text!r}")
    return value


def common_options() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    out = parent.add_argument_group("output")
    out.add_argument("--json", action="store_true", help="print the whole report as JSON (compact)")
    out.add_argument("--indent", type=indent, metavar="N", help="with --json, indent by N spaces")
    out.add_argument("-o", "--output", dest="report_file", metavar="FILE",
                     help="write the report to FILE instead of stdout")
    return add_scan_options(parent)


# Values that argparse would take for options because they start with "-".
_NEGATIVE_VALUE = re.compile(r"-[\d.]")
_NEGATIVE_TAKERS = ("--bbox",)


def attach_negative_values(argv: Sequence[str]) -> List[str]:
    """`--bbox -82.47,27.93,...` as `--bbox=-82.47,27.93,...`: a box west of
    Greenwich or south of the equator starts with a minus sign."""
    out: List[str] = []
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            return out + list(argv[i:])
        if token in _NEGATIVE_TAKERS and i + 1 < len(argv) and _NEGATIVE_VALUE.match(argv[i + 1]):
            out.append(f"{token}={argv[i + 1]}")
            i += 2
            continue
        out.append(token)
        i += 1
    return out


def add_scan_options(parent: argparse.ArgumentParser) -> argparse.ArgumentParser:
    """The reference moment and the budgets, as every command takes them."""
    ref = parent.add_argument_group("reference moment")
    ref.add_argument("--reference-date", type=crop_date, metavar="YYYYMMDD",
                     help="judge the service running on this date (default: today, local time)")
    ref.add_argument("--reference-time", type=time_of_day, metavar="HH:MM[:SS]",
                     help="judge the trips under way at this time")
    ref.add_argument("--no-reference-date", action="store_true",
                     help="no reference moment: skip the checks that need one")
    budgets = parent.add_argument_group("budgets (sizes take K, M, G or T suffixes, powers of 1024)")
    budgets.add_argument("--max-entry-bytes", type=budget, metavar="SIZE",
                         help="largest inflated size of one archive member (default 2G)")
    budgets.add_argument("--max-total-bytes", type=budget, metavar="SIZE",
                         help="largest inflated size of all members together (default 2G)")
    budgets.add_argument("--max-rows", type=budget, metavar="N", help="most rows read per table (default 20000000)")
    budgets.add_argument("--max-columns", type=budget, metavar="N", help="most columns per table (default 1000)")
    budgets.add_argument("--max-notices-per-file", type=budget, metavar="N",
                         help="most notices per check and file before they are only counted (default 10000)")
    return parent


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="meridel", description="Examine, repair and crop GTFS Schedule feeds.",
        epilog=EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"meridel {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    parent = common_options()
    raw = argparse.RawDescriptionHelpFormatter

    scan = sub.add_parser("scan", parents=[parent], formatter_class=raw, epilog=EXIT_CODES,
                          help="report what is wrong with one or more feeds",
                          description="Scan GTFS feeds (zip archives, or folders, which are zipped on the fly) "
                                      "and report their notices, readiness and service.")
    scan.add_argument("feeds", nargs="+", metavar="FEED")
    scan.add_argument("--fail-on", choices=("error", "warning", "info", "never"), default="error",
                      help="the lowest severity that makes the exit code 1 (default: error)")
    scan.add_argument("--html", metavar="FILE", help="also write a self-contained HTML report to FILE")
    scan.add_argument("--by-feed", action="store_true",
                      help="with --json, print an object keyed by each feed's path even for one feed (by "
                           "default one FEED gives its report alone and several give the keyed object)")

    repair = sub.add_parser("repair", parents=[parent], formatter_class=raw, epilog=EXIT_CODES,
                            help="write a repaired copy of a feed",
                            description="Repair a feed and write the result to OUT; prints the fixes made and "
                                        "the notices left.")
    repair.add_argument("input", metavar="IN")
    repair.add_argument("output", metavar="OUT")

    crop = sub.add_parser("crop", parents=[parent], formatter_class=raw, epilog=EXIT_CODES,
                          help="write a copy of a feed cut down to an area, dates or routes",
                          description="Crop a feed and write the result to OUT; prints what was kept and "
                                      "dropped per table.")
    crop.add_argument("input", metavar="IN")
    crop.add_argument("output", metavar="OUT")
    area = crop.add_argument_group("what to keep (at least one)")
    area.add_argument("--bbox", type=bbox, metavar="MINLON,MINLAT,MAXLON,MAXLAT",
                      help="keep trips that stop in this box (degrees, west to east, south to north)")
    area.add_argument("--polygon", metavar="FILE",
                      help="keep trips that stop in this GeoJSON Polygon or MultiPolygon (or a Feature, or a "
                           "FeatureCollection of one feature)")
    area.add_argument("--start-date", type=crop_date, metavar="YYYYMMDD", help="first day of the date window")
    area.add_argument("--end-date", type=crop_date, metavar="YYYYMMDD", help="last day of the date window")
    area.add_argument("--routes", action="append", type=id_items, metavar="ID[,ID...]",
                      help="keep only trips of these routes")
    area.add_argument("--exclude-trips", action="append", metavar="ID[,ID...]", help="never keep these trips")
    area.add_argument("--full-trips-only", action="store_true",
                      help="with an area, keep only trips whose every stop is inside it")

    many = sub.add_parser("scan-many", formatter_class=raw, epilog=BATCH_EPILOG,
                          help="scan many feeds at once, on threads or on a Dask cluster",
                          description="Scan many GTFS feeds at once and print a line per feed as it finishes. "
                                      "FEED is a zip, a glob (quoted, so that the shell leaves it; ** reaches "
                                      "into subfolders), a folder of zips, or a feed's folder (zipped on the "
                                      "fly). With --output, writes there summaries.parquet and summaries.jsonl "
                                      "(one summary row per feed), feeds/*.html (one report per feed) and "
                                      "index.html (every feed, worst first).")
    many.add_argument("feeds", nargs="+", metavar="FEED")
    many.add_argument("--jobs", "-j", type=jobs_count, metavar="N",
                      help="most scans at once (default: the number of cores); with --dask, most tasks "
                           "submitted and not yet finished (default: all)")
    many.add_argument("--dask", metavar="ADDRESS",
                      help="run each scan as a task of the Dask cluster whose scheduler is at ADDRESS (e.g. "
                           "tcp://host:8786); the workers must see the feeds at the same paths (needs "
                           "pip install 'meridel[batch]')")
    many.add_argument("--output", dest="output_dir", metavar="DIR",
                      help="write the summary table, the per-feed reports and the index page into DIR "
                           "(created if missing)")
    many.add_argument("--byte-budget", type=budget, metavar="SIZE",
                      help="most archive bytes scanned at once; larger feeds wait for others to finish "
                           "(a feed larger than SIZE runs alone)")
    many.add_argument("--fail-on", choices=("error", "warning", "info", "never"), default="error",
                      help="the lowest severity that makes a feed FAIL and the exit code 1 (default: error)")
    many.add_argument("--json", action="store_true", help="print each feed's summary row as a line of JSON")
    add_scan_options(many)
    return parser


def jobs_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def id_list(values: Optional[List[Any]]) -> Optional[List[str]]:
    """The ids of a repeatable ID[,ID...] option, split here or by its type."""
    if values is None:
        return None
    return [item for value in values for item in (value if isinstance(value, list) else value.split(",")) if item]


def core_options(args: argparse.Namespace) -> Dict[str, Any]:
    options: Dict[str, Any] = {name: getattr(args, name) for name in (
        "max_entry_bytes", "max_total_bytes", "max_rows", "max_columns", "max_notices_per_file")}
    if args.no_reference_date:
        if args.reference_date or args.reference_time:
            raise CommandError("--no-reference-date cannot be combined with --reference-date or --reference-time",
                               EXIT_USAGE)
        options["reference_date"] = options["reference_time"] = None
    else:
        options["reference_date"] = args.reference_date or _dt.date.today().strftime("%Y%m%d")
        options["reference_time"] = args.reference_time
    return options


def reference_note(args: argparse.Namespace, options: Dict[str, Any]) -> str:
    if options["reference_date"] is None:
        return "reference moment: none (the checks that need one were skipped)"
    when = options["reference_date"] + (f" {options['reference_time']}" if options["reference_time"] else "")
    if args.reference_date:
        return f"reference moment: {when}"
    return f"reference moment: {when} (today; --reference-date to choose, --no-reference-date for none)"


# ---- running the core ------------------------------------------------------

class Progress:
    """Shows on a terminal's stderr that a long call is alive."""

    DELAY = 2.0

    def __init__(self, label: str) -> None:
        self.label = label
        self.start = time.monotonic()
        self.enabled = sys.stderr.isatty()
        self.shown = False
        self.last = 0.0

    def update(self) -> None:
        elapsed = time.monotonic() - self.start
        if not self.enabled or elapsed < self.DELAY or elapsed - self.last < 0.5:
            return
        self.last = elapsed
        with _progress_lock:
            sys.stderr.write(f"\r\033[Kmeridel: {self.label} … {elapsed:.0f}s")
            sys.stderr.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            with _progress_lock:
                sys.stderr.write("\r\033[K")
                sys.stderr.flush()
            self.shown = False


_active_progress: List[Progress] = []


def in_worker(label: str, fn: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    """Runs `fn` on a worker thread and waits in short slices, so that Ctrl-C
    reaches the main thread at once. An interrupted core call runs on until
    the process exits, which follows immediately."""
    box: Dict[str, Any] = {}

    def work() -> None:
        try:
            box["value"] = fn(*args, **kwargs)
        except BaseException as e:  # handed to the waiting thread
            box["error"] = e

    thread = threading.Thread(target=work, name="meridel-core", daemon=True)
    progress = Progress(label)
    _active_progress.append(progress)
    thread.start()
    try:
        while thread.is_alive():
            thread.join(0.1)
            progress.update()
    finally:
        progress.clear()
        _active_progress.remove(progress)
    if "error" in box:
        raise box["error"]
    return box["value"]  # type: ignore[no-any-return]


def staging_path(output: str) -> str:
    """The file the core writes `output` into before moving it into place, as
    the core names it: the extension (after the last "." of the last path
    component, unless that "." starts the component) replaced by "zip.part",
    or ".zip.part" appended when there is none."""
    base = output.rfind("/") + 1
    dot = output.rfind(".")
    if dot > base:
        return output[:dot + 1] + "zip.part"
    return output + ".zip.part"


def holds_flock(path: str, pid: Optional[int] = None, locks: str = "/proc/locks") -> bool:
    """Whether process `pid` (this one by default) holds a flock on the file
    at `path`; False when that cannot be told."""
    pid = os.getpid() if pid is None else pid
    try:
        st = os.stat(path, follow_symlinks=False)
        with open(locks, encoding="ascii", errors="replace") as f:
            table = f.read()
    except OSError:
        return False
    wanted = (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    for line in table.splitlines():
        # "1: FLOCK  ADVISORY  WRITE 12345 fe:00:2146624 0 EOF": the device in
        # hex, the inode in decimal. A waiter's line has "->" before FLOCK.
        fields = line.split()
        if len(fields) < 6 or fields[1] != "FLOCK" or fields[4] != str(pid):
            continue
        try:
            major, minor, inode = fields[5].split(":")
            if (int(major, 16), int(minor, 16), int(inode)) == wanted:
                return True
        except ValueError:
            continue
    return False


def zip_folder(folder: str) -> str:
    """Zips a feed folder's files into a temporary archive, members at the root."""
    tmp = tempfile.mkdtemp(prefix="meridel-")
    _cleanup.append(tmp)
    name = os.path.basename(os.path.normpath(folder)) or "feed"
    target = os.path.join(tmp, name + ".zip")
    with zipfile.ZipFile(target, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for file in sorted(files):
                full = os.path.join(root, file)
                if os.path.isfile(full):
                    archive.write(full, os.path.relpath(full, folder).replace(os.sep, "/"))
    return target


def feed_path(path: str) -> str:
    if os.path.isdir(path):
        try:
            return zip_folder(path)
        except OSError as e:
            raise CommandError(f"cannot zip the folder {shown(path)}: {e.strerror or e}", EXIT_IO) from None
    return path


# How the core's messages about the file being written begin: they are shown
# after the output's name, the others after the feed's.
OUTPUT_SIDE = ("cannot write ", "cannot create ", "cannot move ", "cannot finish", "cannot restart archive",
               "cannot read back the written feed", "output path ", "staging path ", "another write to ")


def core_failure(error: BaseException, feed: str, output: Optional[str] = None,
                 staging: Optional[str] = None) -> CommandError:
    """The exit for a failed core call; the message names the output when it
    is about writing, else the feed, unless it already names a path involved."""
    message = str(error)
    if isinstance(error, ValueError) and not isinstance(error, UnicodeError):
        return CommandError(message, EXIT_USAGE)
    paths = [p for p in (feed, output, staging) if p is not None]
    if not any(p in message or shown(p) in message for p in paths):
        subject = output if output is not None and message.startswith(OUTPUT_SIDE) else feed
        message = f"{shown(subject)}: {message}"
    return CommandError(message, EXIT_IO)


def cleanup_temporaries() -> None:
    while _staging:
        path = _staging.pop()
        # Only while our own core call still holds it: otherwise the file
        # may be another process's live write, and a stale one is cleared by
        # the next write anyway.
        if holds_flock(path):
            try:
                os.unlink(path)
            except OSError:
                pass
    while _cleanup:
        path = _cleanup.pop()
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            try:
                os.unlink(path)
            except OSError:
                pass


# ---- output ----------------------------------------------------------------

def colour_wanted(stream: TextIO) -> bool:
    if "NO_COLOR" in os.environ or os.environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def json_text(value: Any, args: argparse.Namespace) -> str:
    if args.indent is not None:
        return json.dumps(value, ensure_ascii=False, indent=args.indent)
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def write_out(text: str, args: argparse.Namespace) -> None:
    if args.report_file:
        write_file(args.report_file, text + "\n")
        return
    encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
    data = (text + "\n").encode(encoding, "backslashreplace")
    try:
        sys.stdout.flush()
        out = sys.stdout.buffer
        # In slices: one large write that the reader abandons part-way can
        # end without an error, and the closed pipe would go unnoticed.
        for start in range(0, len(data), 65536):
            out.write(data[start:start + 65536])
            out.flush()
    except BrokenPipeError:
        raise PipeClosed() from None


def write_file(path: str, text: str) -> None:
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        raise CommandError(f"cannot write {shown(path)}: {e.strerror or e}", EXIT_IO) from None


def report_style(args: argparse.Namespace) -> Style:
    return Style(not args.json and not args.report_file and colour_wanted(sys.stdout))


# ---- commands --------------------------------------------------------------

def same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return os.path.normpath(os.path.abspath(a)) == os.path.normpath(os.path.abspath(b))


def check_report_files(args: argparse.Namespace) -> None:
    """Refuses, before any scan, a report file that is one of the feeds or the other report file."""
    targets = [(option, path) for option, path in (("--output", args.report_file), ("--html", args.html)) if path]
    for option, path in targets:
        for feed in args.feeds:
            if same_file(path, feed):
                raise CommandError(f"{option} {shown(path)} is the feed {shown(feed)}; refusing to overwrite it "
                                   "(write the report to another file)", EXIT_USAGE)
    if len(targets) == 2 and same_file(targets[0][1], targets[1][1]):
        raise CommandError(f"--output and --html name the same file {shown(args.html)}", EXIT_USAGE)


def folder_of_feeds(path: str) -> Optional[int]:
    """The number of zips in a folder that holds zips and no .txt file: a
    folder of feeds rather than a feed's own folder; None otherwise."""
    try:
        names = os.listdir(path)
    except OSError:
        return None
    zips = sum(1 for n in names if n.lower().endswith(".zip") and os.path.isfile(os.path.join(path, n)))
    if zips and not any(n.lower().endswith(".txt") for n in names):
        return zips
    return None


def check_feed_folders(feeds: Sequence[str]) -> None:
    for feed in feeds:
        if os.path.isdir(feed):
            zips = folder_of_feeds(feed)
            if zips:
                raise CommandError(f"{shown(feed)} holds {zips} zip archive{'s' if zips > 1 else ''} and no feed "
                                   f"files: scan them with `meridel scan-many {shown(feed)}` (or name the zips)",
                                   EXIT_USAGE)


def run_scan(args: argparse.Namespace) -> int:
    options = core_options(args)
    check_report_files(args)
    check_feed_folders(args.feeds)
    note = reference_note(args, options)
    style = report_style(args)
    worst = EXIT_OK
    reports: List[Tuple[str, ScanReport]] = []
    words: List[str] = []
    texts: List[str] = []
    for feed in args.feeds:
        path = feed_path(feed)
        try:
            report = in_worker(f"scanning {shown(feed)}", scan_feed, path, **options)
        except (OSError, ValueError) as e:
            failure = core_failure(e, feed)
            if failure.code == EXIT_USAGE:
                raise failure from None
            print(f"meridel: {failure}", file=sys.stderr)
            worst = max(worst, EXIT_IO)
            continue
        word, failed = verdict(severity_counts(report["notices"]), args.fail_on)
        worst = max(worst, EXIT_FINDINGS if failed else EXIT_OK)
        reports.append((feed, report))
        words.append(word)
        if not args.json:
            texts.append(scan_text(report, feed=shown(feed), reference_note=note, fail_on=args.fail_on,
                                   style=style, hints=encoding_hints(path, report)))
    if args.html:
        from ..html_report import html_page
        write_file(args.html, html_page([(shown(f), r) for f, r in reports], reference_note=note,
                                             verdicts=words))
    if args.json:
        if len(args.feeds) == 1 and not args.by_feed:
            if reports:
                write_out(json_text(reports[0][1], args), args)
        else:
            write_out(json_text({shown(f): r for f, r in reports}, args), args)
    elif texts:
        write_out("\n\n".join(texts), args)
    return worst


def _written(args: argparse.Namespace, work: Callable[..., T], label: str, options: Dict[str, Any]) -> T:
    source = feed_path(args.input)
    staging = staging_path(args.output)
    _staging.append(staging)  # a half-written one goes if the user interrupts
    try:
        return in_worker(f"{label} {shown(args.input)}", work, source, args.output, **options)
    except (OSError, ValueError) as e:
        raise core_failure(e, args.input, args.output, staging) from None


def check_output(output: str) -> None:
    """An output whose folder is missing is refused before any work, naming the output."""
    try:
        check_output_folder(output)
    except OSError as e:
        raise CommandError(str(e), EXIT_IO) from None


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


_GLOB_CHARS = re.compile(r"[*?[]")


def batch_feeds(specs: Sequence[str]) -> Tuple[List[str], List[str]]:
    """The feeds named by paths, globs and folders, each once, in the order
    given; and the globs that matched nothing."""
    found: List[str] = []
    unmatched: List[str] = []
    for spec in specs:
        paths = [spec]
        if _GLOB_CHARS.search(spec) and not os.path.exists(spec):
            paths = sorted(glob.glob(spec, recursive=True))
            if not paths:
                unmatched.append(spec)
        for path in paths:
            zips: List[str] = []
            if os.path.isdir(path):
                try:
                    zips = sorted(os.path.join(path, n) for n in os.listdir(path)
                                  if n.lower().endswith(".zip") and os.path.isfile(os.path.join(path, n)))
                except OSError:
                    pass  # then it is taken as a feed's folder, and its zipping says why it failed
            found.extend(zips or [path])
    seen = set()
    unique = []
    for path in found:
        key = os.path.normpath(path)
        if key not in seen:
            seen.add(key)
            unique.append(path)
    return unique, unmatched


class BatchProgress:
    """A line per feed on stdout and, on a terminal, a bar on stderr: feeds
    done, how many failed or could not be read, and the time left."""

    WIDTH = 24

    def __init__(self, total: int) -> None:
        self.total = total
        self.done = self.failed = self.unreadable = 0
        self.start = time.monotonic()
        self.enabled = sys.stderr.isatty() and total > 0
        self.shown = False
        self.ticking = threading.Event()
        if self.enabled:
            threading.Thread(target=self._tick, name="meridel-progress", daemon=True).start()

    def _tick(self) -> None:
        while not self.ticking.wait(0.5):
            with _progress_lock:
                self._draw()

    def _draw(self) -> None:
        if not self.enabled:
            return
        filled = self.WIDTH * self.done // self.total
        elapsed = time.monotonic() - self.start
        left = ""
        if self.done:
            seconds = int(elapsed / self.done * (self.total - self.done) + 0.5)
            left = f", {seconds // 60}:{seconds % 60:02d} left"
        sys.stderr.write(f"\r\033[K[{'#' * filled}{'-' * (self.WIDTH - filled)}] {self.done}/{self.total} feeds, "
                         f"{self.failed} FAIL, {self.unreadable} unreadable{left}")
        sys.stderr.flush()
        self.shown = True

    def _clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self.shown = False

    def line(self, text: str, word: str) -> None:
        """Prints one feed's line above the bar; raises PipeClosed when stdout is gone."""
        with _progress_lock:
            self.done += 1
            self.failed += word == "FAIL"
            self.unreadable += word == UNREADABLE
            self._clear()
            try:
                sys.stdout.write(text + "\n")
                sys.stdout.flush()
            except BrokenPipeError:
                raise PipeClosed() from None
            self._draw()

    def stop(self) -> None:
        self.ticking.set()
        with _progress_lock:
            self._clear()
            self.enabled = False


def dask_client(address: str) -> Any:
    try:
        distributed: Any = importlib.import_module("distributed")
    except ImportError:
        raise CommandError("--dask needs the batch extra: pip install 'meridel[batch]'", EXIT_USAGE) from None
    try:
        return distributed.Client(address, timeout="30s", set_as_default=False)
    except (OSError, ValueError) as e:
        raise CommandError(f"cannot reach the Dask scheduler at {address}: {e}", EXIT_IO) from None


def feed_line(row: Dict[str, Any], style: Style) -> str:
    if row["verdict"] == UNREADABLE:
        return f"{shown(row['feed'])}: {style(UNREADABLE, 'ERROR')}: {row['error']}"
    counts = {"ERROR": row["errors"], "WARNING": row["warnings"], "INFO": row["infos"]}
    word = style(row["verdict"], "ERROR" if row["verdict"] == "FAIL" else "green")
    text = f"{shown(row['feed'])}: {word}: {totals(counts)} ({row['elapsed']:.1f}s)"
    if row["incomplete"]:
        text += "; not read whole: " + ", ".join(row["incomplete"])
    return text


def unwritable(folder: str, error: OSError) -> CommandError:
    return CommandError(f"cannot write in {shown(folder)}: {error.strerror or error}", EXIT_IO)


def run_scan_many(args: argparse.Namespace) -> int:
    from ..batch import failed_result, scan_many
    from ..batch_output import BatchOutput, summary_row

    options = core_options(args)
    note = reference_note(args, options)
    worst = EXIT_OK
    specs, unmatched = batch_feeds(args.feeds)
    for pattern in unmatched:
        print(f"meridel: no feed matches {shown(pattern)}", file=sys.stderr)
        worst = EXIT_IO
    output = None
    if args.output_dir:
        try:
            output = BatchOutput(args.output_dir, fail_on=args.fail_on, reference_note=note)
        except OSError as e:
            raise unwritable(args.output_dir, e) from None
    client = dask_client(args.dask) if args.dask else None

    # Folders are zipped first; one that cannot be is that feed's result.
    named: Dict[str, Tuple[int, str]] = {}
    early = []
    for index, spec in enumerate(specs):
        try:
            named[feed_path(spec)] = (index, spec)
        except CommandError as e:
            early.append((index, spec, failed_result(spec, OSError(str(e)))))
    style = Style(not args.json and colour_wanted(sys.stdout))
    progress = BatchProgress(len(specs))
    stopped: Optional[BaseException] = None

    def record(index: int, name: str, result: FeedResult) -> None:
        nonlocal worst
        try:
            row = output.add(index, name, result) if output else summary_row(index, name, result, args.fail_on)
        except OSError as e:
            raise unwritable(args.output_dir, e) from None
        worst = max(worst, EXIT_IO if row["verdict"] == UNREADABLE else
                    EXIT_FINDINGS if row["verdict"] == "FAIL" else EXIT_OK)
        text = json.dumps(row, ensure_ascii=False) if args.json else feed_line(row, style)
        progress.line(text, row["verdict"])

    try:
        try:
            results = scan_many(list(named), jobs=args.jobs, client=client, byte_budget=args.byte_budget, **options)
        except (TypeError, ValueError) as e:
            raise CommandError(str(e), EXIT_USAGE) from None
        try:
            for index, spec, result in early:
                record(index, spec, result)
            for result in results:
                record(*named[result["path"]], result)
        except (KeyboardInterrupt, PipeClosed) as e:
            stopped = e
        finally:
            results.close()
    finally:
        progress.stop()
        if client is not None:
            client.close()
    if output is not None:
        try:
            for skipped in output.finish(len(specs)):
                print(f"meridel: not written: {skipped}", file=sys.stderr)
        except OSError as e:
            raise unwritable(args.output_dir, e) from None
    if stopped is not None:
        raise stopped
    return worst


COMMANDS = {"scan": run_scan, "repair": run_repair, "crop": run_crop, "scan-many": run_scan_many}


def _interrupted() -> None:
    for progress in list(_active_progress):
        progress.clear()
    cleanup_temporaries()
    try:
        sys.stderr.write("meridel: interrupted\n")
        sys.stderr.flush()
    finally:
        # The core may still be running on its worker thread; leave at once.
        os._exit(EXIT_INTERRUPTED)


def _pipe_closed() -> int:
    # Point stdout at /dev/null so the interpreter's final flush stays quiet.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return EXIT_PIPE


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        if hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(errors="backslashreplace")
        args = build_parser().parse_args(attach_negative_values(sys.argv[1:] if argv is None else argv))
        if getattr(args, "indent", None) is not None and not args.json:
            args.json = True
        try:
            return COMMANDS[args.command](args)
        finally:
            cleanup_temporaries()
    except CommandError as e:
        print(f"meridel: {e}", file=sys.stderr)
        return e.code
    except PipeClosed:
        return _pipe_closed()
    except BrokenPipeError:
        return _pipe_closed()
    except KeyboardInterrupt:
        _interrupted()
        return EXIT_INTERRUPTED

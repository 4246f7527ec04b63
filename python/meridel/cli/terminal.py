"""What the command shows and how it ends on a terminal or a pipe: progress
while the core works, colour, the report on stdout or in a file, a closed
stdout, and Ctrl-C."""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from typing import Any, Callable, Dict, List, TextIO, TypeVar

from ..batch_output import UNREADABLE
from ..text_report import Style
from .exits import EXIT_INTERRUPTED, EXIT_IO, EXIT_PIPE, CommandError, PipeClosed, shown
from .inputs import cleanup_temporaries

T = TypeVar("T")
_progress_lock = threading.Lock()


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


def interrupted() -> None:
    for progress in list(_active_progress):
        progress.clear()
    cleanup_temporaries()
    try:
        sys.stderr.write("meridel: interrupted\n")
        sys.stderr.flush()
    finally:
        # The core may still be running on its worker thread; leave at once.
        os._exit(EXIT_INTERRUPTED)


def pipe_closed() -> int:
    # Point stdout at /dev/null so the interpreter's final flush stays quiet.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return EXIT_PIPE

"""The files a command works with besides its reports: feeds named by globs
and folders, a feed's folder zipped on the fly, the core's staging file for
an output, and the removal of the temporaries at exit."""

from __future__ import annotations

import glob
import os
import re
import shutil
import tempfile
import zipfile
from typing import List, Optional, Sequence, Tuple

from .exits import EXIT_IO, CommandError, shown

# Temporaries of our own, removed at exit.
_cleanup: List[str] = []
# The core's staging files, removed at exit if the core call is still writing them.
_staging: List[str] = []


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


def track_staging(output: str) -> str:
    """The staging path of `output`, removed at exit (a half-written one goes
    if the user interrupts) while our own write still holds it."""
    staging = staging_path(output)
    _staging.append(staging)
    return staging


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

"""The command and the core's staging file: the same path, removed on Ctrl-C
only while our own write holds it; and write failures named after the output."""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import zipfile

import pytest

import meridel
from meridel.cli.exits import EXIT_IO, core_failure
from meridel.cli.inputs import holds_flock, staging_path
from cli_util import cli_env, flock_in_child, run, wait_for_worker, write
from feeds import MINIMAL, generated_feed


@pytest.fixture(scope="module")
def large_feed(tmp_path_factory):
    # Writing it takes a good part of a second, and overflows a small file system.
    return generated_feed(tmp_path_factory.mktemp("large") / "large.zip", 300000)


@pytest.mark.parametrize("output, staging", [
    ("out/feed.zip", "out/feed.zip.part"),
    ("out/feed", "out/feed.zip.part"),
    ("out/feed.tar.gz", "out/feed.tar.zip.part"),
    ("out.gtfs", "out.zip.part"),
    ("..foo", "..zip.part"),
    (".foo", ".foo.zip.part"),
    ("out/.hidden", "out/.hidden.zip.part"),
    ("dir.d/feed", "dir.d/feed.zip.part"),
    ("dir.d/.feed", "dir.d/.feed.zip.part"),
    ("feed.", "feed.zip.part"),
])
def test_staging_path_is_the_one_the_core_uses(tmp_path, output, staging):
    assert staging_path(output) == staging
    # A lock on that file stops the core's write: it is the file the core stages in.
    (tmp_path / output).parent.mkdir(parents=True, exist_ok=True)
    source = write(tmp_path, MINIMAL, name="in.zip")
    with open(tmp_path / staging, "wb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(OSError, match="^another write to .* is in progress$"):
            meridel.repair_feed(str(source), str(tmp_path / output))
    meridel.repair_feed(str(source), str(tmp_path / output))
    assert not (tmp_path / staging).exists()
    assert zipfile.ZipFile(tmp_path / output).testzip() is None


@contextlib.contextmanager
def held_here(path):
    with open(path, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield os.getpid()


@contextlib.contextmanager
def held_on_a_thread(path):
    # As the core holds it: taken on another thread of this process.
    with open(path, "rb") as f:
        taker = threading.Thread(target=fcntl.flock, args=(f, fcntl.LOCK_EX))
        taker.start()
        taker.join()
        yield os.getpid()


@contextlib.contextmanager
def held_by_a_child(path):
    with flock_in_child(path) as child:
        yield child.pid


@contextlib.contextmanager
def not_held(path):
    yield None


@pytest.mark.parametrize("hold, ours", [
    (held_here, True),
    (held_on_a_thread, True),
    (held_by_a_child, False),
    (not_held, False),
])
def test_holds_flock_tells_whose_lock_it_is(tmp_path, hold, ours):
    path, other = tmp_path / "out.zip.part", tmp_path / "other.zip.part"
    path.write_bytes(b"x")
    other.write_bytes(b"x")
    with hold(path) as pid:
        assert holds_flock(str(path)) is ours
        if pid is not None:
            assert holds_flock(str(path), pid)
        assert not holds_flock(str(other))
        # Where the locks cannot be listed, nothing is taken to be ours.
        assert not holds_flock(str(path), locks=str(tmp_path / "no-locks"))
    assert not holds_flock(str(path))


def start_repair(source, output):
    return subprocess.Popen([sys.executable, "-m", "meridel", "repair", "--no-reference-date", str(source),
                             str(output)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env())


def test_interrupt_removes_the_staging_file_being_written_and_nothing_else(tmp_path, large_feed):
    # "..foo" stages in "..zip.part"; "..foo.zip.part" is someone else's file.
    unrelated = tmp_path / "..foo.zip.part"
    unrelated.write_bytes(b"not ours")
    staging = tmp_path / "..zip.part"
    process = start_repair(large_feed, tmp_path / "..foo")
    end = time.monotonic() + 60
    while not holds_flock(str(staging), process.pid):
        assert process.poll() is None and time.monotonic() < end, "the write never started"
        time.sleep(0.002)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    if process.returncode == 0:
        pytest.skip("the repair finished before the interrupt arrived")
    assert (process.returncode, err) == (130, b"meridel: interrupted\n")
    assert unrelated.read_bytes() == b"not ours"
    assert os.listdir(tmp_path) == ["..foo.zip.part"]


def test_interrupt_leaves_a_staging_file_another_process_writes(tmp_path, large_feed):
    staging = tmp_path / "out.zip.part"
    staging.write_bytes(b"another write")
    with flock_in_child(staging):
        process = start_repair(large_feed, tmp_path / "out.zip")
        wait_for_worker(process)
        time.sleep(0.1)  # still reading the feed: the staging file is not tried yet
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        assert staging.read_bytes() == b"another write"
    # Refused before the interrupt arrived (which may then end the exit that
    # follows the message).
    if process.returncode == 3 or b"is in progress" in err:
        pytest.skip("the write was refused before the interrupt arrived")
    assert (process.returncode, err) == (130, b"meridel: interrupted\n")
    assert sorted(os.listdir(tmp_path)) == ["out.zip.part"]


FEED, OUTPUT = "in/feed.zip", "out/new.zip"


@pytest.mark.parametrize("message, shown", [
    # about the output
    ("cannot write stop_times.txt row: No space left on device (os error 28)", OUTPUT),
    ("cannot write stops.txt: No space left on device (os error 28)", OUTPUT),
    ("cannot write stops.txt header: File too large (os error 27)", OUTPUT),
    ("cannot finish stop_times.txt: No space left on device (os error 28)", OUTPUT),
    ("cannot finish archive: Disk quota exceeded (os error 122)", OUTPUT),
    ("cannot restart archive: Input/output error (os error 5)", OUTPUT),
    ("cannot move repaired feed into place: Is a directory (os error 21)", OUTPUT),
    ("cannot move cropped feed into place: Is a directory (os error 21)", OUTPUT),
    ("cannot read back the written feed: not a zip archive", OUTPUT),
    ("output path is a symlink; refusing to follow it", OUTPUT),
    ("output path aliases the source archive", OUTPUT),
    ("staging path is a symlink; refusing to follow it", OUTPUT),
    ("staging path aliases the source archive", OUTPUT),
    # already naming a path
    ("another write to out/new.zip is in progress", None),
    ("cannot create out/new.zip.part: Permission denied (os error 13)", None),
    ("cannot open in/feed.zip: No such file or directory (os error 2)", None),
    # about the feed
    ("trips.txt cannot be read whole: duplicate_zip_entry; cannot repair this feed", FEED),
    ("stop_times.txt exceeds max_rows (6); raise it to crop this feed", FEED),
    ("cannot read stops.txt: unexpected end of data", FEED),
    ("cannot reread the source archive: Input/output error (os error 5)", FEED),
    ("cannot reread zip entry 3: bad local header", FEED),
])
def test_failure_is_named_after_the_side_it_concerns(message, shown):
    failure = core_failure(OSError(message), FEED, OUTPUT, staging_path(OUTPUT))
    assert failure.code == EXIT_IO
    assert str(failure) == (message if shown is None else f"{shown}: {message}")


def test_write_failure_shows_an_undecodable_output_name():
    output = os.fsdecode(b"out/f\xff.zip")
    failure = core_failure(OSError("cannot write stops.txt: No space left on device (os error 28)"), FEED,
                           output, staging_path(output))
    assert str(failure) == "out/f\\xff.zip: cannot write stops.txt: No space left on device (os error 28)"


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("mount"), reason="mounting a tmpfs needs root")
def test_full_disk_is_named_after_the_output(tmp_path, large_feed):
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=300k", "tmpfs", str(disk)], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    try:
        result = run("repair", "--no-reference-date", large_feed, disk / "out.zip")
    finally:
        subprocess.run(["umount", str(disk)], check=True)
    assert result.returncode == 3
    assert result.stderr.startswith(f"meridel: {disk}/out.zip: cannot write "), result.stderr
    assert result.stderr.rstrip().endswith("No space left on device (os error 28)")

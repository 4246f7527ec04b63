"""What a write may not replace or remove: an output or staging path that is
not a regular file, another write's staging file (named as the output, or
one that cannot be opened); each refused before anything is written, and
left as it was."""

import os
import shutil
import socket
import stat
import subprocess

import pytest

import meridel
from cli_util import flock_in_child, run, write
from feeds import feed

OPS = {
    "repair": lambda source, output: meridel.repair_feed(str(source), str(output)),
    "crop": lambda source, output: meridel.crop_feed(str(source), str(output), bbox=(-180, -90, 180, 90)),
}


def make_fifo(path):
    os.mkfifo(path)
    return stat.S_ISFIFO


def make_socket(path):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.close()  # the socket file stays
    return stat.S_ISSOCK


def make_device(path):
    # The numbers of the null device, made in the temporary folder: never /dev/null itself.
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except OSError as e:
        pytest.skip(f"cannot make a device node here: {e}")
    return stat.S_ISCHR


def make_folder(path):
    os.mkdir(path)
    return stat.S_ISDIR


KINDS = {"fifo": make_fifo, "socket": make_socket, "device": make_device, "folder": make_folder}


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("at, says", [
    ("out.zip", "output path is not a regular file; refusing to replace it"),
    ("out.zip.part", "staging path is not a regular file; refusing to replace it"),
])
def test_what_is_not_a_regular_file_is_neither_replaced_nor_removed(tmp_path, op, kind, at, says):
    source = write(tmp_path, feed(), name="in.zip")
    is_kind = KINDS[kind](tmp_path / at)
    with pytest.raises(OSError) as e:
        OPS[op](source, tmp_path / "out.zip")
    assert str(e.value) == says
    assert is_kind(os.lstat(tmp_path / at).st_mode)
    assert sorted(os.listdir(tmp_path)) == sorted(["in.zip", at])


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("output", ["out.zip.part", "feed.gtfs.zip.part", ".zip.part"])
def test_an_output_named_as_a_staging_file_is_refused(tmp_path, op, output):
    source = write(tmp_path, feed(), name="in.zip")
    with pytest.raises(OSError, match=r'^output path ends in "\.zip\.part", the name of a staging file; '
                                      r'refusing to write it$'):
        OPS[op](source, tmp_path / output)
    assert os.listdir(tmp_path) == ["in.zip"]


@pytest.mark.parametrize("command", [["repair"], ["crop", "--bbox=-180,-90,180,90"]])
def test_a_write_to_another_writes_staging_file_is_refused_before_any_work(tmp_path, command):
    # `meridel repair BIG out.zip` is writing out.zip.part; a second write may
    # not put its feed there, to be published as the first one's.
    small = write(tmp_path, feed(), name="small.zip")
    staging = tmp_path / "out.zip.part"
    staging.write_bytes(b"the first write's bytes")
    with flock_in_child(staging):
        result = run(*command, "--no-reference-date", small, staging)
        assert staging.read_bytes() == b"the first write's bytes"
    assert result.returncode == 3
    assert result.stderr == (f'meridel: {staging}: output path ends in ".zip.part", the name of a staging file; '
                             "refusing to write it\n")
    assert sorted(os.listdir(tmp_path)) == ["out.zip.part", "small.zip"]


def held_by_a_running_program(path):
    # A program running from the file: it cannot be opened for writing.
    shutil.copy(shutil.which("sleep"), path)
    os.chmod(path, 0o755)
    program = subprocess.Popen([str(path), "60"])
    try:
        open(path, "r+b").close()
    except OSError:
        return program
    program.kill()
    program.wait()
    pytest.skip("this system lets a running program's file be opened for writing")


def not_ours_to_write(path):
    if os.geteuid() == 0:
        pytest.skip("root may open any file")
    path.write_bytes(b"another user's bytes")
    os.chmod(path, 0o444)
    return None


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("unopenable", [held_by_a_running_program, not_ours_to_write])
def test_a_staging_file_that_cannot_be_opened_is_left_alone(tmp_path, op, unopenable):
    source = write(tmp_path, feed(), name="in.zip")
    staging = tmp_path / "out.zip.part"
    program = unopenable(staging)
    before = staging.read_bytes()
    try:
        with pytest.raises(OSError, match=f"^cannot create {staging}: "):
            OPS[op](source, tmp_path / "out.zip")
        assert staging.read_bytes() == before
    finally:
        if program is not None:
            program.kill()
            program.wait()
    assert sorted(os.listdir(tmp_path)) == ["in.zip", "out.zip.part"]

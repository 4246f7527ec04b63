"""Running the command line as a user would: a separate process."""

import contextlib
import os
import pathlib
import pty
import select
import subprocess
import sys
import time

from feeds import REAL_FEEDS

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "warsaw-wkd.zip"
REAL = REAL_FEEDS


def cli_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    env.update(extra)
    return env


def run(*args, env=None, **kwargs):
    """`python -m meridel ARGS`; returns the CompletedProcess with text output."""
    return subprocess.run([sys.executable, "-m", "meridel", *map(str, args)], capture_output=True, text=True,
                          env=env or cli_env(), timeout=300, **kwargs)


def write(tmp_path, members, name="feed.zip"):
    from feeds import zip_bytes
    path = tmp_path / name
    path.write_bytes(zip_bytes(members))
    return path


def run_on_terminal(args, env):
    """Runs the command with stdout and stderr on a pseudo-terminal; returns what it printed."""
    leader, follower = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "meridel", *map(str, args)], stdout=follower,
                               stderr=follower, env=env)
    os.close(follower)
    chunks = []
    while True:
        ready, _, _ = select.select([leader], [], [], 30)
        if not ready:
            break
        try:
            data = os.read(leader, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    process.wait(timeout=30)
    os.close(leader)
    return b"".join(chunks).decode()


def wait_for_worker(process, timeout=30):
    """Waits until the command runs its core call on the worker thread."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and process.poll() is None:
        if len(os.listdir(f"/proc/{process.pid}/task")) >= 2:
            return
        time.sleep(0.01)
    raise AssertionError("the core call never started")


_HOLD = """
import fcntl, sys
with open(sys.argv[1], "ab") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    print("locked", flush=True)
    sys.stdin.read()
"""


@contextlib.contextmanager
def flock_in_child(path):
    """Another process holding an exclusive flock on `path` (created if
    missing, its bytes kept) for the length of the block; yields its Popen."""
    child = subprocess.Popen([sys.executable, "-c", _HOLD, str(path)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"locked\n"
        yield child
    finally:
        child.stdin.close()
        child.wait(timeout=10)
        child.stdout.close()

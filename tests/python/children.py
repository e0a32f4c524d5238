"""Helpers for the tests that run a scenario in a child process, so that a
signal, a hang or an abort there is a failed test, not a dead test run."""

import os
import subprocess
import sys
import time

import numpy as np

import fasttext_models as fm

# How long a child may take before the test fails: generous, since the
# machine may be busy; the tests never assert how fast anything is.
TIMEOUT = 60


def write_model(path, words=300, buckets=2000, dim=16, seed=3):
    """A synthesized fastText model (no training needed); returns its path."""
    rng = np.random.default_rng(seed)
    names = [f"w{i}é" for i in range(words)]
    matrix = rng.standard_normal((words + buckets, dim)).astype(np.float32)
    with open(path, "wb") as f:
        f.write(fm.fasttext_bytes(names, matrix))
    return str(path)


def python(script, *args, **popen):
    """Starts `script` (source text) in a child interpreter."""
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def varn_cli(*args, **popen):
    """Starts the command line, `python -m varn ARGS`, in a child."""
    return subprocess.Popen([sys.executable, "-m", "varn", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def finish(proc):
    """Waits for the child (failing the test if it hangs); returns
    (return code, stdout, stderr)."""
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(f"the child hung; stderr: {err}") from None
    return proc.returncode, out, err


def wait_until(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting until {what}")
        time.sleep(0.01)


def has_open(pid, path):
    """Whether process `pid` has `path` open."""
    path = os.path.realpath(path)
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False

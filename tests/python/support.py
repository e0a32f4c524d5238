"""Shared helpers of the module tests."""

import contextlib
import os
import shutil
import subprocess

import pytest

import _varn


def _internal_fault_type():
    """The InternalFault class (not exported by the module), found by provoking one."""
    try:
        _varn.LwModel("/nonexistent/for-fault-type")
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("no fault raised")


InternalFault = _internal_fault_type()


@contextlib.contextmanager
def small_tmpfs(where, size):
    """Mounts a tmpfs of `size` (e.g. "1m") at the directory `where` for the
    block, so that writes run out of space; skips the test unless root can
    mount one here."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small file system needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=False)

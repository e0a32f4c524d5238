"""Inputs that are not paths: a binary file object read by a conversion,
through its file descriptor when it is a file of the operating system's, else
through a pipe fed by a thread."""

from __future__ import annotations

import io
import os
import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import BinaryIO

# What a feeding thread writes to the pipe at a time.
_CHUNK = 1 << 20


def stream_name(stream: BinaryIO) -> str:
    """The name errors give the stream: its file's name, else <stream>."""
    if stream is getattr(sys.stdin, "buffer", None):
        return "<stdin>"
    name = getattr(stream, "name", None)
    return name if isinstance(name, str) else "<stream>"


@contextmanager
def descriptor(stream: BinaryIO) -> Iterator[tuple[int, Callable[[], None]]]:
    """A file descriptor the native conversion reads the rest of `stream`
    from, and a check to call at each progress line: it raises what reading
    `stream` raised, so that the conversion stops with the old output kept
    rather than converting what came before the failure.

    A file of the operating system (``open(path, "rb")``, ``sys.stdin.buffer``)
    is read through its own descriptor, from its position; any other object
    with a ``read`` method (``io.BytesIO``, a ``gzip.GzipFile``, a socket's
    file) is copied by a thread into a pipe the conversion reads."""
    fd = -1
    if isinstance(stream, (io.BufferedReader, io.BufferedRandom, io.FileIO)):
        try:
            fd = stream.fileno()
        except (OSError, ValueError):
            pass  # a buffer over an object without a descriptor (io.BytesIO)
    if fd >= 0:
        if stream.seekable():
            # The descriptor's offset may be past what the object has handed
            # out (its buffer): the conversion starts where the object is.
            os.lseek(fd, stream.tell(), os.SEEK_SET)
        yield fd, lambda: None
        return
    read = getattr(stream, "read", None)
    if not callable(read) or isinstance(stream, io.TextIOBase):
        raise TypeError(f"the input must be a path or a binary file object, not "
                        f"{type(stream).__name__}")
    failed: list[BaseException] = []
    r, w = os.pipe()

    def feed() -> None:
        try:
            while True:
                chunk = read(_CHUNK)
                if not chunk:
                    break
                if not isinstance(chunk, (bytes, bytearray, memoryview)):
                    raise TypeError("the input must be a binary file object: its read() gave "
                                    f"{type(chunk).__name__}")
                view = memoryview(chunk)
                while view:
                    view = view[os.write(w, view):]
        except BrokenPipeError:
            pass  # the conversion stopped reading (it failed or was stopped)
        except BaseException as exc:  # noqa: BLE001 - raised again on the caller's thread
            failed.append(exc)
        finally:
            os.close(w)

    def check() -> None:
        if failed:
            raise failed[0]

    def stop() -> None:
        os.close(r)  # a feeder still writing gets BrokenPipeError and ends
        feeder.join()

    feeder = threading.Thread(target=feed, name="varn-input", daemon=True)
    feeder.start()
    try:
        yield r, check
    except BaseException:
        # A failure to read the object is the cause of the conversion's.
        stop()
        check()
        raise
    stop()
    check()

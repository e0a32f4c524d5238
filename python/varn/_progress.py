"""The progress of long operations, and the command line's progress bar.

An operation tells its progress to an observer: a callable
``observer(stage, done=None, total=None)``, called with a stage line when a
stage begins ("Reading fasttext embeddings", "Encoding 101,883 rows"), and
with the same line, the units done and the units in all (rows, bytes) as the
stage goes on. The conversions' native observer calls it with the stage
lines; an observer that also reports the bytes read and written calls the
same callable with them, and the bar shows their share without a change.
The public functions take ``progress``: a callable of the stage line only,
as it always was, or, to be told the counts too, a ``Progress`` wrapping a
callable of (stage, done, total); ``split`` tells the two apart.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from typing import Protocol, TextIO, TypeAlias, TypeVar

_T = TypeVar("_T")


class Observer(Protocol):
    """Told of the stages of an operation and of its units done."""

    def __call__(self, stage: str, done: int | None = None,
                 total: int | None = None) -> object: ...


class Progress:
    """A progress callback told how far each stage is, for the `progress`
    argument of :func:`varn.convert`, :func:`varn.convert_fasttext`,
    :func:`varn.export`, :func:`varn.quantize`, :func:`varn.compress` and
    :func:`varn.build_index`.

    ``Progress(callback)`` calls ``callback(stage, None, None)`` when a stage
    begins, with its line ("Reading fasttext embeddings"), and
    ``callback(stage, done, total)`` as it goes on. A conversion counts the
    bytes of the input read against its size while it reads (compressed
    bytes for a compressed input; nothing for a pipe), up to the size once
    the input is read; a fastText model converted from a mapping counts, as
    it writes, the bytes of its matrix written (the rows copied in the
    kernel included) against the matrix's size. The export counts the bytes
    of the vectors written (4 a value) against those of all of them;
    quantize, compress and build_index count the rows encoded or the words
    added (the stage line says which). ``done`` never falls within a stage
    and its last count is ``total``; those of the conversions and the export
    come at most ten times a second besides the first and the last, those
    of the others once a batch. A plain callable (``print``,
    ``list.append``) is called with the stage lines only, as it always was.
    As for those, an exception `callback` raises stops the operation, the
    output left as it was, and propagates."""

    __slots__ = ("callback",)

    def __init__(self, callback: Callable[[str, int | None, int | None], object]) -> None:
        if not callable(callback):
            raise TypeError(f"Progress: '{type(callback).__qualname__}' object is not callable")
        self.callback = callback

    def __call__(self, stage: str, done: int | None = None, total: int | None = None) -> object:
        return self.callback(stage, done, total)

    def __repr__(self) -> str:
        return f"Progress({self.callback!r})"


# The `progress` argument of the public functions.
ProgressArg: TypeAlias = Callable[[str], object] | Progress | None


def split(progress: ProgressArg) -> tuple[Callable[[str], object] | None, Observer | None]:
    """The public `progress` argument as a callable of the stage lines only
    (a plain callable) or an observer of the counts too (a Progress)."""
    if isinstance(progress, Progress):
        return None, progress
    return progress, None


def tee(progress: Callable[[str], object] | None,
        observer: Observer | None) -> Callable[[str], None]:
    """A function that tells a stage line to both the public `progress`
    callback and the `observer`, each when given."""

    def say(line: str) -> None:
        if progress is not None:
            progress(line)
        if observer is not None:
            observer(line)

    return say


def lines(progress: Callable[[str], object] | None) -> Observer:
    """An observer that passes the stage lines, and nothing else, to
    `progress` (the form of the public functions' callback; None: no
    callback)."""

    def observe(stage: str, done: int | None = None, total: int | None = None) -> None:
        if progress is not None and done is None:
            progress(stage)

    return observe


def _rate(per_second: float, unit: str) -> str:
    """A rate with an SI prefix: "12.3 MB/s", "4.5k rows/s"."""
    for prefix in ("", "k", "M", "G", "T"):
        if per_second < 999.5 or prefix == "T":
            break
        per_second /= 1000
    if unit == "B":
        return f"{per_second:.3g} {prefix}B/s"
    return f"{per_second:.3g}{prefix} {unit}/s"


class ProgressBar:
    """A one-line bar on a terminal, fed as an Observer: the stage line, and
    the share done and the rate since the stage began when the stage reports
    units done and in all (bytes, or the rows or words its line ends with),
    else a spinner and the seconds the stage has taken. ``run`` draws it
    while the work runs."""

    WIDTH = 24
    COLUMNS = 79
    SPINNER = "|/-\\"

    def __init__(self, stream: TextIO, first: str = "starting") -> None:
        self.stream = stream
        # (stage, done, total, when the stage began): replaced whole, so
        # that the drawing thread reads one consistent state.
        self._state: tuple[str, int | None, int | None, float] = (
            first, None, None, time.monotonic())
        self._spin = 0

    def __call__(self, stage: str, done: int | None = None, total: int | None = None) -> None:
        began = self._state[3] if stage == self._state[0] else time.monotonic()
        self._state = (stage, done, total, began)

    def run(self, work: Callable[[], _T]) -> _T:
        """Runs `work` on this thread, so that Ctrl-C stops it (the
        KeyboardInterrupt is raised here), while a helper thread draws the
        bar; the long native steps release the interpreter lock."""
        finished = threading.Event()

        def draw() -> None:
            while not finished.wait(0.1):
                self.draw()

        drawer = threading.Thread(target=draw, name="varn-progress", daemon=True)
        drawer.start()
        try:
            return work()
        finally:
            finished.set()
            drawer.join()
            self.finish()

    def text(self) -> str:
        """The line as it is drawn now."""
        stage, done, total, began = self._state
        if done is not None and total:
            share = min(1.0, max(0.0, done / total))
            filled = int(share * self.WIDTH)
            tail = f" [{'#' * filled}{'-' * (self.WIDTH - filled)}] {share:4.0%}"
            seconds = time.monotonic() - began
            if seconds > 0:
                last = stage.rsplit(" ", 1)[-1]
                tail += " " + _rate(done / seconds, last if last in ("rows", "words") else "B")
        else:
            self._spin = (self._spin + 1) % len(self.SPINNER)
            tail = f" {self.SPINNER[self._spin]} {time.monotonic() - began:.0f} s"
        room = self.COLUMNS - len(tail)
        if len(stage) > room:
            stage = stage[:max(0, room - 3)] + "..."
        return stage + tail

    def draw(self) -> None:
        self.stream.write("\r" + self.text().ljust(self.COLUMNS))
        self.stream.flush()

    def finish(self) -> None:
        self.stream.write("\r" + " " * self.COLUMNS + "\r")
        self.stream.flush()

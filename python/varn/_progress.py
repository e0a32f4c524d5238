"""The progress of long operations, and the command line's progress bar.

An operation tells its progress to an observer: a callable
``observer(stage, done=None, total=None)``, called with a stage line when a
stage begins ("Reading fasttext embeddings", "Encoding 101,883 rows"), and
with the same line, the units done and the units in all (rows, bytes) as the
stage goes on. The conversions' native observer calls it with the stage
lines; an observer that also reports the bytes read and written calls the
same callable with them, and the bar shows their share without a change.
The public functions take ``progress``, a callable of the stage line only;
``lines`` makes an observer of one.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from typing import Protocol, TextIO, TypeVar

_T = TypeVar("_T")


class Observer(Protocol):
    """Told of the stages of an operation and of its units done."""

    def __call__(self, stage: str, done: int | None = None,
                 total: int | None = None) -> object: ...


def lines(progress: Callable[[str], object] | None) -> Observer:
    """An observer that passes the stage lines, and nothing else, to
    `progress` (the form of the public functions' callback; None: no
    callback)."""

    def observe(stage: str, done: int | None = None, total: int | None = None) -> None:
        if progress is not None and done is None:
            progress(stage)

    return observe


class ProgressBar:
    """A one-line bar on a terminal, fed as an Observer: the stage line, and
    the share done when the stage reports units done and in all, else a
    spinner and the seconds the stage has taken. ``run`` draws it while the
    work runs."""

    WIDTH = 30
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

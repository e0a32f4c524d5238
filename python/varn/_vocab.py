"""varn.Vocab and varn.KeyToIndex: the words of an Embeddings instance as a
read-only sequence, and their rows as a read-only mapping.

Both read the words through the native base's calls (``_word``, ``_words``,
``_row``), so they take any instance of it and need nothing of the Python
subclass."""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from itertools import chain
from typing import overload

from ._native import Embeddings

# Words fetched per native call while iterating: one call makes a list of
# this many strings, so iterating costs about what indexing a list does.
_CHUNK = 4096


class Vocab(Sequence[str]):
    """The words of an Embeddings instance in row order: a read-only sequence.

    Indexing, slicing, iteration, ``len``, ``index`` and ``count`` read the
    words from the loaded file as they are asked for; nothing is copied up
    front. ``word in vocab`` is true for words of the word list only (unlike
    ``word in embeddings``, which counts words with subword vectors too).
    """

    __module__ = "varn"
    __slots__ = ("_embeddings",)

    def __init__(self, embeddings: Embeddings) -> None:
        self._embeddings = embeddings

    def __len__(self) -> int:
        return len(self._embeddings)

    @overload
    def __getitem__(self, index: int) -> str: ...
    @overload
    def __getitem__(self, index: slice) -> list[str]: ...

    def __getitem__(self, index: int | slice) -> str | list[str]:
        if isinstance(index, slice):
            return self._embeddings._words(index)
        try:
            return self._embeddings._word(index)  # any integer, negative from the end
        except TypeError:
            raise TypeError("vocabulary indices must be integers or slices, not "
                            f"'{type(index).__qualname__}'") from None

    def __iter__(self) -> Iterator[str]:
        words = self._embeddings._words
        return chain.from_iterable(
            words(slice(start, start + _CHUNK))
            for start in range(0, len(self._embeddings), _CHUNK))

    def __reversed__(self) -> Iterator[str]:
        words = self._embeddings._words
        return chain.from_iterable(
            reversed(words(slice(max(0, stop - _CHUNK), stop)))
            for stop in range(len(self._embeddings), 0, -_CHUNK))

    def __contains__(self, word: object) -> bool:
        return isinstance(word, str) and self._embeddings._row(word) is not None

    def index(self, word: object, start: int = 0, stop: int | None = None) -> int:
        """The row of `word`; ValueError when it is not in the vocabulary (or
        not between `start` and `stop`, taken as a slice's bounds)."""
        row = self._embeddings._row(word) if isinstance(word, str) else None
        if row is not None:
            low, high, _ = slice(start, stop).indices(len(self._embeddings))
            if low <= row < high:
                return row
        raise ValueError(f"{word!r} is not in the vocabulary")

    def count(self, word: object) -> int:
        """1 when `word` is in the vocabulary, else 0."""
        return 1 if word in self else 0

    def __repr__(self) -> str:
        return f"<varn.Vocab of {len(self)} words>"


class KeyToIndex(Mapping[str, int]):
    """The row of each word of an Embeddings instance: a read-only mapping.

    ``mapping[word]`` looks the word up in the loaded file (KeyError for a
    word outside the vocabulary, even one with a subword vector); iteration
    gives the words in row order. Nothing is copied up front: ``dict()``
    makes a dict of all the words when one is wanted.
    """

    __module__ = "varn"
    __slots__ = ("_embeddings",)

    def __init__(self, embeddings: Embeddings) -> None:
        self._embeddings = embeddings

    def __getitem__(self, word: str) -> int:
        row = self._embeddings._row(word) if isinstance(word, str) else None
        if row is None:
            raise KeyError(word)
        return row

    def __contains__(self, word: object) -> bool:
        return isinstance(word, str) and self._embeddings._row(word) is not None

    def __iter__(self) -> Iterator[str]:
        return iter(Vocab(self._embeddings))

    def __len__(self) -> int:
        return len(self._embeddings)

    def __repr__(self) -> str:
        return f"<varn.KeyToIndex of {len(self)} words>"

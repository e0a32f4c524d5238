"""varn.Embeddings: word embeddings of a lexiweave file.

The class subclasses the native ``varn._native.Embeddings``, which holds the
loaded file and answers the calls that need native speed: ``emb[word]``,
``word in emb``, ``len(emb)``, ``lookup``, ``most_similar``, ``dims``,
``shape``, the kinds and ``norms`` are inherited as they are and run without
a Python frame. What is written here builds on the native primitives (the
underscored methods, see ``_native.pyi``): construction from a path,
pickling, ``get``, ``analogy``, the vocabulary view, the parsed metadata and
the repr. New conveniences and query methods go here too, in the section
they belong to.
"""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING, Any, TypeVar, overload

from . import _native
from ._vocab import Vocab

if TYPE_CHECKING:
    # For the annotations only: importing the package does not import NumPy
    # (the native part does when the first file is loaded).
    import numpy as np
    import numpy.typing as npt

    _F32Vector = npt.NDArray[np.float32]

_T = TypeVar("_T")
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def _toml() -> Any:
    """The TOML reader, imported on first use: loading a file needs none."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover - Python 3.10
        import tomli as tomllib
    return tomllib


def _absolute(path: str | bytes) -> str:
    """`path` made absolute and normalised, as a str: the name under which an
    instance re-opens its file from any working directory."""
    try:
        path = os.path.abspath(path)
    except OSError:  # the working directory no longer exists
        pass
    return os.fsdecode(path)


class Embeddings(_native.Embeddings):
    """Word embeddings of a lexiweave file, with the matrix memory-mapped.

    ``Embeddings(path)`` (or :func:`varn.load`) loads the file at `path` (a
    str, bytes or os.PathLike): the matrix, dense or product-quantized, is
    mapped, not read, so loading costs the vocabulary only. Raises OSError
    when the file cannot be opened and varn.VarnError when it is not a
    loadable embeddings file.

    ``emb[word]`` gives a new float32 vector (KeyError when the word has
    none); ``word in emb`` tells whether it has one (with subword units,
    words outside the vocabulary have one too); ``len(emb)`` is the number of
    words. Instances are read-only and safe to share between threads;
    pickling stores the path only.
    """

    __module__ = "varn"
    __slots__ = ("_path",)

    # ---- construction and pickling --------------------------------------------

    def __new__(cls, path: _Path) -> Embeddings:
        try:
            given = os.fspath(path)
        except TypeError:
            raise TypeError("argument 'path': expected str, bytes or os.PathLike, not "
                            f"'{type(path).__qualname__}'") from None
        self = super().__new__(cls, given)
        self._path = _absolute(given)
        return self

    def __reduce__(self) -> tuple[type[Embeddings], tuple[str]]:
        """Pickles the instance as its path: unpickling loads the file again,
        so processes that unpickle it share the file's pages."""
        return type(self), (self._path,)

    @property
    def path(self) -> str:
        """Absolute path of the file."""
        return self._path

    def __repr__(self) -> str:
        return (f"<varn.Embeddings {self._path!r}: {len(self)} words, {self.dims} dimensions, "
                f"{self.vocab_kind}, {self.storage_kind}>")

    # ---- single words -----------------------------------------------------------

    @overload
    def get(self, word: str) -> _F32Vector | None: ...
    @overload
    def get(self, word: str, default: _T) -> _F32Vector | _T: ...

    def get(self, word: str, default: object = None) -> object:
        """The vector of `word` as a new float32 array, or `default` when the
        word has none."""
        vector = self._vector(word)
        return default if vector is None else vector

    # ---- similarity -------------------------------------------------------------

    def analogy(self, a: str, b: str, c: str, k: int = 10) -> list[tuple[str, float]]:
        """Answers 'a is to b as c is to ?': the k words most similar by cosine
        to unit(b) - unit(a) + unit(c), as (word, score) pairs, best first,
        without a, b and c. Raises KeyError for a word without a vector."""
        for name, word in (("a", a), ("b", b), ("c", c)):
            if not isinstance(word, str):
                raise TypeError(f"argument '{name}': '{type(word).__qualname__}' object cannot "
                                "be converted to 'str'")
        return self._similar_to_words((b, c), (a,), k)

    # ---- the vocabulary and the file ----------------------------------------------

    @property
    def vocab(self) -> Vocab:
        """The words, in row order, as a read-only sequence (varn.Vocab)."""
        return Vocab(self)

    @property
    def metadata(self) -> dict[str, Any] | None:
        """The file's metadata as a new dict parsed from its TOML (tables as
        dicts, arrays as lists, dates and times as datetime objects), or
        None."""
        text = self._metadata_text()
        if text is None:
            return None
        toml = _toml()
        try:
            return toml.loads(text)
        except toml.TOMLDecodeError as e:
            # The text is written anew from the parsed table, and the TOML
            # library writes a key holding a line break, tab or apostrophe
            # without the quotes it needs.
            message = f"{self._path}: the metadata cannot be read back: {e}"
            raise _native.VarnError(message) from None

"""Argument normalisation of the varn package: what callers may pass, turned
into what the native calls take, with the errors callers see.

Nothing here holds state or touches a file: keys (words or row numbers),
counts, vectors and the positive and negative arguments of the queries are
checked and converted as values; the queries (``_queries.py``) resolve keys
against a loaded file.
"""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Iterable
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any

from ._numeric import check_finite

if TYPE_CHECKING:
    # For the annotations only: importing the package does not import NumPy
    # (the native part does when the first file is loaded).
    import numpy as np
    import numpy.typing as npt

    F32Vector = npt.NDArray[np.float32]
    F32Matrix = npt.NDArray[np.float32]
    # A key: a word, or a row number as in gensim's get_index.
    Key = str | int | np.integer[Any]
    # What positive and negative take: keys, vectors, (key or vector, weight)
    # pairs, one of them alone, or a 2-D array of vectors (its rows).
    Item = Key | npt.ArrayLike | tuple[Any, float]
    Query = Item | Iterable[Item] | None

Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# One item of a query's positive or negative argument: (key, vector, weight,
# whether the weight was given). A key has no vector yet; a vector no key.
QueryItem = tuple[Any, Any, float, bool]


def type_name(value: object) -> str:
    return type(value).__qualname__


def path(value: object, name: str = "path") -> str | bytes:
    """A file system path argument (str, bytes or os.PathLike) as str or
    bytes."""
    try:
        return os.fspath(value)  # type: ignore[call-overload, no-any-return]
    except TypeError:
        raise TypeError(f"argument '{name}': expected str, bytes or os.PathLike, not "
                        f"'{type_name(value)}'") from None


def absolute(given: str | bytes) -> str:
    """`given` made absolute and normalised, as a str: the name under which an
    instance re-opens its file from any working directory."""
    try:
        given = os.path.abspath(given)
    except OSError:  # the working directory no longer exists
        pass
    return os.fsdecode(given)


def count(value: object, name: str) -> int:
    """An integer argument, of any type with __index__ (NumPy's too)."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"argument '{name}': '{type_name(value)}' object cannot be interpreted "
                        "as an integer")
    return operator.index(value)  # type: ignore[arg-type]


def callable_or_none(value: object, name: str) -> None:
    """Refuses a callback argument that cannot be called."""
    if value is not None and not callable(value):
        raise TypeError(f"argument '{name}': '{type_name(value)}' object is not callable")


def is_key(value: object) -> bool:
    """A word or a row number."""
    return isinstance(value, (str, Integral)) and not isinstance(value, bool)


def is_number(value: object) -> bool:
    import numpy as np

    return (isinstance(value, (Real, np.number)) and not isinstance(value, bool)
            and not isinstance(value, np.ndarray))


def is_vector_like(value: object) -> bool:
    """A NumPy array, or a list of numbers: one vector (or a matrix)."""
    import numpy as np

    if isinstance(value, np.ndarray):
        return True
    return (isinstance(value, list) and len(value) > 0
            and all(is_number(x) for x in value))


def as_vector(value: object, name: str, dims: int) -> F32Vector:
    """A vector given as such: a float32 array of `dims` finite values."""
    import numpy as np

    try:
        with np.errstate(all="ignore"):
            array = np.asarray(value, dtype=np.float32)
    except (TypeError, ValueError):
        raise TypeError(f"{name}: expected a key or a vector, got '{type_name(value)}'") from None
    if array.shape != (dims,):
        raise ValueError(f"{name}: expected a vector of {dims} values, got an array of shape "
                         f"{array.shape}")
    if not np.isfinite(array).all():
        raise ValueError(f"{name}: the vector holds a value that is not finite")
    return array


def query_matrix(queries: object, dims: int, name: str) -> F32Matrix:
    """A 2-D array of query vectors (the argument `name`) as float32, each of
    `dims` finite values."""
    import numpy as np

    with np.errstate(all="ignore"):
        matrix = np.asarray(queries, dtype=np.float32)
    if matrix.shape[1:] != (dims,):
        raise ValueError(f"argument '{name}': expected an array of shape (n, {dims}), got "
                         f"{matrix.shape}")
    check_finite(matrix, lambda q: f"argument '{name}': query {q}")
    return matrix


def query_items(value: object, name: str, sign: float, dims: int) -> list[QueryItem]:
    """The positive or negative argument of a query as items: one key or
    vector, or an iterable of keys, vectors and (key or vector, weight)
    pairs; a 2-D array is its rows, a list of numbers one vector. `sign` is
    the weight of an item given without one."""
    import numpy as np

    if value is None:
        return []
    if is_key(value) or isinstance(value, np.ndarray) and value.ndim == 1:
        value = [value]
    elif isinstance(value, np.ndarray) and value.ndim == 2:
        value = list(value)  # its rows, as gensim takes them
    elif is_vector_like(value):
        value = [value]  # a list of numbers: one vector
    elif isinstance(value, (bytes, np.ndarray)) or not isinstance(value, Iterable):
        raise TypeError(f"argument '{name}': expected keys (words or row numbers) or "
                        f"vectors, got '{type_name(value)}'")
    items: list[QueryItem] = []
    for i, item in enumerate(value):
        weight, explicit = sign, False
        label = f"{name}[{i}]"
        if isinstance(item, tuple) and len(item) == 2 and is_number(item[1]):
            item, weight, explicit = item[0], float(item[1]), True
            if not math.isfinite(weight):
                raise ValueError(f"{label}: the weight {weight} is not a finite number")
        if is_key(item):
            items.append((item, None, weight, explicit))
        elif isinstance(item, np.ndarray) or is_vector_like(item):
            items.append((None, as_vector(item, label, dims), weight, explicit))
        else:
            raise TypeError(f"{label}: expected a key (a word or a row number), a vector "
                            f"or a (key, weight) pair, got '{type_name(item)}'")
    return items


def row_range(clip_start: object, clip_end: object, restrict_vocab: object,
              words: int) -> tuple[int, int]:
    """The rows [start, stop) of gensim's clip_start, clip_end and
    restrict_vocab among `words` rows, as a slice of the vocabulary takes
    them."""
    if restrict_vocab is not None:
        restrict_vocab = count(restrict_vocab, "restrict_vocab")
    end: int | None
    if restrict_vocab:
        start, end = 0, restrict_vocab
    else:
        start = count(clip_start, "clip_start")
        end = None if clip_end is None else count(clip_end, "clip_end")
    first, stop, _ = slice(start, end or None).indices(words)
    return first, max(first, stop)


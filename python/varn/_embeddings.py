"""varn.Embeddings: word embeddings of a lexiweave file.

The class subclasses the native ``varn._native.Embeddings``, which holds the
loaded file and answers the calls that need native speed: ``emb[word]``,
``word in emb``, ``len(emb)``, ``lookup``, ``dims``, ``shape``, ``vectors``,
the kinds and ``norms`` are inherited as they are and run without a Python
frame. What is written here builds on the native primitives (the underscored
methods, see ``_native.pyi``): construction from a path, pickling, ``get``,
the queries with gensim's names (``most_similar`` and the rest, over the
native scans ``_similar`` and ``_cosines``), the batch queries, ``analogy``,
the vocabulary views, the parsed metadata and the repr. New conveniences and
query methods go here too, in the section they belong to.
"""

from __future__ import annotations

import logging
import math
import operator
import os
import re
import sys
from collections.abc import Iterable, Sequence
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any, TypeVar, Union, overload

from . import _native
from ._vocab import KeyToIndex, Vocab

if TYPE_CHECKING:
    # For the annotations only: importing the package does not import NumPy
    # (the native part does when the first file is loaded).
    import numpy as np
    import numpy.typing as npt

    _F32Vector = npt.NDArray[np.float32]
    _F32Matrix = npt.NDArray[np.float32]
    # A key: a word, or a row number as in gensim's get_index.
    _Key = Union[str, int, np.integer]
    # What positive and negative take: keys, vectors, (key or vector, weight)
    # pairs, one of them alone, or a 2-D array of vectors (see most_similar).
    _Item = Union[_Key, npt.ArrayLike, tuple[Any, float]]
    _Query = Union[_Item, Iterable[_Item], None]

_T = TypeVar("_T")
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

_log = logging.getLogger("varn")

# The separators of fastText's word split (C++ `>>` in the C locale).
_FASTTEXT_WORD = re.compile(r"[^ \t\n\v\f\r]+")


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


class _NoKeysError(ValueError, ZeroDivisionError):
    """An empty list of keys where some are needed. A ValueError, and the
    ZeroDivisionError that gensim's n_similarity raises for it."""

    __module__ = "varn"


# ---- argument helpers ----------------------------------------------------------


def _type(value: object) -> str:
    return type(value).__qualname__


def _count(value: object, name: str) -> int:
    """An integer argument, of any type with __index__ (NumPy's too)."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"argument '{name}': '{_type(value)}' object cannot be interpreted as "
                        "an integer")
    return operator.index(value)  # type: ignore[arg-type]


def _is_key(value: object) -> bool:
    """A word or a row number."""
    return isinstance(value, (str, Integral)) and not isinstance(value, bool)


def _is_number(value: object) -> bool:
    import numpy as np

    return (isinstance(value, (Real, np.number)) and not isinstance(value, bool)
            and not isinstance(value, np.ndarray))


def _is_vector_like(value: object) -> bool:
    """A NumPy array, or a list of numbers: one vector (or a matrix)."""
    import numpy as np

    if isinstance(value, np.ndarray):
        return True
    return (isinstance(value, list) and len(value) > 0
            and all(_is_number(x) for x in value))


def _unit(values: Any) -> Any:
    """`values` (a vector, or a matrix of row vectors) scaled to unit length
    as float32, zero vectors left zero. Summed in float64, so that no float32
    vector is too large or too small to scale."""
    import numpy as np

    wide = np.asarray(values, dtype=np.float64)
    norms = np.sqrt(np.einsum("...i,...i->...", wide, wide))[..., None]
    unit = np.divide(wide, norms, out=np.zeros_like(wide), where=norms > 0)
    return unit.astype(np.float32)


def _check_finite(vectors: Any, name: Any) -> None:
    """Raises ValueError when a vector of `vectors` (one, or a matrix of them)
    holds NaN or infinity, which no cosine can be computed from (gensim
    answers NaN scores, in no order). `name(i)` tells what vector i is."""
    import numpy as np

    bad = np.atleast_1d(~np.isfinite(vectors).all(axis=-1))
    if bad.any():
        raise ValueError(f"{name(int(np.argmax(bad)))} holds a value that is not finite (NaN "
                         "or infinity)")


def _cosines_of(vector: Any, matrix: Any, dtype: Any = None) -> Any:
    """The cosine of `vector` (unit length) with each row of `matrix`, as
    `dtype` (by default the matrix's precision, at least float32); a zero
    row scores 0. Rows whose norm overflows or vanishes in that precision
    are scored in float64."""
    import numpy as np

    if dtype is None:
        dtype = np.result_type(matrix.dtype, np.float32)
    matrix = np.asarray(matrix, dtype=dtype)
    with np.errstate(all="ignore"):
        dots = matrix @ vector.astype(dtype)
        norms = np.linalg.norm(matrix, axis=1)
        out = np.divide(dots, norms, out=np.zeros_like(dots), where=norms > 0)
        # Out of the safe range: overflowed, underflowed (maybe to 0), or zero.
        bad = ~(np.isfinite(norms) & (norms >= 2.0**-32))
        if bad.any():
            wide = matrix[bad].astype(np.float64)
            wide_norms = np.sqrt(np.einsum("ij,ij->i", wide, wide))
            wide_dots = wide @ vector.astype(np.float64)
            # A zero row scores 0; a row holding NaN, NaN.
            out[bad] = np.where(wide_norms == 0, 0, wide_dots / wide_norms)
    return out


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
    words. The queries of gensim's KeyedVectors are here under their names
    and with their arguments (``most_similar``, ``similarity``,
    ``doesnt_match``, ...; the README lists where results differ), plus
    batches of queries (``most_similar`` of a 2-D array,
    ``most_similar_batch``). Instances are read-only and safe to share
    between threads; pickling stores the path only.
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

    def get_vector(self, key: _Key, norm: bool = False) -> _F32Vector:
        """The vector of `key` (a word, or a row number) as a new float32
        array; scaled to unit length when `norm` is true (a zero vector stays
        zero). A word outside the vocabulary gets its vector from its subword
        units where the file has them. Raises KeyError when the key has no
        vector. (gensim's KeyedVectors.get_vector)"""
        vector = self._key_vector(key, finite=False)
        return _unit(vector) if norm else vector

    def get_index(self, key: _Key, default: int | None = None) -> int:
        """The row of `key`: a word's row in the vocabulary, or a row number
        itself when it is one (0 <= key < len(self)). Otherwise `default`,
        when it is not None, or KeyError. (gensim's get_index)"""
        row = self._key_row(key)
        if row is not None:
            return row
        if default is not None:
            return default
        raise KeyError(key)

    def has_index_for(self, key: object) -> bool:
        """Whether `key` is a word of the vocabulary or a row number. (Unlike
        ``key in emb``, false for words that only have subword vectors.)"""
        return self._key_row(key) is not None

    @property
    def vector_size(self) -> int:
        """The number of dimensions (gensim's name for dims)."""
        return self.dims

    # ---- the words as gensim names them ---------------------------------------------

    @property
    def index_to_key(self) -> Vocab:
        """The words in row order: the same read-only sequence as vocab
        (gensim's index_to_key is a list; list() makes one)."""
        return Vocab(self)

    @property
    def key_to_index(self) -> KeyToIndex:
        """The row of each word, as a read-only mapping that looks words up
        in the file as it is asked (dict() makes a dict of all of them)."""
        return KeyToIndex(self)

    # ---- similarity -------------------------------------------------------------

    def most_similar(
        self,
        positive: _Query = None,
        negative: _Query = None,
        topn: int | None = 10,
        clip_start: int = 0,
        clip_end: int | None = None,
        restrict_vocab: int | None = None,
        indexer: Any = None,
        *,
        k: int | None = None,
    ) -> Any:
        """The `topn` words most similar by cosine to the mean of the unit
        vectors of the `positive` keys minus those of the `negative` keys,
        as (word, score) pairs, best first, ties in row order; the keys'
        own rows are left out. (gensim's KeyedVectors.most_similar)

        A key is a word (a word outside the vocabulary gets its subword
        vector where the file has subword units) or a row number; a vector
        (a 1-D array, or a list of numbers) is taken as it is, not scaled,
        and leaves nothing out. Either argument may be one key or vector, or
        a list of them; an item may be a pair (key or vector, weight), the
        weight replacing the default 1 (positive) or -1 (negative).
        `restrict_vocab` limits the words searched to the first so many
        rows; `clip_start` and `clip_end` to those rows (as a slice does).
        With `topn` None, returns the cosine with every word of that range
        as a float32 array instead; with `topn` < 1, []. An `indexer` (an
        object with gensim's indexer interface) is asked instead of the
        exact scan.

        varn's own forms: ``most_similar(query, k)`` and ``k=`` give the
        count (``k`` is `topn`; a negative k raises ValueError); a 2-D NumPy
        array of queries (no negative) is a batch, answered in one pass:
        ``(rows, scores)``, int64 and float32 arrays of shape (n, topn),
        row q holding the vocabulary rows (``emb.vocab[i]``) and scores of
        query q, best first (see most_similar_batch).

        Exact: every word row in the range is scored, without the interpreter
        lock, split across the cores for large matrices. Weights of any
        finite scale give the direction weights of 1 give. Raises KeyError
        for a key without a vector, ValueError for no keys at all, for a
        vector of the wrong length, for a vector (given, or a key's) holding
        NaN or infinity and for a weight that is not finite (where gensim
        answers NaN scores), TypeError for arguments of the wrong type.
        """
        import numpy as np

        # varn's most_similar(query, k): a count where gensim has `negative`.
        if negative is not None and _is_number(negative):
            if k is not None:
                raise TypeError("most_similar() got the count twice (as negative and k)")
            k, negative = negative, None  # type: ignore[assignment]
        if k is not None:
            if topn != 10:
                raise TypeError("most_similar(): give topn or k, not both")
            topn = _count(k, "k")
            if topn < 0:
                raise ValueError(f"argument 'k' must be a non-negative integer, got {k!r}")
        elif topn is not None:
            topn = _count(topn, "topn")
        start, stop = self._clip(clip_start, clip_end, restrict_vocab)

        if isinstance(positive, np.ndarray) and positive.ndim == 2:
            if negative is not None:
                raise TypeError("most_similar(): a 2-D array is a batch of queries, which takes "
                                "no negative keys (list(array) gives the mean of its rows)")
            return self._batch(positive, topn, start, stop, "positive")
        if topn is not None and topn < 1:
            return []
        items = (self._items(positive, "positive", 1.0)
                 + self._items(negative, "negative", -1.0))
        if not items:
            raise ValueError("most_similar() needs positive or negative keys (words, row "
                             "numbers or vectors)")
        query, skip = self._query(items)
        if indexer is not None and topn is not None:
            return indexer.most_similar(_unit(query), topn)
        if topn is None:
            return self._cosines(query[None], start, stop)[0]
        rows, scores = self._similar(query[None], topn, start, stop,
                                     [skip] if skip else None)
        return self._pairs(rows[0], scores[0])

    def most_similar_batch(
        self,
        queries: Sequence[_Key] | npt.ArrayLike,
        topn: int | None = 10,
        restrict_vocab: int | None = None,
    ) -> Any:
        """Many most_similar queries answered in one pass over the matrix
        (each block of rows is scored against all the queries by a matrix
        product, without the interpreter lock, on every core).

        `queries` is a list of keys (words or row numbers) or a 2-D array of
        vectors, one query each. For keys, returns one list of (word, score)
        pairs per key, as most_similar(key) gives it (the key itself left
        out); for vectors, ``(rows, scores)``: int64 and float32 arrays of
        shape (n, topn) (topn cut to the number of words searched), row q
        holding the vocabulary rows and scores of query q, best first. With
        `topn` None, the cosine of every query with every word searched, as
        a float32 array of shape (n, words). ``most_similar(positive=[...])``
        keeps gensim's meaning: the mean of the keys, one query.

        Raises KeyError for a key without a vector, ValueError for topn < 1,
        for vectors of the wrong length or holding NaN or infinity (given, or
        a key's).
        """
        import numpy as np

        topn = None if topn is None else _count(topn, "topn")
        start, stop = self._clip(0, None, restrict_vocab)
        if isinstance(queries, (str, bytes)):
            raise TypeError("argument 'queries': expected a list of keys or a 2-D array of "
                            f"vectors, got a single '{_type(queries)}'")
        if isinstance(queries, np.ndarray) or (
                isinstance(queries, list) and queries and _is_vector_like(queries[0])):
            matrix = np.asarray(queries)
            if matrix.ndim != 2:
                raise ValueError("argument 'queries': expected a 2-D array of vectors, got "
                                 f"{matrix.ndim} dimension(s)")
            return self._batch(matrix, topn, start, stop, "queries")
        keys = list(queries)
        for i, key in enumerate(keys):
            if not _is_key(key):
                raise TypeError(f"argument 'queries': item {i} is '{_type(key)}', not a word "
                                "(str) or a row number (int)")
        vectors = self._key_vectors(keys)
        if topn is None:
            return self._cosines(vectors, start, stop)
        if topn < 1:
            raise ValueError(f"argument 'topn' must be at least 1, got {topn}")
        skip = [[-1 if row is None else row] for row in map(self._key_row, keys)]
        rows, scores = self._similar(vectors, topn, start, stop, skip if keys else None)
        return [self._pairs(r, s) for r, s in zip(rows, scores)]

    def similar_by_word(self, word: _Key, topn: int | None = 10,
                        restrict_vocab: int | None = None) -> Any:
        """most_similar(positive=[word], topn=topn, restrict_vocab=restrict_vocab)."""
        return self.most_similar(positive=[word], topn=topn, restrict_vocab=restrict_vocab)

    def similar_by_key(self, key: _Key, topn: int | None = 10,
                       restrict_vocab: int | None = None) -> Any:
        """most_similar(positive=[key], topn=topn, restrict_vocab=restrict_vocab)."""
        return self.most_similar(positive=[key], topn=topn, restrict_vocab=restrict_vocab)

    def similar_by_vector(self, vector: npt.ArrayLike, topn: int | None = 10,
                          restrict_vocab: int | None = None) -> Any:
        """most_similar(positive=[vector], topn=topn, restrict_vocab=restrict_vocab)."""
        import numpy as np

        return self.most_similar(positive=[np.asarray(vector)], topn=topn,
                                 restrict_vocab=restrict_vocab)

    def most_similar_cosmul(
        self,
        positive: _Query = None,
        negative: _Query = None,
        topn: int | None = 10,
        restrict_vocab: int | None = None,
    ) -> Any:
        """The `topn` words that best answer the multiplicative objective of
        Levy and Goldberg (3CosMul): the product of (1 + cosine) / 2 with each
        positive key divided by the product of those with each negative key
        (plus 1e-6), as (word, score) pairs, best first, ties in row order,
        the keys' own rows left out. Keys are scaled to unit length, vectors
        taken as they are (a longer vector weighs more, as in gensim). With
        `topn` None, the scores of every word searched as an array; with
        `topn` < 1, []. (gensim's most_similar_cosmul; `restrict_vocab` here
        limits the words searched, which gensim 4.4 ignores.) Raises
        ValueError without positive keys.
        """
        import numpy as np

        topn = None if topn is None else _count(topn, "topn")
        if topn is not None and topn < 1:
            return []
        start, stop = self._clip(0, None, restrict_vocab)
        positive_items = self._items(positive, "positive", 1.0)
        negative_items = self._items(negative, "negative", -1.0)
        if not positive_items:
            raise ValueError("cannot compute similarity with no input")
        terms, scales, skip = [], [], []
        for key, vector, weight, explicit in positive_items + negative_items:
            if explicit:
                raise TypeError("most_similar_cosmul() takes keys and vectors, not (key, "
                                "weight) pairs")
            if vector is None:
                vector = self._key_vector(key)
                row = self._key_row(key)
                if row is not None:
                    skip.append(row)
                scales.append(1.0)
            else:
                scales.append(float(np.sqrt(np.dot(vector.astype(np.float64), vector))))
            terms.append(vector)
        cosines = self._cosines(np.stack(terms), start, stop).astype(np.float64)
        factors = (1 + cosines * np.asarray(scales)[:, None]) / 2
        npos = len(positive_items)
        scores = (np.prod(factors[:npos], axis=0)
                  / (np.prod(factors[npos:], axis=0) + 0.000001)).astype(np.float32)
        if topn is None:
            return scores
        return self._top(scores, topn, start, skip)

    def similarity(self, w1: _Key, w2: _Key) -> np.float32:
        """The cosine similarity of the vectors of two keys, as a float32
        scalar; ValueError when a vector holds NaN or infinity (gensim:
        NaN). (gensim's similarity)"""
        import numpy as np

        return np.float32(np.dot(_unit(self._key_vector(w1)).astype(np.float64),
                                 _unit(self._key_vector(w2))))

    def distance(self, w1: _Key, w2: _Key) -> np.float32:
        """1 - similarity(w1, w2). (gensim's distance)"""
        return 1 - self.similarity(w1, w2)

    def n_similarity(self, ws1: Sequence[_Key], ws2: Sequence[_Key]) -> np.float32:
        """The cosine similarity of the means of the vectors of two lists of
        keys (keys without a vector ignored), as a float32 scalar. Raises an
        error that is both ValueError and ZeroDivisionError (as gensim) when
        a list is empty. (gensim's n_similarity)"""
        import numpy as np

        if isinstance(ws1, (str, bytes)) or isinstance(ws2, (str, bytes)):
            raise TypeError("n_similarity() takes two lists of keys, not a single str")
        if not (len(ws1) and len(ws2)):
            raise _NoKeysError("At least one of the passed list is empty.")
        mean1 = _unit(self.get_mean_vector(ws1, pre_normalize=False))
        mean2 = _unit(self.get_mean_vector(ws2, pre_normalize=False))
        return np.float32(np.dot(mean1.astype(np.float64), mean2))

    @staticmethod
    def cosine_similarities(vector_1: npt.ArrayLike, vectors_all: npt.ArrayLike) -> Any:
        """The cosine similarity of `vector_1` (shape (dims,)) with each row of
        `vectors_all` (shape (n, dims)), as an array of shape (n,): float32
        for float32 input, float64 otherwise. A zero vector or row scores 0;
        the result does not depend on the vectors' scale. (gensim's
        cosine_similarities)"""
        import numpy as np

        vector = np.asarray(vector_1)
        matrix = np.asarray(vectors_all)
        if vector.ndim != 1 or matrix.ndim != 2 or matrix.shape[1] != vector.shape[0]:
            raise ValueError("cosine_similarities() takes a vector of shape (dims,) and vectors "
                             f"of shape (n, dims), got {vector.shape} and {matrix.shape}")
        dtype = np.result_type(vector.dtype, matrix.dtype, np.float32)
        if not np.issubdtype(dtype, np.floating):
            dtype = np.dtype(np.float64)
        return _cosines_of(_unit(vector).astype(np.float64), matrix, dtype)

    def distances(self, word_or_vector: _Key | npt.ArrayLike,
                  other_words: Iterable[_Key] = ()) -> Any:
        """The cosine distances (1 - cosine) from a key's vector or a vector
        to the keys of `other_words`, or to every word of the vocabulary
        (row order, the key itself included) when it is empty, as a float32
        array. (gensim's distances)"""
        vector = self._vector_arg(word_or_vector, "word_or_vector")
        others = list(other_words) if other_words is not None else []
        if not others:
            return 1 - self._cosines(vector[None])[0]
        return 1 - _cosines_of(_unit(vector).astype("float64"), self._key_vectors(others))

    def closer_than(self, key1: _Key, key2: _Key) -> list[str]:
        """The words, in row order, closer to `key1` than `key2` is (by cosine
        distance), `key1` itself left out. (gensim's closer_than)"""
        distances, row1, threshold = self._closer(key1, key2)
        return [self._word(int(i)) for i in (distances < threshold).nonzero()[0] if i != row1]

    def words_closer_than(self, word1: _Key, word2: _Key) -> list[str]:
        """closer_than(word1, word2)."""
        return self.closer_than(word1, word2)

    def rank(self, key1: _Key, key2: _Key) -> int:
        """1 + the number of words closer to `key1` than `key2` is: 1 when
        `key2` is the nearest word. (gensim's rank)"""
        distances, row1, threshold = self._closer(key1, key2)
        closer = int((distances < threshold).sum())
        if row1 is not None and distances[row1] < threshold:
            closer -= 1
        return closer + 1

    def most_similar_to_given(self, key1: _Key, keys_list: Sequence[_T]) -> _T:
        """The key of `keys_list` most similar to `key1` (the first of equals).
        (gensim's most_similar_to_given)"""
        keys = list(keys_list)
        if not keys:
            raise ValueError("most_similar_to_given() needs at least one key in keys_list")
        unit = _unit(self._key_vector(key1)).astype("float64")
        return keys[int(_cosines_of(unit, self._key_vectors(keys)).argmax())]

    def rank_by_centrality(self, words: Sequence[_Key],
                           use_norm: bool = True) -> list[tuple[Any, _Key]]:
        """The keys ranked by the cosine of their (unit, when `use_norm`)
        vectors with the mean of those vectors: (score, key) pairs, most
        central first. Keys without a vector are left out (with a warning on
        the "varn" logger); ValueError when none is left. (gensim's
        rank_by_centrality)"""
        import numpy as np

        if isinstance(words, (str, bytes)):
            raise TypeError("rank_by_centrality() takes a list of keys, not a single str")
        words = list(words)
        used = [word for word in words if self._has_vector(word)]
        if len(used) != len(words):
            _log.warning("vectors for words %s are not present in the model, ignoring these "
                         "words", set(words) - set(used))
        if not used:
            raise ValueError("cannot select a word from an empty list")
        vectors = self._key_vectors(used)
        if use_norm:
            vectors = _unit(vectors)
        mean = _unit(vectors.astype(np.float64).mean(axis=0))
        return sorted(zip(vectors @ mean, used), reverse=True)

    def doesnt_match(self, words: Sequence[_Key]) -> _Key:
        """The key of `words` furthest from the mean of their unit vectors.
        Keys without a vector are left out (with a warning on the "varn"
        logger); ValueError when none is left. (gensim's doesnt_match)"""
        return self.rank_by_centrality(words)[-1][1]

    def get_mean_vector(
        self,
        keys: Iterable[_Key | npt.ArrayLike],
        weights: npt.ArrayLike | None = None,
        pre_normalize: bool = True,
        post_normalize: bool = False,
        ignore_missing: bool = True,
    ) -> _F32Vector:
        """The weighted mean of the vectors of `keys` (words, row numbers, or
        vectors taken as they are), as a new float32 vector: sum(weight *
        vector) / sum(|weight|) over the keys that have a vector. Key vectors
        are scaled to unit length first when `pre_normalize`, the mean after
        when `post_normalize`. A key without a vector raises KeyError unless
        `ignore_missing`; no keys at all, weights of another length, a
        weight or a vector holding NaN or infinity raise ValueError. The
        weights' scale does not matter. (gensim's get_mean_vector)"""
        import numpy as np

        if isinstance(keys, (str, bytes)):
            raise TypeError("argument 'keys': expected a list of keys or vectors, got a single "
                            f"'{_type(keys)}'")
        if isinstance(keys, np.ndarray) and keys.ndim != 2:
            raise TypeError("argument 'keys': expected a list of keys or a 2-D array of "
                            f"vectors, got an array of {keys.ndim} dimension(s)")
        keys = list(keys)
        if not keys:
            raise ValueError("cannot compute mean with no input")
        if weights is None:
            weight = np.ones(len(keys))
        else:
            weight = np.asarray(weights, dtype=np.float64)
            if weight.shape != (len(keys),):
                raise ValueError("keys and weights array must have same number of elements")
            _check_finite(weight, lambda _: "argument 'weights'")
            # Scaled by a power of two (exactly) so that the largest is
            # about 1: the mean does not depend on the weights' scale, and
            # weights such as 1e308 neither overflow nor vanish.
            if weight.any():
                weight = np.ldexp(weight, -np.frexp(np.abs(weight).max())[1])
        vectors = np.zeros((len(keys), self.dims), dtype=np.float64)
        used = np.zeros(len(keys), dtype=bool)
        words = [i for i, key in enumerate(keys) if isinstance(key, str)]
        if words:
            found_vectors, found = self.lookup([keys[i] for i in words])
            if not ignore_missing and not found.all():
                raise KeyError(keys[words[int(np.argmin(found))]])
            at = np.array(words)[found]
            _check_finite(found_vectors[found], lambda i: f"the vector of {keys[at[i]]!r}")
            vectors[at] = _unit(found_vectors[found]) if pre_normalize else found_vectors[found]
            used[at] = True
        for i, key in enumerate(keys):
            if isinstance(key, str):
                continue
            if _is_key(key):
                row = self._key_row(key)
                if row is None:
                    if not ignore_missing:
                        raise KeyError(key)
                    continue
                vector = self._key_vector(key)
                vectors[i] = _unit(vector) if pre_normalize else vector
            else:
                vectors[i] = self._vector_arg(key, f"keys[{i}]", keys_allowed=False)
            used[i] = True
        mean = (weight[used, None] * vectors[used]).sum(axis=0)
        total = np.abs(weight[used]).sum()
        if total > 0:
            mean = mean / total
        return _unit(mean) if post_normalize else mean.astype(np.float32)

    def get_sentence_vector(self, text: str) -> _F32Vector:
        """fastText's sentence vector: the mean of the unit vectors of the
        words of `text` (split at spaces, tabs and the other ASCII
        whitespace, as fastText splits), leaving out words without a vector
        or with a zero one; zeros when none is left. `text` is one line.
        (fastText's get_sentence_vector)"""
        import numpy as np

        if not isinstance(text, str):
            raise TypeError(f"argument 'text': expected str, not '{_type(text)}'")
        if "\n" in text:
            raise ValueError("get_sentence_vector processes one line at a time (remove '\\n')")
        words = _FASTTEXT_WORD.findall(text)
        vectors, found = self.lookup(words)
        units = _unit(vectors[found])
        units = units[np.any(units != 0, axis=1)]
        if len(units) == 0:
            return np.zeros(self.dims, dtype=np.float32)
        return (units.astype(np.float64).sum(axis=0) / len(units)).astype(np.float32)

    def analogy(self, a: str, b: str, c: str, k: int = 10) -> list[tuple[str, float]]:
        """Answers 'a is to b as c is to ?': the k words most similar by cosine
        to unit(b) - unit(a) + unit(c), as (word, score) pairs, best first,
        without a, b and c. Raises KeyError for a word without a vector."""
        for name, word in (("a", a), ("b", b), ("c", c)):
            if not isinstance(word, str):
                raise TypeError(f"argument '{name}': '{type(word).__qualname__}' object cannot "
                                "be converted to 'str'")
        self._key_vectors([b, c, a])  # KeyError, or ValueError for NaN or infinity
        return self._similar_to_words((b, c), (a,), k)

    # ---- what the queries share -----------------------------------------------------

    def _key_row(self, key: object) -> int | None:
        """The row of a key (a word of the vocabulary, or a row number), or
        None."""
        if isinstance(key, str):
            return self._row(key)
        if _is_key(key):
            row = operator.index(key)  # type: ignore[arg-type]
            return row if 0 <= row < len(self) else None
        return None

    def _key_vector(self, key: object, finite: bool = True) -> Any:
        """The vector of a key as a new float32 array; KeyError without one,
        and, unless `finite` is false, ValueError when it holds NaN or
        infinity (a query cannot use it)."""
        if isinstance(key, str):
            vector = self._vector(key)
        elif _is_key(key):
            row = self._key_row(key)
            vector = None if row is None else self._vector(self._word(row))
        else:
            raise TypeError(f"keys are words (str) or row numbers (int), not '{_type(key)}'")
        if vector is None:
            raise KeyError(key)
        if finite:
            _check_finite(vector, lambda _: f"the vector of {key!r}")
        return vector

    def _key_vectors(self, keys: list[Any]) -> Any:
        """The vectors of keys as a (len(keys), dims) float32 array;
        KeyError for the first key without one, ValueError for the first
        whose vector holds NaN or infinity."""
        import numpy as np

        if all(isinstance(key, str) for key in keys):
            vectors, found = self.lookup(keys)
            if not found.all():
                raise KeyError(keys[int(np.argmin(found))])
            _check_finite(vectors, lambda i: f"the vector of {keys[i]!r}")
            return vectors
        out = np.empty((len(keys), self.dims), dtype=np.float32)
        for i, key in enumerate(keys):
            out[i] = self._key_vector(key)
        return out

    def _has_vector(self, key: object) -> bool:
        if isinstance(key, str):
            return key in self
        return self._key_row(key) is not None

    def _vector_arg(self, value: object, name: str, keys_allowed: bool = True) -> Any:
        """A key's vector, or a vector given as such: a float32 array of dims
        finite values."""
        import numpy as np

        if keys_allowed and _is_key(value):
            return self._key_vector(value)
        try:
            with np.errstate(all="ignore"):
                vector = np.asarray(value, dtype=np.float32)
        except (TypeError, ValueError):
            raise TypeError(f"{name}: expected a key or a vector, got '{_type(value)}'") from None
        if vector.shape != (self.dims,):
            raise ValueError(f"{name}: expected a vector of {self.dims} values, got an array of "
                             f"shape {vector.shape}")
        if not np.isfinite(vector).all():
            raise ValueError(f"{name}: the vector holds a value that is not finite")
        return vector

    def _items(self, value: object, name: str, sign: float) -> list[tuple[Any, Any, float, bool]]:
        """The positive or negative argument of a query as items (key,
        vector, weight, weight given): a key has no vector yet, a vector no
        key."""
        import numpy as np

        if value is None:
            return []
        if _is_key(value) or isinstance(value, np.ndarray) and value.ndim == 1:
            value = [value]
        elif _is_vector_like(value):
            value = [value]  # a list of numbers: one vector
        elif isinstance(value, np.ndarray) and value.ndim == 2:
            value = list(value)
        elif isinstance(value, (bytes, np.ndarray)) or not isinstance(value, Iterable):
            raise TypeError(f"argument '{name}': expected keys (words or row numbers) or "
                            f"vectors, got '{_type(value)}'")
        items = []
        for i, item in enumerate(value):  # type: ignore[arg-type]
            weight, explicit = sign, False
            label = f"{name}[{i}]"
            if isinstance(item, tuple) and len(item) == 2 and _is_number(item[1]):
                item, weight, explicit = item[0], float(item[1]), True
                if not math.isfinite(weight):
                    raise ValueError(f"{label}: the weight {weight} is not a finite number")
            if _is_key(item):
                items.append((item, None, weight, explicit))
            elif isinstance(item, np.ndarray) or _is_vector_like(item):
                items.append((None, self._vector_arg(item, label, False), weight, explicit))
            else:
                raise TypeError(f"{label}: expected a key (a word or a row number), a vector "
                                f"or a (key, weight) pair, got '{_type(item)}'")
        return items

    def _query(self, items: list[tuple[Any, Any, float, bool]]) -> tuple[Any, list[int]]:
        """The query vector of most_similar's items (the mean of their unit
        vectors, or the one vector as it is) and the rows of its keys."""
        import numpy as np

        keys = [key if vector is None else vector for key, vector, _, _ in items]
        skip = [row for row in (self._key_row(key) for key, vector, _, _ in items
                                if vector is None) if row is not None]
        if len(items) == 1 and items[0][2] > 0:
            key, vector, _, _ = items[0]
            query = self._key_vector(key) if vector is None else vector
        else:
            query = self.get_mean_vector(keys, np.array([w for _, _, w, _ in items]),
                                         pre_normalize=True, post_normalize=True,
                                         ignore_missing=False)
        return query, skip

    def _clip(self, clip_start: int, clip_end: int | None,
              restrict_vocab: int | None) -> tuple[int, int]:
        """The rows [start, stop) of gensim's clip_start, clip_end and
        restrict_vocab, as a slice of the vocabulary takes them."""
        if restrict_vocab is not None:
            restrict_vocab = _count(restrict_vocab, "restrict_vocab")
        if restrict_vocab:
            clip_start, clip_end = 0, restrict_vocab
        else:
            clip_start = _count(clip_start, "clip_start")
            clip_end = None if clip_end is None else _count(clip_end, "clip_end")
        start, stop, _ = slice(clip_start, clip_end or None).indices(len(self))
        return start, max(start, stop)

    def _batch(self, queries: Any, topn: int | None, start: int, stop: int, name: str) -> Any:
        """A 2-D array of query vectors (the argument `name`) answered in one
        pass."""
        import numpy as np

        with np.errstate(all="ignore"):
            queries = np.asarray(queries, dtype=np.float32)
        if queries.shape[1:] != (self.dims,):
            raise ValueError(f"argument '{name}': expected an array of shape (n, {self.dims}), "
                             f"got {queries.shape}")
        _check_finite(queries, lambda q: f"argument '{name}': query {q}")
        if topn is None:
            return self._cosines(queries, start, stop)
        if topn < 1:
            raise ValueError(f"a batch of queries needs topn (k) of at least 1, got {topn}")
        return self._similar(queries, topn, start, stop)

    def _pairs(self, rows: Any, scores: Any) -> list[tuple[str, float]]:
        """(word, score) pairs of an answer of _similar."""
        word = self._word
        return [(word(row), score) for row, score in zip(rows.tolist(), scores.tolist())
                if row >= 0]

    def _top(self, scores: Any, topn: int, start: int,
             skip: list[int]) -> list[tuple[str, float]]:
        """The best `topn` of `scores` (those of rows start, start + 1, ...),
        best first, ties in row order, without the rows of `skip` and scores
        that are not numbers."""
        import numpy as np

        scores = np.where(np.isnan(scores), -np.inf, scores)
        usable = np.ones(len(scores), dtype=bool)
        for row in skip:
            if start <= row < start + len(scores):
                usable[row - start] = False
        candidates = np.flatnonzero(usable & (scores > -np.inf))
        if len(candidates) > topn:
            kth = np.partition(scores[candidates], len(candidates) - topn)[len(candidates) - topn]
            candidates = candidates[scores[candidates] >= kth]  # every row tying with the kth
        order = candidates[np.lexsort((candidates, -scores[candidates]))][:topn]
        return [(self._word(start + int(i)), float(scores[i])) for i in order]

    def _closer(self, key1: _Key, key2: _Key) -> tuple[Any, int | None, Any]:
        """The distances of every word from key1, key1's row, and key2's
        distance from key1, all scored alike."""
        vector = self._key_vector(key1)
        other = self._key_vector(key2)[None]
        distances = 1 - self._cosines(vector[None])[0]
        row2 = self._key_row(key2)
        if row2 is not None:
            threshold = distances[row2]
        else:
            threshold = 1 - _cosines_of(_unit(vector).astype("float64"), other)[0]
        return distances, self._key_row(key1), threshold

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
            # The loader's TOML parser accepted the text; Python's may be
            # stricter about a corner of the language.
            message = f"{self._path}: the metadata cannot be read back: {e}"
            raise _native.VarnError(message) from None

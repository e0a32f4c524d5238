"""The queries of varn.Embeddings: gensim's KeyedVectors queries under their
names and with their arguments (``most_similar`` and the rest, ``wmdistance``,
the evaluations), the batch queries, fastText's sentence vector and
``analogy``.

``Queries`` is a mixin of varn.Embeddings: its methods build on the native
base's calls (``_similar`` and ``_cosines``, the scans of the word rows;
``lookup``, ``_vector``, ``_row``, ``_word``), the argument normalisation of
``_args.py`` and the numeric helpers of ``_numeric.py``. A new query method
goes here, in the section it belongs to.
"""

from __future__ import annotations

import logging
import operator
import re
import warnings
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, TypeVar

from . import _args
from ._args import (
    QueryItem,
    as_vector,
    count,
    is_key,
    is_number,
    is_vector_like,
    query_items,
    query_matrix,
    row_range,
    type_name,
)
from ._native import VarnError
from ._numeric import check_finite, cosines_of, scaled_weights, top, unit

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from . import _native
    from ._args import F32Vector, Key, Query

    # The mixin is checked as what it is mixed into: the native base's calls
    # are there at run time.
    _Base = _native.Embeddings
else:
    _Base = object

_T = TypeVar("_T")

_log = logging.getLogger("varn")

# The separators of fastText's word split (C++ `>>` in the C locale).
_FASTTEXT_WORD = re.compile(r"[^ \t\n\v\f\r]+")


def _log_section(section: dict[str, Any]) -> float:
    """The accuracy of a section of evaluate_word_analogies (0.0 without
    questions), logged as gensim logs it."""
    correct, incorrect = len(section["correct"]), len(section["incorrect"])
    if correct + incorrect == 0:
        return 0.0
    score = correct / (correct + incorrect)
    _log.info("%s: %.1f%% (%i/%i)", section["section"], 100.0 * score, correct,
              correct + incorrect)
    return score


class NoWordListError(VarnError, ValueError):
    """A neighbour query of a file that names no words: a floret file gives
    every word a vector from its hashed rows but keeps no list of words, so
    there is nothing to rank (an empty answer would look like success)."""

    __module__ = "varn"


class _NoKeysError(ValueError, ZeroDivisionError):
    """An empty list of keys where some are needed. A ValueError, and the
    ZeroDivisionError that gensim's n_similarity raises for it."""

    __module__ = "varn"


class Queries(_Base):
    """The query methods of varn.Embeddings (see the module's text)."""

    __slots__ = ()

    if TYPE_CHECKING:
        # varn.Embeddings' own (the file's metadata, parsed).
        @property
        def metadata(self) -> dict[str, Any] | None: ...

    # ---- similarity -------------------------------------------------------------

    def most_similar(
        self,
        positive: Query = None,
        negative: Query = None,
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
        and leaves nothing out; a 2-D array is its rows, each a vector, as
        in gensim (most_similar_batch answers each row on its own). Either
        argument may be one key or vector, or a list of them; an item may
        be a pair (key or vector, weight), the weight replacing the default
        1 (positive) or -1 (negative). `restrict_vocab` limits the words
        searched to the first so many rows; `clip_start` and `clip_end` to
        those rows (as a slice does). With `topn` None, returns the cosine
        with every word of that range as a float32 array instead; with
        `topn` < 1, []. An `indexer` (an object with gensim's indexer
        interface) is asked instead of the exact scan. ``k=`` is a
        deprecated name of `topn`.

        Exact: every word row in the range is scored, without the interpreter
        lock, split across the cores for large matrices. Weights of any
        finite scale give the direction weights of 1 give. Raises KeyError
        for a key without a vector, ValueError for no keys at all, for a
        vector of the wrong length, for a vector (given, or a key's) holding
        NaN or infinity and for a weight that is not finite (where gensim
        answers NaN scores), TypeError for arguments of the wrong type,
        among them a number as `negative` (a count belongs in `topn`).
        """
        self._ranked("most_similar")
        if negative is not None and is_number(negative):
            raise TypeError(
                f"most_similar(): the second argument is 'negative', the keys to subtract, not "
                f"a count: give the count as topn= (most_similar(query, topn={negative!r})); "
                f"most_similar_batch(queries, topn) answers many queries in one pass; a row "
                f"number as a negative key is negative=[{negative!r}]")
        if k is not None:
            warnings.warn("most_similar(k=...) is deprecated: use topn=...", DeprecationWarning,
                          stacklevel=2)
            if topn != 10:
                raise TypeError("most_similar(): give topn or k, not both")
            topn = count(k, "k")
            if topn < 0:
                raise ValueError(f"argument 'k' must be a non-negative integer, got {k!r}")
        elif topn is not None:
            topn = count(topn, "topn")
        start, stop = row_range(clip_start, clip_end, restrict_vocab, len(self))
        if topn is not None and topn < 1:
            return []
        items = (query_items(positive, "positive", 1.0, self.dims)
                 + query_items(negative, "negative", -1.0, self.dims))
        if not items:
            raise ValueError("most_similar() needs positive or negative keys (words, row "
                             "numbers or vectors)")
        query, skip = self._query(items)
        if indexer is not None and topn is not None:
            return indexer.most_similar(unit(query), topn)
        if topn is None:
            return self._cosines(query[None], start, stop)[0]
        rows, scores = self._similar(query[None], topn, start, stop,
                                     [skip] if skip else None)
        return self._pairs(rows[0], scores[0])

    def most_similar_batch(
        self,
        queries: Sequence[Key] | npt.ArrayLike,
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
        keeps gensim's meaning: the mean of the keys (or of the rows of a
        2-D array), one query.

        Raises KeyError for a key without a vector, ValueError for topn < 1,
        for vectors of the wrong length or holding NaN or infinity (given, or
        a key's).
        """
        import numpy as np

        self._ranked("most_similar_batch")
        topn = None if topn is None else count(topn, "topn")
        start, stop = row_range(0, None, restrict_vocab, len(self))
        if isinstance(queries, (str, bytes)):
            raise TypeError("argument 'queries': expected a list of keys or a 2-D array of "
                            f"vectors, got a single '{type_name(queries)}'")
        if isinstance(queries, np.ndarray) or (
                isinstance(queries, list) and queries and is_vector_like(queries[0])):
            matrix = np.asarray(queries)
            if matrix.ndim != 2:
                raise ValueError("argument 'queries': expected a 2-D array of vectors, got "
                                 f"{matrix.ndim} dimension(s)")
            return self._batch(query_matrix(matrix, self.dims, "queries"), topn, start, stop)
        keys: list[Any] = list(queries)  # type: ignore[arg-type]
        for i, key in enumerate(keys):
            if not is_key(key):
                raise TypeError(f"argument 'queries': item {i} is '{type_name(key)}', not a word "
                                "(str) or a row number (int)")
        vectors = self._key_vectors(keys)
        if topn is None:
            return self._cosines(vectors, start, stop)
        if topn < 1:
            raise ValueError(f"argument 'topn' must be at least 1, got {topn}")
        skip = [[-1 if row is None else row] for row in map(self._key_row, keys)]
        rows, scores = self._similar(vectors, topn, start, stop, skip if keys else None)
        return [self._pairs(r, s) for r, s in zip(rows, scores, strict=True)]

    def similar_by_word(self, word: Key, topn: int | None = 10,
                        restrict_vocab: int | None = None) -> Any:
        """most_similar(positive=[word], topn=topn, restrict_vocab=restrict_vocab)."""
        return self.most_similar(positive=[word], topn=topn, restrict_vocab=restrict_vocab)

    def similar_by_key(self, key: Key, topn: int | None = 10,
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
        positive: Query = None,
        negative: Query = None,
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

        self._ranked("most_similar_cosmul")
        topn = None if topn is None else count(topn, "topn")
        if topn is not None and topn < 1:
            return []
        start, stop = row_range(0, None, restrict_vocab, len(self))
        positive_items = query_items(positive, "positive", 1.0, self.dims)
        negative_items = query_items(negative, "negative", -1.0, self.dims)
        if not positive_items:
            raise ValueError("cannot compute similarity with no input")
        terms, scales, skip = [], [], []
        for key, vector, _, explicit in positive_items + negative_items:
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
        return [(self._word(row), score) for row, score in top(scores, topn, start, skip)]

    def similarity(self, w1: Key, w2: Key) -> np.float32:
        """The cosine similarity of the vectors of two keys, as a float32
        scalar; ValueError when a vector holds NaN or infinity (gensim:
        NaN). (gensim's similarity)"""
        import numpy as np

        return np.float32(np.dot(unit(self._key_vector(w1)).astype(np.float64),
                                 unit(self._key_vector(w2))))

    def distance(self, w1: Key, w2: Key) -> np.float32:
        """1 - similarity(w1, w2). (gensim's distance)"""
        return 1 - self.similarity(w1, w2)

    def n_similarity(self, ws1: Sequence[Key], ws2: Sequence[Key]) -> np.float32:
        """The cosine similarity of the means of the vectors of two lists of
        keys (their original vectors, as get_vector gives them; keys without
        a vector ignored), as a float32 scalar. Raises an
        error that is both ValueError and ZeroDivisionError (as gensim) when
        a list is empty. (gensim's n_similarity)"""
        import numpy as np

        if isinstance(ws1, (str, bytes)) or isinstance(ws2, (str, bytes)):
            raise TypeError("n_similarity() takes two lists of keys, not a single str")
        if not (len(ws1) and len(ws2)):
            raise _NoKeysError("At least one of the passed list is empty.")
        mean1 = unit(self.get_mean_vector(ws1, pre_normalize=False))
        mean2 = unit(self.get_mean_vector(ws2, pre_normalize=False))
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
        return cosines_of(unit(vector).astype(np.float64), matrix, dtype)

    def distances(self, word_or_vector: Key | npt.ArrayLike,
                  other_words: Iterable[Key] = ()) -> Any:
        """The cosine distances (1 - cosine) from a key's vector or a vector
        to the keys of `other_words`, or to every word of the vocabulary
        (row order, the key itself included) when it is empty, as a float32
        array. (gensim's distances)"""
        vector = self._vector_arg(word_or_vector, "word_or_vector")
        others = list(other_words) if other_words is not None else []
        if not others:
            self._ranked("distances")
            return 1 - self._cosines(vector[None])[0]
        return 1 - cosines_of(unit(vector).astype("float64"), self._key_vectors(others))

    def closer_than(self, key1: Key, key2: Key) -> list[str]:
        """The words, in row order, closer to `key1` than `key2` is (by cosine
        distance), `key1` itself left out. (gensim's closer_than)"""
        distances, row1, threshold = self._closer(key1, key2)
        return [self._word(int(i)) for i in (distances < threshold).nonzero()[0] if i != row1]

    def words_closer_than(self, word1: Key, word2: Key) -> list[str]:
        """closer_than(word1, word2)."""
        return self.closer_than(word1, word2)

    def rank(self, key1: Key, key2: Key) -> int:
        """1 + the number of words closer to `key1` than `key2` is: 1 when
        `key2` is the nearest word. (gensim's rank)"""
        distances, row1, threshold = self._closer(key1, key2)
        closer = int((distances < threshold).sum())
        if row1 is not None and distances[row1] < threshold:
            closer -= 1
        return closer + 1

    def most_similar_to_given(self, key1: Key, keys_list: Sequence[_T]) -> _T:
        """The key of `keys_list` most similar to `key1` (the first of equals).
        (gensim's most_similar_to_given)"""
        keys = list(keys_list)
        if not keys:
            raise ValueError("most_similar_to_given() needs at least one key in keys_list")
        query = unit(self._key_vector(key1)).astype("float64")
        return keys[int(cosines_of(query, self._key_vectors(keys)).argmax())]

    def rank_by_centrality(self, words: Sequence[Key],
                           use_norm: bool = True) -> list[tuple[Any, Key]]:
        """The keys ranked by the cosine of their vectors (unit ones when
        `use_norm`, else as get_vector gives them) with the mean of those
        vectors: (score, key) pairs, most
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
        vectors = unit(vectors) if use_norm else self._raw(vectors, used)
        mean = unit(vectors.astype(np.float64).mean(axis=0))
        return sorted(zip(vectors @ mean, used, strict=True), reverse=True)

    def doesnt_match(self, words: Sequence[Key]) -> Key:
        """The key of `words` furthest from the mean of their unit vectors.
        Keys without a vector are left out (with a warning on the "varn"
        logger); ValueError when none is left. (gensim's doesnt_match)"""
        return self.rank_by_centrality(words)[-1][1]

    def get_mean_vector(
        self,
        keys: Iterable[Key | npt.ArrayLike],
        weights: npt.ArrayLike | None = None,
        pre_normalize: bool = True,
        post_normalize: bool = False,
        ignore_missing: bool = True,
    ) -> F32Vector:
        """The weighted mean of the vectors of `keys` (words, row numbers, or
        vectors taken as they are), as a new float32 vector: sum(weight *
        vector) / sum(|weight|) over the keys that have a vector. Key vectors
        are scaled to unit length first when `pre_normalize`, else taken as
        get_vector gives them (their original length where the file keeps
        norms), the mean scaled after when `post_normalize`. A key without
        a vector raises KeyError unless `ignore_missing`; no keys at all,
        weights of another length, a weight or a vector holding NaN or
        infinity raise ValueError. The
        weights' scale does not matter. (gensim's get_mean_vector)"""
        import numpy as np

        if isinstance(keys, (str, bytes)):
            raise TypeError("argument 'keys': expected a list of keys or vectors, got a single "
                            f"'{type_name(keys)}'")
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
            check_finite(weight, lambda _: "argument 'weights'")
            weight = scaled_weights(weight)
        vectors = np.zeros((len(keys), self.dims), dtype=np.float64)
        used = np.zeros(len(keys), dtype=bool)
        words = [i for i, key in enumerate(keys) if isinstance(key, str)]
        if words:
            found_vectors, found = self.lookup([keys[i] for i in words])  # type: ignore[misc]
            if not ignore_missing and not found.all():
                raise KeyError(keys[words[int(np.argmin(found))]])
            at = np.array(words)[found]
            check_finite(found_vectors[found], lambda i: f"the vector of {keys[at[i]]!r}")
            if pre_normalize:
                vectors[at] = unit(found_vectors[found])
            else:
                vectors[at] = self._raw(found_vectors[found], [keys[i] for i in at])
            used[at] = True
        for i, key in enumerate(keys):
            if isinstance(key, str):
                continue
            if is_key(key):
                row = self._key_row(key)
                if row is None:
                    if not ignore_missing:
                        raise KeyError(key)
                    continue
                vector = self._key_vector(key)
                vectors[i] = unit(vector) if pre_normalize else self._raw(vector[None], [key])[0]
            else:
                vectors[i] = as_vector(key, f"keys[{i}]", self.dims)
            used[i] = True
        mean = (weight[used, None] * vectors[used]).sum(axis=0)
        total = np.abs(weight[used]).sum()
        if total > 0:
            mean = mean / total
        return unit(mean) if post_normalize else mean.astype(np.float32)

    def get_sentence_vector(self, text: str) -> F32Vector:
        """fastText's sentence vector of `text` (one line, split at spaces,
        tabs and the other ASCII whitespace, as fastText splits). For an
        unsupervised model: the mean of the unit vectors of its words,
        leaving out words without a vector or with a zero one. For a
        supervised model (a classifier converted with supervised=True, whose
        metadata says model = "Supervised"): the mean of the input rows of
        the line's words and of the end-of-line word "</s>", each word
        counting its own row and its n-gram rows one by one, words outside the
        vocabulary their n-gram rows, labels ("__label__...") left out, as
        fastText computes it. Zeros when nothing is left.
        (fastText's get_sentence_vector)"""
        import numpy as np

        if not isinstance(text, str):
            raise TypeError(f"argument 'text': expected str, not '{type_name(text)}'")
        if "\n" in text:
            raise ValueError("get_sentence_vector processes one line at a time (remove '\\n')")
        words = _FASTTEXT_WORD.findall(text)
        text_of_metadata = self._metadata_text()
        if text_of_metadata and "Supervised" in text_of_metadata:
            metadata = self.metadata
            if metadata and metadata.get("model") == "Supervised":
                return self._supervised_sentence_vector(words, metadata)
        vectors, found = self.lookup(words)
        units = unit(vectors[found])
        units = units[np.any(units != 0, axis=1)]
        if len(units) == 0:
            return np.zeros(self.dims, dtype=np.float32)
        mean: F32Vector = (units.astype(np.float64).sum(axis=0) / len(units)).astype(np.float32)
        return mean

    def _supervised_sentence_vector(self, words: list[str],
                                    metadata: dict[str, Any]) -> F32Vector:
        """fastText's sentence vector of a supervised model: the sum of the
        input rows of every unit of the line (each known word's row and
        n-gram rows, each unknown word's n-gram rows, "</s>"'s row) over
        their number. A known word's vector in the file is the mean of its
        rows scaled to unit length, its norm kept: times the norm and the
        number of rows, it is their sum."""
        import numpy as np

        if int(metadata.get("word_ngrams", 1)) > 1:
            _log.warning("get_sentence_vector: this model was trained with word n-grams "
                         "(word_ngrams = %s), whose rows the file does not keep: they are left "
                         "out of the mean", metadata.get("word_ngrams"))
        norms = self.norms
        total = np.zeros(self.dims, dtype=np.float64)
        units = 0
        matrix: Any = None
        for word in [*words, "</s>"]:
            if word.startswith("__label__"):
                continue
            row = self._row(word)
            ngrams = self._subword_rows(word) if word != "</s>" or row is None else []
            if row is None:
                if word == "</s>":
                    break  # the end of the line, even without a row
                if not ngrams:
                    continue
                if matrix is None:
                    matrix = self._stored_rows()
                total += matrix[ngrams].astype(np.float64).sum(axis=0)
                units += len(ngrams)
                continue
            vector = self._vector(word).astype(np.float64)  # type: ignore[union-attr]
            scale = 1.0 if norms is None or row >= len(norms) else float(norms[row])
            if word == "</s>":
                # The file keeps fastText's "</s>": its own row, no n-grams.
                total += vector * scale
                units += 1
                break  # fastText's line ends at its end-of-line word
            total += vector * scale * (1 + len(ngrams))
            units += 1 + len(ngrams)
        if units:
            total /= units
        mean: F32Vector = total.astype(np.float32)
        return mean

    def _stored_rows(self) -> Any:
        """The file's whole matrix (word rows, then subword rows), read in
        place; ValueError for a product-quantized file, whose rows are only
        rebuilt."""
        from . import _native

        try:
            return _native._dense_rows(self)
        except TypeError:
            raise ValueError("get_sentence_vector of a supervised model with subword units "
                             "needs the file's rows as they are: this file is "
                             f"{self.storage_kind} (product-quantized)") from None

    def analogy(self, a: str, b: str, c: str, k: int = 10) -> list[tuple[str, float]]:
        """Answers 'a is to b as c is to ?': the k words most similar by cosine
        to unit(b) - unit(a) + unit(c), as (word, score) pairs, best first,
        without a, b and c. Raises KeyError for a word without a vector."""
        self._ranked("analogy")
        for name, word in (("a", a), ("b", b), ("c", c)):
            if not isinstance(word, str):
                raise TypeError(f"argument '{name}': '{type(word).__qualname__}' object cannot "
                                "be converted to 'str'")
        self._key_vectors([b, c, a])  # KeyError, or ValueError for NaN or infinity
        return self._similar_to_words((b, c), (a,), k)

    def relative_cosine_similarity(self, wa: Key, wb: Key, topn: int = 10) -> float:
        """similarity(wa, wb) divided by the sum of the scores of the `topn`
        words most similar to `wa` (Leeuwenberg et al.); ValueError when
        there are none. (gensim's relative_cosine_similarity)"""
        sims = self.similar_by_word(wa, topn)
        if not sims:
            raise ValueError("Cannot calculate relative cosine similarity without any similar "
                             "words.")
        return float(self.similarity(wa, wb)) / float(sum(score for _, score in sims))

    def wmdistance(self, document1: Sequence[str], document2: Sequence[str],
                   norm: bool = True) -> float:
        """The Word Mover's Distance between two documents (lists of words),
        by the optimal transport of POT (``pip install POT``, as gensim):
        the words' normalized frequencies moved at the Euclidean distance of
        their vectors (unit ones when `norm`, else the original vectors).
        Words without a vector are left out; inf when a document has none
        left, or when all the distances are zero; 0.0 when both are one and
        the same word. (gensim's wmdistance)"""
        import numpy as np

        try:
            from ot import emd2
        except ImportError:
            raise ImportError("wmdistance() needs POT, the Python Optimal Transport library: "
                              "pip install POT") from None
        doc1 = [word for word in document1 if word in self]
        doc2 = [word for word in document2 if word in self]
        if len(doc1) != len(document1) or len(doc2) != len(document2):
            _log.info("Removed %d and %d OOV words from document 1 and 2 (respectively).",
                      len(document1) - len(doc1), len(document2) - len(doc2))
        if not doc1 or not doc2:
            _log.warning("At least one of the documents had no words that were in the "
                         "vocabulary.")
            return float("inf")
        words = sorted(set(doc1) | set(doc2))
        if len(words) == 1:
            return 0.0
        index = {word: i for i, word in enumerate(words)}
        vectors = self._key_vectors(words)
        vectors = unit(vectors) if norm else self._raw(vectors, words)
        first = sorted(set(doc1), key=index.__getitem__)
        second = sorted(set(doc2), key=index.__getitem__)
        at1 = [index[word] for word in first]
        at2 = [index[word] for word in second]
        v1 = vectors[at1].astype(np.float64)
        v2 = vectors[at2].astype(np.float64)
        distance = np.zeros((len(words), len(words)))
        distance[np.ix_(at1, at2)] = np.sqrt(np.maximum(
            (v1 * v1).sum(axis=1)[:, None] + (v2 * v2).sum(axis=1)[None] - 2 * v1 @ v2.T, 0))
        if abs(distance.sum()) < 1e-8:
            _log.info("The distance matrix is all zeros. Aborting (returning inf).")
            return float("inf")

        def frequencies(document: list[str]) -> Any:
            weights = np.zeros(len(words))
            for word in document:
                weights[index[word]] += 1
            return weights / len(document)

        return float(emd2(frequencies(doc1), frequencies(doc2), distance))

    # ---- gensim's evaluations ---------------------------------------------------------

    def evaluate_word_analogies(
        self,
        analogies: _args.Path,
        restrict_vocab: int = 300000,
        case_insensitive: bool = True,
        dummy4unknown: bool = False,
        similarity_function: str = "most_similar",
    ) -> tuple[float, list[dict[str, Any]]]:
        """The accuracy on an analogy test set such as word2vec's
        ``questions-words.txt`` (sections ``: name``, then lines ``a b c
        expected``), as gensim computes it: each question answered by
        most_similar(positive=[b, c], negative=[a], topn=5) over the first
        `restrict_vocab` words, the first answer that is one of those words
        and not a, b or c counting; questions with a word outside those are
        skipped (counted wrong when `dummy4unknown`). Words are compared in
        upper case when `case_insensitive` (a word then stands for the row
        of its first spelling). Returns the total accuracy and the sections,
        each a dict of 'section', 'correct' and 'incorrect' (lists of
        questions), the last the total. (gensim's evaluate_word_analogies)"""
        self._ranked("evaluate_word_analogies")
        if similarity_function != "most_similar":
            raise ValueError("evaluate_word_analogies() answers by most_similar only")
        ok_vocab = self._evaluated_words(restrict_vocab, case_insensitive)
        sections: list[dict[str, Any]] = []
        section: dict[str, Any] | None = None
        oov = questions = 0
        with open(_args.path(analogies, "analogies"), "rb") as lines:
            for line_no, raw in enumerate(lines):
                line = raw.decode("utf8")
                if line.startswith(": "):
                    if section:
                        sections.append(section)
                        _log_section(section)
                    section = {"section": line.lstrip(": ").strip(), "correct": [],
                               "incorrect": []}
                    continue
                if not section:
                    raise ValueError(f"Missing section header before line #{line_no} in "
                                     f"{analogies!s}")
                fields = [w.upper() for w in line.split()] if case_insensitive else line.split()
                if len(fields) != 4:
                    _log.info("Skipping invalid line #%i in %s", line_no, analogies)
                    continue
                a, b, c, expected = fields
                questions += 1
                if any(word not in ok_vocab for word in fields):
                    oov += 1
                    if dummy4unknown:
                        section["incorrect"].append((a, b, c, expected))
                    continue
                ignore = {a, b, c}
                predicted = None
                # Row numbers as (key, weight) pairs: a list of numbers alone
                # would be one vector.
                sims = self.most_similar(positive=[(ok_vocab[b], 1.0), (ok_vocab[c], 1.0)],
                                         negative=[(ok_vocab[a], -1.0)], topn=5,
                                         restrict_vocab=restrict_vocab)
                for word, _ in sims:
                    predicted = word.upper() if case_insensitive else word
                    if predicted in ok_vocab and predicted not in ignore:
                        break
                outcome = "correct" if predicted == expected else "incorrect"
                section[outcome].append((a, b, c, expected))
        if section:
            sections.append(section)
            _log_section(section)
        total = {
            "section": "Total accuracy",
            "correct": [q for s in sections for q in s["correct"]],
            "incorrect": [q for s in sections for q in s["incorrect"]],
        }
        if questions:
            _log.info("Quadruplets with out-of-vocabulary words: %.1f%%",
                      100.0 * oov / questions)
        score = _log_section(total)
        sections.append(total)
        return score, sections

    def evaluate_word_pairs(
        self,
        pairs: _args.Path,
        delimiter: str = "\t",
        encoding: str = "utf8",
        restrict_vocab: int = 300000,
        case_insensitive: bool = True,
        dummy4unknown: bool = False,
    ) -> tuple[Any, Any, float]:
        """The correlation of the similarities of word pairs with human
        judgements, from a file such as ``wordsim353.tsv`` (lines ``a b
        score`` split at `delimiter`, '#' comments), as gensim computes it:
        the similarity of each pair of the first `restrict_vocab` words
        (compared in upper case when `case_insensitive`), pairs with other
        words skipped (scored 0 when `dummy4unknown`). Returns SciPy's
        Pearson and Spearman results (statistic and p-value) and the
        percentage of pairs with unknown words; needs SciPy. (gensim's
        evaluate_word_pairs)"""
        try:
            from scipy import stats
        except ImportError:
            raise ImportError("evaluate_word_pairs() needs SciPy for its correlations: pip "
                              "install scipy") from None
        self._ranked("evaluate_word_pairs")
        ok_vocab = self._evaluated_words(restrict_vocab, case_insensitive)
        gold: list[float] = []
        model: list[float] = []
        oov = 0
        with open(_args.path(pairs, "pairs"), encoding=encoding) as lines:
            for line_no, line in enumerate(lines):
                if not line or line.startswith("#"):
                    continue
                fields = line.split(delimiter)
                if case_insensitive:
                    fields = [field.upper() for field in fields]
                try:
                    a, b, text = fields
                    judged = float(text)
                except ValueError:
                    _log.info("Skipping invalid line #%d in %s", line_no, pairs)
                    continue
                if a not in ok_vocab or b not in ok_vocab:
                    oov += 1
                    if dummy4unknown:
                        model.append(0.0)
                        gold.append(judged)
                    continue
                gold.append(judged)
                model.append(float(self.similarity(ok_vocab[a], ok_vocab[b])))
        if not gold:
            raise ValueError(f"No valid similarity judgements found in {pairs!s}: either invalid "
                             f"format or all are out-of-vocabulary in {self!r}")
        spearman = stats.spearmanr(gold, model)
        pearson = stats.pearsonr(gold, model)
        oov_ratio = float(oov) / (len(gold) if dummy4unknown else len(gold) + oov) * 100
        _log.info("Pearson correlation coefficient against %s: %.4f", pairs, pearson[0])
        _log.info("Spearman rank-order correlation coefficient against %s: %.4f", pairs,
                  spearman[0])
        _log.info("Pairs with unknown words ratio: %.1f%%", oov_ratio)
        return pearson, spearman, oov_ratio

    def _evaluated_words(self, restrict_vocab: int, case_insensitive: bool) -> dict[str, int]:
        """The rows of the first `restrict_vocab` words by word (upper case
        when `case_insensitive`: the first word of each spelling), as
        gensim's evaluations take them."""
        limit = len(self) if restrict_vocab is None else count(restrict_vocab, "restrict_vocab")
        words = self._words(slice(0, min(limit, len(self))))
        if case_insensitive:
            words = [word.upper() for word in words]
        rows: dict[str, int] = {}
        for row, word in enumerate(words):
            rows.setdefault(word, row)
        return rows

    # ---- what the queries share -----------------------------------------------------

    def _ranked(self, query: str) -> None:
        """Raises NoWordListError when the file names no words, which a
        query that ranks or looks up the vocabulary's words needs."""
        if len(self) == 0:
            path = getattr(self, "path", "the file")
            if self.shape[0] == 0:
                raise NoWordListError(f"{path}: {query}() has no words to rank: the file "
                                      "holds no words")
            raise NoWordListError(
                f"{path}: {query}() has no words to rank: the file has no word list (its "
                f"{self.vocab_kind} gives any word a vector from its {self.shape[0]:,} subword "
                "rows but names none); vectors of words (emb[word], lookup) still work")

    def _key_row(self, key: object) -> int | None:
        """The row of a key (a word of the vocabulary, or a row number), or
        None."""
        if isinstance(key, str):
            return self._row(key)
        if is_key(key):
            row = operator.index(key)  # type: ignore[arg-type]
            return row if 0 <= row < len(self) else None
        return None

    def _key_vector(self, key: object, finite: bool = True) -> Any:
        """The vector of a key as a new float32 array; KeyError without one,
        and, unless `finite` is false, ValueError when it holds NaN or
        infinity (a query cannot use it)."""
        if isinstance(key, str):
            vector = self._vector(key)
        elif is_key(key):
            row = self._key_row(key)
            vector = None if row is None else self._vector(self._word(row))
        else:
            raise TypeError(f"keys are words (str) or row numbers (int), not '{type_name(key)}'")
        if vector is None:
            raise KeyError(key)
        if finite:
            check_finite(vector, lambda _: f"the vector of {key!r}")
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
            check_finite(vectors, lambda i: f"the vector of {keys[i]!r}")
            return vectors
        out = np.empty((len(keys), self.dims), dtype=np.float32)
        for i, key in enumerate(keys):
            out[i] = self._key_vector(key)
        return out

    def _raw(self, vectors: Any, keys: Sequence[Any]) -> Any:
        """`vectors` (a float32 array, row i the vector of keys[i]) as the
        original vectors, as a new float32 array: each vocabulary key's row
        scaled back to its length where the file keeps the norms (a
        conversion stores rows of unit length and their lengths apart), and
        each word outside the vocabulary the mean of its subword rows, as
        fastText and gensim compute it (its unit vector as it is when the
        file's rows are product-quantized)."""
        import numpy as np

        raw = np.array(vectors, dtype=np.float32)
        norms = self.norms
        matrix: Any = None
        for i, key in enumerate(keys):
            row = self._key_row(key)
            if row is not None:
                if norms is not None and row < len(norms):
                    raw[i] *= norms[row]
                continue
            subword_rows = self._subword_rows(key) if isinstance(key, str) else []
            if not subword_rows:
                continue
            if matrix is None:
                try:
                    matrix = self._stored_rows()
                except ValueError:
                    return raw
            raw[i] = matrix[subword_rows].astype(np.float64).mean(axis=0)
        return raw

    def _has_vector(self, key: object) -> bool:
        if isinstance(key, str):
            return key in self
        return self._key_row(key) is not None

    def _vector_arg(self, value: object, name: str) -> Any:
        """A key's vector, or a vector given as such: a float32 array of dims
        finite values."""
        return self._key_vector(value) if is_key(value) else as_vector(value, name, self.dims)

    def _query(self, items: list[QueryItem]) -> tuple[Any, list[int]]:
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

    def _batch(self, queries: Any, topn: int | None, start: int, stop: int) -> Any:
        """A 2-D array of query vectors (float32, finite) answered in one
        pass."""
        if topn is None:
            return self._cosines(queries, start, stop)
        if topn < 1:
            raise ValueError(f"a batch of queries needs topn of at least 1, got {topn}")
        return self._similar(queries, topn, start, stop)

    def _pairs(self, rows: Any, scores: Any) -> list[tuple[str, float]]:
        """(word, score) pairs of an answer of _similar."""
        word = self._word
        return [(word(row), score)
                for row, score in zip(rows.tolist(), scores.tolist(), strict=True) if row >= 0]

    def _closer(self, key1: Key, key2: Key) -> tuple[Any, int | None, Any]:
        """The distances of every word from key1, key1's row, and key2's
        distance from key1, all scored alike."""
        self._ranked("closer_than and rank")
        vector = self._key_vector(key1)
        other = self._key_vector(key2)[None]
        distances = 1 - self._cosines(vector[None])[0]
        row2 = self._key_row(key2)
        if row2 is not None:
            threshold = distances[row2]
        else:
            threshold = 1 - cosines_of(unit(vector).astype("float64"), other)[0]
        return distances, self._key_row(key1), threshold

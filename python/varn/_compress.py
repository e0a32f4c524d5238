"""varn.compress: a much smaller copy of an embeddings file, by pruning its
vocabulary and its n-gram rows and quantizing what remains.

- Words: the first N of the file's word list are kept. fastText and word2vec
  store their vocabularies by frequency, most frequent first, and the
  conversions keep that order, so these are the N most frequent words; for a
  file whose words have no such order it is still its row order that decides.
  Every other word is answered as an unknown word, from its n-grams.
- N-gram rows: the n-grams of the file's vocabulary words are ranked by
  their share of the words' vectors (1 / the word's number of n-grams,
  summed over the words that have them) times the length of their row (ties
  to the lower row, then by text), and the first of them are kept, as many
  as reach M rows, as an explicit n-gram vocabulary (n-gram -> new row;
  n-grams that share a hashed row share the new row). Each listed n-gram
  costs its entry in the file, so n-grams are chosen, not rows. An unknown
  word's n-grams that are not listed are skipped, as fastText skips the
  buckets a pruned model lacks. The n-grams are enumerated by the file's own
  vocabulary (``Embeddings._ngrams``).
- Refit (`fit`, the default): the kept n-gram rows are then refitted so that
  every vocabulary word's kept n-grams give its direction in the source
  (``_fit``: least squares over all the vocabulary words, each counting
  alike, with a ridge pull toward the source rows that keeps what unknown
  words take from them; its strength chosen on held-out words), and a
  quantizer's codebooks likewise (``_fit_codebooks``). Without it
  (``fit=False``) the kept rows are the source's.
- Quantization: the kept rows are product-quantized as ``varn.quantize``
  does (``_quantize.train_and_encode``), with `bytes_per_row` subquantizers;
  None keeps them dense (and exact).
- `size`: the words, n-gram rows and bytes per row whose file fits in the size
  with the best estimated quality on a sample (see ``_choose``), before the
  refit.

Quality, against the source file: the mean cosine of vocabulary words
sampled over the whole vocabulary (kept or not) and of unknown words (words
outside the vocabulary, made from vocabulary words: a letter added or taken
away, a prefix or suffix), and the overlap of the top-10 neighbours among the
kept words of kept words. It is measured before the file is written, from the
rows the file will hold, and recorded in its metadata table ``compression``,
which ``varn info`` reports.
"""

from __future__ import annotations

import dataclasses
import os
import re
import time
from collections.abc import Callable, Iterator
from typing import Any

from . import _native
from ._args import callable_or_none
from ._embeddings import Embeddings
from ._numeric import unit_rows
from ._progress import Observer, ProgressArg, split, tee
from ._quantize import (
    CENTROIDS,
    SEED,
    SizeRatio,
    _check_subquantizers,
    _check_threads,
    _faiss,
    _samples,
    _train_rotation,
    centroid_bits,
    compute_codes,
    decode,
    quiet,
    train_and_encode,
)

# Quality samples: vocabulary words over the whole vocabulary, unknown
# words, and the queries of the neighbour overlap.
KNOWN_SAMPLE = 3000
UNKNOWN_SAMPLE = 1000
OVERLAP_QUERIES = 300
TOP = 10
# The most frequent words, among which `size` measures the neighbour
# overlap, and the overlap below which it gives cosine for overlap.
COMMON = 2000
MIN_OVERLAP = 0.8
# Words enumerated per native call.
NGRAM_BATCH = 20_000
# Training rows of the quantizer (as varn.quantize) and, for `size`, of the
# quick quantizers that estimate each setting's loss.
SAMPLE = 32_768
ESTIMATE_SAMPLE = 8192
ESTIMATE_HELDOUT = 2000
# Bytes the metadata and the chunk headers may take besides what the source's
# metadata holds: `size` keeps this much aside.
OVERHEAD = 4096
# The centroids per subquantizer that `size` tries: fewer take fewer bytes
# of codebooks, which at the smallest sizes buy n-gram rows.
CENTROID_CHOICES = (32, 64, 128, 256)
# For subvectors of 3 values or more, fewer centroids are tried only where
# 256 centroids' codebooks take at least this share of the size: at 1.03 MB
# on the 300-dimension benchmark model (codebooks of 307 kB), 100 bytes per
# row of 128 centroids measured 0.962 / 0.955 against 0.958 / 0.951 for
# 256; at larger sizes they estimated worse.
CENTROID_SHARE = 1 / 8
# The rotated options `size` tries besides the others (see `_choose`), and
# the shares of the size the rotation must take for them to be tried: at
# most an eighth; at least a 32nd (on the small benchmark model, at larger
# sizes they measured worse at 1.70 and 13.41 MB and 0.0004 better at
# 3.77 MB, where their builds took 4.5 times the time). One rotated setting
# built in full: two (20 and 25 bytes per row at 0.62 MB on the small
# model: 0.9923 / 0.9899 against 0.9918 / 0.9895 for 25 alone) took the
# 300-dimension model's 4.21 MB to 508 s on 2 threads, past 5 minutes.
ROTATED_COUNTS = 1
ROTATION_SHARES = (1 / 32, 1 / 8)
# The OPQ rounds of the final quantizer (half faiss's default): compress trains
# on at most SAMPLE rows, where they cost seconds, and at 0.62 MB on the
# small benchmark model (20 bytes per row after OPQ) they took the cosines
# from 0.9912 / 0.9890 (varn.quantize's 10) to 0.9921 / 0.9898 (25 rounds)
# and 0.9923 / 0.9899 (50); on the 300-dimension model at 4.21 MB, 25
# rounds gave 0.9902 / 0.9884 in 286 s, 50 rounds 0.9914 / 0.9896 in 328 s
# (one rotated setting built, 2 threads). faiss's 25
# k-means iterations instead of 10 gained 0.00005 there, for twice the
# training time at 13.41 MB: the iterations stay varn.quantize's.
TRAIN_OPQ_ROUNDS = 25
# Conjugate-gradient steps of the refit of the kept n-gram rows.
FIT_ITERATIONS = 20
# The ridge strengths tried, on the held-out words, for the refit.
FIT_STRENGTHS = (0.1, 0.3, 1.0)

_SIZE = re.compile(r"^\s*([0-9]+(?:\.[0-9]*)?)\s*([kmgt]?)i?b?\s*$", re.IGNORECASE)
_UNITS = {"": 1, "k": 1e3, "m": 1e6, "g": 1e9, "t": 1e12}


@dataclasses.dataclass(frozen=True)
class CompressReport(SizeRatio):
    """What varn.compress did and how well the result keeps the source."""

    input: str
    output: str
    words: int                 # words kept
    source_words: int
    ngram_rows: int            # n-gram rows kept (0: no subword units)
    source_ngram_rows: int
    ngrams: int                # n-grams listed for the kept rows
    dims: int
    bytes_per_row: int | None  # code bytes per row; None: dense
    centroids: int | None      # centroids per subquantizer; None: dense
    opq: bool                  # the rows were rotated (OPQ) before encoding
    fit_strength: float | None  # ridge strength of the n-gram rows' refit (None: source rows)
    cosine_known: float        # vocabulary words sampled over the whole vocabulary
    cosine_unknown: float | None  # words outside the vocabulary (None: no subwords)
    overlap: float             # top-10 neighbours among the kept words
    known_sampled: int
    unknown_sampled: int
    size: int | None           # the size asked for
    input_bytes: int
    output_bytes: int
    seconds: float


def parse_size(value: object) -> int:
    """A size in bytes from an int or a text such as "100MB", "1.5 GB" or
    "800k" (powers of 1000)."""
    if isinstance(value, bool):
        raise TypeError("size: expected an int or a text such as '100MB', not 'bool'")
    if isinstance(value, int):
        n = value
    elif isinstance(value, str):
        match = _SIZE.match(value)
        if not match:
            raise ValueError(f"size: expected a size such as 100MB, 1.5GB or 800k, not {value!r}")
        n = int(float(match.group(1)) * _UNITS[match.group(2).lower()])
    else:
        raise TypeError("size: expected an int or a text such as '100MB', not "
                        f"'{type(value).__qualname__}'")
    if n < 1:
        raise ValueError(f"size: expected a positive size, got {value!r}")
    return n


def _count(value: object, name: str, most: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name}: expected an int, not '{type(value).__qualname__}'")
    if value < 1 or value > most:
        raise ValueError(f"{name}: expected 1 to {most:,} ({what}), got {value:,}")
    return value


@dataclasses.dataclass
class _Source:
    """The source file and the n-grams of its vocabulary words, ranked by
    their share of the words' vectors times their rows' length, what keeping
    the first k of them costs, and every (n-gram, word) pair."""

    emb: Embeddings
    matrix: Any              # every row, over the mapping
    words: list[str]
    subwords: bool
    grams: list[str]         # the n-grams, first ranked first (ties: lower row, then text)
    gram_rows: Any           # the source row of each
    gram_rank: dict[str, int]  # n-gram -> its place in `grams`
    distinct: Any            # distinct[k]: the rows of the first k n-grams
    entry_cost: Any          # entry_cost[k]: the bytes their entries take
    new_rows: Any            # the rows in the order the n-grams first reach them
    pair_rank: Any           # the vocabulary words' (n-gram, word) pairs: the n-gram's rank,
    pair_owner: Any          # the word,
    pair_row: Any            # the n-gram's source row

    def grams_for(self, n_rows: int) -> int:
        """The fewest first n-grams that reach `n_rows` rows."""
        import numpy as np

        return int(np.searchsorted(self.distinct, n_rows, side="left"))


def _enumerate(emb: Embeddings, words: list[str]) -> tuple[list[str], Any, Any]:
    """The n-grams of `words` and their rows, as Embeddings._ngrams gives
    them, a batch of words at a time."""
    import numpy as np

    grams: list[str] = []
    rows, counts = [], []
    for begin in range(0, len(words), NGRAM_BATCH):
        g, r, c = emb._ngrams(words[begin:begin + NGRAM_BATCH])
        grams.extend(g)
        rows.append(r)
        counts.append(c)
    return (grams, np.concatenate(rows) if rows else np.empty(0, np.uint64),
            np.concatenate(counts) if counts else np.empty(0, np.int64))


def _source(emb: Embeddings, say: Callable[[str], object]) -> _Source:
    import numpy as np

    words = list(emb.vocab)
    matrix = _native._dense_rows(emb)
    subwords = emb.vocab_kind not in ("SimpleVocab", "FloretSubwordVocab")
    gram_id: dict[str, int] = {}
    row_of: list[int] = []
    pair_ids, pair_counts = [], []
    if subwords:
        say(f"Enumerating the n-grams of {len(words):,} words")
        for begin in range(0, len(words), NGRAM_BATCH):
            grams, rows, counts = emb._ngrams(words[begin:begin + NGRAM_BATCH])
            ids = np.empty(len(grams), np.int64)
            for k, (gram, row) in enumerate(zip(grams, rows.tolist(), strict=True)):
                i = gram_id.get(gram)
                if i is None:
                    i = gram_id[gram] = len(row_of)
                    row_of.append(row)
                ids[k] = i
            pair_ids.append(ids)
            pair_counts.append(counts)
    names = list(gram_id)
    rows_of = np.array(row_of, np.int64)
    ids = np.concatenate(pair_ids) if pair_ids else np.empty(0, np.int64)
    counts = np.concatenate(pair_counts) if pair_counts else np.zeros(len(words), np.int64)
    owner = np.repeat(np.arange(len(counts), dtype=np.int64), counts)
    # An n-gram's share of its words' vectors (1 / the word's n-grams, summed
    # over its words), times the length of its row.
    share = np.bincount(ids, weights=1.0 / counts[owner], minlength=len(names))
    lengths = np.concatenate([np.zeros(0)] + [
        np.linalg.norm(np.asarray(matrix[rows_of[begin:begin + NGRAM_BATCH]], np.float32), axis=1)
        for begin in range(0, len(rows_of), NGRAM_BATCH)])
    score = share * lengths
    order = np.lexsort((np.arange(len(names)), rows_of, -score)) if names else np.empty(0, int)
    grams = [names[i] for i in order.tolist()]
    gram_rows = rows_of[order]
    _, first = np.unique(gram_rows, return_index=True)
    is_first = np.zeros(len(grams), bool)
    is_first[first] = True
    distinct = np.concatenate([[0], np.cumsum(is_first)])
    entry_cost = np.concatenate([[0], np.cumsum([12 + len(g.encode("utf-8")) for g in grams],
                                                dtype=np.int64)])
    rank_of = np.empty(len(names), np.int64)
    rank_of[order] = np.arange(len(names))
    return _Source(emb, matrix, words, subwords, grams, gram_rows,
                   {g: i for i, g in enumerate(grams)}, distinct, entry_cost,
                   gram_rows[is_first], rank_of[ids], owner, rows_of[ids])


def _scipy_sparse() -> Any:
    try:
        from scipy import sparse
    except ImportError as e:
        raise ImportError("varn.compress refits the kept n-gram rows with scipy: pip install "
                          "'varn[compress]' (or pip install scipy), or pass fit=False "
                          "(--no-fit)") from e
    return sparse


def _fit(src: _Source, n_grams: int, kept_rows: Any, rows0: Any, strength: float,
         leave_out: Any = None, iterations: int = 0) -> Any:
    """The kept n-gram rows `rows0` (of the source rows `kept_rows`, for the
    first `n_grams` n-grams) refitted so that each vocabulary word's kept
    n-grams give its direction in the source: the rows E that minimize
    sum over words w of |a_w E - t_w|^2 + lam |E - rows0|^2, where a_w E is
    the sum of w's kept rows scaled so that a_w rows0 has length 1 (every
    word counts alike, as in a mean cosine), t_w the unit source vector of
    w and lam `strength` times the mean weight of a row in the sums (the pull
    toward the source rows, which keeps what unknown words take from them).
    Words of `leave_out` (a mask over the vocabulary) are not fitted.
    Solved by conjugate gradients, all dimensions at once, with the
    diagonal as preconditioner."""
    import numpy as np

    sparse = _scipy_sparse()
    iterations = iterations or FIT_ITERATIONS
    col_of = np.full(src.matrix.shape[0], -1, np.int64)
    col_of[kept_rows] = np.arange(len(kept_rows))
    use = src.pair_rank < n_grams
    owner, col = src.pair_owner[use], col_of[src.pair_row[use]]
    if leave_out is not None:
        keep = ~leave_out[owner]
        owner, col = owner[keep], col[keep]
    fitted = np.unique(owner)
    if not len(fitted):
        return rows0
    a = sparse.csr_matrix((np.ones(len(owner), np.float32), (np.searchsorted(fitted, owner), col)),
                          shape=(len(fitted), len(kept_rows)))
    base = np.asarray(a @ rows0, np.float32)
    lengths = np.linalg.norm(base, axis=1)
    lengths[lengths == 0] = np.inf
    a = (sparse.diags((1 / lengths).astype(np.float32)) @ a).tocsr()
    at = a.T.tocsr()
    residual = unit_rows(np.asarray(src.matrix[fitted], np.float32))[0]
    base /= lengths[:, None]
    residual -= base
    del base
    weight = np.asarray(a.multiply(a).sum(axis=0), np.float32).ravel()
    lam = np.float32(strength * weight[weight > 0].mean())
    diagonal = (weight + lam)[:, None]

    # (A'A + lam I) D = A'(T - A rows0), E = rows0 + D. The arrays are as
    # large as the rows kept: updated in place, a block of rows at a time.
    r = np.asarray(at @ residual, np.float32)
    del residual
    delta = np.zeros_like(r)
    p = r / diagonal
    rz = np.einsum("ij,ij->j", r, p)
    blocks = [slice(b, b + NGRAM_BATCH) for b in range(0, len(r), NGRAM_BATCH)]
    for _ in range(iterations):
        ap = np.asarray(at @ (a @ p), np.float32)
        for b in blocks:
            ap[b] += lam * p[b]
        step = rz / np.maximum(np.einsum("ij,ij->j", p, ap), 1e-30)
        rz_next = np.zeros_like(rz)
        for b in blocks:
            delta[b] += p[b] * step
            r[b] -= ap[b] * step
            rz_next += np.einsum("ij,ij->j", r[b], r[b] / diagonal[b])
        del ap
        beta = rz_next / np.maximum(rz, 1e-30)
        for b in blocks:
            p[b] *= beta
            p[b] += r[b] / diagonal[b]
        rz = rz_next
    delta += rows0
    return delta


def _fit_codebooks(src: _Source, n_words: int, n_grams: int, kept_rows: Any, codebooks: Any,
                   codes: Any, rotation: Any, row_norms: Any, strength: float,
                   leave_out: Any = None) -> Any:
    """The quantizer's codebooks refitted, as `_fit` refits rows, so that the
    rows they rebuild give the vocabulary words their source directions:
    the kept words their row, the others the sum of their kept n-gram rows
    (each word scaled to length 1 with the codebooks as they are, and
    counting alike), with a pull of `strength` toward the codebooks as they
    are. The codes stay: only what each code stands for moves. Words of
    `leave_out` are not fitted."""
    import numpy as np

    sparse = _scipy_sparse()
    m, k, sub = codebooks.shape
    dims = m * sub
    total = n_words + len(kept_rows)
    col_of = np.full(src.matrix.shape[0], -1, np.int64)
    col_of[kept_rows] = n_words + np.arange(len(kept_rows))
    use = (src.pair_rank < n_grams) & (src.pair_owner >= n_words)
    owner = np.concatenate([np.arange(n_words), src.pair_owner[use]])
    col = np.concatenate([np.arange(n_words), col_of[src.pair_row[use]]])
    if leave_out is not None:
        keep = ~leave_out[owner]
        owner, col = owner[keep], col[keep]
    fitted = np.unique(owner)
    a = sparse.csr_matrix((np.ones(len(owner), np.float32),
                           (np.searchsorted(fitted, owner), col)), shape=(len(fitted), total))
    flat = (np.arange(m)[None, :] * k + codes.astype(np.int64)).ravel()

    def rows_of(books: Any) -> Any:
        rows = books.reshape(m * k, sub)[flat].reshape(total, dims)
        if rotation is not None:
            rows = rows @ rotation
        return rows * row_norms[:, None]

    def books_of(rows: Any) -> Any:
        grad = rows * row_norms[:, None]
        if rotation is not None:
            grad = grad @ rotation.T
        out = np.zeros((m * k, sub), np.float32)
        np.add.at(out, flat, grad.reshape(total * m, sub))
        return out.reshape(m, k, sub)

    base = np.asarray(a @ rows_of(codebooks), np.float32)
    lengths = np.linalg.norm(base, axis=1)
    lengths[lengths == 0] = np.inf
    a = (sparse.diags((1 / lengths).astype(np.float32)) @ a).tocsr()
    at = a.T.tocsr()
    residual = unit_rows(np.asarray(src.matrix[fitted], np.float32))[0] - base / lengths[:, None]
    # The diagonal, but for the words' cross terms: each code's rows' weight.
    row_weight = np.asarray(a.multiply(a).sum(axis=0), np.float32).ravel() * row_norms ** 2
    weight = np.bincount(flat, weights=np.repeat(row_weight, m), minlength=m * k)
    lam = np.float32(strength * weight[weight > 0].mean())
    diagonal = (weight.astype(np.float32) + lam).reshape(m, k, 1)

    def apply(x: Any) -> Any:
        return books_of(np.asarray(at @ (a @ rows_of(x)), np.float32)) + lam * x

    delta = np.zeros_like(codebooks, dtype=np.float32)
    r = books_of(np.asarray(at @ residual, np.float32))
    z = r / diagonal
    p = z.copy()
    rz = float(np.vdot(r, z))
    for _ in range(FIT_ITERATIONS):
        ap = apply(p)
        step = rz / max(float(np.vdot(p, ap)), 1e-30)
        delta += p * step
        r -= ap * step
        z = r / diagonal
        rz_next = float(np.vdot(r, z))
        p = z + p * (rz_next / max(rz, 1e-30))
        rz = rz_next
    return (codebooks + delta).astype(np.float32)


def _refit_codebooks(src: _Source, sample: _Sample, n_words: int, n_grams: int,
                     kept_rows: Any, codebooks: Any, codes: Any, rotation: Any, row_norms: Any,
                     strength: float, say: Callable[[str], object]) -> Any:
    """The codebooks refitted (`_fit_codebooks`) when, refitted without the
    sample's vocabulary words, they give those words and the unknown words
    a better mean cosine than as trained; else as trained."""
    import numpy as np

    known, leave_out = _held_out(src, sample)
    unknown = sample.word_row < 0
    m, k, sub = codebooks.shape
    index = np.full(src.matrix.shape[0], -1, np.int64)
    index[kept_rows] = n_words + np.arange(len(kept_rows))

    def quality(books: Any) -> float:
        def rows(r: Any, ngram: bool) -> Any:
            at = index[r] if ngram else r
            out = books[np.arange(m)[None, :], codes[at]].reshape(len(at), m * sub)
            if rotation is not None:
                out = out @ rotation
            return out * row_norms[at, None]

        got = _vectors(sample, n_words, n_grams, lambda r: rows(r, True),
                       lambda r: rows(r, False))
        cos = np.einsum("ij,ij->i", got, sample.target)
        return float(np.mean([cos[part].mean() for part in (known, unknown) if part.any()]))

    before = quality(codebooks)
    after = quality(_fit_codebooks(src, n_words, n_grams, kept_rows, codebooks, codes, rotation,
                                   row_norms, strength, leave_out))
    say(f"Refit of the codebooks: mean cosine {after:.4f} on the held-out words "
        f"(as trained {before:.4f})")
    if after <= before:
        return codebooks
    return _fit_codebooks(src, n_words, n_grams, kept_rows, codebooks, codes, rotation,
                          row_norms, strength)


def _held_out(src: _Source, sample: _Sample) -> tuple[Any, Any]:
    """The sample's vocabulary words that refits leave out, to measure them
    (at most a quarter of the vocabulary, so that a small one still has
    words to fit): a mask over the sample and one over the vocabulary."""
    import numpy as np

    held = np.flatnonzero(sample.word_row >= 0)
    held = held[np.linspace(0, len(held), min(len(held), len(src.words) // 4),
                            endpoint=False).astype(np.int64)]
    known = np.zeros(len(sample.words), bool)
    known[held] = True
    leave_out = np.zeros(len(src.words), bool)
    leave_out[sample.word_row[known]] = True
    return known, leave_out


def _choose_strength(src: _Source, sample: _Sample, n_words: int, n_grams: int,
                     kept_rows: Any, rows0: Any, say: Callable[[str], object]) -> float | None:
    """The ridge strength of FIT_STRENGTHS whose refit, with the sample's
    vocabulary words (up to a quarter of the vocabulary) left out of it,
    gives those words and the sample's unknown words the best mean of the
    known and the unknown words' mean cosines; None when the source's rows
    do better."""
    import numpy as np

    known, leave_out = _held_out(src, sample)
    unknown = sample.word_row < 0
    source_to_new = np.full(src.matrix.shape[0], -1, np.int64)
    source_to_new[kept_rows] = np.arange(len(kept_rows))

    def quality(rows: Any) -> float:
        got = _vectors(sample, n_words, n_grams, lambda r: rows[source_to_new[r]],
                       lambda r: src.matrix[r])
        cos = np.einsum("ij,ij->i", got, sample.target)
        return float(np.mean([cos[part].mean() for part in (known, unknown) if part.any()]))

    best, best_quality = None, quality(rows0)
    source = best_quality
    for strength in FIT_STRENGTHS:
        q = quality(_fit(src, n_grams, kept_rows, rows0, strength, leave_out=leave_out))
        say(f"Refit of strength {strength:g}: mean cosine {q:.4f} on the held-out words "
            f"(source rows {source:.4f})")
        if q > best_quality:
            best, best_quality = strength, q
    return best


def _unknown_words(words: list[str], count: int, rng: Any) -> list[str]:
    """Up to `count` words outside `words`, made from words of it: a letter
    added or taken away, a prefix or a suffix."""
    known = set(words)
    found: list[str] = []
    seen: set[str] = set()
    if not words:
        return found
    for i in rng.permutation(len(words)).tolist():
        w = words[i]
        for candidate in rng.permutation([w + "s", w[:-1], "re" + w, w + "ed", w + w[-1:]]):
            c = str(candidate)
            if len(c) >= 2 and c not in known and c not in seen:
                found.append(c)
                seen.add(c)
                break
        if len(found) >= count:
            break
    return found


@dataclasses.dataclass
class _Sample:
    """Words to measure on, their source vectors and their (n-gram, row) pairs."""

    words: list[str]
    target: Any        # unit source vectors
    kept_rank: Any     # the rank of each pair's n-gram (len(grams): none)
    owner: Any         # the word of each pair
    rows: Any          # the source row of each pair
    word_row: Any      # the source row of each word, -1 for an unknown word


def _sample(src: _Source, words: list[str]) -> _Sample:
    import numpy as np

    target, _ = unit_rows(src.emb.lookup(words)[0])
    word_row = np.array([-1 if (r := src.emb._row(w)) is None else r for w in words], np.int64)
    if src.subwords:
        grams, rows, counts = _enumerate(src.emb, words)
    else:
        grams, rows, counts = [], np.empty(0, np.uint64), np.zeros(len(words), np.int64)
    rank = np.array([src.gram_rank.get(g, len(src.grams)) for g in grams], np.int64)
    owner = np.repeat(np.arange(len(words)), counts)
    return _Sample(words, target, rank, owner, rows.astype(np.int64), word_row)


def _vectors(sample: _Sample, n_words: int, n_grams: int, row_vectors: Callable[[Any], Any],
             word_vectors: Callable[[Any], Any]) -> Any:
    """The unit vectors the compressed file gives the sample's words: the
    kept words their row, the others the sum of the rows of their n-grams
    among the first `n_grams` (zero when none is). `row_vectors(rows)` and
    `word_vectors(rows)` give the file's rows for source rows."""
    import numpy as np

    dims = sample.target.shape[1]
    out = np.zeros((len(sample.words), dims), np.float32)
    keep = np.flatnonzero(sample.kept_rank < n_grams)
    if len(keep):
        # The pairs go word by word: one sum per run of the same word.
        owners = sample.owner[keep]
        starts = np.flatnonzero(np.r_[True, owners[1:] != owners[:-1]])
        out[owners[starts]] = np.add.reduceat(row_vectors(sample.rows[keep]), starts, axis=0)
    is_kept = (sample.word_row >= 0) & (sample.word_row < n_words)
    if is_kept.any():
        out[is_kept] = word_vectors(sample.word_row[is_kept])
    return unit_rows(out)[0]


def _mean_cosine(a: Any, b: Any) -> float:
    import numpy as np

    return float(np.einsum("ij,ij->i", a, b).mean()) if len(a) else float("nan")


def _overlap(src: _Source, n_words: int, word_vectors: Callable[[Any], Any], rng: Any) -> float:
    """The mean share of the top-10 neighbours (among the kept words, without
    the query) that the compressed rows keep, for kept words as queries."""
    import numpy as np

    if n_words <= 1:
        return 1.0
    queries = np.sort(rng.choice(n_words, min(OVERLAP_QUERIES, n_words), replace=False))
    top = min(TOP, n_words - 1)
    block = 20_000
    found = []
    for rows_of in (lambda rows: unit_rows(src.matrix[rows])[0], word_vectors):
        q = rows_of(queries)
        best_scores = np.full((len(queries), 0), -np.inf, np.float32)
        best_rows = np.empty((len(queries), 0), np.int64)
        for begin in range(0, n_words, block):
            rows = np.arange(begin, min(n_words, begin + block))
            scores = q @ rows_of(rows).T
            scores[queries[:, None] == rows[None, :]] = -np.inf
            all_scores = np.concatenate([best_scores, scores], axis=1)
            all_rows = np.concatenate([best_rows, np.broadcast_to(rows, scores.shape)], axis=1)
            pick = np.argsort(-all_scores, axis=1, kind="stable")[:, :top]
            best_scores = np.take_along_axis(all_scores, pick, axis=1)
            best_rows = np.take_along_axis(all_rows, pick, axis=1)
        found.append(best_rows)
    return float(np.mean([len(set(a) & set(b)) / top for a, b in zip(*found, strict=True)]))


def _neighbours(vectors: Any, queries: Any) -> Any:
    """The top-10 rows of `vectors` (unit rows) by cosine to each query row
    of them, the query left out."""
    import numpy as np

    # einsum, not a BLAS product: on a loaded machine the threads of a BLAS
    # call on a matrix this small cost 10 to 30 times the arithmetic.
    scores = np.einsum("qd,nd->qn", vectors[queries], vectors)
    scores[np.arange(len(queries)), queries] = -np.inf
    top = min(TOP, len(vectors) - 1)
    return np.argpartition(-scores, top - 1, axis=1)[:, :top] if top > 0 else scores[:, :0]


def _shared(a: Any, b: Any) -> float:
    """The mean share of the rows of `a` that the same row of `b` holds."""
    import numpy as np

    if not a.size:
        return 1.0
    return float(np.mean([len(set(x) & set(y)) / len(x) for x, y in zip(a, b, strict=True)]))


def _estimate_quantizer(src: _Source, m: int, k: int, opq: bool, threads: int, rng: Any,
                        used: Any) -> tuple[float, Any]:
    """What a quick quantizer of `m` subquantizers of `k` centroids (after an
    OPQ rotation when `opq`) keeps: the mean cosine on rows of the file held out from its
    training (word rows and used n-gram rows), and the source rows `used`
    as it rebuilds them (NaN and None when there are too few rows to train
    it on)."""
    import numpy as np

    candidates = np.concatenate([np.arange(len(src.words)), src.new_rows[:len(src.words) * 4]])
    picked = np.sort(rng.choice(candidates, min(len(candidates),
                                                ESTIMATE_SAMPLE + ESTIMATE_HELDOUT), replace=False))
    units, lengths = unit_rows(src.matrix[picked])
    units = units[lengths > 0]
    held, train = units[:ESTIMATE_HELDOUT], units[ESTIMATE_HELDOUT:]
    if len(train) < k or not len(held):
        return float("nan"), None
    faiss = _faiss()
    before = faiss.omp_get_max_threads()
    faiss.omp_set_num_threads(threads)
    try:
        rotation = _train_rotation(faiss, train, units.shape[1], m) if opq else None

        def rotated(x: Any) -> Any:
            return np.ascontiguousarray(x if rotation is None else x @ rotation.T)

        def back(x: Any) -> Any:
            return x if rotation is None else x @ rotation

        pq = faiss.ProductQuantizer(units.shape[1], m, centroid_bits(k))
        pq.cp.niter = 10
        quiet(pq)
        pq.train(rotated(train))
        rebuilt = back(decode(pq, compute_codes(pq, rotated(held))))
        used_rebuilt = np.empty((len(used), units.shape[1]), np.float32)
        for begin in range(0, len(used), NGRAM_BATCH):
            part, part_lengths = unit_rows(np.asarray(src.matrix[used[begin:begin + NGRAM_BATCH]],
                                                      np.float32))
            used_rebuilt[begin:begin + len(part)] = (
                back(decode(pq, compute_codes(pq, rotated(part)))) * part_lengths[:, None])
    finally:
        faiss.omp_set_num_threads(before)
    return _mean_cosine(held, unit_rows(rebuilt)[0]), used_rebuilt


def _file_bytes(src: _Source, n_words: int, n_rows: int, m: int | None, k: int,
                opq: bool) -> int:
    """The size of the compressed file, but for its metadata table and
    chunk headers (OVERHEAD)."""
    dims = src.matrix.shape[1]
    rows = n_words + n_rows
    word_bytes = sum(4 + len(w.encode("utf-8")) for w in src.words[:n_words])
    vocab = word_bytes + int(src.entry_cost[src.grams_for(n_rows)])
    matrix = rows * dims * 4 if m is None else k * dims * 4 + rows * (m + 4)
    if m is not None and opq:
        matrix += dims * dims * 4
    norms = 4 * n_words if src.emb.norms is not None else 0
    meta = len((src.emb._metadata_text() or "").encode("utf-8"))
    return int(vocab + matrix + norms + meta + OVERHEAD)


def _choose(src: _Source, size: int, bytes_per_row: int | None, centroids: int | None,
            opq: bool | None, threads: int, sample: _Sample, rng: Any,
            say: Callable[[str], object]) -> list[tuple[int, int, int | None, int, bool, float]]:
    """(words, n-gram rows, bytes per row, centroids, OPQ, estimated quality) of the best
    setting whose file fits in `size` bytes, then of the best for each
    number of bytes per row of the rotated options tried when `opq` is not
    given (see `tried`): the estimate, made before the refit, understates
    what the refit gains for these coarser quantizers, so `run` builds each
    and keeps the best. Quality is the mean of the
    known and the unknown words' mean cosines on the sample, less what the
    top-10 neighbour overlap of 300 of the 2,000 most frequent words among
    them falls short of MIN_OVERLAP (where neighbours are most easily lost:
    their vectors are many and close; without it the best cosines on words
    drawn over the whole vocabulary keep almost no words). Both are found
    from the rows a quick quantizer of each number of bytes per row
    rebuilds (a word's n-gram rows are summed, so their errors partly cancel:
    a quantizer's loss on single rows overstates its loss on such words).
    The n-gram rows are the source's: the refit comes after. Settings tried: every number of
    subquantizers whose subvector is 1 to 30 values long, and dense (unless
    `bytes_per_row` is given), each with every number of centroids of
    CENTROID_CHOICES (unless `centroids` is given), after an OPQ rotation
    when `opq`, and for each a grid of word counts, with as many n-gram rows
    as the rest of the size holds."""
    import numpy as np

    dims = src.matrix.shape[1]
    counts: list[int | None] = [None] + [dims // d for d in range(1, min(dims, 30) + 1)
                                         if dims % d == 0]
    if bytes_per_row is not None:
        counts = [bytes_per_row]
    ks = CENTROID_CHOICES if centroids is None else (centroids,)
    # Fewer centroids for subvectors of 1 or 2 values, and for longer ones
    # where 256 centroids' codebooks take CENTROID_SHARE of the size or more.
    every = CENTROIDS * dims * 4 >= size * CENTROID_SHARE or centroids is not None
    options: list[tuple[int | None, bool, int]] = [
        (count, bool(opq) and count is not None, k) for count in counts
        for k in ((CENTROIDS,) if count is None or (dims // count > 2 and not every) else ks)]

    def tried() -> Iterator[tuple[int | None, bool, int]]:
        """The options, then (unless `opq` is given) rotated ones: the
        largest ROTATED_COUNTS numbers of bytes per row up to the best
        option's with subvectors of 4 values or more, of `centroids` or 256
        centroids, when the rotation's share of the size is within
        ROTATION_SHARES. Tried for every
        option, OPQ doubled the search's time and chose no rotation at the
        larger sizes; at the smallest, with fewer bytes per row, it gains
        (a rotated quantizer of 4 or 5 values a subvector is better than an
        unrotated one of 2, and holds twice the rows)."""
        yield from options
        if opq is not None or best is None or best[3] is None:
            return
        low, high = ROTATION_SHARES
        if not size * low <= dims * dims * 4 <= size * high:
            return
        fewer = sorted((c for c in counts if c is not None and c <= best[3] and dims // c >= 4),
                       reverse=True)
        for count in fewer[:ROTATED_COUNTS]:
            yield count, True, centroids or CENTROIDS
    total_words, total_rows = len(src.words), int(src.distinct[-1])
    grid = sorted({max(1, int(round(total_words * f)))
                   for f in np.geomspace(1e-3, 1.0, 32)} | {1, total_words})
    word_cost = np.concatenate([[0], np.cumsum([4 + len(w.encode("utf-8")) for w in src.words])])
    meta = len((src.emb._metadata_text() or "").encode("utf-8")) + OVERHEAD
    has_norms = src.emb.norms is not None

    best: tuple[float, int, int, int | None, int, bool] | None = None
    rotated: dict[int | None, tuple[float, int, int, int | None, int, bool]] = {}
    smallest: int | None = None
    qualities: dict[tuple[int | None, bool, int], float] = {}
    common_rows = np.arange(min(COMMON, total_words))
    common = _sample(src, [src.words[i] for i in common_rows])
    queries = np.sort(rng.choice(len(common_rows), min(OVERLAP_QUERIES, len(common_rows)),
                                 replace=False))
    common_exact = _neighbours(common.target, queries)
    used = np.unique(np.concatenate([
        sample.rows, common.rows, sample.word_row[sample.word_row >= 0],
        common.word_row[common.word_row >= 0]]))
    for option in tried():
        m, rotate, k = option
        row_bytes = dims * 4 if m is None else m + 4
        fixed = meta + (0 if m is None else k * dims * 4 + rotate * dims * dims * 4)
        for n_words in grid:
            left = int(size - fixed - word_cost[n_words] - n_words * (row_bytes + 4 * has_norms))
            need = int(size - left) if n_words == 1 else None
            if need is not None and src.subwords and total_rows:
                need += row_bytes + int(src.entry_cost[1])
            if need is not None:
                smallest = need if smallest is None else min(smallest, need)
            if left < 0:
                continue
            if src.subwords:
                # The most n-grams whose entries and rows fit.
                cost = src.entry_cost + src.distinct * row_bytes
                n_grams = int(np.searchsorted(cost, left, side="right")) - 1
                n_rows = int(src.distinct[max(n_grams, 0)])
                n_grams = src.grams_for(n_rows)
                if n_rows == 0 and total_rows:
                    continue
            else:
                n_rows = n_grams = 0
            if option not in qualities:
                # The rows the samples use, as this quantizer rebuilds them.
                q_cos, rebuilt = (1.0, None) if m is None else _estimate_quantizer(
                    src, m, k, rotate, threads, rng, used)
                qualities[option] = q_cos
                if m is not None and q_cos == q_cos:
                    say(f"Estimated {m} bytes per row of {k} centroids"
                        f"{' after OPQ' if rotate else ''}: "
                        f"quantizer cosine {q_cos:.3f}")

                def rows_of(r: Any, rebuilt: Any = rebuilt) -> Any:
                    return src.matrix[r] if rebuilt is None else rebuilt[np.searchsorted(used, r)]
            if qualities[option] != qualities[option]:
                continue  # too few rows to train a quantizer on
            got = _vectors(sample, n_words, n_grams, rows_of, rows_of)
            cos = np.einsum("ij,ij->i", got, sample.target)
            known = sample.word_row >= 0
            parts = [cos[known].mean()] if known.any() else []
            if (~known).any():
                parts.append(cos[~known].mean())
            pruned = _vectors(common, n_words, n_grams, rows_of, rows_of)
            shared = _shared(common_exact, _neighbours(pruned, queries))
            quality = float(np.mean(parts)) - max(0.0, MIN_OVERLAP - shared)
            if rotate and opq is None:
                if m not in rotated or quality > rotated[m][0]:
                    rotated[m] = (quality, n_words, n_rows, m, k, rotate)
            elif best is None or quality > best[0]:
                best = (quality, n_words, n_rows, m, k, rotate)
    if best is None:
        raise ValueError(f"size: {size:,} bytes is below what any setting reaches: the smallest "
                         f"file ({'1 word, 1 n-gram row' if src.subwords else '1 word'}) "
                         f"takes about {smallest:,} bytes")
    return [(b[1], b[2], b[3], b[4], b[5], b[0]) for b in [best, *rotated.values()]]


def compress(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    size: int | str | None = None,
    words: int | None = None,
    ngrams: int | None = None,
    bytes_per_row: int | None = None,
    centroids: int | None = None,
    opq: bool | None = None,
    fit: bool = True,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> CompressReport:
    """Writes a pruned and quantized copy of the embeddings file `input` at
    `output` and returns a CompressReport (what was kept, sizes, quality).

    `words`: the number of words kept, the first of the file's word list (the
    most frequent for fastText and word2vec, whose vocabularies are stored by
    frequency); all by default. `ngrams`: the number of n-gram rows kept,
    those of the n-grams with the largest share of the vocabulary words'
    vectors (times their rows' length); all that any vocabulary word uses
    by default. Kept rows are found through an explicit n-gram vocabulary;
    every other word gets its vector from its listed n-grams. `bytes_per_row`:
    code bytes per row of a product quantizer (dividing the dimension; needs
    faiss, ``varn[compress]``), after an OPQ rotation when `opq` is true
    (with `size`, the settings tried are all rotated; with `size` and `opq`
    None, rotated settings of fewer bytes per row are tried too at the
    smallest sizes; false never rotates); None keeps the rows dense.
    `centroids`: the centroids of each subquantizer, a power of two from 2
    to 256 (256 by default; with `size`, 32 to 256 are tried for subvectors
    of 1 or 2 values: fewer take fewer bytes of codebooks; a code still
    takes a byte). `fit` (default true; needs scipy): the kept n-gram rows,
    and a quantizer's codebooks, refitted so that the vocabulary words'
    kept n-grams give their source vectors (a ridge least squares toward the
    source's rows, its strength chosen on held-out words); false keeps the
    source's rows, so that a dense file's rows are exactly the source's.
    `size` (bytes, or a text such as "100MB"):
    instead of `words` and `ngrams`, the setting (and bytes per row, unless
    given) whose file fits with the best quality estimated on a sample.

    Raises ValueError for a count of 0 or above what the file has, a size
    below what any setting reaches, bytes per row that do not divide the
    dimension; VarnError for a quantized input, n-grams asked of a file
    without subword units (or of floret's, whose n-grams have several rows),
    an output that is the input or is not a regular file; TypeError for
    arguments of the wrong type. Nothing is written on any failure or Ctrl-C
    (the file is written through the same atomic output as conversions).
    """
    progress_lines, observer = split(progress)
    return run(input, output, size=size, words=words, ngrams=ngrams,
               bytes_per_row=bytes_per_row, centroids=centroids, opq=opq, fit=fit,
               threads=threads,
               progress=progress_lines,
               observer=observer)


def run(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    size: int | str | None = None,
    words: int | None = None,
    ngrams: int | None = None,
    bytes_per_row: int | None = None,
    centroids: int | None = None,
    opq: bool | None = None,
    fit: bool = True,
    threads: int | None = None,
    progress: Callable[[str], object] | None = None,
    observer: Observer | None = None,
) -> CompressReport:
    """compress(), with `observer` (when given) told of each stage as
    `progress` is, and of the rows encoded."""
    import numpy as np

    start_time = time.perf_counter()
    input, output = os.fspath(input), os.fspath(output)
    target = None if size is None else parse_size(size)
    if target is not None and (words is not None or ngrams is not None):
        raise ValueError("size: give either a size or the numbers of words and n-grams")
    threads = _check_threads(threads)
    if not isinstance(fit, bool):
        raise TypeError(f"fit: expected a bool, not '{type(fit).__qualname__}'")
    callable_or_none(progress, "progress")
    callable_or_none(observer, "observer")

    say = tee(progress, observer)

    emb = Embeddings(input)
    if emb._quantized:
        raise _native.VarnError(f"{input}: the matrix is product-quantized ({emb.storage_kind}); "
                                "compress a file with a dense matrix")
    if _native._same_file(input, output):
        raise _native.VarnError(f"{input} and {output} are the same file: compressing would "
                                "replace its input")
    _native._check_output(output)
    rows, dims = emb.shape
    m = None if bytes_per_row is None else _check_subquantizers(bytes_per_row, dims)
    k = CENTROIDS
    if centroids is not None:
        if isinstance(centroids, bool) or not isinstance(centroids, int):
            raise TypeError(f"centroids: expected an int, not '{type(centroids).__qualname__}'")
        centroid_bits(centroids)
        k = centroids
    if m is not None:
        _faiss()
    if fit and emb.vocab_kind not in ("SimpleVocab", "FloretSubwordVocab"):
        _scipy_sparse()
    source_words = len(emb)
    n_words = source_words if words is None else _count(
        words, "words", source_words, f"the file has {source_words:,} words")
    if ngrams is not None and emb.vocab_kind in ("SimpleVocab", "FloretSubwordVocab"):
        why = ("has no subword units" if emb.vocab_kind == "SimpleVocab" else
               "is floret's, whose n-grams have several rows each")
        raise _native.VarnError(f"{input}: its vocabulary ({emb.vocab_kind}) {why}: there are "
                                "no n-gram rows to keep")

    src = _source(emb, say)
    total_rows = int(src.distinct[-1])
    n_rows = total_rows
    if ngrams is not None:
        n_rows = _count(ngrams, "ngrams", total_rows,
                        f"its vocabulary words use {total_rows:,} of its "
                        f"{rows - source_words:,} n-gram rows")
    rng = np.random.default_rng(SEED)
    known_sample = [src.words[i] for i in
                    np.sort(rng.choice(source_words, min(KNOWN_SAMPLE, source_words),
                                       replace=False))]
    unknown_sample = (_unknown_words(src.words, UNKNOWN_SAMPLE, rng) if src.subwords else [])
    sample = _sample(src, known_sample + unknown_sample)
    estimate = None
    others: list[tuple[int, int, int | None, int, bool]] = []
    if target is not None:
        say(f"Choosing the setting that fits in {target:,} bytes")
        chosen_settings = _choose(src, target, m, centroids, opq, threads, sample, rng, say)
        n_words, n_rows, m, k, opq, estimate = chosen_settings[0]
        others = [setting[:5] for setting in chosen_settings[1:]]
        if m is not None:
            _faiss()

    def build(n_words: int, n_rows: int, m: int | None, k: int, opq: bool) -> dict[str, Any]:
        """The list of n-grams, the rows (refitted) or codes of a setting and
        its quality on the sample: the mean of the known and the unknown
        words' mean cosines, less what the overlap falls short of
        MIN_OVERLAP (as `_choose` estimates it)."""
        say(f"Keeping {n_words:,} words and {n_rows:,} n-gram rows")
        if target is not None and _file_bytes(src, n_words, n_rows, m, k, opq) > target:
            raise _native.InternalError(f"the setting chosen for {target:,} bytes does not fit")

        n_grams = src.grams_for(n_rows)
        kept_rows = np.unique(src.gram_rows[:n_grams]).astype(np.int64)
        new_row = {int(r): i for i, r in enumerate(kept_rows.tolist())}
        entries = sorted((new_row[int(r)], g) for g, r in
                         zip(src.grams[:n_grams], src.gram_rows[:n_grams].tolist(), strict=True))
        gram_list = [g for _, g in entries]
        indices = np.array([i for i, _ in entries], dtype=np.uint64)
        out_rows = np.concatenate([src.matrix[:n_words], src.matrix[kept_rows]]).astype(np.float32)
        strength = None
        if fit and src.subwords and n_rows:
            strength = _choose_strength(src, sample, n_words, n_grams, kept_rows,
                                        out_rows[n_words:], say)
            if strength is not None:
                say(f"Refitting the {n_rows:,} n-gram rows to the {source_words:,} words")
                out_rows[n_words:] = _fit(src, n_grams, kept_rows, out_rows[n_words:], strength)

        rotation = None
        if m is None:
            storage: Any = out_rows
            rebuilt_rows = out_rows
        else:
            held_rows, train = _samples(out_rows, SAMPLE)
            if len(train) < k:
                raise _native.VarnError(
                    f"{input}: {len(out_rows):,} rows are too few to train a quantizer of "
                    f"{k} centroids; keep more or leave bytes_per_row None (dense)")
            _, row_norms = unit_rows(out_rows)
            say(f"Training on {len(train):,} rows: {m} subquantizers of {k} centroids"
                + (", with an OPQ rotation" if opq else ""))
            codebooks, codes, rotation, _ = train_and_encode(
                out_rows, train, m, opq=bool(opq), threads=threads, say=say, observer=observer,
                batch=max(1, (20 << 20) // (4 * dims)), measure=held_rows[:1], centroids=k,
                opq_rounds=TRAIN_OPQ_ROUNDS)
            if strength is not None:
                codebooks = _refit_codebooks(src, sample, n_words, n_grams, kept_rows, codebooks,
                                             codes, rotation, row_norms, strength, say)
            storage = (codebooks, codes, None if rotation is None else rotation.T, row_norms)
            # The rows as the file rebuilds them.
            rebuilt = codebooks[np.arange(m)[None, :], codes].reshape(len(codes), dims)
            if rotation is not None:
                rebuilt = rebuilt @ rotation
            rebuilt_rows = (rebuilt * row_norms[:, None]).astype(np.float32)

        say("Measuring the quality on a sample")
        source_to_new = np.full(rows, -1, np.int64)
        source_to_new[kept_rows] = n_words + np.arange(n_rows)

        def kept_row_vectors(source_rows: Any) -> Any:
            return rebuilt_rows[source_to_new[source_rows]]

        def kept_word_vectors(word_rows: Any) -> Any:
            return rebuilt_rows[word_rows]

        got = _vectors(sample, n_words, n_grams, kept_row_vectors, kept_word_vectors)
        known = sample.word_row >= 0
        cos_known = _mean_cosine(got[known], sample.target[known])
        cos_unknown = _mean_cosine(got[~known], sample.target[~known]) if (~known).any() else None
        overlap = _overlap(src, n_words, lambda r: unit_rows(rebuilt_rows[r])[0],
                           np.random.default_rng(SEED))
        quality = float(np.mean([c for c in (cos_known, cos_unknown) if c is not None]))
        quality -= max(0.0, MIN_OVERLAP - overlap)
        return dict(n_words=n_words, n_rows=n_rows, m=m, k=k, opq=opq,
                    gram_list=gram_list, indices=indices, strength=strength, storage=storage,
                    cos_known=cos_known, cos_unknown=cos_unknown, overlap=overlap, known=known,
                    quality=quality)

    candidates = [(n_words, n_rows, m, k, bool(opq) and m is not None)] + others
    built = [build(*c) for c in candidates]
    if len(built) > 1:
        say("Measured: " + "; ".join(
            f"{b['m']} bytes per row{' after OPQ' if b['opq'] else ''}, {b['n_rows']:,} n-gram "
            f"rows: {b['quality']:.4f}" for b in built))
    chosen = max(built, key=lambda b: b["quality"])
    del built
    n_words, n_rows, m, k, opq = (chosen[key] for key in ("n_words", "n_rows", "m", "k", "opq"))
    gram_list, indices = chosen["gram_list"], chosen["indices"]
    strength, storage, known = chosen["strength"], chosen["storage"], chosen["known"]
    cos_known, cos_unknown, overlap = (chosen["cos_known"], chosen["cos_unknown"],
                                       chosen["overlap"])
    word_norms = None if emb.norms is None else np.array(emb.norms[:n_words], np.float32)

    input_bytes = os.path.getsize(input)
    info: dict[str, int | float | bool | str] = {
        "source_bytes": int(input_bytes),
        "source_words": int(source_words),
        "words": int(n_words),
        "word_order": "the source's row order (by frequency for fastText and word2vec)",
        "source_ngram_rows": int(rows - source_words),
        "ngram_rows": int(n_rows),
        "ngrams": len(gram_list),
        "ngram_order": "the n-grams with the largest share of the vocabulary words' vectors "
                       "times their rows' length, up to the rows kept",
        "ngram_rows_fit": ("the source's rows" if strength is None else
                           f"refitted to the vocabulary words, ridge strength {strength:g}"),
        "storage": "dense" if m is None else "product-quantized",
        "cosine_known": round(cos_known, 6),
        "known_sampled": int(known.sum()),
        "overlap_top10": round(overlap, 6),
    }
    if cos_unknown is not None:
        info["cosine_unknown"] = round(cos_unknown, 6)
        info["unknown_sampled"] = int((~known).sum())
    if m is not None:
        info.update(bytes_per_row=int(m), centroids=int(k), opq=bool(opq),
                    trainer=f"faiss {_faiss().__version__}")
    if target is not None:
        info["size_target"] = int(target)
        if estimate is not None:
            info["size_estimated_quality"] = round(estimate, 6)

    say(f"Writing {output}")
    told = progress is not None or observer is not None
    _native._write_compressed(emb, output, src.words[:n_words],
                              gram_list if src.subwords else None, indices, storage, word_norms,
                              info, say if told else None)
    output_bytes = os.path.getsize(output)
    return CompressReport(
        input=input, output=output, words=n_words, source_words=source_words,
        ngram_rows=n_rows, source_ngram_rows=rows - source_words, ngrams=len(gram_list),
        dims=dims, bytes_per_row=m, centroids=None if m is None else k, opq=opq,
        fit_strength=strength, cosine_known=cos_known, cosine_unknown=cos_unknown,
        overlap=overlap, known_sampled=int(known.sum()), unknown_sampled=int((~known).sum()),
        size=target, input_bytes=input_bytes, output_bytes=output_bytes,
        seconds=time.perf_counter() - start_time)

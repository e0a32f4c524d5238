"""varn.quantize: a product-quantized copy of an embeddings file.

Every row of the input's matrix (word rows and subword rows) is split into
its length, kept exactly as a per-row norm, and its direction, which is
rotated by an OPQ rotation (optional) and encoded by a product quantizer:
one byte per subquantizer, choosing one of 256 centroids. A row is rebuilt
as the concatenated centroids, rotated back and scaled by its norm. The
quantizer is trained with faiss (the optional extra ``varn[quantize]``) on a
random sample of the rows; a second, held-out sample measures the quality
(mean cosine between each row and its rebuilt form), which the file keeps
in its metadata table ``quantization``.
"""

from __future__ import annotations

import dataclasses
import os
import time
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from . import _native
from ._embeddings import Embeddings

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

# Centroids per subquantizer: one byte per code.
CENTROIDS = 256
# faiss's k-means warns below 39 training points per centroid: fewer leave
# centroids that describe the sample rather than the matrix.
MIN_POINTS_PER_CENTROID = 39
MIN_SAMPLE = MIN_POINTS_PER_CENTROID * CENTROIDS
# 128 points per centroid: faiss's k-means uses at most 256, and on the
# benchmark models more than 64 gained nothing measurable (bench/quantize.py).
DEFAULT_SAMPLE = 128 * CENTROIDS
# k-means iterations of the final quantizer (faiss's default is 25): 10 gave
# the same mean cosine at 40% of the time.
PQ_ITERATIONS = 10
# OPQ alternates between training a quantizer and rotating (faiss's defaults:
# 50 rounds, the first quantizer trained for 40 iterations, the others for 4,
# on up to 65,536 rows). The rotation settles within a few rounds; these
# settings cost about what training the final quantizer does.
OPQ_ROUNDS = 10
OPQ_FIRST_ITERATIONS = 10
OPQ_MAX_ROWS = 64 * CENTROIDS
# Rows kept out of training to measure the quality.
HELDOUT = 10_000
# Rows encoded per batch: about 20 MB of 300-dimensional rows.
BATCH_BYTES = 20 << 20
SEED = 20240601

# The presets: the smallest subvector length (values per code byte) that
# divides the dimension and is at least this; see README "Quantized files"
# for the measurements behind them.
PRESETS = {"default": 4, "small": 10}

_EXTRA = ("varn.quantize needs faiss, an optional dependency: "
          "pip install 'varn[quantize]' (or pip install faiss-cpu)")


@dataclasses.dataclass(frozen=True)
class QuantizeReport:
    """What varn.quantize did and how well the result keeps the rows."""

    input: str
    output: str
    rows: int                 # rows of the matrix (words and subword rows)
    words: int
    dims: int
    subquantizers: int        # code bytes per row
    centroids: int
    opq: bool
    sample: int               # rows the quantizer was trained on
    heldout: int              # rows the quality was measured on
    mean_cosine: float        # over the held-out rows
    mean_cosine_words: float | None     # held-out word rows (None: none held out)
    mean_cosine_subwords: float | None  # held-out subword rows (None: none)
    input_bytes: int
    output_bytes: int
    seconds: float

    @property
    def ratio(self) -> float:
        """How many times smaller the output is than the input."""
        return self.input_bytes / self.output_bytes if self.output_bytes else float("inf")


def _faiss() -> Any:
    try:
        import faiss
    except ImportError as e:
        raise ImportError(_EXTRA) from e
    return faiss


def subquantizers_for(dims: int, preset: str = "default") -> int:
    """The number of subquantizers a preset gives for `dims` dimensions: dims
    divided by the smallest divisor of dims that is at least the preset's
    subvector length (dims itself when it is shorter)."""
    if preset not in PRESETS:
        raise ValueError(f"unknown preset {preset!r}: expected one of {', '.join(PRESETS)}")
    target = PRESETS[preset]
    for sub in range(min(target, dims), dims + 1):
        if dims % sub == 0:
            return dims // sub
    return 1


def _divisors(n: int) -> list[int]:
    return [m for m in range(1, n + 1) if n % m == 0]


def _check_subquantizers(subquantizers: int | str | None, dims: int) -> int:
    if subquantizers is None:
        return subquantizers_for(dims)
    if isinstance(subquantizers, str):
        return subquantizers_for(dims, subquantizers)
    if isinstance(subquantizers, bool) or not isinstance(subquantizers, int):
        raise TypeError("subquantizers: expected an int, a preset name or None, not "
                        f"'{type(subquantizers).__qualname__}'")
    if subquantizers < 1 or dims % subquantizers != 0:
        choices = ", ".join(str(m) for m in _divisors(dims))
        raise ValueError(f"subquantizers must divide the dimension ({dims}): {subquantizers} "
                         f"does not; choose one of {choices}")
    return subquantizers


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def quantize(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    subquantizers: int | str | None = None,
    opq: bool = False,
    sample: int | None = None,
    threads: int | None = None,
    progress: Callable[[str], object] | None = None,
) -> QuantizeReport:
    """Writes a product-quantized copy of the embeddings file `input` at
    `output` and returns a QuantizeReport (sizes, ratio, quality).

    The vocabulary (of any kind), the norms chunk and the metadata are
    carried over as they are; the metadata gains a table ``quantization``
    that records how the file was made and its measured quality. Every row
    keeps its exact length; its direction is encoded in `subquantizers`
    bytes (an int dividing the dimension, or a preset: None or "default",
    about dims / 4; "small", about dims / 10), after an OPQ rotation when
    `opq` is true (off by default: on fastText models it gained no quality
    and made every lookup of a known word ten times slower). The quantizer is trained on `sample` random rows (default
    32,768, or all rows but the held-out ones when fewer; at least 9,984, 39
    per centroid), using `threads` threads (default: all cores).
    `progress`, when given, is called with a line at each stage.

    The output is replaced in one step when complete: on any failure or
    Ctrl-C it is left as it was. Needs faiss (``pip install
    'varn[quantize]'``). Raises ImportError naming the extra when faiss is
    missing; VarnError when the input is already quantized, its matrix has
    too few rows to train on, or input and output are one file; ValueError
    for subquantizers that do not divide the dimension; OSError (ENOSPC
    for a full disk, ...) naming the file concerned.
    """
    return _quantize(input, output, subquantizers=subquantizers, opq=opq, sample=sample,
                     threads=threads, progress=progress)


def _quantize(
    input: Any,
    output: Any,
    *,
    subquantizers: int | str | None,
    opq: bool,
    sample: int | None,
    threads: int | None,
    progress: Callable[[str], object] | None,
    on_rows: Callable[[int, int], object] | None = None,
) -> QuantizeReport:
    """quantize(), with `on_rows(done, total)` called as rows are encoded (for
    the command line's bar)."""
    import numpy as np

    start_time = time.perf_counter()
    input, output = os.fspath(input), os.fspath(output)
    say = progress if progress is not None else (lambda line: None)

    emb = Embeddings(input)
    if emb.storage_kind != "MmapArray":
        raise _native.VarnError(f"{input}: the matrix is already product-quantized "
                                f"({emb.storage_kind}); quantize a file with a dense matrix")
    if _same_file(input, output):
        raise _native.VarnError(f"{input} and {output} are the same file: quantizing would "
                                "replace its input")
    rows, dims = emb.shape
    words = len(emb)
    m = _check_subquantizers(subquantizers, dims)
    if sample is None:
        sample = DEFAULT_SAMPLE
    elif isinstance(sample, bool) or not isinstance(sample, int):
        raise TypeError(f"sample: expected an int, not '{type(sample).__qualname__}'")
    if sample < MIN_SAMPLE:
        raise ValueError(f"sample: the quantizer needs at least {MIN_SAMPLE:,} training rows "
                         f"({MIN_POINTS_PER_CENTROID} per centroid), got {sample:,}")
    faiss = _faiss()
    faiss.omp_set_num_threads(threads if threads else (os.cpu_count() or 1))

    matrix = _native._dense_rows(emb)  # read-only, over the file's mapping
    held_rows, train = _samples(matrix, sample)
    heldout = len(held_rows)
    if len(train) < MIN_SAMPLE:
        raise _native.VarnError(
            f"{input}: the matrix has {len(train) + heldout:,} rows that are not zero, too few "
            f"to train a quantizer: it needs {MIN_SAMPLE:,} training rows "
            f"({MIN_POINTS_PER_CENTROID} per centroid for {CENTROIDS} centroids) besides the "
            f"{heldout:,} held out to measure the quality")
    sample = len(train)

    say(f"Training on {sample:,} rows: {m} subquantizers of {CENTROIDS} centroids"
        + (", with an OPQ rotation" if opq else ""))
    rotation = None
    if opq:
        opq_matrix = faiss.OPQMatrix(dims, m)
        opq_matrix.niter = OPQ_ROUNDS
        opq_matrix.niter_pq_0 = OPQ_FIRST_ITERATIONS
        opq_matrix.max_train_points = OPQ_MAX_ROWS
        opq_matrix.train(train)
        # faiss rotates x to y = A x (A: dims x dims, row-major); rows are
        # rebuilt as x = A^T y, so the file's projection is A^T.
        rotation = faiss.vector_to_array(opq_matrix.A).reshape(dims, dims).astype(np.float32)
        train = train @ rotation.T
    pq = faiss.ProductQuantizer(dims, m, 8)
    pq.cp.niter = PQ_ITERATIONS
    pq.train(np.ascontiguousarray(train, dtype=np.float32))
    del train
    codebooks = faiss.vector_to_array(pq.centroids).reshape(m, CENTROIDS, dims // m)

    say(f"Encoding {rows:,} rows")
    codes = np.empty((rows, m), dtype=np.uint8)
    norms = np.empty(rows, dtype=np.float32)
    batch = max(1, BATCH_BYTES // (4 * max(dims, 1)))
    for begin in range(0, rows, batch):
        end = min(rows, begin + batch)
        unit, norms[begin:end] = _directions(np.array(matrix[begin:end], dtype=np.float32))
        if rotation is not None:
            unit = unit @ rotation.T
        codes[begin:end] = pq.compute_codes(np.ascontiguousarray(unit))
        if on_rows is not None:
            on_rows(end, rows)

    # Quality on the held-out rows: the cosine between each row and its
    # rebuilt form (lengths are kept exactly, so only directions differ).
    cosines = _cosines(np.array(matrix[held_rows], dtype=np.float32),
                       _rebuild(pq, codes[held_rows], rotation))
    is_word = held_rows < words
    mean = float(cosines.mean()) if len(cosines) else float("nan")
    mean_words = float(cosines[is_word].mean()) if is_word.any() else None
    mean_subwords = float(cosines[~is_word].mean()) if (~is_word).any() else None
    del matrix

    input_bytes = os.path.getsize(input)
    info: dict[str, object] = {
        "subquantizers": m,
        "centroids": CENTROIDS,
        "opq": bool(opq),
        "training_rows": int(sample),
        "heldout_rows": int(heldout),
        "source_bytes": int(input_bytes),
        "trainer": f"faiss {faiss.__version__}",
    }
    if len(cosines):
        info["mean_cosine"] = round(mean, 6)
    if mean_words is not None:
        info["mean_cosine_words"] = round(mean_words, 6)
    if mean_subwords is not None:
        info["mean_cosine_subwords"] = round(mean_subwords, 6)

    say(f"Writing {output}")
    # Its last progress line, "Done", comes before the file is put in place.
    _native._write_quantized(emb, output, codebooks, codes, rotation.T if opq else None, norms,
                             info, progress)
    return QuantizeReport(
        input=input, output=output, rows=rows, words=words, dims=dims, subquantizers=m,
        centroids=CENTROIDS, opq=bool(opq), sample=int(sample), heldout=int(heldout),
        mean_cosine=mean, mean_cosine_words=mean_words, mean_cosine_subwords=mean_subwords,
        input_bytes=input_bytes, output_bytes=os.path.getsize(output),
        seconds=time.perf_counter() - start_time)


def _samples(matrix: Any, sample: int) -> tuple[Any, Any]:
    """(held-out row numbers, sorted; training rows scaled to unit length):
    up to HELDOUT and `sample` rows that are not zero, drawn at random
    without replacement. When the matrix has fewer, a tenth of those it has
    (at most HELDOUT) is held out and the rest trained on."""
    import numpy as np

    rows = len(matrix)
    order = np.random.default_rng(SEED).permutation(rows)
    wanted = HELDOUT + sample
    found, directions = [], []
    have, start = 0, 0
    while have < wanted and start < rows:
        # Rows in random order, read in row order a chunk at a time; zero
        # rows (never trained, or padding) say nothing about directions.
        chunk = np.sort(order[start:start + max(wanted - have, 4096)])
        start += len(chunk)
        unit, lengths = _directions(np.array(matrix[chunk], dtype=np.float32))
        keep = lengths > 0
        found.append(chunk[keep])
        directions.append(unit[keep])
        have += int(keep.sum())
    found_rows = np.concatenate(found) if found else np.empty(0, dtype=np.int64)
    units = (np.concatenate(directions) if directions
             else np.empty((0, matrix.shape[1]), dtype=np.float32))
    # The chunks are sorted, not the whole: pick the held-out rows at random.
    pick = np.random.default_rng(SEED + 1).permutation(len(found_rows))
    heldout = min(HELDOUT, len(found_rows) // 10) if len(found_rows) < wanted else HELDOUT
    held, train = pick[:heldout], pick[heldout:heldout + sample]
    return np.sort(found_rows[held]), units[train]


def _directions(rows: npt.NDArray[np.float32]) -> tuple[Any, Any]:
    """(rows scaled to unit length in place, their lengths); zero rows stay."""
    import numpy as np

    lengths = np.linalg.norm(rows, axis=1).astype(np.float32)
    nonzero = lengths > 0
    rows[nonzero] /= lengths[nonzero, None]
    return rows, lengths


def _rebuild(pq: Any, codes: Any, rotation: Any) -> Any:
    """The unit-length directions the codes stand for."""
    directions = pq.decode(codes)
    return directions if rotation is None else directions @ rotation


def _cosines(rows: Any, rebuilt: Any) -> Any:
    """Cosine between each row and its rebuilt form, over rows that are not zero."""
    import numpy as np

    lengths = np.linalg.norm(rows, axis=1) * np.linalg.norm(rebuilt, axis=1)
    keep = lengths > 0
    return np.einsum("ij,ij->i", rows[keep], rebuilt[keep]) / lengths[keep]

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

``quantize`` is the public function; ``run`` is the same with an observer of
its progress (``_progress.Observer``: the stages, and the rows encoded as
they are), the seam the command line's bar is fed through.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import operator
import os
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

from . import _native
from ._args import callable_or_none
from ._embeddings import Embeddings
from ._numeric import paired_cosines, unit_rows
from ._progress import Observer, ProgressArg, split, tee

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


class SizeRatio:
    """The size ratio of a report on a file written smaller than its input."""

    input_bytes: int
    output_bytes: int

    @property
    def ratio(self) -> float:
        """How many times smaller the output is than the input."""
        return self.input_bytes / self.output_bytes if self.output_bytes else float("inf")


@dataclasses.dataclass(frozen=True)
class QuantizeReport(SizeRatio):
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


def _usable_cores() -> int:
    """The cores this process may run on (its CPU affinity), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return os.cpu_count() or 1


def _check_threads(threads: int | None) -> int:
    """The number of threads faiss gets: all usable cores for None; a count
    above them is cut to them, since more threads cannot run at once and the
    OpenMP runtime fails (or crashes) when asked for tens of thousands."""
    cores = _usable_cores()
    if threads is None:
        return cores
    if isinstance(threads, bool) or not hasattr(type(threads), "__index__"):
        raise TypeError(f"threads: expected an int or None, not '{type(threads).__qualname__}'")
    threads = operator.index(threads)
    if threads < 1:
        raise ValueError(f"threads: expected at least 1, got {threads}")
    return min(threads, cores)




# ---- faiss calls and the end of the interpreter ---------------------------------
#
# Every faiss call releases the interpreter lock. A thread that comes back
# from one while the interpreter is finalizing is ended by CPython (before
# 3.14) with pthread_exit, and the unwinding through faiss's wrappers aborts
# the process ("FATAL: exception not rethrown"): the fate of a daemon thread
# that quantizes while the program exits. So faiss is only touched inside
# steps (calls, and the release of its objects), and an exit hook, which
# runs before finalization begins, lets no new step start and waits for the
# steps in flight. A thread that would start a step after that waits for the
# end of the process instead, holding its faiss objects, so that nothing of
# faiss runs again. (The main thread, which finalizes, is never ended: an
# exit hook run after this one may still quantize.)

_steps = threading.Condition()
_steps_running = 0
_exiting = False


@contextlib.contextmanager
def _faiss_step() -> Iterator[None]:
    global _steps_running
    with _steps:
        park = _exiting and threading.current_thread() is not threading.main_thread()
        if not park:
            _steps_running += 1
    if park:
        threading.Event().wait()  # until the process ends
    try:
        yield
    finally:
        with _steps:
            _steps_running -= 1
            _steps.notify_all()


def _wait_for_faiss_steps() -> None:
    global _exiting
    with _steps:
        _exiting = True
        _steps.wait_for(lambda: _steps_running == 0)


atexit.register(_wait_for_faiss_steps)


def quantize(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    subquantizers: int | str | None = None,
    opq: bool = False,
    sample: int | None = None,
    threads: int | None = None,
    progress: ProgressArg = None,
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
    and made every lookup of a known word ten times slower). The quantizer
    is trained on `sample` random rows (default 32,768, or all rows but the
    held-out ones when fewer; at least 9,984, 39 per centroid), using
    `threads` threads (default: all the cores this process may use; a larger
    count is cut to that). faiss's thread count is as it was afterwards.
    `progress`, when given, is called with a line at each stage.

    Rows of any finite scale are quantized (each row's length is kept apart
    from its direction, both found as the conversions find them). The
    arguments, the input and the output path are checked before any work.
    The output is replaced in one step when complete: on any failure or
    Ctrl-C it is left as it was. Needs faiss (``pip install
    'varn[quantize]'``). Raises ImportError naming the extra when faiss is
    missing; VarnError when the input is already quantized, its matrix has
    too few rows to train on or a row holding NaN or infinity (named, with
    its word), when input and output are one file or the output is not a
    regular file (/dev/null); TypeError for arguments of the wrong type
    (`progress` not callable); ValueError for subquantizers that do not
    divide the dimension, `threads` below 1; OSError (ENOENT for a missing
    directory, ENOSPC for a full disk, ...) naming the file concerned.
    """
    progress_lines, observer = split(progress)
    return run(input, output, subquantizers=subquantizers, opq=opq, sample=sample,
               threads=threads, progress=progress_lines, observer=observer)


def run(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    subquantizers: int | str | None = None,
    opq: bool = False,
    sample: int | None = None,
    threads: int | None = None,
    progress: Callable[[str], object] | None = None,
    observer: Observer | None = None,
) -> QuantizeReport:
    """quantize(), with `observer` (when given) told of each stage as
    `progress` is, and of the rows encoded: ``observer("Encoding N rows",
    done, N)`` after each batch."""
    import numpy as np

    start_time = time.perf_counter()
    input, output = os.fspath(input), os.fspath(output)
    # The arguments, the input and the output are checked before any work.
    threads = _check_threads(threads)
    callable_or_none(progress, "progress")
    callable_or_none(observer, "observer")
    if sample is None:
        sample = DEFAULT_SAMPLE
    elif isinstance(sample, bool) or not isinstance(sample, int):
        raise TypeError(f"sample: expected an int, not '{type(sample).__qualname__}'")
    if sample < MIN_SAMPLE:
        raise ValueError(f"sample: the quantizer needs at least {MIN_SAMPLE:,} training rows "
                         f"({MIN_POINTS_PER_CENTROID} per centroid), got {sample:,}")

    say = tee(progress, observer)

    emb = Embeddings(input)
    if emb._quantized:
        raise _native.VarnError(f"{input}: the matrix is already product-quantized "
                                f"({emb.storage_kind}); quantize a file with a dense matrix")
    if _native._same_file(input, output):
        raise _native.VarnError(f"{input} and {output} are the same file: quantizing would "
                                "replace its input")
    _native._check_output(output)
    rows, dims = emb.shape
    words = len(emb)
    m = _check_subquantizers(subquantizers, dims)
    faiss = _faiss()

    matrix = _native._dense_rows(emb)  # read-only, over the file's mapping
    batch = max(1, BATCH_BYTES // (4 * max(dims, 1)))
    # Every row's length, and a refusal of the rows that have no direction.
    norms = np.empty(rows, dtype=np.float32)
    for begin in range(0, rows, batch):
        end = min(rows, begin + batch)
        _, norms[begin:end] = unit_rows(matrix[begin:end])
        _check_lengths(norms[begin:end], begin, matrix, words, emb, input)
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
    codebooks, codes, rotation, rebuilt = train_and_encode(
        matrix, train, m, opq=opq, threads=threads, say=say, observer=observer, batch=batch,
        measure=held_rows)
    held, _ = unit_rows(matrix[held_rows])
    cosines = paired_cosines(held, rebuilt)
    is_word = held_rows < words
    mean = float(cosines.mean()) if len(cosines) else float("nan")
    mean_words = float(cosines[is_word].mean()) if is_word.any() else None
    mean_subwords = float(cosines[~is_word].mean()) if (~is_word).any() else None
    del matrix

    input_bytes = os.path.getsize(input)
    info: dict[str, int | float | bool | str] = {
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
    told = progress is not None or observer is not None
    projection = None if rotation is None else rotation.T
    _native._write_quantized(emb, output, codebooks, codes, projection, norms, info,
                             say if told else None)
    return QuantizeReport(
        input=input, output=output, rows=rows, words=words, dims=dims, subquantizers=m,
        centroids=CENTROIDS, opq=bool(opq), sample=int(sample), heldout=int(heldout),
        mean_cosine=mean, mean_cosine_words=mean_words, mean_cosine_subwords=mean_subwords,
        input_bytes=input_bytes, output_bytes=os.path.getsize(output),
        seconds=time.perf_counter() - start_time)


def train_and_encode(matrix: Any, train: Any, m: int, *, opq: bool, threads: int,
                     say: Callable[[str], object], observer: Observer | None, batch: int,
                     measure: Any, centroids: int = CENTROIDS, iterations: int = PQ_ITERATIONS,
                     opq_rounds: int = OPQ_ROUNDS) -> tuple[Any, Any, Any, Any]:
    """Trains a product quantizer of `m` subquantizers of `centroids` (a
    power of two, 2 to 256) centroids each (after an OPQ rotation when
    `opq`) on the unit rows `train` and encodes the directions of every row
    of `matrix`, `batch` rows at a time, with `threads` of faiss's threads
    (its count is put back after); `iterations` of k-means for the final
    quantizer, `opq_rounds` of OPQ. Returns (codebooks m x centroids x
    dims/m, codes (one byte each), the rotation R or None, the rebuilt unit
    directions of the rows `measure`)."""
    import numpy as np

    faiss = _faiss()
    rows, dims = matrix.shape
    # faiss's thread count belongs to the calling thread: it is set for the
    # work and put back after it, whatever happens.
    with _faiss_step():
        threads_before = faiss.omp_get_max_threads()
        faiss.omp_set_num_threads(threads)
    pq = None
    try:
        rotation = None
        if opq:
            rotation = _train_rotation(faiss, train, dims, m, opq_rounds)
            train = train @ rotation.T
        with _faiss_step():
            pq = faiss.ProductQuantizer(dims, m, centroid_bits(centroids))
            pq.cp.niter = iterations
            quiet(pq)
            pq.train(np.ascontiguousarray(train, dtype=np.float32))
            codebooks = faiss.vector_to_array(pq.centroids).reshape(m, centroids, dims // m)
        del train

        encoding = f"Encoding {rows:,} rows"
        say(encoding)
        codes = np.empty((rows, m), dtype=np.uint8)
        for begin in range(0, rows, batch):
            end = min(rows, begin + batch)
            unit, _ = unit_rows(matrix[begin:end])
            if rotation is not None:
                unit = unit @ rotation.T
            with _faiss_step():
                codes[begin:end] = compute_codes(pq, np.ascontiguousarray(unit))
            if observer is not None:
                observer(encoding, end, rows)
        # The rebuilt form of the rows measured (lengths are kept exactly, so
        # only directions differ).
        with _faiss_step():
            rebuilt = _rebuild(pq, codes[measure], rotation)
    finally:
        with _faiss_step():
            pq = None
            faiss.omp_set_num_threads(threads_before)
    return codebooks, codes, rotation, rebuilt


def _check_lengths(lengths: Any, first: int, matrix: Any, words: int, emb: Embeddings,
                   input: str) -> None:
    """Refuses the first row of `lengths` (those of rows first, first + 1, ...)
    that is not finite: a row holding NaN or infinity has no direction to
    encode, and a length beyond the float32 range cannot be stored."""
    import numpy as np

    bad = np.flatnonzero(~np.isfinite(lengths))
    if not len(bad):
        return
    row = first + int(bad[0])
    what = f"row {row:,}" + (f" (the word {emb._word(row)!r})" if row < words else
                             " (a subword row)")
    if not np.isfinite(matrix[row]).all():
        raise _native.VarnError(f"{input}: {what} holds a value that is not finite (NaN or "
                                "infinity): it has no direction to quantize")
    raise _native.VarnError(f"{input}: {what} is too long to quantize: its length exceeds the "
                            "largest float32")


def quiet(pq: Any) -> None:
    """Keeps faiss from writing to standard error that `pq` is trained on
    fewer rows than it advises (39 a centroid): the samples are drawn that
    size on purpose (a size estimate trains on a few thousand rows), and the
    warning, once per subquantizer and round, would bury the command's own
    output."""
    pq.cp.min_points_per_centroid = 1


def _train_rotation(faiss: Any, train: Any, dims: int, m: int, rounds: int = OPQ_ROUNDS) -> Any:
    """The OPQ rotation trained on the unit rows `train` in `rounds` rounds,
    as the dims x dims float32 matrix R that rotates a row x to R x."""
    import numpy as np

    with _faiss_step():
        opq_matrix = faiss.OPQMatrix(dims, m)
        # The quantizer of its rounds, as faiss would make it, but quiet.
        inner = faiss.ProductQuantizer(dims, m, 8)
        quiet(inner)
        opq_matrix.pq = inner
        try:
            opq_matrix.niter = rounds
            opq_matrix.niter_pq_0 = OPQ_FIRST_ITERATIONS
            opq_matrix.max_train_points = OPQ_MAX_ROWS
            opq_matrix.train(train)
            # faiss rotates x to y = A x (A: dims x dims, row-major); rows are
            # rebuilt as x = A^T y, so the file's projection is A^T.
            return faiss.vector_to_array(opq_matrix.A).reshape(dims, dims).astype(np.float32)
        finally:
            del opq_matrix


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
        unit, lengths = unit_rows(matrix[chunk])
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


def centroid_bits(centroids: int) -> int:
    """The bits of a code of `centroids` (a power of two, 2 to 256)."""
    bits = centroids.bit_length() - 1
    if not 1 <= bits <= 8 or centroids != 1 << bits:
        raise ValueError(f"centroids: expected a power of two from 2 to 256, got {centroids:,}")
    return bits


def compute_codes(pq: Any, x: Any) -> Any:
    """faiss's codes of the rows `x`, one byte per subquantizer: faiss packs
    codes of fewer than 8 bits into a bit string (the first code in the
    lowest bits), which a file's code matrix holds one to a byte."""
    import numpy as np

    packed = pq.compute_codes(x)
    if pq.nbits == 8:
        return packed
    bits = np.unpackbits(packed, axis=1, bitorder="little")[:, :pq.M * pq.nbits]
    weights = (1 << np.arange(pq.nbits)).astype(np.uint8)
    return (bits.reshape(len(x), pq.M, pq.nbits) * weights).sum(axis=2, dtype=np.uint8)


def decode(pq: Any, codes: Any) -> Any:
    """The rows faiss rebuilds from codes of one byte per subquantizer."""
    import numpy as np

    if pq.nbits == 8:
        return pq.decode(codes)
    bits = np.unpackbits(codes[:, :, None], axis=2, bitorder="little", count=pq.nbits)
    packed = np.packbits(bits.reshape(len(codes), -1), axis=1, bitorder="little")
    return pq.decode(np.ascontiguousarray(packed))


def _rebuild(pq: Any, codes: Any, rotation: Any) -> Any:
    """The unit-length directions the codes stand for."""
    directions = decode(pq, codes)
    return directions if rotation is None else directions @ rotation

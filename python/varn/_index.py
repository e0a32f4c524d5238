"""varn.build_index: a graph index of the words, inside the file.

The index is an HNSW graph (layered neighbour lists) over the unit-scaled
rows of the known words (the queries search the vocabulary, not the subword
rows), built with faiss's IndexHNSWFlat (the optional extra
``varn[quantize]``) and written after the file's chunks: readers of the
chunks ignore it, so an indexed file loads wherever one without loads. The
graph alone is kept (no copy of the vectors): the search (in the core,
src/index/) reads the rows where the file maps them. A file's index is
checked when the file is loaded (its sizes against the file, a fingerprint
of the matrix it was built over); a damaged or stale one is ignored with a
warning.

The file also gets a word table after the graph (src/chunks/vocab/word_table.h):
the vocabulary's words and their map as the loader holds them, so that the
processes loading the file map them instead of each building its own. One
that does not match the vocabulary is ignored with a warning.

``build_index`` is the public function; ``run`` is the same with an observer
of its progress, the seam the command line's bar is fed through.
"""

from __future__ import annotations

import dataclasses
import os
import time
from collections.abc import Callable
from typing import Any

from . import _native
from ._args import callable_or_none, count
from ._embeddings import Embeddings
from ._numeric import unit_rows
from ._progress import Observer, ProgressArg, split, tee
from ._quantize import _check_threads, _faiss, _faiss_step

# Neighbours per node and layer (twice as many in the bottom layer), and the
# beam while building: see README "Graph index" for the measurements.
DEFAULT_M = 16
DEFAULT_EF_CONSTRUCTION = 100
# Rows scaled to unit length at a time (and checked).
BATCH_ROWS = 20_000


@dataclasses.dataclass(frozen=True)
class IndexReport:
    """What varn.build_index did."""

    input: str
    output: str
    words: int            # nodes of the graph
    dims: int
    m: int
    ef_construction: int
    layers: int
    index_bytes: int      # the graph's section after the chunks
    word_table_bytes: int  # the word table's section after the graph
    output_bytes: int
    seconds: float


def build_index(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str] | None = None,
    *,
    m: int = DEFAULT_M,
    ef_construction: int = DEFAULT_EF_CONSTRUCTION,
    threads: int | None = None,
    progress: ProgressArg = None,
) -> IndexReport:
    """Builds a graph index of the words of the embeddings file `input` and
    writes the file with it at `output` (without one, `input` is replaced:
    atomically, so a process that has it loaded keeps its old mapping).

    The graph is faiss's HNSW (IndexHNSWFlat, inner product over the unit
    rows: cosine) with `m` neighbours per node and layer (2 m in the bottom
    one) and a beam of `ef_construction` while building, on `threads`
    threads (default: every usable core). The file's chunks are written as
    they are; an index it had is replaced. `progress`, when given, is
    called with a line at each stage. Needs faiss (``pip install
    'varn[quantize]'``). On any failure or Ctrl-C the output is left as it
    was. Raises ImportError naming the extra when faiss is missing;
    VarnError for a file without words or with a word row holding NaN or
    infinity; ValueError for m below 2 or ef_construction below 1; OSError
    naming the file concerned.
    """
    progress_lines, observer = split(progress)
    return run(input, output, m=m, ef_construction=ef_construction, threads=threads,
               progress=progress_lines, observer=observer)


def run(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str] | None = None,
    *,
    m: int = DEFAULT_M,
    ef_construction: int = DEFAULT_EF_CONSTRUCTION,
    threads: int | None = None,
    progress: Callable[[str], object] | None = None,
    observer: Observer | None = None,
) -> IndexReport:
    """build_index(), with `observer` (when given) told of each stage as
    `progress` is, and of the words added: ``observer("Adding N words", done,
    N)`` before and after the graph is built."""
    import numpy as np

    start_time = time.perf_counter()
    input = os.fspath(input)
    output = input if output is None else os.fspath(output)
    threads = _check_threads(threads)
    m = count(m, "m")
    ef_construction = count(ef_construction, "ef_construction")
    if m < 2 or m > 1024:
        raise ValueError(f"argument 'm': expected 2 to 1024, got {m}")
    if ef_construction < 1:
        raise ValueError(f"argument 'ef_construction': expected at least 1, got {ef_construction}")
    callable_or_none(progress, "progress")
    callable_or_none(observer, "observer")

    say = tee(progress, observer)

    emb = Embeddings(input)
    _native._check_output(output)
    words = min(len(emb), emb.shape[0])
    dims = emb.dims
    if words == 0:
        raise _native.VarnError(f"{input}: the file has no words to index")
    faiss = _faiss()
    dense = emb.storage_kind == "MmapArray"
    matrix = _native._dense_rows(emb) if dense else None

    def rows(begin: int, end: int) -> Any:
        if matrix is not None:
            return np.array(matrix[begin:end], dtype=np.float32)
        vectors, _ = emb.lookup(emb._words(slice(begin, end)))
        return vectors

    with _faiss_step():
        threads_before = faiss.omp_get_max_threads()
        faiss.omp_set_num_threads(threads)
    try:
        with _faiss_step():
            index = faiss.IndexHNSWFlat(dims, m, faiss.METRIC_INNER_PRODUCT)
            index.hnsw.efConstruction = ef_construction
        units = np.empty((words, dims), dtype=np.float32)
        for begin in range(0, words, BATCH_ROWS):
            end = min(words, begin + BATCH_ROWS)
            units[begin:end], lengths = unit_rows(rows(begin, end))
            bad = np.flatnonzero(~np.isfinite(lengths))
            if len(bad):
                row = begin + int(bad[0])
                raise _native.VarnError(f"{input}: row {row:,} (the word {emb._word(row)!r}) "
                                        "holds a value that is not finite (NaN or infinity)")
        adding = f"Adding {words:,} words to a graph of m={m}, ef_construction={ef_construction}"
        say(adding)
        if observer is not None:
            observer(adding, 0, words)
        # All rows in one call: faiss inserts the nodes of a call from the
        # highest layer down, and a graph added in batches finds fewer of
        # the true neighbours on large files (recall@10 0.95 instead of 0.965
        # at ef 256 on a million words, bench/bench_index.py). Ctrl-C stops
        # it (faiss asks the interpreter for signals as it goes).
        with _faiss_step():
            index.add(units)
        del units
        if observer is not None:
            observer(adding, words, words)
        with _faiss_step():
            hnsw = index.hnsw
            top = int(hnsw.max_level)
            offsets = faiss.vector_to_array(hnsw.offsets).astype(np.uint64)
            neighbours = faiss.vector_to_array(hnsw.neighbors).astype(np.int32)
            layer_starts = faiss.vector_to_array(hnsw.cum_nneighbor_per_level)[:top + 2]
            levels = faiss.vector_to_array(hnsw.levels)
            entry_point = int(hnsw.entry_point)
            del index, hnsw
    finally:
        with _faiss_step():
            faiss.omp_set_num_threads(threads_before)

    say(f"Writing {output}")
    # Its last progress line, "Done", comes before the file is put in place.
    told = progress is not None or observer is not None
    _native._write_index(emb, output, offsets, neighbours,
                         layer_starts.astype(np.uint32), levels.astype(np.uint8), entry_point,
                         m, ef_construction, say if told else None)
    written = Embeddings(output)
    info = _native._index_info(written) or {}
    table = _native._word_table_info(written) or {}
    return IndexReport(input=input, output=output, words=words, dims=dims, m=m,
                       ef_construction=ef_construction, layers=int(info.get("layers", 0)),
                       index_bytes=int(info.get("bytes", 0)),
                       word_table_bytes=int(table.get("bytes", 0)),
                       output_bytes=os.path.getsize(output),
                       seconds=time.perf_counter() - start_time)

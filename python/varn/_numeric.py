"""Numeric helpers of the varn package, shared by the queries and the
quantization.

Unit scaling has one rule everywhere, the core's (``util/normalize.h``,
reached through ``_native._normalize_rows``): the rule the conversions scale
the file's rows by. Squares are summed in float32, and again in float64 when
that sum would overflow or vanish, so that a finite vector of any scale gets
its direction; a zero vector stays zero, and a vector holding NaN comes out
NaN.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from . import _native

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    F32Array = npt.NDArray[np.float32]


def unit_rows(rows: npt.ArrayLike) -> tuple[F32Array, F32Array]:
    """A float32 copy of `rows` (a 2-D array) with each row scaled to unit
    length by the core's rule, and the rows' lengths (0 for a zero row; not
    finite for a row holding NaN or infinity, or longer than the largest
    float32)."""
    import numpy as np

    units = np.array(rows, dtype=np.float32, order="C")
    return units, _native._normalize_rows(units)


def unit(values: npt.ArrayLike) -> F32Array:
    """`values` (a vector, or a matrix of row vectors) scaled to unit length
    as float32 by the core's rule, zero vectors left zero. Values of another
    type are first scaled by a power of two (exactly: no direction changes)
    that brings each vector's largest value near 1, so that float64 vectors
    beyond the float32 range scale too."""
    import numpy as np

    array = np.asarray(values)
    if array.dtype != np.float32:
        wide = np.asarray(array, dtype=np.float64)
        with np.errstate(all="ignore"):
            largest = np.max(np.abs(wide), axis=-1, keepdims=True) if wide.size else wide
        _, exponents = np.frexp(largest)
        array = np.ldexp(wide, -exponents)
    units, _ = unit_rows(np.atleast_2d(array))
    return units.reshape(array.shape)


def check_finite(vectors: npt.ArrayLike, name: Callable[[int], str]) -> None:
    """Raises ValueError when a vector of `vectors` (one, or a matrix of them)
    holds NaN or infinity, which no cosine can be computed from (gensim
    answers NaN scores, in no order). `name(i)` tells what vector i is."""
    import numpy as np

    bad = np.atleast_1d(~np.isfinite(vectors).all(axis=-1))
    if bad.any():
        raise ValueError(f"{name(int(np.argmax(bad)))} holds a value that is not finite (NaN "
                         "or infinity)")


def scaled_weights(weights: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Weights as float64, scaled by a power of two (exactly) so that the
    largest is about 1: a weighted mean then does not depend on the weights'
    scale, and weights such as 1e308 neither overflow nor vanish."""
    import numpy as np

    weight = np.asarray(weights, dtype=np.float64)
    if weight.any():
        weight = np.ldexp(weight, -np.frexp(np.abs(weight).max())[1])
    return weight


def cosines_of(vector: Any, matrix: Any, dtype: Any = None) -> Any:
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


def paired_cosines(a: Any, b: Any) -> Any:
    """The cosine between each row of `a` and the same row of `b`, over the
    rows where neither is zero."""
    import numpy as np

    lengths = np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1)
    keep = lengths > 0
    return np.einsum("ij,ij->i", a[keep], b[keep]) / lengths[keep]


def top(scores: Any, topn: int, start: int, skip: list[int]) -> list[tuple[int, float]]:
    """The best `topn` of `scores` (those of rows start, start + 1, ...) as
    (row, score) pairs, best first, ties in row order, without the rows of
    `skip` and scores that are not numbers."""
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
    return [(start + int(i), float(scores[i])) for i in order]

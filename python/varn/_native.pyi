"""Type stubs of the native part of the varn package.

``Embeddings`` here is the native base of ``varn.Embeddings``: the loaded file
and the calls that need native speed. The underscored methods are the
primitives the Python package builds on; they are not part of the public
interface.
"""

import os
from collections.abc import Callable, Iterable, Sequence
from typing import SupportsIndex

import numpy as np
import numpy.typing as npt
from typing_extensions import Self, disjoint_base

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_F32Vector = npt.NDArray[np.float32]

class VarnError(Exception):
    """A file that is not a loadable embeddings file, or a failed conversion."""

class InternalError(VarnError):
    """Native code failed an internal check."""

@disjoint_base
class Embeddings:
    """The loaded file (its matrix memory-mapped) and the native calls."""

    def __new__(cls, path: _Path) -> Self: ...
    @property
    def dims(self) -> int: ...
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def vocab_kind(self) -> str: ...
    @property
    def storage_kind(self) -> str: ...
    @property
    def norms(self) -> _F32Vector | None: ...
    @property
    def vectors(self) -> npt.NDArray[np.float32]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, word: str, /) -> _F32Vector: ...
    def __contains__(self, word: object, /) -> bool: ...
    def lookup(
        self, words: Iterable[str], out: npt.NDArray[np.float32] | None = None
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.bool_]]: ...
    # The primitives of the Python package.
    @property
    def _quantized(self) -> bool: ...
    def _vector(self, word: str, out: _F32Vector | None = None) -> _F32Vector | None: ...
    def _similar(
        self,
        queries: npt.ArrayLike,
        k: SupportsIndex,
        start: SupportsIndex | None = 0,
        stop: SupportsIndex | None = None,
        skip: npt.ArrayLike | None = None,
        ef: SupportsIndex | None = None,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
    def _cosines(
        self,
        queries: npt.ArrayLike,
        start: SupportsIndex | None = 0,
        stop: SupportsIndex | None = None,
    ) -> npt.NDArray[np.float32]: ...
    def _similar_to_words(
        self, positive: Iterable[str], negative: Iterable[str], k: SupportsIndex = 10
    ) -> list[tuple[str, float]]: ...
    def _word(self, index: SupportsIndex, /) -> str: ...
    def _words(self, rows: slice, /) -> list[str]: ...
    def _row(self, word: str, /) -> int | None: ...
    def _subword_rows(self, word: str, /) -> list[int]: ...
    def _ngrams(
        self, words: Sequence[str], /
    ) -> tuple[list[str], npt.NDArray[np.uint64], npt.NDArray[np.int64]]: ...
    def _metadata_text(self) -> str | None: ...

def convert_fasttext(
    input_path: _Path, output_path: _Path, progress: Callable[[str], object] | None = None
) -> None: ...
def convert(
    input_path: _Path,
    output_path: _Path,
    format: str | None = None,
    progress: Callable[[str], object] | None = None,
    supervised: bool = False,
    unicode_errors: str = "strict",
    member: str | None = None,
    input_fd: int | None = None,
    _units: bool = False,
) -> None: ...
def formats() -> list[tuple[str, str]]: ...
def _containers() -> list[tuple[str, str]]: ...
def _check_output(path: _Path, /) -> None: ...
def _same_file(input: _Path, output: _Path, /) -> bool: ...
def _copy_file(input: _Path, output: _Path, /) -> None: ...
def _write_file(path: _Path, data: bytes, /) -> None: ...

# The primitives of varn.quantize.
def _dense_rows(embeddings: Embeddings, /) -> npt.NDArray[np.float32]: ...
def _normalize_rows(rows: npt.NDArray[np.float32], /) -> npt.NDArray[np.float32]: ...
def _write_quantized(
    embeddings: Embeddings,
    output: _Path,
    codebooks: npt.ArrayLike,
    codes: npt.ArrayLike,
    projection: npt.ArrayLike | None,
    norms: npt.ArrayLike,
    info: dict[str, int | float | bool | str],
    progress: Callable[[str], object] | None = None,
) -> None: ...

# The primitives of varn.build_index and varn.Index.
def _index_info(embeddings: Embeddings, /) -> dict[str, int | str] | None: ...
def _word_table_info(embeddings: Embeddings, /) -> dict[str, int | str] | None: ...
def _check_index(embeddings: Embeddings, /) -> None: ...
def _index_arrays(embeddings: Embeddings, /) -> tuple[
    npt.NDArray[np.uint64], npt.NDArray[np.int32], npt.NDArray[np.uint32], npt.NDArray[np.uint8]
]: ...
def _write_index(
    embeddings: Embeddings,
    output: _Path,
    offsets: npt.ArrayLike,
    neighbours: npt.ArrayLike,
    layer_starts: npt.ArrayLike,
    levels: npt.ArrayLike,
    entry_point: SupportsIndex,
    m: SupportsIndex,
    ef_construction: SupportsIndex,
    progress: Callable[[str], object] | None,
) -> None: ...
def _write_compressed(
    embeddings: Embeddings,
    output: _Path,
    words: Sequence[str],
    ngrams: Sequence[str] | None,
    indices: npt.ArrayLike,
    storage: npt.ArrayLike | tuple[npt.ArrayLike, npt.ArrayLike, npt.ArrayLike | None,
                                   npt.ArrayLike],
    word_norms: npt.ArrayLike | None,
    info: dict[str, int | float | bool | str],
    progress: Callable[[str], object] | None = None,
) -> None: ...
def export(
    input_path: _Path, output_path: _Path, format: str,
    progress: Callable[[str], object] | None = None,
    _units: bool = False,
) -> None: ...

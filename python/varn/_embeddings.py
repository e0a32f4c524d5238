"""varn.Embeddings: word embeddings of a lexiweave file.

The class subclasses the native ``varn._native.Embeddings``, which holds the
loaded file and answers the calls that need native speed: ``emb[word]``,
``word in emb``, ``len(emb)``, ``lookup``, ``dims``, ``shape``, ``vectors``,
the kinds and ``norms`` are inherited as they are and run without a Python
frame. This module is the type: construction from a path, pickling, the
repr, single words by key, the vocabulary views and the parsed metadata.
The queries come from the ``Queries`` mixin (``_queries.py``), built on the
argument normalisation of ``_args.py`` and the numeric helpers of
``_numeric.py``.
"""

from __future__ import annotations

import os
import stat
import sys
import warnings
from typing import TYPE_CHECKING, Any, TypeVar, overload

from . import _args, _native
from ._indexer import Index
from ._numeric import unit
from ._queries import Queries
from ._vocab import KeyToIndex, Vocab

if TYPE_CHECKING:
    from ._args import F32Matrix, F32Vector, Key

_T = TypeVar("_T")


def _toml() -> Any:
    """The TOML reader, imported on first use: loading a file needs none."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover - Python 3.10
        import tomli as tomllib
    return tomllib


# The magic number fastText and floret models begin with (0x2f4f16ba, little-endian).
_FASTTEXT_MAGIC = b"\xba\x16\x4f\x2f"


def _unconverted(path: str | bytes) -> str | None:
    """What to tell of a regular file that failed to load because it is not
    an embeddings file at all (it does not begin with 'LxWv'): its first
    bytes, shown as text or hexadecimal, never raw, and that other tools'
    files are converted first. None for anything else (a damaged embeddings
    file keeps its own message)."""
    name = os.fsdecode(path)
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError:
        return None
    if head == b"LxWv" or len(head) < 4:
        return None  # an embeddings file, damaged, or one cut short: its own message
    if all(32 <= b < 127 for b in head):
        shown = f"it begins with {head.decode('ascii')!r}, not 'LxWv'"
    else:
        shown = f"it begins with the bytes {head.hex(' ')}, not 'LxWv'"
    kind = " (it looks like a fastText or floret model)" if head == _FASTTEXT_MAGIC else ""
    return (f"{name}: not an embeddings file: {shown}{kind}. Other tools' files (fastText, "
            f"floret, word2vec, GloVe) are converted first: varn convert {name} OUT.lw "
            "(varn.convert in Python), then load OUT.lw")


class Embeddings(Queries, _native.Embeddings):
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
    _path: str

    # ---- construction and pickling --------------------------------------------

    def __new__(cls, path: _args.Path) -> Embeddings:
        given = _args.path(path)
        try:
            self = super().__new__(cls, given)
        except _native.VarnError as e:
            hint = _unconverted(given)
            if hint is None:
                raise
            raise _native.VarnError(hint) from e
        self._path = _args.absolute(given)
        info = _native._index_info(self)
        if info is not None and "problem" in info:
            warnings.warn(f"{self._path}: {info['problem']}; the graph index is ignored (the "
                          "exact queries are unaffected; varn.build_index() makes a new one)",
                          RuntimeWarning, stacklevel=2)
        table = _native._word_table_info(self)
        if table is not None and "problem" in table:
            warnings.warn(f"{self._path}: {table['problem']}; the word table is ignored (the "
                          "words are read into memory; varn.build_index() writes a new one)",
                          RuntimeWarning, stacklevel=2)
        return self

    def __reduce__(self) -> tuple[type[Embeddings], tuple[str]]:
        """Pickles the instance as its path: unpickling loads the file again,
        so processes that unpickle it share the file's pages."""
        return type(self), (self._path,)

    @property
    def path(self) -> str:
        """Absolute path of the file."""
        return self._path

    @property
    def index(self) -> Index | None:
        """The file's graph index as a varn.Index (gensim's indexer
        interface: ``emb.most_similar(word, indexer=emb.index)``), or None
        when the file has none that can be used (varn.build_index makes
        one). A new object each time, searching with the default beam."""
        info = _native._index_info(self)
        if info is None or "problem" in info:
            return None
        return Index(self, info)

    def __repr__(self) -> str:
        return (f"<varn.Embeddings {self._path!r}: {len(self)} words, {self.dims} dimensions, "
                f"{self.vocab_kind}, {self.storage_kind}>")

    # ---- single words -----------------------------------------------------------

    @overload
    def get(self, word: str) -> F32Vector | None: ...
    @overload
    def get(self, word: str, default: _T) -> F32Vector | _T: ...

    def get(self, word: str, default: object = None) -> object:
        """The vector of `word` as a new float32 array, or `default` when the
        word has none."""
        vector = self._vector(word)
        return default if vector is None else vector

    def get_vector(self, key: Key, norm: bool = False) -> F32Vector:
        """The vector of `key` (a word, or a row number) as a new float32
        array: its original vector (the row times its norm, where the file
        keeps the norms apart from rows of unit length, as conversions do),
        or scaled to unit length when `norm` is true (a zero vector stays
        zero). A word outside the vocabulary gets its vector from its subword
        units where the file has them: the mean of their rows, as gensim's
        (unit length in a product-quantized file). Raises KeyError when the
        key has no vector. (gensim's KeyedVectors.get_vector)"""
        vector = self._key_vector(key, finite=False)
        if norm:
            return unit(vector)
        raw: F32Vector = self._raw(vector[None], [key])[0]
        return raw

    # ---- the matrix as gensim gives it ----------------------------------------------

    @property
    def raw_vectors(self) -> F32Matrix:
        """The known words' original vectors, as gensim's ``vectors`` holds
        them: each row times its norm where the file keeps norms (a new
        float32 array), else ``vectors`` itself (the rows as stored, a
        read-only view of the mapping). ``vectors`` stays the view of the
        stored rows, of unit length in converted files."""
        vectors = self.vectors
        norms = self.norms
        if norms is None:
            return vectors
        raw: F32Matrix = vectors * norms[:len(vectors), None]
        return raw

    def get_normed_vectors(self) -> F32Matrix:
        """The known words' vectors scaled to unit length, one row per word
        (zero rows stay zero): where the file keeps norms its rows are unit
        already and this is ``vectors``, a read-only view of the mapping;
        else a new array. (gensim's get_normed_vectors)"""
        if self.norms is not None:
            return self.vectors
        return unit(self.vectors)

    def save_word2vec_format(
        self,
        fname: str | os.PathLike[str],
        fvocab: object = None,
        binary: bool = False,
        total_vec: int | None = None,
        write_header: bool = True,
        prefix: str = "",
        append: bool = False,
        sort_attr: str = "count",
    ) -> None:
        """Writes the known words with their original vectors to `fname` in
        the word2vec format, binary or text, in row order: varn.export(path,
        fname, "word2vec-binary" or "word2vec-text"), through the same
        atomic replacement of the output. gensim's signature; what varn
        cannot write raises ValueError: a vocabulary file (`fvocab`, the
        counts are not kept), a `total_vec` other than the number of words,
        no header, a `prefix`, `append`. (gensim's save_word2vec_format)"""
        from . import export

        if fvocab is not None:
            raise ValueError("save_word2vec_format(): fvocab is not supported: the file keeps "
                             "no word counts")
        if total_vec is not None and total_vec != len(self):
            raise ValueError(f"save_word2vec_format(): total_vec must be the number of words, "
                             f"{len(self)}, or None")
        if not write_header or prefix or append:
            raise ValueError("save_word2vec_format() writes a whole file with its header: "
                             "write_header=False, prefix and append are not supported")
        del sort_attr  # the rows are written in the file's order, most frequent first
        export(self._path, fname, "word2vec-binary" if binary else "word2vec-text")

    def get_index(self, key: Key, default: int | None = None) -> int:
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
            parsed: dict[str, Any] = toml.loads(text)
        except toml.TOMLDecodeError as e:
            # The loader's TOML parser accepted the text; Python's may be
            # stricter about a corner of the language.
            message = f"{self._path}: the metadata cannot be read back: {e}"
            raise _native.VarnError(message) from None
        return parsed

"""Fast, memory-mapped word embeddings from lexiweave files.

>>> import varn
>>> emb = varn.load("model.lw")          # maps the matrix; costs the vocabulary only
>>> emb["python"]                        # a new float32 vector (KeyError if none)
>>> vectors, found = emb.lookup(["a", "b", "c"])   # many words in one call
>>> emb.most_similar("python", topn=5)   # [(word, cosine), ...], best first (gensim's names)
>>> emb.most_similar(positive=["king", "woman"], negative=["man"])
>>> rows, scores = emb.most_similar_batch(queries, topn=5)   # (n, dims) queries, one pass

Files are converted from other tools' files (fastText and floret models,
floret's text export, word2vec binary and text vectors, fastText's .vec and
GloVe; :func:`formats` lists them) with :func:`convert` or the command line
(``python -m varn convert model.bin model.lw``), written back as word2vec
vectors with :func:`export`, made 10 to 30 times smaller with
:func:`quantize` (``varn quantize``; needs the extra ``varn[quantize]``), and
hundreds of times smaller, by keeping the most frequent words and the n-gram
rows that matter most, with :func:`compress` (``varn compress``).
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import BinaryIO, Literal

from ._compress import CompressReport, compress
from ._embeddings import Embeddings
from ._index import IndexReport, build_index
from ._indexer import Index
from ._native import InternalError, VarnError, _containers
from ._native import convert as _convert
from ._native import convert_fasttext as _convert_fasttext
from ._native import export as _export
from ._native import formats as _formats
from ._progress import Progress, ProgressArg
from ._quantize import QuantizeReport, quantize
from ._queries import NoWordListError
from ._streams import descriptor, stream_name
from ._vocab import KeyToIndex, Vocab

__all__ = [
    "Embeddings", "Vocab", "KeyToIndex", "VarnError", "InternalError", "NoWordListError", "load",
    "convert", "convert_fasttext", "export", "formats", "containers", "quantize", "QuantizeReport",
    "build_index", "IndexReport", "Index",
    "compress", "CompressReport", "Progress",
]
__version__ = "0.1.0"


def load(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Embeddings:
    """Loads the embeddings file at `path` (a str, bytes or os.PathLike).

    The matrix (dense or product-quantized) is memory-mapped, not read: loading
    costs the vocabulary, the metadata and the norms only, and processes that
    load the same file share its pages.

    Raises OSError (FileNotFoundError, PermissionError, ...) when the file
    cannot be opened or read, and VarnError when it is not a regular file
    (a FIFO or a device is refused at once) or not a loadable embeddings file,
    including one whose vocabulary names more rows than its matrix holds; the
    message says what is wrong.
    """
    return Embeddings(path)


# Files gensim saved: read through gensim, and only when named (see convert).
GENSIM_FORMAT = "gensim"


def formats() -> list[tuple[str, str]]:
    """The input formats :func:`convert` reads, as (name, description) pairs,
    in the order they are tried when the format is told from a file's first
    bytes."""
    return _formats()


def containers() -> list[tuple[str, str]]:
    """The compressions and archives :func:`convert` reads its input through
    (gzip, bzip2, xz, zstd; zip, tar), as (name, description) pairs: told
    from the file's first bytes, whatever its name."""
    return _containers()


def convert(
    input_path: str | os.PathLike[str] | BinaryIO,
    output_path: str | os.PathLike[str],
    format: str | None = None,
    progress: ProgressArg = None,
    supervised: bool = False,
    unicode_errors: Literal["strict", "replace", "ignore"] = "strict",
    member: str | None = None,
) -> None:
    """Converts the file at `input_path` into an embeddings file at
    `output_path`.

    `format` names the input's format (a name from :func:`formats`, such as
    "fasttext", "floret", "floret-text", "word2vec-binary", "word2vec-text"
    or "glove"); None tells it from the file's first bytes, and a file of no
    known format raises VarnError listing the formats. A file named as a
    word-vector format it does not look like, but that is told as another,
    raises VarnError naming that one. The words are stored as the fastText
    conversion stores them: each word's whole vector scaled to unit length, the norms kept, and what
    the file says about its training as metadata (with `source_format`);
    subword units go along where the format has them, so that words outside
    the vocabulary get vectors too.

    `format="gensim"` reads a file gensim saved (``KeyedVectors.save``, or
    a model's ``save``: a pickle and its ``.npy`` arrays) through gensim,
    which must be installed; since reading a pickle runs code, such a file is
    read only when the format is named so, never told from its content. Its
    words and vectors are converted as the same vectors in word2vec binary
    would be (the metadata says so; subword rows are not carried over).

    A compressed file (gzip, also of several members as pigz and bgzip
    write it, bzip2, xz, zstd) or an archive (zip, tar, plain or compressed;
    :func:`containers`) is told from its first bytes too and read as a
    stream, without a copy of what it holds; the format is told from the
    data inside. `member` names the archive's member to convert; None takes
    its only file, and an archive of several (or of none, or without
    `member`) raises VarnError listing its files and their sizes.

    `input_path` may also be a binary file object (``sys.stdin.buffer``, an
    ``open(path, "rb")``, ``io.BytesIO``), read from its position to its end:
    through its file descriptor when it has one of its own, else through a
    pipe a thread feeds; an exception its ``read`` raises stops the
    conversion and propagates.

    A supervised fastText model (a classifier) is refused unless
    `supervised` is true: its word vectors were trained to predict its
    labels. `progress`, when given, is called with each progress line
    ("Reading <format> embeddings", "Writing <format> embeddings", "Done");
    a :class:`Progress` is also told the bytes done against the total as
    each stage goes on.

    `unicode_errors` is what the readers of word2vec (text and binary) and
    GloVe files do with a word that is not UTF-8, as gensim's
    ``load_word2vec_format(unicode_errors=)``: "strict" refuses the file with
    VarnError naming the word, its bad bytes written ``\\xNN``; "replace"
    writes each bad sequence as U+FFFD; "ignore" drops it. A word that becomes
    one listed before it keeps the first vector. fastText and floret models
    keep such words as gensim does, their bad bytes written ``\\xNN``.

    The output is written to a new file that replaces `output_path` in one
    step when it is complete: after any failure or interruption the old file
    is left as it was; an output that could never be written (a missing
    directory, a directory, a device) is refused before the input is read.
    `input_path` may be a FIFO; it must not be the output file. Ctrl-C
    (KeyboardInterrupt) stops the conversion, and so does an exception raised
    by `progress` (at "Done" too, which comes before the file is put in
    place), which then propagates. Raises OSError
    (with `errno` and `filename`) when a file cannot be opened, read or
    written, VarnError naming the file (and, for malformed content, the byte
    or, in text formats, the line where it is; within a compressed file or
    an archive, the byte of the data inside, and for a damaged stream the
    compressed byte and the decompressor's reason) when the input cannot be
    converted, and ValueError for an unknown format name.
    """
    _convert_observed(input_path, output_path, format, progress, supervised, unicode_errors,
                      member, units=isinstance(progress, Progress))


def _convert_observed(
    input_path: str | os.PathLike[str] | BinaryIO,
    output_path: str | os.PathLike[str],
    format: str | None,
    observer: Callable[..., object] | None,
    supervised: bool,
    unicode_errors: str,
    member: str | None,
    units: bool = False,
) -> None:
    """convert(), its progress told to `observer`: with `units`, an
    Observer of (stage, done, total), told the bytes of the input read too
    (the command line's bar); else a callable of the stage line."""
    if format == GENSIM_FORMAT:
        if not isinstance(input_path, (str, os.PathLike)):
            raise TypeError("format='gensim' reads files gensim saved: give their path")
        from . import _gensim

        _gensim.convert(input_path, output_path, observer)
        return
    if isinstance(input_path, (str, os.PathLike)):
        _convert(input_path, output_path, format, observer, supervised, unicode_errors, member,
                 None, units)
        return
    with descriptor(input_path) as (fd, check):

        def observe(line: str, *done: int) -> None:
            check()
            if observer is not None:
                observer(line, *done)

        _convert(stream_name(input_path), output_path, format, observe, supervised,
                 unicode_errors, member, fd, units)


def convert_fasttext(
    input_path: str | os.PathLike[str],
    output_path: str | os.PathLike[str],
    progress: ProgressArg = None,
) -> None:
    """Converts the fastText binary model at `input_path` into an embeddings
    file at `output_path`: ``convert(input_path, output_path, "fasttext",
    progress)``.

    Every vocabulary word gets its whole-word vector precomputed (its own row
    averaged with its character n-gram rows) and scaled to unit length; the
    norms and the training configuration (as metadata) are kept, and words
    outside the vocabulary still get vectors from their n-grams. `progress`,
    when given, is called with each progress line ("Reading fasttext
    embeddings", "Writing fasttext embeddings", "Done"); a :class:`Progress`
    is also told the bytes done against the total as each stage goes on.
    Other Python threads run meanwhile.

    The output is written to a new file that replaces `output_path` in one
    step when it is complete: after any failure or interruption the old file
    is left as it was, and programs that have it loaded keep reading it.
    `input_path` may be a FIFO; it must not be the output file.

    Ctrl-C (KeyboardInterrupt) stops the conversion, and so does an exception
    raised by `progress`, which then propagates. Raises OSError
    (FileNotFoundError, PermissionError, IsADirectoryError, ENOSPC for a full
    disk, ...) with `errno` and `filename` naming the file concerned, input or
    output, and VarnError naming the file when the model is malformed or
    input and output are the same file.
    """
    if isinstance(progress, Progress):
        _convert(input_path, output_path, "fasttext", progress, False, "strict", None, None, True)
    else:
        _convert_fasttext(input_path, output_path, progress)


EXPORT_FORMATS = ("word2vec-binary", "word2vec-text")


def export(
    input_path: str | os.PathLike[str],
    output_path: str | os.PathLike[str],
    format: str,
    progress: ProgressArg = None,
) -> None:
    """Writes the known words of the embeddings file at `input_path` to
    `output_path` in a word2vec format, so that any tool can read them.

    `format` is "word2vec-binary" (the word2vec tool's binary format) or
    "word2vec-text" (word2vec text, as fastText's .vec). Every word gets the
    vector it had before it was scaled to unit length (its row times its norm,
    where the file keeps norms); subword rows are not written. gensim reads the
    result with ``KeyedVectors.load_word2vec_format(path, binary=...)``.

    A word that the format cannot hold is refused with VarnError naming it: one
    that contains a space (in either format: gensim reads a word of the text
    format up to its first space, and so would not read the line back) or a
    line end. An output that could never be written (a missing directory, a
    directory or a device) is refused before the input is read. The output is
    replaced in one step when complete; on any failure or interruption
    (Ctrl-C, an exception from `progress`, the last progress line "Done"
    included) it is left as it was. Raises OSError for files the operating
    system refuses and ValueError for an unknown format. `progress`, when
    given, is called with each progress line; a :class:`Progress` is also
    told the bytes of the vectors written, 4 a value, against those of all.
    """
    _export(input_path, output_path, format, progress, isinstance(progress, Progress))

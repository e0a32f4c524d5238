"""Reading gensim's own files: ``KeyedVectors.save`` (and a model's
``save``, whose ``wv`` are its vectors), a pickle beside ``.npy`` arrays.

A pickle runs code when it is read, so such a file is read only when the
caller names the format ``"gensim"`` (never told from the content), and only
through gensim itself, which must be installed. The vectors go to the native
conversion as word2vec binary through a pipe, so the output is written by the
same reader and the same atomic output as every other conversion: nothing is
written beside the output, and a failure leaves it as it was.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable
from typing import Any

from . import _native

# The vectors are handed over in blocks of rows of about this many bytes.
_BLOCK_BYTES = 1 << 22


def _keyed_vectors(path: str) -> Any:
    """gensim's KeyedVectors saved at `path` (those of a model saved whole)."""
    try:
        from gensim.models import KeyedVectors
        from gensim.utils import SaveLoad
    except ImportError:
        raise ImportError("format 'gensim' reads gensim's saved files through gensim: pip "
                          "install gensim") from None
    try:
        loaded = SaveLoad.load(path)
        vectors = getattr(loaded, "wv", loaded)
    except OSError:
        raise
    except Exception as e:
        # gensim's own failure (a file it cannot migrate, or no pickle).
        raise _native.VarnError(f"{path}: gensim cannot load it as a saved file: "
                                f"{type(e).__name__}: {e}") from e
    if not isinstance(vectors, KeyedVectors):
        raise _native.VarnError(f"{path}: gensim's file holds a {type(loaded).__qualname__}, "
                                "not KeyedVectors or a model that has them")
    return vectors


def _words(path: str, keys: list[Any]) -> list[bytes]:
    """The keys as UTF-8 words of the word2vec format: refused, naming the
    key, when one could not be read back (empty, a space or a line end)."""
    words = []
    for key in keys:
        word = key if isinstance(key, str) else str(key)
        if not word or any(c in word for c in " \n\r\t"):
            raise _native.VarnError(f"{path}: the key {key!r} cannot be converted: a word must "
                                    "be non-empty, without spaces or line ends")
        words.append(word.encode("utf-8", "surrogateescape"))
    return words


def convert(input_path: str | os.PathLike[str], output_path: str | os.PathLike[str],
            progress: Callable[..., object] | None) -> None:
    """Converts gensim's saved KeyedVectors at `input_path` (see the module's
    text) into an embeddings file at `output_path`, as the word2vec-binary
    conversion converts the same vectors."""
    import numpy as np

    path = os.fsdecode(os.fspath(input_path))
    _native._check_output(output_path)
    _refuse_own_files(path, os.fsdecode(os.fspath(output_path)))
    kv = _keyed_vectors(path)
    matrix = np.ascontiguousarray(kv.vectors, dtype="<f4")
    words = _words(path, list(kv.index_to_key))
    if matrix.ndim != 2 or matrix.shape[0] != len(words):
        raise _native.VarnError(f"{path}: gensim's vectors have shape {matrix.shape} for "
                                f"{len(words)} keys")
    read_end, write_end = os.pipe()
    failure: list[BaseException] = []

    def feed() -> None:
        # Stops with BrokenPipeError when the conversion stops reading.
        try:
            with os.fdopen(write_end, "wb", buffering=_BLOCK_BYTES) as out:
                out.write(f"{len(words)} {matrix.shape[1]}\n".encode("ascii"))
                for word, row in zip(words, matrix, strict=True):
                    out.write(word + b" " + row.tobytes())
        except BrokenPipeError:
            pass
        except Exception as e:  # reported after the conversion
            failure.append(e)

    feeder = threading.Thread(target=feed, name="varn-gensim-feed", daemon=True)
    feeder.start()
    stream = f"/dev/fd/{read_end}"
    try:
        _native.convert(stream, output_path, "word2vec-binary", progress, False)
    except _native.VarnError as e:
        # The reader names the pipe it read: the user's file is the input.
        if stream not in str(e):
            raise
        raise _native.VarnError(str(e).replace(stream, path)) from None
    finally:
        os.close(read_end)
        feeder.join()
    if failure:
        raise failure[0]


def _refuse_own_files(path: str, output: str) -> None:
    """Refuses an output that is gensim's file or one of the arrays saved
    beside it (``<file>.<attribute>.npy``): the input is never replaced."""
    folder, name = os.path.split(os.path.abspath(path))
    for entry in os.scandir(folder):
        if entry.name == name or (entry.name.startswith(name + ".")
                                  and entry.name.endswith(".npy")):
            if _native._same_file(entry.path, output):
                raise _native.VarnError(f"{path} and {output} are the same file: the "
                                        "conversion would replace its input")

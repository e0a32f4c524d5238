"""Subword vocabulary chunks for the test file writer (see lwfile.py).

Each function appends one chunk to an LwFile and returns it. The bodies
follow the layouts of the four subword vocabulary kinds; chunk length fields
are written exactly, though readers do not use them.
"""

import struct

import numpy as np

from lwfile import (
    BUCKET_VOCAB,
    EXPLICIT_VOCAB,
    FASTTEXT_VOCAB,
    FLORET_VOCAB,
    NDARRAY,
    LwFile,
    vocab_string,
)


def bucketed_vocab(f, identifier, words, min_n, max_n, bucket_field):
    """A BucketSubwordVocab (field: exponent) or FastTextSubwordVocab (field: bucket count)."""
    body = struct.pack("<QIII", len(words), min_n, max_n, bucket_field)
    body += b"".join(vocab_string(w) for w in words)
    return f.chunk(identifier, body)


def fasttext_vocab(f, words, min_n, max_n, buckets):
    return bucketed_vocab(f, FASTTEXT_VOCAB, words, min_n, max_n, buckets)


def bucket_vocab(f, words, min_n, max_n, exponent):
    return bucketed_vocab(f, BUCKET_VOCAB, words, min_n, max_n, exponent)


def explicit_vocab(f, words, ngrams, min_n, max_n):
    """`ngrams`: (n-gram, stored index) pairs in file order."""
    body = struct.pack("<QQII", len(words), len(ngrams), min_n, max_n)
    body += b"".join(vocab_string(w) for w in words)
    body += b"".join(vocab_string(g) + struct.pack("<Q", i) for g, i in ngrams)
    return f.chunk(EXPLICIT_VOCAB, body)


def floret_vocab(f, min_n, max_n, buckets, hashes, seed, bow="<", eow=">"):
    body = struct.pack("<IIQII", min_n, max_n, buckets, hashes, seed)
    body += vocab_string(bow) + vocab_string(eow)
    return f.chunk(FLORET_VOCAB, body)


def subword_file(add_vocab, matrix):
    """Header [vocabulary, NdArray], the vocabulary chunk that `add_vocab(f)`
    appends, then the matrix."""
    f = LwFile()
    probe = add_vocab(LwFile())
    identifier = struct.unpack_from("<I", probe.bytes())[0]
    f.header([identifier, NDARRAY])
    add_vocab(f)
    return f.ndarray(np.asarray(matrix, dtype=np.float32))

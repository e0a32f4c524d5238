"""A small writer of embeddings files for the tests, built from the layouts.

Each method appends one part at the current end of the file, so padding is
computed from the true absolute position, as a real writer would.
"""

import struct

import numpy as np

SIMPLE_VOCAB, NDARRAY, BUCKET_VOCAB, QUANTIZED, METADATA, NORMS = 1, 2, 3, 4, 5, 6
FASTTEXT_VOCAB, EXPLICIT_VOCAB, FLORET_VOCAB = 7, 8, 9
F32, U8 = 10, 1


def vocab_string(text):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return struct.pack("<I", len(data)) + data


class LwFile:
    def __init__(self):
        self.buf = bytearray()

    def raw(self, data):
        self.buf += data
        return self

    def pad4(self):
        """Zero bytes so that what follows starts at a multiple of 4 (1 to 4 bytes)."""
        self.buf += b"\0" * (4 - len(self.buf) % 4)
        return self

    def header(self, ids, magic=b"LxWv", version=0):
        self.buf += magic + struct.pack("<II", version, len(ids))
        self.buf += b"".join(struct.pack("<I", i) for i in ids)
        return self

    def chunk(self, identifier, body):
        self.buf += struct.pack("<IQ", identifier, len(body)) + body
        return self

    def simple_vocab(self, words, identifier=SIMPLE_VOCAB):
        body = struct.pack("<Q", len(words)) + b"".join(vocab_string(w) for w in words)
        return self.chunk(identifier, body)

    def ndarray(self, matrix, type_id=F32, rows=None, dims=None):
        matrix = np.asarray(matrix, dtype="<f4")
        rows = matrix.shape[0] if rows is None else rows
        dims = matrix.shape[1] if dims is None else dims
        self.buf += struct.pack("<I", NDARRAY)
        pad = 4 - (len(self.buf) % 4)
        data = matrix.tobytes()
        self.buf += struct.pack("<QQII", 16 + pad + len(data), rows, dims, type_id)
        self.buf += b"\0" * pad + data
        return self

    def norms(self, values, type_id=F32, count=None):
        values = np.asarray(values, dtype="<f4")
        self.buf += struct.pack("<I", NORMS)
        pad = 4 - (len(self.buf) % 4)
        data = values.tobytes()
        n = len(values) if count is None else count
        self.buf += struct.pack("<QQI", 12 + pad + len(data), n, type_id)
        self.buf += b"\0" * pad + data
        return self

    def metadata(self, text):
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        return self.chunk(METADATA, data)

    def bytes(self):
        return bytes(self.buf)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.buf)
        return str(path)


def simple_file(words, matrix, norms=None, metadata=None):
    """A whole-word file: [Metadata], SimpleVocab, NdArray, [NdNorms]."""
    ids = ([METADATA] if metadata is not None else []) + [SIMPLE_VOCAB, NDARRAY]
    ids += [NORMS] if norms is not None else []
    f = LwFile().header(ids)
    if metadata is not None:
        f.metadata(metadata)
    f.simple_vocab(words).ndarray(matrix)
    if norms is not None:
        f.norms(norms)
    return f

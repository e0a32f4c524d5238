"""Product-quantized matrix chunks for the test file writer (see lwfile.py).

The chunk body: chunk length, projection flag, norms flag, Q, R, K, N, code
type id, value type id, padding to a multiple of 4, then the optional R x R
projection, the Q x K x d codebooks, the optional N norms and the N x Q codes.
"""

import struct

import numpy as np

from lwfile import F32, QUANTIZED, U8, LwFile


def quantized(f, codebooks, codes, projection=None, norms=None, *, r=None, n=None,
              code_type=U8, value_type=F32):
    """Appends a QuantizedArray chunk. `codebooks` is Q x K x d, `codes` N x Q.
    `r` and `n` override the stored R and N (for damaged files)."""
    codebooks = np.asarray(codebooks, dtype="<f4")
    codes = np.asarray(codes, dtype=np.uint8)
    q, k, d = codebooks.shape
    r = q * d if r is None else r
    n = len(codes) if n is None else n
    parts = b""
    if projection is not None:
        parts += np.asarray(projection, dtype="<f4").tobytes()
    parts += codebooks.tobytes()
    if norms is not None:
        parts += np.asarray(norms, dtype="<f4").tobytes()
    parts += codes.tobytes()
    f.buf += struct.pack("<I", QUANTIZED)
    pad = 4 - len(f.buf) % 4
    f.buf += struct.pack("<QIIIIIQII", 36 + pad + len(parts), projection is not None,
                         norms is not None, q, r, k, n, code_type, value_type)
    f.buf += b"\0" * pad + parts
    return f


def quantized_file(add_vocab, codebooks, codes, projection=None, norms=None, **kwargs):
    """Header [vocabulary, QuantizedArray], the vocabulary chunk that
    `add_vocab(f)` appends, then the quantized matrix."""
    identifier = struct.unpack_from("<I", add_vocab(LwFile()).bytes())[0]
    f = LwFile().header([identifier, QUANTIZED])
    add_vocab(f)
    return quantized(f, codebooks, codes, projection, norms, **kwargs)


def reconstruct(codebooks, codes, projection=None, norms=None):
    """Reference reconstruction in float64: concatenated centroids, rotated
    back by the projection (v = P r), scaled by the norm."""
    codebooks = np.asarray(codebooks, dtype=np.float64)
    codes = np.asarray(codes, dtype=np.int64)
    q, _, d = codebooks.shape
    rows = codebooks[np.arange(q), codes].reshape(len(codes), q * d)
    if projection is not None:
        rows = rows @ np.asarray(projection, dtype=np.float64).T
    if norms is not None:
        rows = rows * np.asarray(norms, dtype=np.float64)[:, None]
    return rows


def read_chunks(data):
    """The chunks of a whole file as {chunk identifier: (body offset, body
    length)}, located by the chunk length fields (written exactly by every
    writer, though readers never use them)."""
    assert data[:4] == b"LxWv"
    _version, count = struct.unpack_from("<II", data, 4)
    ids = struct.unpack_from(f"<{count}I", data, 12)
    pos, chunks = 12 + 4 * count, {}
    for identifier in ids:
        found, length = struct.unpack_from("<IQ", data, pos)
        assert found == identifier
        chunks[identifier] = (pos + 12, length)
        pos += 12 + length
    assert pos == len(data)
    return chunks


def parse_quantized(data):
    """The parts of the QuantizedArray chunk of a whole file, parsed from its
    bytes: (codebooks Q x K x d, codes N x Q, projection R x R or None, norms
    N or None)."""
    start, length = read_chunks(data)[QUANTIZED]
    projection_flag, norms_flag, q, r, k, n, code_type, value_type = struct.unpack_from(
        "<IIIIIQII", data, start)
    assert (code_type, value_type) == (U8, F32)
    pos = start + 36
    pos += 4 - pos % 4
    def f32s(count):
        nonlocal pos
        values = np.frombuffer(data, dtype="<f4", count=count, offset=pos)
        pos += 4 * count
        return values
    projection = f32s(r * r).reshape(r, r) if projection_flag else None
    codebooks = f32s(q * k * (r // q)).reshape(q, k, r // q)
    norms = f32s(n) if norms_flag else None
    codes = np.frombuffer(data, dtype=np.uint8, count=n * q, offset=pos).reshape(n, q)
    assert pos + n * q == start + length
    return codebooks, codes, projection, norms

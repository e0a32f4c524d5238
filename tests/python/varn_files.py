"""Embeddings files for the varn package tests: a whole-word file, a
product-quantized file, and a real fastText model with its conversion."""

import numpy as np

import fasttext_models as fm
from lwfile import simple_file
from lwfile_quantized import quantized_file, reconstruct

# Whole-word file: rows chosen so that cosine ties, zero rows and negative
# scores all occur.
SIMPLE_WORDS = ["hello", "wörld", "zero", "x", "twin", "日本"]
SIMPLE_MATRIX = np.array(
    [
        [1, 0, 0, 0],
        [0.5, -0.25, 3.0, 0],
        [0, 0, 0, 0],
        [1, 1, 0, 0],
        [2, 2, 0, 0],  # same direction as "x": equal scores, row order decides
        [-1, 0.5, 0, 2],
    ],
    dtype=np.float32,
)
SIMPLE_METADATA = """model = "test"
dims = 4
[training]
epochs = [1, 2.5]
rate = 0.05
done = true
when = 1979-05-27T07:32:00-08:00
day = 2024-02-29
"""


def write_simple(path):
    simple_file(SIMPLE_WORDS, SIMPLE_MATRIX, norms=[1, 2, 3, 4, 5, 6],
                metadata=SIMPLE_METADATA).write(path)
    return str(path)


def write_quantized(path, words=40, seed=7):
    """A quantized file over a simple vocabulary of `words` words, with a
    projection and norms; returns (path, words, reference rows in float64)."""
    rng = np.random.default_rng(seed)
    names = [f"w{i}" for i in range(words)]
    q, k, d = 4, 16, 2
    codebooks = rng.standard_normal((q, k, d)).astype(np.float32)
    codes = rng.integers(0, k, (words, q)).astype(np.uint8)
    projection = np.linalg.qr(rng.standard_normal((q * d, q * d)))[0].astype(np.float32)
    norms = rng.uniform(0.5, 2, words).astype(np.float32)
    quantized_file(lambda f: f.simple_vocab(names), codebooks, codes, projection, norms).write(path)
    return str(path), names, reconstruct(codebooks, codes, projection, norms)


def train_and_convert(directory):
    """Trains a small real fastText model and converts it with varn; returns
    (model path, converted path, fastText model)."""
    import varn

    corpus = directory / "corpus.txt"
    fm.write_corpus(corpus)
    model = directory / "model.bin"
    ft = fm.train(corpus, model, dim=16, epoch=2)
    out = directory / "model.lw"
    varn.convert_fasttext(str(model), str(out))
    return str(model), str(out), ft

"""Product-quantized matrices through LwModel: every lookup rebuilds its rows
from the codebooks, the optional projection and the optional norms."""

import numpy as np
import pytest

import _varn
from lwfile_quantized import quantized_file, reconstruct
from lwfile_subword import explicit_vocab
from support import InternalFault

RNG = np.random.default_rng(11)
Q, K, D = 3, 5, 2
R = Q * D


def simple(words):
    return lambda f: f.simple_vocab(words)


def lookup(model, word):
    out = np.full(model.get_dims(), 7.0, dtype=np.float32)
    return model.load_embedding(word, out), out


def unit(v):
    n = np.linalg.norm(v)
    return v / n if n else v


def random_parts(rows, projection, norms):
    codebooks = RNG.standard_normal((Q, K, D)).astype(np.float32)
    codes = RNG.integers(0, K, size=(rows, Q), dtype=np.uint8)
    proj = RNG.standard_normal((R, R)).astype(np.float32) if projection else None
    nrm = RNG.uniform(0.5, 3.0, rows).astype(np.float32) if norms else None
    return codebooks, codes, proj, nrm


@pytest.mark.parametrize("projection", [False, True], ids=["plain", "projection"])
@pytest.mark.parametrize("norms", [False, True], ids=["", "norms"])
def test_simple_vocab_rows_match_reference(tmp_path, projection, norms):
    words = ["alpha", "beta", "gamma", "δέλτα"]
    parts = random_parts(len(words), projection, norms)
    model = _varn.LwModel(quantized_file(simple(words), *parts).write(tmp_path / "q.lw"))
    assert model.get_dims() == R
    expected = reconstruct(*parts)
    for row, word in enumerate(words):
        found, out = lookup(model, word)
        assert found
        np.testing.assert_allclose(out, expected[row], rtol=1e-5, atol=1e-5)
    found, out = lookup(model, "missing")
    assert not found
    np.testing.assert_array_equal(out, np.full(R, 7.0))


@pytest.mark.parametrize("projection", [False, True], ids=["plain", "projection"])
@pytest.mark.parametrize("norms", [False, True], ids=["", "norms"])
def test_unknown_words_sum_their_rebuilt_subword_rows(tmp_path, projection, norms):
    # Rows 0-1 are the words, rows 2-4 the n-grams "<ca", "ab>", "xyz".
    words = ["cat", "dog"]
    ngrams = [("<ca", 0), ("ab>", 1), ("xyz", 2)]
    parts = random_parts(len(words) + len(ngrams), projection, norms)
    def vocab(f):
        return explicit_vocab(f, words, ngrams, 3, 3)

    model = _varn.LwModel(quantized_file(vocab, *parts).write(tmp_path / "q.lw"))
    expected = reconstruct(*parts)
    for row, word in enumerate(words):
        found, out = lookup(model, word)
        assert found
        np.testing.assert_allclose(out, expected[row], rtol=1e-5, atol=1e-5)
    # "<cab>" and "<caab>" contain "<ca" and "ab>"; "<xyzxyz>" contains "xyz" twice.
    for word, rows in [("cab", [2, 3]), ("caab", [2, 3]), ("xyzxyz", [4, 4])]:
        found, out = lookup(model, word)
        assert found
        np.testing.assert_allclose(out, unit(expected[rows].sum(axis=0)), rtol=1e-5, atol=1e-5)


def test_projection_is_row_major(tmp_path):
    # One centroid (1, 0); P = [[0, 1], [2, 3]]: P r = (0, 2).
    f = quantized_file(simple(["w"]), [[[1.0, 0.0]]], [[0]], projection=[[0, 1], [2, 3]])
    found, out = lookup(_varn.LwModel(f.write(tmp_path / "p.lw")), "w")
    assert found
    np.testing.assert_array_equal(out, [0.0, 2.0])


def test_zero_rows_and_trailing_norms_chunk(tmp_path):
    f = quantized_file(simple([]), np.ones((2, 1, 3)), np.zeros((0, 2)), norms=[])
    f.norms([])
    model = _varn.LwModel(f.write(tmp_path / "empty.lw"))
    assert model.get_dims() == 6
    assert not lookup(model, "w")[0]


def damaged(**kwargs):
    return lambda: quantized_file(simple(["w"]), np.ones((2, 3, 2)), [[0, 1]], **kwargs)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: quantized_file(simple(["w"]), np.ones((4, 1, 2)), [[0, 0, 0, 0]], r=10),
         'Format("Reconstructed embedding length (10) not a multiple of the quantized '
         'embedding length: (4)")'),
        (damaged(code_type=10), 'Format("Invalid type, expected: 1, got: 10")'),
        (damaged(value_type=1), 'Format("Invalid type, expected: 10, got: 1")'),
        (damaged(n=2), 'Read { desc: "Cannot memory map quantized embedding matrix"'),
        (damaged(n=1 << 40, norms=[1.0]), 'Read { desc: "Cannot read norms"'),
        (damaged(r=1 << 31, projection=np.eye(4)), 'Read { desc: "Cannot read projection matrix"'),
    ],
)
def test_load_errors(tmp_path, make, message):
    with pytest.raises(InternalFault) as info:
        _varn.LwModel(make().write(tmp_path / "bad.lw"))
    assert message in str(info.value)


@pytest.mark.parametrize(
    "codebooks, r, message",
    [
        (np.ones((0, 2, 2)), 4,
         "Attempted to construct a product quantizer with a quantized embedding length of 0."),
        (np.ones((2, 0, 2)), None,
         "Attempted to construct a product quantizer without quantizers."),
        (np.ones((2, 3, 0)), None,
         "Attempted to construct a product quantizer without quantizers."),
    ],
)
def test_unusable_quantizer_faults_at_load(tmp_path, codebooks, r, message):
    f = quantized_file(simple(["w"]), codebooks, np.zeros((0, codebooks.shape[0])), r=r)
    with pytest.raises(InternalFault) as info:
        _varn.LwModel(f.write(tmp_path / "bad.lw"))
    assert str(info.value) == message


def test_bad_codes_and_rows_fault_on_lookup(tmp_path):
    # Row 1 chooses centroid 3 of 3; the vocabulary has a word for row 2, which
    # the matrix lacks.
    f = quantized_file(simple(["ok", "bad code", "no row"]), np.ones((2, 3, 2)), [[0, 1], [2, 3]])
    model = _varn.LwModel(f.write(tmp_path / "q.lw"))
    assert lookup(model, "ok")[0]
    for word in ["bad code", "no row"]:
        with pytest.raises(InternalFault):
            lookup(model, word)

"""Subword vocabularies through LwModel: known words get their row, unknown
words the unit-length sum of their n-gram rows."""

import struct

import numpy as np
import pytest

import _varn
from lwfile_subword import (
    bucket_vocab,
    explicit_vocab,
    fasttext_vocab,
    floret_vocab,
    subword_file,
)
from support import InternalFault

# Reference formulas, written from the descriptions of the indexers, for the
# kinds that have no outside implementation to compare with (the fastText and
# floret kinds are also checked against fastText, floret and mmh3 in
# test_subword_oracles.py).

def ngrams(text, min_n, max_n):
    """By start position, longest first; characters, not bytes."""
    out = []
    for i in range(len(text)):
        for n in range(min(max_n, len(text) - i), min_n - 1, -1):
            out.append(text[i:i + n])
    return out


def fnv32_signed(data):
    h = 0x811C9DC5
    for b in data:
        h ^= b | 0xFFFFFF00 if b >= 0x80 else b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


def fnv64_chars(gram):
    stream = struct.pack("<Q", len(gram)) + b"".join(struct.pack("<I", ord(c)) for c in gram)
    h = 0xCBF29CE484222325
    for b in stream:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def unit(v):
    v = np.asarray(v, dtype=np.float32)
    n = np.linalg.norm(v)
    return v / n if n else v


def lookup(model, word):
    out = np.full(model.get_dims(), 7.0, dtype=np.float32)
    found = model.load_embedding(word, out)
    return found, out


WORDS = ["cat", "über"]
RNG = np.random.default_rng(5)

# kind -> (vocabulary writer, number of subword rows, rows of an unknown word)
KINDS = {
    "fasttext": (
        lambda f: fasttext_vocab(f, WORDS, 2, 4, 13),
        13,
        lambda w: [fnv32_signed(g.encode()) % 13 for g in ngrams("<" + w + ">", 2, 4)],
    ),
    "bucket": (
        lambda f: bucket_vocab(f, WORDS, 2, 4, 4),
        16,
        lambda w: [fnv64_chars(g) & 15 for g in ngrams("<" + w + ">", 2, 4)],
    ),
    "explicit": (
        lambda f: explicit_vocab(
            f, WORDS, [("<d", 40), ("og", 9), ("g>", 40), ("do", 2), ("ög", 1)], 2, 3),
        4,
        lambda w: [{"<d": 0, "og": 1, "g>": 0, "do": 2, "ög": 3}[g]
                   for g in ngrams("<" + w + ">", 2, 3) if g in {"<d", "og", "g>", "do", "ög"}],
    ),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_known_and_unknown_words(tmp_path, kind):
    add_vocab, subword_rows, rows_of = KINDS[kind]
    matrix = RNG.standard_normal((len(WORDS) + subword_rows, 5)).astype(np.float32)
    model = _varn.LwModel(subword_file(add_vocab, matrix).write(tmp_path / "v.lw"))
    assert model.get_dims() == 5

    for row, word in enumerate(WORDS):
        found, out = lookup(model, word)
        assert found
        np.testing.assert_array_equal(out, matrix[row])

    for word in ["dog", "döög", "日本"] if kind != "explicit" else ["dog", "dög"]:
        rows = [len(WORDS) + r for r in rows_of(word)]
        assert rows
        expected = unit(matrix[rows].sum(axis=0))
        found, out = lookup(model, word)
        assert found
        np.testing.assert_allclose(out, expected, rtol=1e-6, atol=1e-6)
        assert np.linalg.norm(out) == pytest.approx(1.0, abs=1e-6)


def test_floret_file_has_no_words(tmp_path):
    # One bucket and one hash: every item lands on row 0, so the vector of any
    # word, even the empty one, is row 0 scaled to unit length.
    matrix = np.array([[3.0, 4.0]], dtype=np.float32)
    f = subword_file(lambda f: floret_vocab(f, 3, 6, 1, 1, 2166136261), matrix)
    model = _varn.LwModel(f.write(tmp_path / "floret.lw"))
    for word in ["", "a", "über"]:
        found, out = lookup(model, word)
        assert found
        np.testing.assert_allclose(out, [0.6, 0.8], rtol=1e-6)


def test_words_without_a_vector(tmp_path, capfd):
    matrix = np.ones((3, 2), dtype=np.float32)
    explicit = subword_file(
        lambda f: explicit_vocab(f, ["w"], [("<ab", 0), ("xyz", 5)], 3, 3), matrix)
    fasttext = subword_file(lambda f: fasttext_vocab(f, ["w"], 3, 6, 2), matrix)
    for name, f, word in [("explicit", explicit, "cd"), ("fasttext", fasttext, "")]:
        model = _varn.LwModel(f.write(tmp_path / f"{name}.lw"))
        out = np.full(2, 7.0, dtype=np.float32)
        assert not model.load_embedding(word, out)
        np.testing.assert_array_equal(out, [7.0, 7.0])
        model.eval(word)
        assert capfd.readouterr().out == ""


def test_subword_rows_that_cancel_give_the_zero_vector(tmp_path):
    # "<ab" and "ab>" hit rows +v and -v.
    matrix = np.array([[9, 9], [1, 2], [-1, -2]], dtype=np.float32)
    f = subword_file(lambda f: explicit_vocab(f, ["w"], [("<ab", 0), ("ab>", 1)], 3, 3), matrix)
    model = _varn.LwModel(f.write(tmp_path / "zero.lw"))
    found, out = lookup(model, "ab")
    assert found
    np.testing.assert_array_equal(out, [0.0, 0.0])


def test_strided_target_gets_the_same_vector(tmp_path):
    matrix = RNG.standard_normal((2 + 13, 4)).astype(np.float32)
    model = _varn.LwModel(subword_file(KINDS["fasttext"][0], matrix).write(tmp_path / "s.lw"))
    _, contiguous = lookup(model, "unknown")
    backing = np.zeros(8, dtype=np.float32)
    assert model.load_embedding("unknown", backing[::2])
    np.testing.assert_allclose(backing[::2], contiguous, rtol=1e-6)


@pytest.mark.parametrize(
    "add_vocab, rows, message",
    [
        (lambda f: fasttext_vocab(f, ["w"], 0, 6, 10), 11,
         "The minimum n-gram length cannot be zero."),
        (lambda f: bucket_vocab(f, ["w"], 4, 3, 2), 5,
         "The maximum length should be equal to or greater than the minimum length."),
        (lambda f: fasttext_vocab(f, ["w"], 3, 6, 0), 1,
         "attempt to calculate the remainder with a divisor of zero"),
    ],
)
def test_lookup_faults(tmp_path, add_vocab, rows, message):
    """These files load; known words still work; unknown words fault."""
    model = _varn.LwModel(
        subword_file(add_vocab, np.eye(rows, 2, dtype=np.float32)).write(tmp_path / "f.lw"))
    found, out = lookup(model, "w")
    assert found
    np.testing.assert_array_equal(out, [1.0, 0.0])
    for call in (lambda: lookup(model, "unknown"), lambda: model.eval("unknown")):
        with pytest.raises(InternalFault) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize(
    "add_vocab, message",
    [
        (lambda f: fasttext_vocab(f, ["a", "b", "a"], 3, 6, 10),
         "words contained duplicate entries."),
        (lambda f: explicit_vocab(f, [], [("ab", 1), ("ab", 2)], 3, 6),
         "ngrams contains duplicate entries."),
        (lambda f: fasttext_vocab(f, [], 3, 6, 2147483648),
         "The largest possible number of buckets is: 2147483647"),
        (lambda f: bucket_vocab(f, [], 3, 6, 65), "The largest possible buckets exponent is 64."),
        (lambda f: bucket_vocab(f, [], 3, 6, 64),
         "The vocab + subword vocab size cannot be represented by the native word size"),
        (lambda f: floret_vocab(f, 3, 6, 0, 2, 0), "Floret needs at least 1 bucket."),
    ],
)
def test_construction_faults_at_load(tmp_path, add_vocab, message):
    with pytest.raises(InternalFault) as info:
        _varn.LwModel(
            subword_file(add_vocab, np.zeros((1, 1), dtype=np.float32)).write(tmp_path / "f.lw"))
    assert message in str(info.value)


@pytest.mark.parametrize("hashes", [0, 5])
def test_floret_hash_count_is_a_read_error(tmp_path, hashes):
    f = subword_file(lambda f: floret_vocab(f, 3, 6, 10, hashes, 0),
                     np.zeros((10, 1), dtype=np.float32))
    with pytest.raises(InternalFault) as info:
        _varn.LwModel(f.write(tmp_path / "f.lw"))
    assert ('Read { desc: "Number of hashes should be in be more than 0 and less than 5, '
            f'was: {hashes}"' in str(info.value))


def test_subword_rows_beyond_the_matrix_fault_cleanly(tmp_path):
    # The vocabulary addresses 2 + 1000 rows; the matrix has 3.
    matrix = np.arange(6, dtype=np.float32).reshape(3, 2)
    f = subword_file(lambda f: fasttext_vocab(f, ["a", "b"], 3, 6, 1000), matrix)
    model = _varn.LwModel(f.write(tmp_path / "short.lw"))
    found, out = lookup(model, "b")
    assert found
    np.testing.assert_array_equal(out, matrix[1])
    for call in (lambda: lookup(model, "unknown"), lambda: model.eval("unknown")):
        with pytest.raises(InternalFault, match="out of bounds"):
            call()
    # The model stays usable.
    assert lookup(model, "a")[0]


def test_hostile_counts_fail_as_read_errors(tmp_path):
    f = subword_file(lambda f: explicit_vocab(f, [], [], 3, 6), np.zeros((1, 1), dtype=np.float32))
    # Header (20 bytes), chunk identifier and length (12), word count (8), then the n-gram count.
    f.buf[40:48] = struct.pack("<Q", 1 << 62)
    with pytest.raises(InternalFault) as info:
        _varn.LwModel(f.write(tmp_path / "f.lw"))
    # The entries run into the matrix chunk and then the end of the file.
    assert 'Read { desc: "Cannot read' in str(info.value)
    assert "UnexpectedEof" in str(info.value)

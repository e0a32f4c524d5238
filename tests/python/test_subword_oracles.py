"""The fastText and floret subword vocabularies against the real things:
fastText's and floret's own subword ids and word vectors, and mmh3's
MurmurHash3.

One-hot trick: a file with no words, B subword rows and the B x B identity
as its matrix gives an unknown word the vector counts / |counts|, where
counts[b] is how often bucket b occurs among the word's n-gram rows. So the
vector shows exactly which buckets the word hashed to, and how often.
"""

import numpy as np
import pytest

import _varn
from fasttext_models import retry_on_nan, train_in_child
from lwfile_subword import fasttext_vocab, floret_vocab, subword_file

fasttext = pytest.importorskip("fasttext")
floret = pytest.importorskip("floret")
mmh3 = pytest.importorskip("mmh3")

# floret's conventions (the header of its .floret export): hash seed and markers.
FLORET_SEED = 2166136261

CORPUS_WORDS = ["über", "café", "naïve", "日本語", "the", "cat", "sat", "on", "a", "mat",
                "Straße", "déjà", "vu", "😀", "x"]
# Not in the corpus: every one of them is outside the models' vocabularies.
UNKNOWN = ["überall", "Café", "naïvety", "日本", "😀😀ok", "zz", "q", "Ærø", "façade",
           "abcdefghijklmnop"]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = np.random.default_rng(3)
    path = tmp_path_factory.mktemp("corpus") / "text.txt"
    lines = [" ".join(rng.choice(CORPUS_WORDS, 12)) for _ in range(300)]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return str(path)


def trained(train, path, **args):
    """A model trained on the corpus (the hashing under test does not depend on the weights)."""
    args = dict(thread=1, verbose=0, **args)
    module = train.__module__.split(".")[0]  # fasttext or floret
    return retry_on_nan(lambda: train(path, **args),
                        child=lambda: train_in_child(module, train.__name__, path, args))


def one_hot_vector(ids, buckets):
    counts = np.bincount(np.asarray(ids, dtype=np.int64), minlength=buckets).astype(np.float32)
    return counts / np.linalg.norm(counts)


def lookup(model, word):
    out = np.zeros(model.get_dims(), dtype=np.float32)
    assert model.load_embedding(word, out)
    return out


def cosine(a, b):
    # In double: vectors of untrained n-grams can be so small that a float32
    # norm underflows to 0.
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))


# ---- fastText -----------------------------------------------------------------

@pytest.fixture(scope="module")
def ft_model(corpus):
    # A few hundred buckets make fastText's trainer end in NaN most of the time
    # on this corpus; 20000 trains reliably.
    return trained(fasttext.train_unsupervised, corpus, model="skipgram", dim=8, epoch=1,
                   minCount=1, minn=2, maxn=5, bucket=20000)


def test_fasttext_buckets_match_fasttexts_subword_ids(ft_model, tmp_path):
    # Random bucket rows: the unit-scaled sum of a word's rows identifies the
    # multiset of its buckets (a one-hot matrix would need 20000 x 20000).
    buckets = ft_model.bucket
    nwords = len(ft_model.words)
    rows = np.random.default_rng(5).standard_normal((buckets, 32)).astype(np.float32)
    f = subword_file(lambda f: fasttext_vocab(f, [], ft_model.minn, ft_model.maxn, buckets), rows)
    model = _varn.LwModel(f.write(tmp_path / "random-rows.lw"))
    for word in UNKNOWN:
        _, ids = ft_model.get_subwords(word)
        expected = rows[ids - nwords].sum(axis=0)
        expected /= np.linalg.norm(expected)
        np.testing.assert_allclose(lookup(model, word), expected, atol=1e-5, err_msg=word)


def test_fasttext_unknown_words_point_like_fasttexts_vectors(ft_model, tmp_path):
    words = ft_model.words
    matrix = ft_model.get_input_matrix()
    f = subword_file(
        lambda f: fasttext_vocab(f, words, ft_model.minn, ft_model.maxn, ft_model.bucket), matrix)
    model = _varn.LwModel(f.write(tmp_path / "trained.lw"))
    compared = 0
    for word in UNKNOWN:
        ours, theirs = lookup(model, word), ft_model.get_word_vector(word)
        if not np.any(theirs):
            # fastText leaves the rows of n-grams never seen in training at
            # zero; the sum of the same rows is zero here too.
            assert not np.any(ours), word
            continue
        assert cosine(ours, theirs) == pytest.approx(1, abs=1e-5), word
        compared += 1
    assert compared >= len(UNKNOWN) // 2
    # Known words give their own input row.
    for i, word in enumerate(words):
        np.testing.assert_array_equal(lookup(model, word), matrix[i])


# ---- MurmurHash3 --------------------------------------------------------------

def test_floret_hashing_matches_mmh3_for_every_length(tmp_path):
    # Empty markers and n-gram lengths beyond every word: floret then hashes
    # the word alone, so the vector shows its four hash words modulo B.
    buckets = 1009
    matrix = np.eye(buckets, dtype=np.float32)
    texts = ["".join(chr(ord("a") + (i * 7 + k) % 26) for k in range(i)) for i in range(41)]
    texts += ["é" * 8, "日本語" * 5, "😀" * 10 + "x"]  # multi-byte, 16 to 41 bytes
    for seed in [0, 1, 42, FLORET_SEED, 0xFFFFFFFF]:
        f = subword_file(
            lambda f, seed=seed: floret_vocab(f, 1000, 1000, buckets, 4, seed, bow="", eow=""),
            matrix)
        model = _varn.LwModel(f.write(tmp_path / f"mmh3-{seed}.lw"))
        for text in texts:
            h = mmh3.hash128(text.encode("utf-8"), seed, x64arch=True, signed=False)
            ids = [((h >> (32 * i)) & 0xFFFFFFFF) % buckets for i in range(4)]
            np.testing.assert_allclose(lookup(model, text), one_hot_vector(ids, buckets), atol=1e-6,
                                       err_msg=f"{text!r} seed {seed}")


# ---- floret -------------------------------------------------------------------

@pytest.fixture(scope="module", params=[2, 3, 4])
def floret_model(request, corpus):
    return trained(floret.train_unsupervised, corpus, model="skipgram", mode="floret", dim=8,
                   epoch=1, minCount=1, minn=2, maxn=4, bucket=701, hashCount=request.param)


def floret_file(fl, matrix):
    return subword_file(
        lambda f: floret_vocab(f, fl.minn, fl.maxn, fl.bucket, fl.hashCount, FLORET_SEED), matrix)


def test_floret_rows_match_florets_subword_ids(floret_model, tmp_path):
    fl = floret_model
    model = _varn.LwModel(
        floret_file(fl, np.eye(fl.bucket, dtype=np.float32)).write(tmp_path / "oh.lw"))
    nwords = len(fl.words)
    # floret hashes known words like unknown ones: the whole word, then its n-grams.
    for word in UNKNOWN + CORPUS_WORDS:
        _, ids = fl.get_subwords(word)
        np.testing.assert_allclose(lookup(model, word), one_hot_vector(ids - nwords, fl.bucket),
                                   atol=1e-6, err_msg=word)


def test_floret_vectors_point_like_florets(floret_model, tmp_path):
    fl = floret_model
    # floret's matrix has the word rows first; its hashed rows follow.
    buckets_matrix = fl.get_input_matrix()[len(fl.words):]
    model = _varn.LwModel(floret_file(fl, buckets_matrix).write(tmp_path / "trained.lw"))
    for word in UNKNOWN:
        assert cosine(lookup(model, word), fl.get_word_vector(word)) == pytest.approx(1, abs=1e-5)

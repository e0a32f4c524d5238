"""varn.Embeddings against gensim's KeyedVectors: every query method called
with the same arguments on the same vectors must give gensim's answer.

The fixtures are real files from gensim's test data: word2vec text vectors
(whole words, as gensim loads them) and a fastText model written by fastText
(converted by varn; gensim's FastTextKeyedVectors of the same model answer
for words outside the vocabulary too), plus a small matrix built for ties.
"""

import importlib.util
import logging

import numpy as np
import pytest

import varn
from lwfile import simple_file
from varn_files import SIMPLE_MATRIX, SIMPLE_WORDS, write_quantized, write_simple

gensim_models = pytest.importorskip("gensim.models")
KeyedVectors = gensim_models.KeyedVectors
from gensim.models.fasttext import load_facebook_vectors  # noqa: E402
from gensim.test.utils import datapath  # noqa: E402

# gensim warns of its own old names (init_sims, words_closer_than).
pytestmark = pytest.mark.filterwarnings("ignore:Call to deprecated:DeprecationWarning")


class Pair:
    """A varn Embeddings and the gensim KeyedVectors of the same vectors."""

    def __init__(self, emb, kv, oov=None):
        self.emb, self.kv, self.oov = emb, kv, oov
        self.w = list(kv.index_to_key)
        rng = np.random.default_rng(3)
        # Vectors of no word: as queries, and as rows for cosine_similarities.
        self.vec = rng.standard_normal(emb.dims).astype(np.float32)
        self.mat = rng.standard_normal((6, emb.dims)).astype(np.float32)


@pytest.fixture(scope="module")
def whole_words(tmp_path_factory):
    """word2vec text vectors (1,762 words, 10 dimensions), raw lengths."""
    kv = KeyedVectors.load_word2vec_format(datapath("lee_fasttext.vec"))
    path = tmp_path_factory.mktemp("w2v") / "lee.lw"
    simple_file(kv.index_to_key, kv.vectors).write(path)
    return Pair(varn.load(path), kv)


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    """The same word2vec text vectors converted by varn: rows of unit length,
    the original lengths kept as norms, against gensim's raw vectors."""
    path = tmp_path_factory.mktemp("w2v") / "lee.lw"
    varn.convert(datapath("lee_fasttext.vec"), path)
    return Pair(varn.load(path), KeyedVectors.load_word2vec_format(datapath("lee_fasttext.vec")))


@pytest.fixture(scope="module")
def fasttext(tmp_path_factory):
    """A fastText model (1,763 words, 10 dimensions, 1,000 buckets) converted
    by varn, and gensim's FastTextKeyedVectors of the model. The converted
    rows are unit length, the norms kept apart: the original vectors are
    gensim's. Vectors of words outside the vocabulary come from the n-grams
    on both sides. The end-of-sentence token "</s>" gets fastText's vector,
    its own row alone, where gensim averages its n-grams in (see the README):
    gensim's is set to that row, its raw word row."""
    out = tmp_path_factory.mktemp("ft") / "lee.lw"
    varn.convert_fasttext(datapath("lee_fasttext_new.bin"), out)
    kv = load_facebook_vectors(datapath("lee_fasttext_new.bin"))
    eos = kv.key_to_index["</s>"]
    kv.vectors[eos] = kv.vectors_vocab[eos]
    kv.fill_norms(force=True)
    return Pair(varn.load(out), kv, oov="governmentally")


TIE_WORDS = ["a", "b", "c", "d", "e", "f", "g", "h"]
TIE_MATRIX = np.array(
    [[1, 0, 0], [0, 1, 0], [2, 0, 0], [1, 1, 0], [0, 0, 1], [4, 4, 0], [1, 0, 1], [-1, 0.5, 0.2]],
    dtype=np.float32)  # c ties with a, f with d: scaled by powers of two, their scores are equal


@pytest.fixture(scope="module")
def ties(tmp_path_factory):
    path = tmp_path_factory.mktemp("ties") / "ties.lw"
    simple_file(TIE_WORDS, TIE_MATRIX).write(path)
    kv = KeyedVectors(3)
    kv.add_vectors(TIE_WORDS, TIE_MATRIX)
    return Pair(varn.load(path), kv)


@pytest.fixture(params=["whole_words", "converted", "fasttext", "ties"])
def pair(request):
    return request.getfixturevalue(request.param)


# ---- one table: (method, arguments from the fixture) --------------------------------

BIG = {"whole_words", "converted", "fasttext"}  # fixtures with hundreds of words
ALL = BIG | {"ties"}
# Row numbers as keys: gensim's FastTextKeyedVectors takes them for words.
PLAIN = {"whole_words", "converted", "ties"}
# wmdistance needs POT, gensim's optional dependency for it.
NEEDS_POT = pytest.mark.skipif(importlib.util.find_spec("ot") is None, reason="needs POT")


CASES = []


def add(method, build, fixtures=ALL, exact_dtype=True, marks=()):
    number = len({p.id.split("-")[1] for p in CASES})
    for fixture in sorted(fixtures):
        CASES.append(pytest.param(fixture, method, build, exact_dtype, marks=marks,
                                  id=f"{fixture}-{number:02}-{method}"))


# most_similar: keys, lists, weights, vectors, ranges, counts
add("most_similar", lambda p: ((p.w[1],), {"topn": 5}))
add("most_similar", lambda p: ((), {"positive": [p.w[1], p.w[2]], "negative": [p.w[3]], "topn": 7}))
add("most_similar", lambda p: (([p.w[4]], [p.w[5], p.w[6]]), {"topn": 3}))
add("most_similar", lambda p: ((), {"negative": [p.w[2]], "topn": 4}))
add("most_similar", lambda p: ((), {"positive": [(p.w[1], 0.5), (p.w[2], 2.0)],
                                    "negative": [(p.w[3], -0.7)], "topn": 6}))
add("most_similar", lambda p: (([p.vec * 3, p.w[2]],), {"topn": 5}))
add("most_similar", lambda p: ((p.vec,), {"topn": 6}))
add("most_similar", lambda p: (([p.w[1]],), {"topn": 10}))  # more than the ties fixture has
add("most_similar", lambda p: (([p.w[0], 3],), {"topn": 5}), PLAIN)  # a row number as a key
add("most_similar", lambda p: (([p.w[1]],), {"topn": 5, "restrict_vocab": 100}), BIG)
add("most_similar", lambda p: (([p.w[150]],), {"topn": 5, "restrict_vocab": 100}), BIG)
add("most_similar", lambda p: (([p.w[1]],), {"topn": 5, "clip_start": 10, "clip_end": 300}), BIG)
add("most_similar", lambda p: (([p.w[1]],), {"topn": None}))
add("most_similar", lambda p: ((p.w[1],), {"topn": None, "restrict_vocab": 5}))
add("most_similar", lambda p: ((p.w[1],), {"topn": 0}))
add("most_similar", lambda p: ((p.w[1],), {"topn": np.int64(2)}))
# a 2-D array: its rows, each a vector, whose mean is the one query
add("most_similar", lambda p: ((np.stack([p.vec, p.mat[0] * 2]),), {"topn": 5}))
add("most_similar", lambda p: ((np.stack([p.vec, p.mat[0]]), p.mat[1:3]), {"topn": 5}))
add("similar_by_word", lambda p: ((p.w[6],), {"topn": 4}))
add("similar_by_key", lambda p: ((p.w[7],), {"topn": 3, "restrict_vocab": 200}), BIG)
add("similar_by_vector", lambda p: ((p.vec,), {"topn": 4}))
add("most_similar_cosmul", lambda p: (([p.w[1], p.w[2]], [p.w[3]]), {"topn": 6}))
add("most_similar_cosmul", lambda p: (([p.w[1]],), {"topn": 10}))
add("most_similar_cosmul", lambda p: (([p.w[1], p.vec],), {"topn": 4}))
# gensim's scores are float64 here, by NumPy 2's promotion of a float64 scalar
# (the empty product of no negative keys); float32, as everywhere, here.
add("most_similar_cosmul", lambda p: ((p.w[4],), {"topn": None}), exact_dtype=False)
add("most_similar_cosmul", lambda p: ((p.w[4], p.w[5]), {"topn": None}))
add("most_similar_cosmul", lambda p: ((p.w[4],), {"topn": -1}))
# pairs of keys, lists of keys, vectors
add("similarity", lambda p: ((p.w[1], p.w[2]), {}))
add("similarity", lambda p: ((p.w[0], p.w[2]), {}))
add("distance", lambda p: ((p.w[1], p.w[3]), {}))
add("n_similarity", lambda p: (([p.w[1], p.w[2]], [p.w[3], p.w[4], p.w[5]]), {}))
add("distances", lambda p: ((p.w[1],), {}))
add("distances", lambda p: ((p.w[1], [p.w[2], p.w[3], p.w[1]]), {}))
add("distances", lambda p: ((p.vec, [p.w[2]]), {}))
add("cosine_similarities", lambda p: ((p.vec, p.mat), {}))
add("cosine_similarities", lambda p: ((p.vec.astype(np.float64), p.mat), {}))
add("doesnt_match", lambda p: (([p.w[1], p.w[2], p.w[3], p.w[4]],), {}))
add("rank_by_centrality", lambda p: (([p.w[5], p.w[2], p.w[7]],), {}))
add("rank_by_centrality", lambda p: (([p.w[5], p.w[2], p.w[7]],), {"use_norm": False}))
add("relative_cosine_similarity", lambda p: ((p.w[1], p.w[2]), {}))
add("relative_cosine_similarity", lambda p: ((p.w[3], p.w[40 % len(p.w)]), {"topn": 3}))
add("wmdistance", lambda p: ((p.w[1:6], p.w[4:9] + [p.w[4]]), {}), marks=NEEDS_POT)
add("wmdistance", lambda p: ((p.w[1:4], p.w[5:7]), {"norm": False}), marks=NEEDS_POT)
add("wmdistance", lambda p: (([p.w[2], p.w[2]], [p.w[2]]), {}), marks=NEEDS_POT)
add("rank", lambda p: ((p.w[1], p.w[5]), {}))
add("rank", lambda p: ((p.w[1], p.w[1]), {}))
add("closer_than", lambda p: ((p.w[1], p.w[5]), {}))
add("words_closer_than", lambda p: ((p.w[2], p.w[6]), {}))
add("most_similar_to_given", lambda p: ((p.w[1], [p.w[2], p.w[3], p.w[4]]), {}))
# vectors
add("get_vector", lambda p: ((p.w[5],), {}))
add("get_vector", lambda p: ((p.w[5],), {"norm": True}))
add("get_vector", lambda p: ((4,), {}), PLAIN)
add("get_normed_vectors", lambda p: ((), {}))
add("get_mean_vector", lambda p: (([p.w[1], p.w[2]],), {}))
add("get_mean_vector", lambda p: (([p.w[1], p.vec, 2],), {"weights": [1, 2, -0.5]}), PLAIN)
add("get_mean_vector", lambda p: (([p.w[1], p.vec],), {"weights": [1, -0.5]}))
add("get_mean_vector", lambda p: (([p.w[1], p.w[3]],), {"pre_normalize": False}))
add("get_mean_vector", lambda p: (([p.w[1], p.w[3]],), {"post_normalize": True}))
add("get_mean_vector", lambda p: ((np.stack([p.vec, p.vec * 2]),), {"weights": [1, 3]}))
# gensim: float64 for weights given as an array, again by NumPy 2's promotion
add("get_mean_vector", lambda p: (([p.w[2], p.w[3]],), {"weights": np.array([2, 1])}),
    exact_dtype=False)
add("get_index", lambda p: ((p.w[7],), {}))
add("get_index", lambda p: (("not-a-word-here",), {"default": -5}))
add("has_index_for", lambda p: ((p.w[7],), {}))
add("has_index_for", lambda p: ((2,), {}))


def same_ranking(got, expected, atol=2e-6):
    """Same (word, score) answers. Words whose scores differ by float32
    rounding only may swap places, or swap in and out at the end."""
    np.testing.assert_allclose([s for _, s in got], [s for _, s in expected], rtol=1e-5,
                               atol=atol)
    mine, theirs = dict(got), dict(expected)
    for word in mine.keys() & theirs.keys():
        assert mine[word] == pytest.approx(theirs[word], rel=1e-5, abs=atol), word
    for word in mine.keys() ^ theirs.keys():
        score = mine.get(word, theirs.get(word))
        assert score == pytest.approx(expected[-1][1], rel=1e-5, abs=atol), word
    assert all(type(g[1]) is type(e[1]) for g, e in zip(got, expected, strict=True))


def same(got, expected, exact_dtype=True):
    """Whether varn's answer is gensim's, allowing for float32 rounding."""
    if isinstance(expected, np.ndarray) or isinstance(got, np.ndarray):
        assert isinstance(got, np.ndarray) and got.shape == np.shape(expected)
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=2e-6)
        assert got.dtype == expected.dtype or not exact_dtype
    elif isinstance(expected, list) and expected and isinstance(expected[0][0], np.floating):
        # rank_by_centrality's (score, word) pairs
        same_ranking([(w, s) for s, w in got], [(w, s) for s, w in expected])
        assert all(type(g[0]) is type(e[0]) for g, e in zip(got, expected, strict=True))
    elif isinstance(expected, list) and expected and isinstance(expected[0], tuple):
        same_ranking(got, expected)
    elif isinstance(expected, (float, np.floating)):
        assert got == pytest.approx(expected, rel=1e-5, abs=2e-6)
        assert type(got) is type(expected)
    else:
        assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("name, method, build, exact_dtype", CASES)
def test_answers_as_gensim(name, method, build, exact_dtype, request):
    pair = request.getfixturevalue(name)
    args, kwargs = build(pair)
    got = getattr(pair.emb, method)(*args, **kwargs)
    expected = getattr(pair.kv, method)(*args, **kwargs)
    pairs = isinstance(got, list) and got and isinstance(got[0], tuple)
    if name == "ties" and pairs and isinstance(got[0][0], str):
        # Equal scores come in row order here; gensim's order among them is
        # whatever its partition leaves. Its full answer, put in row order
        # within equal scores and cut, is the answer expected.
        full = getattr(pair.kv, method)(*args, **{**kwargs, "topn": len(pair.kv)})
        full.sort(key=lambda answer: (-answer[1], pair.kv.key_to_index[answer[0]]))
        expected = full[:len(expected)]
        assert [w for w, _ in got] == [w for w, _ in expected]
    same(got, expected, exact_dtype)


def test_vocabulary_views_as_gensim(pair):
    emb, kv = pair.emb, pair.kv
    assert emb.index_to_key[:5] == kv.index_to_key[:5] and len(emb.index_to_key) == len(kv)
    assert list(emb.index_to_key) == kv.index_to_key
    assert dict(emb.key_to_index) == kv.key_to_index
    assert emb.key_to_index[kv.index_to_key[-1]] == len(kv) - 1
    assert emb.vector_size == kv.vector_size
    # gensim's vectors are the original ones; varn's vectors are the rows as
    # stored (unit length where the file keeps norms), raw_vectors gensim's.
    np.testing.assert_allclose(emb.raw_vectors, kv.vectors, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(emb.vectors, kv.get_normed_vectors() if emb.norms is not None
                               else kv.vectors, rtol=1e-6, atol=1e-7)


# gensim's evaluations on its own test files: the same questions right and
# wrong, the same correlations.
EVALUATIONS = [{}, {"case_insensitive": False}, {"dummy4unknown": True},
               {"restrict_vocab": 500}]


@pytest.mark.parametrize("kwargs", EVALUATIONS, ids=lambda k: "-".join(k) or "defaults")
@pytest.mark.parametrize("name", sorted(BIG))
def test_evaluations_as_gensim(name, kwargs, request):
    pair = request.getfixturevalue(name)
    score, sections = pair.emb.evaluate_word_analogies(datapath("questions-words.txt"), **kwargs)
    expected_score, expected = pair.kv.evaluate_word_analogies(datapath("questions-words.txt"),
                                                               **kwargs)
    assert sections == expected and score == expected_score
    assert len(expected[-1]["correct"]) > 0  # some right answers to agree on
    got = pair.emb.evaluate_word_pairs(datapath("wordsim353.tsv"), **kwargs)
    wanted = pair.kv.evaluate_word_pairs(datapath("wordsim353.tsv"), **kwargs)
    for mine, theirs in zip(got[:2], wanted[:2], strict=True):
        assert mine.statistic == pytest.approx(theirs.statistic, rel=1e-5, abs=1e-7)
        assert mine.pvalue == pytest.approx(theirs.pvalue, rel=1e-4, abs=1e-7)
    assert got[2] == wanted[2]


def test_save_word2vec_format_is_read_by_gensim(pair, tmp_path):
    """The original vectors, in binary and text, as gensim would write them."""
    for binary in [True, False]:
        path = tmp_path / f"out-{binary}"
        pair.emb.save_word2vec_format(path, binary=binary)
        back = KeyedVectors.load_word2vec_format(path, binary=binary)
        assert back.index_to_key == pair.kv.index_to_key
        np.testing.assert_allclose(back.vectors, pair.kv.vectors, rtol=1e-6, atol=1e-7)
    for kwargs in [{"fvocab": tmp_path / "vocab"}, {"append": True}, {"prefix": "x"},
                   {"write_header": False}, {"total_vec": 3}]:
        with pytest.raises(ValueError, match="save_word2vec_format"):
            pair.emb.save_word2vec_format(tmp_path / "refused", **kwargs)
    assert not (tmp_path / "refused").exists()


# Words outside the vocabulary: vectors from the n-grams, on both sides.
OOV_CASES = [
    ("most_similar", lambda p: ((p.oov,), {"topn": 5})),
    ("most_similar", lambda p: (([p.oov, p.w[2]], [p.w[3]]), {"topn": 5})),
    ("similarity", lambda p: ((p.oov, p.w[1]), {})),
    ("distances", lambda p: ((p.oov, [p.w[1], p.w[9]]), {})),
    ("get_vector", lambda p: ((p.oov,), {"norm": True})),
    # the original vectors: the mean of the word's n-gram rows
    ("get_vector", lambda p: ((p.oov,), {})),
    ("get_mean_vector", lambda p: (([p.oov, p.w[4]],), {"pre_normalize": False})),
    ("n_similarity", lambda p: (([p.oov, p.w[1]], [p.w[2], "scientifically"]), {})),
    ("get_mean_vector", lambda p: (([p.oov, p.w[4]],), {})),
    ("most_similar_to_given", lambda p: ((p.oov, [p.w[2], p.w[3]]), {})),
    ("doesnt_match", lambda p: (([p.oov, p.w[1], p.w[2]],), {})),
    ("most_similar_cosmul", lambda p: (([p.oov],), {"topn": 3})),
]


@pytest.mark.parametrize("method, build", OOV_CASES, ids=[c[0] for c in OOV_CASES])
def test_words_outside_the_vocabulary_as_gensim(fasttext, method, build):
    args, kwargs = build(fasttext)
    assert not fasttext.kv.has_index_for(fasttext.oov) and fasttext.oov in fasttext.emb
    same(getattr(fasttext.emb, method)(*args, **kwargs),
         getattr(fasttext.kv, method)(*args, **kwargs))


def test_words_outside_the_vocabulary_where_gensim_needs_a_row(fasttext):
    """closer_than and rank take such a word too (gensim's need a row)."""
    emb, oov = fasttext.emb, fasttext.oov
    distances = 1 - emb.cosine_similarities(emb[oov], emb.vectors)
    nearest = emb.most_similar(oov, topn=4)
    assert sorted(emb.closer_than(oov, nearest[3][0])) == sorted(w for w, _ in nearest[:3])
    assert emb.rank(oov, nearest[0][0]) == 1 and emb.rank(oov, nearest[2][0]) == 3
    np.testing.assert_allclose(emb.distances(oov), distances, atol=1e-6)


def test_words_without_vectors_raise_key_error_as_gensim(whole_words):
    """A whole-word file has no vector for other words: KeyError where gensim
    raises it, and the same answer where gensim ignores such words."""
    emb, kv, w = whole_words.emb, whole_words.kv, whole_words.w
    for method, args in [("most_similar", ("nope",)), ("most_similar", ([w[1]], ["nope"])),
                         ("similarity", (w[1], "nope")), ("get_vector", ("nope",)),
                         ("distances", (w[1], ["nope"])), ("get_index", ("nope",)),
                         ("most_similar_cosmul", (["nope"],))]:
        with pytest.raises(KeyError):
            getattr(kv, method)(*args)
        with pytest.raises(KeyError) as e:
            getattr(emb, method)(*args)
        assert e.value.args == ("nope",)
    same(emb.n_similarity([w[1], "nope"], [w[2]]), kv.n_similarity([w[1], "nope"], [w[2]]))
    same(emb.get_mean_vector([w[3], "nope"]), kv.get_mean_vector([w[3], "nope"]))
    same(emb.doesnt_match([w[1], "nope", w[2], w[3]]), kv.doesnt_match([w[1], "nope", w[2], w[3]]))
    assert not emb.has_index_for("nope") and not emb.has_index_for(len(emb))
    assert "nope" not in emb.key_to_index and emb.key_to_index.get("nope") is None


SENTENCES = ["the river flows", "  über\tthe  rivers\r", "xyzzy", "", "a\x0bb\x0cc",
             "__label__the river __label__nope"]
# A classifier's line ends at "</s>", which fastText gives its own row only.
SUPERVISED_SENTENCES = ["</s> the", "river </s>", "</s>"]


@pytest.mark.parametrize("kind", ["unsupervised", "supervised-subwords", "supervised-gensim"])
def test_sentence_vector_as_fasttext(tmp_path, kind):
    """get_sentence_vector of a converted model is fastText's: for
    classifiers, the mean of the input rows of the line and its "</s>" (it
    used to average unit word vectors: cosines of 0.84 to 0.99 with
    fastText's, and other lengths). The classifiers: one trained here with
    subwords, and gensim's, trained by fastText without them (its default)."""
    fasttext = pytest.importorskip("fasttext")
    import fasttext_models as fm
    from varn_files import train_and_convert

    out = tmp_path / "model.lw"
    if kind == "unsupervised":
        _, out, ft = train_and_convert(tmp_path)
    elif kind == "supervised-subwords":
        fm.write_corpus(tmp_path / "corpus.txt", tokens=6000)
        ft = fm.train_supervised(tmp_path / "corpus.txt", tmp_path / "model.bin")
        varn.convert(tmp_path / "model.bin", out, supervised=True)
    else:
        ft = fasttext.load_model(datapath("pang_lee_polarity_fasttext.bin"))
        varn.convert(datapath("pang_lee_polarity_fasttext.bin"), out, supervised=True)
    emb = varn.load(out)
    supervised = kind != "unsupervised"
    assert (emb.metadata["model"] == "Supervised") == supervised
    for text in SENTENCES + (SUPERVISED_SENTENCES if supervised else []):
        np.testing.assert_allclose(emb.get_sentence_vector(text), ft.get_sentence_vector(text),
                                   rtol=1e-5, atol=1e-6, err_msg=repr(text))


# ---- scale ------------------------------------------------------------------------


@pytest.mark.parametrize("scale", [1e30, 1e-30, 1e38, 1e-38, 1e20])
def test_scaled_queries_give_the_same_neighbours_and_scores(fasttext, scale):
    emb, w = fasttext.emb, fasttext.w
    vector = emb[w[5]] * 0.25  # values below 1: 1e38 stays finite
    scaled = (vector.astype(np.float64) * scale).astype(np.float32)
    assert np.isfinite(scaled).all() and scaled.any()
    # Subnormal values (1e-38) carry fewer bits themselves.
    tolerance = 1e-4 if scale < 1e-37 else 1e-6
    expected = emb.most_similar(vector, topn=8)
    # one vector (scaled natively), and the mean of two (scaled in Python)
    for got in [emb.most_similar(scaled, topn=8), emb.similar_by_vector(scaled, topn=8),
                emb.most_similar(positive=[scaled, scaled], topn=8)]:
        assert [x for x, _ in got] == [x for x, _ in expected]
        np.testing.assert_allclose([s for _, s in got], [s for _, s in expected], atol=tolerance)
    rows, scores = emb.most_similar_batch(np.stack([scaled, vector]), topn=8)
    assert rows[0].tolist() == rows[1].tolist()
    np.testing.assert_allclose(scores[0], scores[1], atol=tolerance)
    np.testing.assert_allclose(emb.cosine_similarities(scaled, emb.vectors * np.float32(scale)),
                               emb.cosine_similarities(vector, emb.vectors), atol=tolerance)
    np.testing.assert_allclose(emb.get_vector(w[5], norm=True),
                               emb.get_mean_vector([scaled], post_normalize=True), atol=tolerance)


@pytest.mark.parametrize("weight", [1e308, 1e-320, 3.0])
def test_weights_of_any_finite_scale_give_the_answer_of_weights_of_one(ties, weight):
    """Weights of 1e308 overflowed the weighted sum: [] or zero scores."""
    expected = ties.kv.most_similar([("a", 1), ("e", 1), ("h", -1)], topn=5)
    same(ties.emb.most_similar([("a", weight), ("e", weight), ("h", -weight)], topn=5), expected)
    same(ties.emb.get_mean_vector(["a", "e", "h"], [weight, weight, -weight]),
         ties.kv.get_mean_vector(["a", "e", "h"], [1, 1, -1]))


def test_the_reported_overflow(fasttext):
    """emb.most_similar(emb[word] * 1e20, topn=2) scored everything 0."""
    emb, word = fasttext.emb, fasttext.w[5]
    got = emb.most_similar(emb[word] * np.float32(1e20), topn=2)
    assert got[0][0] == word and got[0][1] == pytest.approx(1, abs=1e-6)
    same(got, emb.most_similar(emb[word], topn=2))


# ---- rows that are not finite ----------------------------------------------------


@pytest.fixture(scope="module")
def nan_row(tmp_path_factory):
    """Row 3, the word 'n', holds NaN."""
    matrix = np.array([[1, 0, 0], [0, 1, 0], [1, 1, 0], [np.nan, 0, 0], [0, 0, 1]],
                      dtype=np.float32)
    path = tmp_path_factory.mktemp("nan") / "nan.lw"
    simple_file(["a", "b", "c", "n", "d"], matrix).write(path)
    return varn.load(path)


@pytest.mark.parametrize("method, args", [
    ("most_similar", ("n",)),
    ("most_similar", (["a", 3],)),
    ("most_similar_batch", (["a", "n"],)),
    ("most_similar_cosmul", (["a"], ["n"])),
    ("similarity", ("a", "n")),
    ("n_similarity", (["a"], ["b", "n"])),
    ("get_mean_vector", (["a", 3],)),
    ("analogy", ("a", "n", "b")),
    ("doesnt_match", (["a", "n", "b"],)),
    ("rank", ("a", "n")),
    ("closer_than", ("n", "a")),
    ("distances", ("a", ["b", "n"])),
    ("most_similar_to_given", ("a", ["b", "n"])),
], ids=lambda value: value if isinstance(value, str) else None)
def test_a_key_whose_row_is_not_finite_is_a_clear_error(nan_row, method, args):
    """gensim answers NaN scores in no particular order (similarity: NaN);
    varn answered 0.0, [] or a mean without the word, or blamed an argument
    'queries' that the caller never passed. A query of such a key is an
    error naming it; the row stays what it is (get_vector, as gensim), and
    other queries leave it out of their answers."""
    with pytest.raises(ValueError,
                       match=r"^the vector of ('n'|3) holds a value that is not finite"):
        getattr(nan_row, method)(*args)
    assert np.isnan(nan_row.get_vector("n")[0])
    # Scaled to unit length by the core's rule, NaN stays NaN, as gensim's
    # row divided by its norm (it was a zero vector).
    assert np.isnan(nan_row.get_vector("n", norm=True)).all()
    assert [w for w, _ in nan_row.most_similar("a")] == ["c", "b", "d"]


# ---- batches ----------------------------------------------------------------------


@pytest.fixture(params=["dense", "quantized"])
def any_storage(request, fasttext, tmp_path):
    if request.param == "dense":
        return fasttext.emb
    path, _, _ = write_quantized(tmp_path / "q.lw", words=300)
    return varn.load(path)


def test_batch_equals_one_query_at_a_time(any_storage):
    emb = any_storage
    words = list(emb.vocab[:40:3])
    queries = np.concatenate([emb.lookup(words)[0],
                              np.random.default_rng(5).standard_normal((60, emb.dims))])
    # more queries than one tile of the scan; all the rows of a range
    for kwargs in [{"topn": 7}, {"topn": 3, "restrict_vocab": 200},
                   {"topn": 10**9, "restrict_vocab": 30}]:
        rows, scores = emb.most_similar_batch(queries, **kwargs)
        n = min(kwargs["topn"], kwargs.get("restrict_vocab") or len(emb))
        assert rows.shape == scores.shape == (len(queries), n)
        assert rows.dtype == np.int64 and scores.dtype == np.float32
        for q, query in enumerate(queries):
            # A block product and a single product may round the last bit
            # differently.
            answer = zip([emb.vocab[r] for r in rows[q]], scores[q].tolist(), strict=True)
            same_ranking(list(answer), emb.most_similar(query, **kwargs))
        for got, word in zip(emb.most_similar_batch(words, **kwargs), words, strict=True):
            same(got, emb.most_similar(word, **kwargs))
    all_scores = emb.most_similar_batch(queries[:5], topn=None, restrict_vocab=50)
    assert all_scores.shape == (5, 50)
    for q in range(5):
        np.testing.assert_allclose(
            all_scores[q], emb.most_similar(queries[q], topn=None, restrict_vocab=50), atol=1e-6)
    # most_similar_batch also takes lists of vectors
    rows, scores = emb.most_similar_batch(list(queries[:4]), topn=2)
    assert rows.tolist() == emb.most_similar_batch(queries[:4], topn=2)[0].tolist()


def test_batch_of_words_against_gensim(whole_words):
    emb, kv, w = whole_words.emb, whole_words.kv, whole_words.w
    words = w[:30] + [7]
    for got, word in zip(emb.most_similar_batch(words, topn=5), words, strict=True):
        same(got, kv.most_similar(word, topn=5))
    assert emb.most_similar_batch([]) == []


def test_batch_edges(ties):
    emb = ties.emb
    # fewer rows than asked: cut to the rows there are
    rows, scores = emb.most_similar_batch(np.eye(3), topn=20)
    assert rows.shape == (3, 8)
    # a zero query scores every row 0, in row order
    rows, scores = emb.most_similar_batch(np.zeros((1, 3)), topn=3)
    assert rows.tolist() == [[0, 1, 2]] and scores.tolist() == [[0, 0, 0]]
    # a word's own row is left out of its answer: one row short
    assert len(emb.most_similar_batch(["a"], topn=20)[0]) == 7


# ---- bad arguments ----------------------------------------------------------------


@pytest.fixture
def simple(tmp_path):
    return varn.load(write_simple(tmp_path / "simple.lw"))


BAD = [
    ("most_similar", (), {}, ValueError, "needs positive or negative keys"),
    ("most_similar", ([], []), {}, ValueError, "needs positive or negative keys"),
    ("most_similar", (b"x",), {}, TypeError, "argument 'positive'"),
    ("most_similar", ([{}],), {}, TypeError, "positive[0]: expected a key"),
    ("most_similar", (["x", 1.5],), {}, TypeError, "positive[1]"),
    ("most_similar", ([1.5],), {}, ValueError, "expected a vector of 4 values"),
    ("most_similar", ([1, 2, 3],), {}, ValueError, "expected a vector of 4 values"),
    ("most_similar", (np.zeros(5),), {}, ValueError, "expected a vector of 4 values"),
    ("most_similar", (np.zeros((2, 3)),), {}, ValueError,
     "positive[0]: expected a vector of 4 values"),
    ("most_similar_batch", (np.zeros((2, 3)),), {}, ValueError,
     "expected an array of shape (n, 4)"),
    ("most_similar", (np.full(4, np.nan),), {}, ValueError, "not finite"),
    ("most_similar", ([1, np.inf, 0, 0],), {}, ValueError, "not finite"),
    ("most_similar", (np.array([[1, 0, 0, np.nan]]),), {}, ValueError,
     "positive[0]: the vector holds a value that is not finite"),
    ("most_similar_batch", (np.array([[1, 0, 0, np.nan]]),), {}, ValueError,
     "query 0 holds a value"),
    ("most_similar_batch", (np.array([[1, 0, 0, np.inf]]),), {}, ValueError,
     "argument 'queries': query 0 holds a value that is not finite"),
    ("most_similar", ([("x", np.inf), "twin"],), {}, ValueError,
     "positive[0]: the weight inf is not a finite number"),
    ("most_similar", (["x"], [("twin", np.nan)]), {}, ValueError,
     "negative[0]: the weight nan is not a finite number"),
    ("most_similar", ("x",), {"topn": 2.0}, TypeError, "argument 'topn'"),
    ("most_similar", ("x",), {"k": -1}, ValueError, "non-negative"),
    ("most_similar", ("x",), {"k": 2, "topn": 3}, TypeError, "not both"),
    ("most_similar", ("x",), {"restrict_vocab": "5"}, TypeError, "argument 'restrict_vocab'"),
    ("most_similar_batch", (np.zeros((2, 4)),), {"topn": 0}, ValueError, "at least 1"),
    # A count where gensim has the negative keys: refused, not taken as a row.
    ("most_similar", ("x", 2), {}, TypeError, "not a count: give the count as topn="),
    ("most_similar", ("x", np.int64(2)), {}, TypeError, "most_similar_batch(queries, topn)"),
    ("most_similar", ("x", 2.0), {}, TypeError, "negative=[2.0]"),
    ("most_similar", ("nope",), {}, KeyError, "nope"),
    ("most_similar", (["x", "nope"],), {}, KeyError, "nope"),
    ("most_similar", (9,), {}, KeyError, "9"),
    ("most_similar_batch", ("x",), {}, TypeError, "got a single 'str'"),
    ("most_similar_batch", ([1.5, "x"],), {}, TypeError, "item 0 is 'float'"),
    ("most_similar_batch", (["x", "nope"],), {}, KeyError, "nope"),
    ("most_similar_batch", (["x"],), {"topn": 0}, ValueError, "at least 1"),
    ("most_similar_batch", (np.zeros(4),), {}, ValueError, "2-D array"),
    ("most_similar_cosmul", (None, ["x"]), {}, ValueError, "no input"),
    ("most_similar_cosmul", ([("x", 2.0)],), {}, TypeError, "pairs"),
    ("similarity", ("x", 3.5), {}, TypeError, "not 'float'"),
    ("similarity", ("x", None), {}, TypeError, "not 'NoneType'"),
    ("n_similarity", ([], ["x"]), {}, ZeroDivisionError, "empty"),
    ("n_similarity", ("x", ["x"]), {}, TypeError, "single str"),
    ("get_mean_vector", ([],), {}, ValueError, "no input"),
    ("get_mean_vector", ("x",), {}, TypeError, "single 'str'"),
    ("get_mean_vector", (["x"],), {"weights": [1, 2]}, ValueError, "same number"),
    ("get_mean_vector", (["x", "twin"],), {"weights": [1, -np.inf]}, ValueError,
     "argument 'weights' holds a value that is not finite"),
    ("get_mean_vector", (["nope"],), {"ignore_missing": False}, KeyError, "nope"),
    ("get_mean_vector", ([np.zeros(3)],), {}, ValueError, "expected a vector of 4 values"),
    ("get_mean_vector", (np.zeros(4),), {}, TypeError, "2-D array"),
    ("doesnt_match", (["nope"],), {}, ValueError, "empty list"),
    ("most_similar_to_given", ("x", []), {}, ValueError, "at least one"),
    ("cosine_similarities", (np.zeros(4), np.zeros((2, 3))), {}, ValueError, "(n, dims)"),
    ("get_vector", ("nope",), {}, KeyError, "nope"),
    ("get_vector", (6,), {}, KeyError, "6"),
    ("get_vector", (None,), {}, TypeError, "not 'NoneType'"),
    ("get_index", ("nope",), {}, KeyError, "nope"),
    ("distances", ("x", ["nope"]), {}, KeyError, "nope"),
    ("distances", ([1, 2],), {}, ValueError, "expected a vector of 4 values"),
    ("closer_than", ("x", "nope"), {}, KeyError, "nope"),
    ("get_sentence_vector", ("a\nb",), {}, ValueError, "one line"),
    ("get_sentence_vector", (3,), {}, TypeError, "argument 'text'"),
    ("analogy", ("x", "twin", "hello"), {"k": 1.0}, TypeError, "argument 'k'"),
]


@pytest.mark.parametrize("method, args, kwargs, error, text", BAD,
                         ids=[f"{i:02}-{b[0]}" for i, b in enumerate(BAD)])
def test_bad_arguments(simple, method, args, kwargs, error, text):
    with pytest.raises(error) as e:
        getattr(simple, method)(*args, **kwargs)
    assert text in str(e.value)


def test_no_keys_is_both_value_error_and_zero_division(simple):
    """gensim raises ZeroDivisionError for n_similarity of an empty list;
    code catching either keeps working."""
    with pytest.raises(ValueError):
        simple.n_similarity(["x"], [])
    with pytest.raises(ZeroDivisionError):
        simple.n_similarity(["x"], [])


# ---- varn's own forms and views -------------------------------------------------------


def test_counts_through_index(simple):
    expected = simple.most_similar("x", topn=2)
    assert len(expected) == 2
    for count in [np.int64(2), np.uint8(2), 2]:
        with pytest.raises(TypeError, match="give the count as topn="):
            simple.most_similar("x", count)
        with pytest.warns(DeprecationWarning, match="use topn="):
            assert simple.most_similar("x", k=count) == expected
        assert simple.most_similar("x", topn=count) == expected
        assert simple.analogy("x", "twin", "hello", k=count) == simple.analogy("x", "twin",
                                                                              "hello", k=2)
        assert simple.most_similar(positive=["x"], restrict_vocab=np.int32(4), topn=count) == \
            simple.most_similar("x", topn=2, restrict_vocab=4)


def test_vectors_view(simple, tmp_path):
    vectors = simple.vectors
    assert vectors.dtype == np.float32 and vectors.shape == (6, 4)
    assert vectors.tolist() == SIMPLE_MATRIX.tolist()
    assert not vectors.flags.writeable and not vectors.flags.owndata
    with pytest.raises(ValueError):
        vectors[0, 0] = 2
    del simple  # the view keeps the instance, and the mapping, alive
    assert vectors.tolist() == SIMPLE_MATRIX.tolist()

    # Only the word rows: the subword rows of a fastText file are not words.
    path, words, rows = write_quantized(tmp_path / "q.lw")
    with pytest.raises(TypeError, match="MmapQuantizedArray.*lookup"):
        _ = varn.load(path).vectors


def test_key_to_index_is_a_mapping_read_as_asked(simple):
    from collections.abc import Mapping

    mapping = simple.key_to_index
    assert isinstance(mapping, Mapping) and len(mapping) == 6
    assert mapping["twin"] == 4 and mapping.get("nope", -1) == -1
    assert "twin" in mapping and "nope" not in mapping and 4 not in mapping
    assert list(mapping) == SIMPLE_WORDS and list(mapping.values()) == list(range(6))
    with pytest.raises(KeyError):
        mapping[0]
    assert repr(mapping) == "<varn.KeyToIndex of 6 words>"


def test_zero_vectors_score_zero(simple):
    """gensim divides by a zero norm (NaN); here a zero row or query scores 0."""
    assert simple.similarity("zero", "x") == 0
    assert dict(simple.most_similar("x", topn=10))["zero"] == 0
    assert simple.get_vector("zero", norm=True).tolist() == [0, 0, 0, 0]
    assert simple.cosine_similarities(np.zeros(4), SIMPLE_MATRIX).tolist() == [0] * 6
    assert simple.most_similar(np.zeros(4), topn=2) == [("hello", 0), ("wörld", 0)]


def test_doesnt_match_warns_of_words_it_ignores(simple, caplog):
    with caplog.at_level(logging.WARNING, logger="varn"):
        assert simple.doesnt_match(["x", "twin", "nope", "日本"]) == "日本"
    assert "nope" in caplog.text


def test_indexer_is_asked_instead(simple):
    class Indexer:
        def most_similar(self, vector, topn):
            self.asked = (vector.tolist(), topn)
            return [("answer", 1.0)]

    indexer = Indexer()
    assert simple.most_similar(["x"], topn=3, indexer=indexer) == [("answer", 1.0)]
    assert indexer.asked == (pytest.approx([2**-0.5, 2**-0.5, 0, 0]), 3)

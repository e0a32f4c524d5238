"""The varn package: loading, single and batch lookups, similarity queries,
pickling and errors, on whole-word, quantized and real fastText files."""

import datetime
import errno
import os
import pickle
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

import _varn
import varn

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

from varn_files import (
    SIMPLE_MATRIX,
    SIMPLE_WORDS,
    train_and_convert,
    write_quantized,
    write_simple,
)


@pytest.fixture
def simple(tmp_path):
    return varn.load(write_simple(tmp_path / "simple.lw"))


@pytest.fixture
def quantized(tmp_path):
    path, words, rows = write_quantized(tmp_path / "quantized.lw")
    return varn.load(path), words, rows


@pytest.fixture(scope="module")
def fasttext(tmp_path_factory):
    """(fastText model, converted Embeddings), trained once per module."""
    pytest.importorskip("fasttext")
    _, out, ft = train_and_convert(tmp_path_factory.mktemp("ft"))
    return ft, varn.load(out)


def unit_rows(m):
    m = np.asarray(m, dtype=np.float64)
    norms = np.linalg.norm(m, axis=1, keepdims=True)
    return np.divide(m, norms, out=np.zeros_like(m), where=norms > 0)


def brute_force(matrix, words, query, k, skip=()):
    """Cosine top-k in float64: (word, score) pairs, best first, ties by row."""
    q = np.asarray(query, dtype=np.float64)
    scores = unit_rows(matrix) @ (q / np.linalg.norm(q))
    order = sorted((i for i in range(len(words)) if words[i] not in skip),
                   key=lambda i: (-scores[i], i))
    return [(words[i], scores[i]) for i in order[:k]]


def assert_same_neighbours(got, expected):
    assert [w for w, _ in got] == [w for w, _ in expected]
    np.testing.assert_allclose([s for _, s in got], [s for _, s in expected], atol=1e-5)


# ---- loading and properties --------------------------------------------------


def test_properties_of_a_whole_word_file(simple, tmp_path):
    assert (simple.dims, len(simple), simple.shape) == (4, 6, (6, 4))
    assert (simple.vocab_kind, simple.storage_kind) == ("SimpleVocab", "MmapArray")
    assert simple.path == str(tmp_path / "simple.lw")
    assert simple.metadata == {
        "model": "test",
        "dims": 4,
        "training": {
            "epochs": [1, 2.5],
            "rate": 0.05,
            "done": True,
            "when": datetime.datetime(1979, 5, 27, 7, 32,
                                      tzinfo=datetime.timezone(datetime.timedelta(hours=-8))),
            "day": datetime.date(2024, 2, 29),
        },
    }
    simple.metadata["model"] = "changed"  # a new dict each time
    assert simple.metadata["model"] == "test"

    norms = simple.norms
    assert norms.dtype == np.float32 and norms.tolist() == [1, 2, 3, 4, 5, 6]
    with pytest.raises(ValueError):
        norms[0] = 9
    del simple  # the array keeps the file's data alive
    assert norms.tolist() == [1, 2, 3, 4, 5, 6]


def test_vocab_is_a_read_only_sequence(simple):
    from collections.abc import Sequence

    vocab = simple.vocab
    assert isinstance(vocab, Sequence) and len(vocab) == 6
    assert list(vocab) == SIMPLE_WORDS
    assert (vocab[0], vocab[-1], vocab[1:5:2]) == ("hello", "日本", ["wörld", "x"])
    assert vocab.index("x") == 3 and vocab.count("x") == 1 and vocab.count("nope") == 0
    assert "wörld" in vocab and "nope" not in vocab and 3 not in vocab
    with pytest.raises(IndexError):
        vocab[6]
    with pytest.raises(ValueError):
        vocab.index("nope")
    with pytest.raises(TypeError):
        vocab["x"]
    with pytest.raises(TypeError):
        type(vocab)()


def test_file_without_metadata_or_norms(tmp_path):
    from lwfile import simple_file

    path = simple_file(["a"], np.ones((1, 3), np.float32)).write(tmp_path / "bare.lw")
    emb = varn.load(path)
    assert emb.metadata is None and emb.norms is None


def test_relative_and_path_like_paths(tmp_path, monkeypatch):
    write_simple(tmp_path / "simple.lw")
    monkeypatch.chdir(tmp_path)
    for given in ["simple.lw", "./simple.lw", tmp_path / "simple.lw"]:
        assert varn.load(given).path == str(tmp_path / "simple.lw")


@pytest.fixture(scope="module")
def many_words(tmp_path_factory):
    """A file of 10,000 words (more than one batch of the vocabulary's
    iteration) and its word list."""
    from lwfile import simple_file

    words = [f"w{i}" for i in range(10_000)]
    path = tmp_path_factory.mktemp("many") / "many.lw"
    simple_file(words, np.arange(10_000, dtype=np.float32)[:, None]).write(path)
    return varn.load(path), words


@pytest.mark.parametrize(
    "key",
    [0, 9_999, -1, -10_000, np.int64(7), True, slice(None), slice(4090, 4110),
     slice(None, None, -1), slice(-5, None), slice(9_000, 100, -997), slice(3, 3),
     slice(20_000, None), slice(None, None, 4_096)],
)
def test_vocab_indexes_as_a_list_does(many_words, key):
    emb, words = many_words
    assert emb.vocab[key] == words[key]


def test_vocab_iteration_search_and_bounds(many_words):
    emb, words = many_words
    vocab = emb.vocab
    assert list(vocab) == words and list(reversed(vocab)) == words[::-1]
    for args in [("w5000",), ("w5000", 5000), ("w5000", -5000), ("w5000", 0, 5001),
                 ("w5000", 5001), ("w5000", 0, 5000), ("w5000", 0, -1), ("nope",), (5,)]:
        try:
            expected = words.index(*args)
        except ValueError:
            with pytest.raises(ValueError):
                vocab.index(*args)
        else:
            assert vocab.index(*args) == expected
    for key in [10_000, -10_001, 2**70, -(2**70)]:
        with pytest.raises(IndexError):
            vocab[key]
    for key in ["w1", 1.0, None]:
        with pytest.raises(TypeError, match="vocabulary indices must be integers or slices"):
            vocab[key]
    assert repr(vocab) == "<varn.Vocab of 10000 words>"


# Each text is stored as a file's metadata; `metadata` must give what Python's
# own TOML reader makes of that text.
@pytest.mark.parametrize(
    "text",
    [
        "",
        "a = 0.1\nb = 1.7976931348623157e308\nc = 5e-324\nd = -0.0\ne = inf\nf = -inf\ng = 6.02e23",
        "i = 9223372036854775807\nj = -9223372036854775808\nk = 0xff\nl = 0o17\nm = 1_000",
        r's = "tab\there \"q\" back\\slash \u0001 \u007f é 日本"' + "\nlit = 'C:\\path'",
        "s = \"x'''y\"\nml = '''\nline \\ one\nit's'''",
        'ml = """\na\\tb\r\nc"""\nq = """ends in a quote\\""""\nr = """x\n\'\'\'y"""',
        '"key with spaces" = 1\n"ünï" = 2\n"" = 3\n"dq\\"" = 4\na.b.c = 5\na.d = 6',
        "ld = 2024-02-29\nlt = 07:32:00.999999\nldt = 1979-05-27T07:32:00.5\n"
        "z = 1979-05-27T07:32:00.25Z\no = 9999-12-31T23:59:59.999999-23:59\n"
        "sp = 1979-05-27 07:32:00",
        "e = []\nmixed = [1, 'a', 2.5, [true, false], {x = 1}]\n"
        "[t.sub]\na = 1\n[[aot]]\nb = 1\n[[aot]]\nb = 2",
        '"line\\nbreak" = 1\n"tab\\there" = 2\n"it\'s" = 3',
    ],
)
def test_metadata_is_what_tomllib_reads_from_the_file(text, tmp_path):
    from lwfile import simple_file

    path = simple_file(["a"], np.ones((1, 2), np.float32), metadata=text).write(tmp_path / "m.lw")
    assert varn.load(path).metadata == tomllib.loads(text)


def test_bytes_paths_and_undecodable_names(tmp_path):
    """A file name that is not UTF-8 survives as str (surrogate escapes), in
    the path, in errors and through pickling."""
    name = os.fsencode(tmp_path) + b"/caf\xe9.lw"
    write_simple(os.fsdecode(name))
    emb = varn.load(name)
    assert emb.path == os.fsdecode(name) and os.fsencode(emb.path) == name
    again = pickle.loads(pickle.dumps(emb))
    assert again.path == emb.path and again["x"].tolist() == emb["x"].tolist()
    assert weakref.ref(emb)() is emb
    with pytest.raises(FileNotFoundError) as e:
        varn.load(name + b".missing")
    assert e.value.filename == os.fsdecode(name + b".missing")
    with pytest.raises(ValueError, match="null"):
        varn.load(b"a\0b")
    with pytest.raises(AttributeError):
        emb.extra = 1  # instances are read-only: no instance dict


# ---- single lookups ----------------------------------------------------------


def test_getitem_get_and_contains(simple):
    for i, word in enumerate(SIMPLE_WORDS):
        v = simple[word]
        assert v.dtype == np.float32 and v.tolist() == SIMPLE_MATRIX[i].tolist()
        assert word in simple and simple.get(word).tolist() == v.tolist()
    v = simple["hello"]
    v[:] = 7  # a new array: the file is not touched
    assert simple["hello"].tolist() == [1, 0, 0, 0]

    with pytest.raises(KeyError) as e:
        simple["nope"]
    assert e.value.args == ("nope",)
    assert "nope" not in simple and 1 not in simple
    assert simple.get("nope") is None
    sentinel = object()
    assert simple.get("nope", sentinel) is sentinel
    assert simple.get(word="nope", default=3) == 3
    with pytest.raises(TypeError):
        simple[1]


def test_subword_vectors_match_the_module(fasttext):
    ft, emb = fasttext
    assert emb.vocab_kind == "FastTextSubwordVocab"
    model = _varn.LwModel(emb.path)
    for word in ["river", "über", "rivers", "xyzzy", "日本語"]:
        assert word in emb
        expected = np.zeros(emb.dims, np.float32)
        assert model.load_embedding(word, expected)
        assert emb[word].tolist() == expected.tolist()
        # and fastText agrees on the direction
        ref = ft.get_word_vector(word)
        assert np.dot(emb[word], ref / np.linalg.norm(ref)) == pytest.approx(1, abs=1e-5)


def test_vector_into_a_callers_array(simple, fasttext):
    """The primitive under get and the single lookups: fills `out` only when
    the word has a vector, and refuses arrays it must not write."""
    out = np.full(4, 7, np.float32)
    assert simple._vector("x", out) is out and out.tolist() == [1, 1, 0, 0]
    assert simple._vector("nope", out) is None and out.tolist() == [1, 1, 0, 0]
    column = np.zeros((4, 3), np.float32)
    assert simple._vector("wörld", column[:, 1]) is not None
    assert column[:, 1].tolist() == SIMPLE_MATRIX[1].tolist() and not column[:, ::2].any()
    emb = fasttext[1]
    assert emb._vector("xyzzy").tolist() == emb["xyzzy"].tolist()
    frozen = np.zeros(4, np.float32)
    frozen.flags.writeable = False
    for bad, error in [(np.zeros(3, np.float32), ValueError), (np.zeros(5, np.float32), ValueError),
                       (np.zeros(4), TypeError), (np.zeros((1, 4), np.float32), TypeError),
                       (frozen, ValueError), ([0.0] * 4, TypeError)]:
        with pytest.raises(error):
            simple._vector("x", bad)
    assert not frozen.any()


# ---- batch lookups -----------------------------------------------------------


def test_lookup_matches_single_lookups(simple, quantized, fasttext):
    cases = [
        (simple, ["x", "nope", "hello", "日本", "", "x"]),
        (quantized[0], quantized[1][::-1] + ["nope"]),
        (fasttext[1], list(fasttext[1].vocab[:50]) + ["xyzzy", "rivers"]),
    ]
    for emb, words in cases:
        vectors, found = emb.lookup(words)
        assert vectors.shape == (len(words), emb.dims) and vectors.dtype == np.float32
        assert found.dtype == np.bool_ and found.tolist() == [w in emb for w in words]
        for word, row, ok in zip(words, vectors, found, strict=True):
            if ok:
                # Quantized rows are rebuilt in blocks: the last bits may differ.
                np.testing.assert_allclose(row, emb[word], rtol=1e-6, atol=1e-7)
            else:
                assert not row.any()


def test_quantized_rows_match_the_reference(quantized):
    emb, words, rows = quantized
    assert emb.storage_kind == "MmapQuantizedArray" and emb.shape == (40, 8)
    vectors, found = emb.lookup(words)
    assert found.all()
    np.testing.assert_allclose(vectors, rows, rtol=1e-5, atol=1e-6)


def test_lookup_into_out(simple):
    words = ["x", "nope", "hello"]
    base = np.full((3, 8), 5, np.float32)
    out = base[:, ::2]  # strided
    vectors, found = simple.lookup(words, out=out)
    assert vectors is out
    assert out.tolist() == [[1, 1, 0, 0], [0, 0, 0, 0], [1, 0, 0, 0]]
    assert base[:, 1::2].tolist() == [[5] * 4] * 3
    assert found.tolist() == [True, False, True]
    # any iterable of words, including an empty one
    assert simple.lookup(iter(words))[0].tolist() == out.tolist()
    empty, mask = simple.lookup([])
    assert empty.shape == (0, 4) and mask.shape == (0,)


@pytest.mark.parametrize(
    "words, out, error, text",
    [
        ("hello", None, TypeError, "expected a sequence of words, got a single 'str'"),
        (["a", 3], None, TypeError, "item 1 is 'int', not a word"),
        (5, None, TypeError, "expected a sequence of words"),
        (["a"], np.zeros((2, 4), np.float32), ValueError, "expected shape (1, 4)"),
        (["a"], np.zeros((1, 4)), TypeError, "expected a float32 array, got float64"),
        (["a"], np.zeros(4, np.float32), ValueError, "2-dimensional"),
        (["a"], [[0, 0, 0, 0]], TypeError, "cannot be converted"),
    ],
)
def test_lookup_errors(simple, words, out, error, text):
    with pytest.raises(error) as e:
        simple.lookup(words, out=out)
    assert text in str(e.value)


def test_lookup_refuses_read_only_out(simple):
    out = np.zeros((1, 4), np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="not writeable"):
        simple.lookup(["x"], out)


# ---- similarity --------------------------------------------------------------


def test_most_similar_matches_brute_force(simple, quantized, fasttext):
    emb, words, rows = quantized
    cases = [(simple, SIMPLE_MATRIX, SIMPLE_WORDS), (emb, rows, words)]
    ft_emb = fasttext[1]
    cases.append((ft_emb, ft_emb.lookup(ft_emb.vocab)[0], list(ft_emb.vocab)))
    for e, matrix, vocab in cases:
        for i in [0, 3, len(vocab) - 1]:
            word = vocab[i]
            expected = brute_force(matrix, vocab, matrix[i], 5, skip={word})
            assert_same_neighbours(e.most_similar(word, topn=5), expected)
            # a vector query leaves nothing out
            vector = np.asarray(matrix[i]) * 3
            assert_same_neighbours(e.most_similar(vector, topn=5),
                                   brute_force(matrix, vocab, vector, 5))


def test_most_similar_edges(simple):
    # "x" and "twin" point the same way: equal scores, row order breaks the tie;
    # the zero row scores 0.
    answer = simple.most_similar([1, 1, 0, 0], topn=10)
    assert [w for w, _ in answer] == ["x", "twin", "hello", "wörld", "zero", "日本"]
    assert answer[0][1] == pytest.approx(1) and answer[4] == ("zero", 0.0)
    assert simple.most_similar("hello", topn=0) == []
    assert len(simple.most_similar("hello", topn=10**30)) == 5
    assert simple.most_similar("x", topn=1) == [("twin", pytest.approx(1))]
    # a list, a float64 array and a float32 array are the same query
    assert simple.most_similar([0.5, 1, 0, 0]) == simple.most_similar(
        np.array([0.5, 1, 0, 0], np.float32))


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("nope",), KeyError, "nope"),
        (([1, 2, 3],), ValueError, "expected a vector of 4 values"),
        ((np.zeros((2, 3)),), ValueError, "positive[0]: expected a vector of 4 values"),
        (([1, np.nan, 0, 0],), ValueError, "not finite"),
        (("hello", -1), TypeError, "give the count as topn="),
        (("hello", 2.0), TypeError, "give the count as topn="),
        ((), ValueError, "needs positive or negative keys"),
    ],
)
def test_most_similar_errors(simple, args, error, text):
    with pytest.raises(error) as e:
        simple.most_similar(*args)
    assert text in str(e.value)


def test_analogy(simple):
    # twin - x + hello: "x", "twin" and "hello" themselves are left out.
    query = SIMPLE_MATRIX[4] / np.linalg.norm(SIMPLE_MATRIX[4]) \
        - SIMPLE_MATRIX[3] / np.linalg.norm(SIMPLE_MATRIX[3]) + SIMPLE_MATRIX[0]
    expected = brute_force(SIMPLE_MATRIX, SIMPLE_WORDS, query, 3, skip={"x", "twin", "hello"})
    assert_same_neighbours(simple.analogy("x", "twin", "hello", k=3), expected)
    for args in [("nope", "x", "hello"), ("x", "nope", "hello"), ("x", "hello", "nope")]:
        with pytest.raises(KeyError) as e:
            simple.analogy(*args)
        assert e.value.args == ("nope",)


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((3, "x", "hello"), {}, TypeError, "argument 'a': 'int' object cannot be converted"),
        (("x", b"twin", "hello"), {}, TypeError, "argument 'b'"),
        (("x", "twin", None), {}, TypeError, "argument 'c'"),
        (("x", "twin", "hello"), {"k": -1}, ValueError, "non-negative"),
        (("x", "twin", "hello"), {"k": "3"}, TypeError, "argument 'k'"),
        (("x", "twin"), {}, TypeError, "missing 1 required positional argument: 'c'"),
    ],
)
def test_analogy_errors(simple, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        simple.analogy(*args, **kwargs)


def test_similar_to_words(simple):
    """The positive/negative query under analogy: words on either side are
    left out, a missing word is named, and some word must be given."""
    norms = np.linalg.norm(SIMPLE_MATRIX, axis=1, keepdims=True)
    unit = SIMPLE_MATRIX / np.where(norms > 0, norms, 1)
    query = unit[0] + unit[1] - unit[5]
    expected = brute_force(SIMPLE_MATRIX, SIMPLE_WORDS, query, 3, skip={"hello", "wörld", "日本"})
    assert_same_neighbours(simple._similar_to_words(["hello", "wörld"], ("日本",), k=3), expected)
    for positive, negative in [(["x", "nope"], []), (["x"], ["nope"]), ([], ["x", "nope"])]:
        with pytest.raises(KeyError) as e:
            simple._similar_to_words(positive, negative)
        assert e.value.args == ("nope",)
    with pytest.raises(ValueError, match="at least one"):
        simple._similar_to_words([], [])
    with pytest.raises(TypeError, match="argument 'negative'"):
        simple._similar_to_words(["x"], "hello")


def test_similarity_agrees_with_gensim(fasttext):
    KeyedVectors = pytest.importorskip("gensim.models").KeyedVectors
    emb = fasttext[1]
    words = list(emb.vocab)
    kv = KeyedVectors(emb.dims)
    kv.add_vectors(words, emb.lookup(words)[0])
    for word in words[:20:4]:
        assert_same_neighbours(emb.most_similar(word, topn=8), kv.most_similar(word, topn=8))
    a, b, c = words[1], words[5], words[9]
    assert_same_neighbours(emb.analogy(a, b, c, k=8),
                           kv.most_similar(positive=[b, c], negative=[a], topn=8))


def test_concurrent_queries_from_threads(fasttext):
    """The lock is released inside lookup and most_similar: threads running
    them at the same time get the answers of a serial run."""
    emb = fasttext[1]
    words = list(emb.vocab)
    expected_vectors = emb.lookup(words)[0]
    expected_similar = [emb.most_similar(w, topn=5) for w in words[:10]]
    failures = []

    def work():
        for _ in range(20):
            if not np.array_equal(emb.lookup(words)[0], expected_vectors):
                failures.append("lookup")
            if [emb.most_similar(w, topn=5) for w in words[:10]] != expected_similar:
                failures.append("most_similar")

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---- pickling ----------------------------------------------------------------


def test_pickle_stores_the_path_only(fasttext, tmp_path):
    emb = fasttext[1]
    data = pickle.dumps(emb)
    assert len(data) < 500  # the path, not the vectors
    again = pickle.loads(data)
    assert type(again) is varn.Embeddings and again.path == emb.path
    words = list(emb.vocab[:30]) + ["xyzzy"]
    assert np.array_equal(again.lookup(words)[0], emb.lookup(words)[0])


def test_unpickled_in_another_process(simple):
    code = (
        "import pickle, sys\n"
        "emb = pickle.loads(sys.stdin.buffer.read())\n"
        "print(emb['wörld'].tolist(), len(emb))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(simple),
                         capture_output=True, cwd="/", check=True)
    assert run.stdout.decode().strip() == f"{SIMPLE_MATRIX[1].tolist()} 6"


def test_unpickling_a_removed_file_fails_as_loading_does(tmp_path):
    path = write_simple(tmp_path / "gone.lw")
    data = pickle.dumps(varn.load(path))
    os.remove(path)
    with pytest.raises(FileNotFoundError):
        pickle.loads(data)


# ---- failures ----------------------------------------------------------------


def test_files_that_cannot_be_opened(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        varn.load(tmp_path / "missing.lw")
    assert e.value.filename == str(tmp_path / "missing.lw")
    with pytest.raises(IsADirectoryError):
        varn.load(tmp_path)
    with pytest.raises(TypeError, match="argument 'path'"):
        varn.load(3)


def test_damaged_files_raise_varn_error(tmp_path):
    good = open(write_simple(tmp_path / "good.lw"), "rb").read()
    convert_first = "Other tools' files (fastText, floret, word2vec, GloVe) are converted first: "
    cases = {
        # Files that are no embeddings file at all: what they begin with,
        # never as raw bytes, and that they are converted first.
        b"abcd" + good[4:]: "not an embeddings file: it begins with 'abcd', not 'LxWv'. "
                            + convert_first,
        b"3 2\nw\xff 1 2\n": "it begins with the bytes 33 20 32 0a, not 'LxWv'",
        b"\xba\x16\x4f\x2f" + bytes(60): "it begins with the bytes ba 16 4f 2f, not 'LxWv' (it "
                                          "looks like a fastText or floret model). "
                                          + convert_first + f"varn convert {tmp_path}/bad.lw "
                                          "OUT.lw",
        good[:60]: "the file ends too early",
        b"": "the file ends too early",
        good[:2]: "the file ends too early",
    }
    for data, text in cases.items():
        path = tmp_path / "bad.lw"
        path.write_bytes(data)
        with pytest.raises(varn.VarnError) as e:
            varn.load(path)
        assert str(e.value).startswith(f"{path}: ") and text in str(e.value)
        assert isinstance(e.value, Exception)


@pytest.mark.parametrize("case", ["words", "subword rows"])
def test_vocabulary_addressing_rows_the_matrix_lacks_is_refused(case, tmp_path):
    """Such a file used to load and then fail on every lookup of the words
    (or n-grams) beyond the matrix, although `word in emb` said yes."""
    from lwfile import simple_file
    from lwfile_subword import fasttext_vocab, subword_file

    if case == "words":
        file = simple_file(["a", "b", "c"], np.ones((2, 3), np.float32))
        text = "addresses 3 rows (3 words), but the matrix has 2"
    else:
        file = subword_file(lambda f: fasttext_vocab(f, ["a", "b"], 3, 6, 10), np.ones((11, 3)))
        text = "addresses 12 rows (2 words and 10 subword rows), but the matrix has 11"
    path = file.write(tmp_path / "short.lw")
    with pytest.raises(varn.VarnError) as e:
        varn.load(path)
    assert str(e.value) == f"{path}: Invalid file format The vocabulary {text}"
    # _varn keeps its behaviour: the file loads, the missing row faults.
    if case == "words":
        with pytest.raises(BaseException, match="out of bounds"):
            _varn.LwModel(str(path)).load_embedding("c", np.zeros(3, np.float32))


def test_internal_faults_are_ordinary_exceptions(tmp_path, capfd):
    """A subword vocabulary whose n-grams are 0 characters long loads (the
    lengths are not used until a word needs its n-grams) but faults on the
    lookup of an unknown word: varn.InternalError, an Exception, also when it
    happens with the interpreter lock released."""
    import struct

    from lwfile import FASTTEXT_VOCAB, NDARRAY, LwFile, vocab_string

    words = ["a", "b", "c"]
    body = struct.pack("<QIII", len(words), 0, 0, 2) + b"".join(vocab_string(w) for w in words)
    f = LwFile().header([FASTTEXT_VOCAB, NDARRAY]).chunk(FASTTEXT_VOCAB, body)
    path = f.ndarray(np.ones((5, 4), np.float32)).write(tmp_path / "bad-lengths.lw")
    emb = varn.load(path)
    assert emb["b"].tolist() == [1, 1, 1, 1]
    for call in [lambda: emb["zz"], lambda: emb.lookup(["a", "zz"])]:
        with pytest.raises(varn.InternalError, match="n-gram length cannot be zero") as e:
            call()
        assert isinstance(e.value, varn.VarnError) and isinstance(e.value, Exception)
    assert capfd.readouterr().err == ""


def test_a_code_outside_its_codebook_is_refused_when_loading(tmp_path):
    """Codes are checked against their codebook of fewer than 256 centroids
    when varn loads the file, so no lookup meets one; _varn still loads it
    and faults on the lookup of that row."""
    from lwfile_quantized import quantized_file
    from support import InternalFault

    codes = np.zeros((3, 2), np.uint8)
    codes[2, 1] = 200  # the codebooks have 4 centroids
    path = quantized_file(lambda f: f.simple_vocab(["a", "b", "c"]), np.ones((2, 4, 2)),
                          codes).write(tmp_path / "bad-code.lw")
    with pytest.raises(varn.VarnError, match="Code 200 of row 2, subquantizer 1, chooses no "
                                             "centroid of a codebook of 4"):
        varn.load(path)
    model = _varn.LwModel(str(path))
    out = np.zeros(4, np.float32)
    assert model.load_embedding("b", out) and out.tolist() == [1, 1, 1, 1]
    with pytest.raises(InternalFault, match="out of range"):
        model.load_embedding("c", out)


# ---- conversion --------------------------------------------------------------


def test_convert_fasttext_reports_progress_and_failures(fasttext, tmp_path):
    ft, emb = fasttext
    model = tmp_path / "m.bin"
    ft.save_model(str(model))
    lines = []
    varn.convert_fasttext(model, tmp_path / "m.lw", progress=lines.append)
    assert lines == ["Reading fasttext embeddings", "Writing fasttext embeddings", "Done"]
    assert np.array_equal(varn.load(tmp_path / "m.lw").lookup(emb.vocab)[0],
                          emb.lookup(emb.vocab)[0])

    # Failures name the file concerned: OSError subclasses with errno and
    # filename for the operating system's refusals, VarnError for content.
    missing = tmp_path / "missing.bin"
    with pytest.raises(FileNotFoundError) as e:
        varn.convert_fasttext(missing, tmp_path / "x.lw")
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, str(missing))
    with pytest.raises(FileNotFoundError) as e:
        varn.convert_fasttext(model, tmp_path / "no" / "x.lw")
    assert e.value.filename == str(tmp_path / "no" / "x.lw")
    with pytest.raises(IsADirectoryError) as e:
        varn.convert_fasttext(tmp_path, tmp_path / "x.lw")
    assert e.value.filename == str(tmp_path)
    with pytest.raises(IsADirectoryError) as e:
        varn.convert_fasttext(model, tmp_path)
    assert e.value.filename == str(tmp_path)
    (tmp_path / "junk.bin").write_bytes(b"\0" * 100)
    with pytest.raises(varn.VarnError, match=f"^{tmp_path / 'junk.bin'}: Invalid file format"):
        varn.convert_fasttext(tmp_path / "junk.bin", tmp_path / "x.lw")
    (tmp_path / "short.bin").write_bytes(model.read_bytes()[:1000])
    with pytest.raises(varn.VarnError, match="short.bin: Cannot read .*: the file ends too early"):
        varn.convert_fasttext(tmp_path / "short.bin", tmp_path / "x.lw")
    assert not (tmp_path / "x.lw").exists()

    def stop(line):
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        varn.convert_fasttext(model, tmp_path / "m2.lw", progress=stop)
    with pytest.raises(TypeError, match="not callable"):
        varn.convert_fasttext(model, tmp_path / "m3.lw", progress=3)


# The total of a stage that counts the bytes of the output written.
OUTPUT = "output"


def _input(ft, tmp_path, kind):
    """The trained model as a fastText .bin (also gzipped, or without its
    subwords, which is read whole rather than mapped) or as word2vec text
    (a .vec, also gzipped), and the stages whose bytes the conversion
    counts, each with its total: reading, the bytes of the input read
    (compressed ones for a compressed input), up to its size; writing, the
    bytes of the model's matrix written when it is converted from a mapping
    or read as a stream (the bucket rows, copied in the kernel or already in
    place, included), else of the output written, up to its size."""
    if kind in ("vec", "vec-gz"):
        path = tmp_path / "m.vec"
        rows = [f"{w} " + " ".join(f"{v:.6f}" for v in ft.get_word_vector(w)) for w in ft.words]
        path.write_text(f"{len(ft.words)} {ft.get_dimension()}\n" + "\n".join(rows) + "\n")
        if kind == "vec-gz":
            path = to_gzip(path, tmp_path / "m.vec.gz")
        return path, {"Reading word2vec-text embeddings": path.stat().st_size,
                      "Writing word2vec-text embeddings": OUTPUT}
    path = tmp_path / "m.bin"
    if kind == "bin-whole-words":
        # Its words and rows, with an output matrix behind them that is not
        # read.
        import fasttext_models as fm

        words = len(ft.words)
        path.write_bytes(fm.fasttext_bytes(ft.words, ft.get_input_matrix()[:words], bucket=0,
                                           maxn=0, output_rows=words))
        return path, {"Reading fasttext embeddings": path.stat().st_size,
                      "Writing fasttext embeddings": OUTPUT}
    ft.save_model(str(path))
    matrix = ft.get_input_matrix().size * 4
    if kind == "bin-gz":
        gz = to_gzip(path, tmp_path / "m.bin.gz")
        return gz, {"Reading fasttext embeddings": gz.stat().st_size,
                    "Writing fasttext embeddings": matrix}
    return path, {"Writing fasttext embeddings": matrix}


def to_gzip(src, dst):
    """`src` compressed by the gzip command."""
    with open(dst, "wb") as f:
        subprocess.run(["gzip", "-6", "-c", str(src)], check=True, stdout=f)
    return dst


@pytest.mark.parametrize("kind, convert", [
    ("bin", varn.convert),
    ("bin", varn.convert_fasttext),
    ("bin-gz", varn.convert),
    ("bin-whole-words", varn.convert),
    ("vec", varn.convert),
    ("vec-gz", varn.convert),
])
def test_a_progress_is_told_the_bytes_done_up_to_the_total(fasttext, tmp_path, kind, convert):
    ft, _ = fasttext
    model, totals = _input(ft, tmp_path, kind)
    out = tmp_path / "m.lw"
    calls = []
    convert(model, out, progress=varn.Progress(lambda *call: calls.append(call)))
    name = next(iter(totals)).split()[1]
    assert [line for line, done, _ in calls if done is None] == [
        f"Reading {name} embeddings", f"Writing {name} embeddings", "Done"]
    # Within every stage that counts, one total and counts that never fall.
    for stage in {line for line, done, _ in calls if done is not None}:
        counts = [(done, all_) for line, done, all_ in calls if line == stage and done is not None]
        assert len({all_ for _, all_ in counts}) == 1
        assert [d for d, _ in counts] == sorted(d for d, _ in counts)
        assert all(0 <= d <= all_ for d, all_ in counts)
    # Those that must, up to their total.
    for stage, total in totals.items():
        total = out.stat().st_size if total == OUTPUT else total
        counts = [(done, all_) for line, done, all_ in calls if line == stage and done is not None]
        assert counts and all(all_ == total for _, all_ in counts)
        assert counts[-1][0] == total


def test_a_progress_that_raises_at_a_count_stops_and_keeps_the_old_output(fasttext, tmp_path):
    ft, _ = fasttext
    model, totals = _input(ft, tmp_path, "bin")
    (stage,) = totals
    out = tmp_path / "m.lw"
    out.write_bytes(b"old")

    def stop(line, done, total):
        if line == stage and done is not None:
            raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="^stop$"):
        varn.convert(model, out, progress=varn.Progress(stop))
    assert out.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["m.bin", "m.lw"]
    # The export counts the bytes of the vectors written; only callables
    # are wrapped.
    varn.convert(model, out)
    calls = []
    varn.export(out, tmp_path / "m.vec", "word2vec-text",
                progress=varn.Progress(lambda *call: calls.append(call)))
    total = len(ft.words) * ft.get_dimension() * 4
    assert calls == [("Exporting vectors", None, None), ("Exporting vectors", 0, total),
                     ("Exporting vectors", total, total), ("Done", None, None)]
    with pytest.raises(TypeError, match="not callable"):
        varn.Progress(3)


@pytest.mark.parametrize("call", [
    lambda out: varn.convert("missing.bin", out, progress=5),
    lambda out: varn.convert_fasttext("missing.bin", out, progress=5),
    lambda out: varn.export("missing.lw", out, "word2vec-text", progress=5),
    lambda out: varn.quantize("missing.lw", out, progress=5),
], ids=["convert", "convert_fasttext", "export", "quantize"])
def test_a_progress_that_is_not_callable_is_refused_at_the_call(tmp_path, call):
    """Before the input is opened, not when the first line is reported
    (quantize refused it only after training and encoding)."""
    with pytest.raises(TypeError, match="^argument 'progress': 'int' object is not callable$"):
        call(tmp_path / "out.lw")
    assert os.listdir(tmp_path) == []

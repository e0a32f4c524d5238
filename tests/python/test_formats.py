"""varn.convert on the files users hold, against the tools that wrote them.

Inputs are real files: the older-layout and supervised fastText models that
gensim's test suite ships, and models trained here with fastText and floret.
The oracles are those tools' own answers: gensim's load_facebook_vectors,
fastText's and floret's get_word_vector, for words of the vocabulary and for
words outside it (through their n-grams).
"""

import io
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import fasttext_models as fm
import varn
from support import InternalFault

gensim_fasttext = pytest.importorskip("gensim.models.fasttext")
fasttext = pytest.importorskip("fasttext")
floret = pytest.importorskip("floret")

GENSIM_DATA = os.path.join(os.path.dirname(gensim_fasttext.__file__), "..", "test", "test_data")
UNKNOWN = ["zzqxunknown", "naïve-café", "riverbank", "日本語", "x", "kterýkoli", "Rivers"]


def gensim_file(name):
    return os.path.join(GENSIM_DATA, name)


def cosines(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return np.sum(a * b, axis=-1) / (np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1))


def assert_same_directions(emb, words, oracle, min_cosine=0.9999):
    vectors, found = emb.lookup(words)
    assert found.all(), [w for w, f in zip(words, found, strict=True) if not f]
    expected = np.array([oracle(w) for w in words])
    worst = cosines(vectors, expected).min()
    assert worst > min_cosine, worst


def train_with_tool(command, corpus, model, *options):
    """Trains a model with fastText's command line tool, one thread. (Its
    Python module now and then fails such small models with "Encountered
    NaN" from its loss report, the command line tool does not.)"""
    subprocess.run(["fasttext", command, "-input", str(corpus), "-output", str(model)[:-4],
                    "-minCount", "1", "-thread", "1", "-verbose", "0", *options], check=True)


def convert(tmp_path, source, name="out.lw", **kwargs):
    out = tmp_path / name
    varn.convert(source, out, **kwargs)
    return varn.load(out)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    fm.write_corpus(path)
    return str(path)


@pytest.fixture(scope="module")
def labelled(tmp_path_factory):
    """A classifier's training text: two labels over the corpus words."""
    import random

    rng = random.Random(7)
    lines = []
    for _ in range(400):
        words = rng.choices(fm.CORPUS_WORDS, k=8)
        label = "__label__a" if words[0] < "m" else "__label__b"
        lines.append(label + " " + " ".join(words))
    path = tmp_path_factory.mktemp("labelled") / "labelled.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return str(path)


# ---- older fastText models, as gensim reads them --------------------------------


@pytest.mark.parametrize("name",
                         ["lee_fasttext.bin", "non_ascii_fasttext.bin", "cp852_fasttext.bin"])
def test_older_fasttext_models_match_gensim(name, tmp_path):
    source = gensim_file(name)
    wv = gensim_fasttext.load_facebook_vectors(source)
    emb = convert(tmp_path, source)
    assert emb.vocab_kind == "FastTextSubwordVocab"
    # cp852's words that are not UTF-8 are kept as gensim keeps them: each
    # bad byte as \xNN.
    assert list(emb.vocab) == list(wv.index_to_key)
    assert any("\\x" in w for w in emb.vocab) == (name == "cp852_fasttext.bin")
    # gensim averages the n-grams of the end-of-sentence token "</s>" in as
    # for every word; fastText, and the conversion, give it its own row alone:
    # gensim's raw word row (vectors_vocab).
    eos = np.array([w == "</s>" for w in wv.index_to_key])
    words = [w for w in wv.index_to_key if w != "</s>"]
    assert_same_directions(emb, words, lambda w: wv[w])
    np.testing.assert_allclose(emb.norms[~eos], np.linalg.norm(wv.vectors[~eos], axis=1),
                               rtol=1e-4)
    if eos.any():
        assert_same_directions(emb, ["</s>"], lambda w: wv.vectors_vocab[wv.key_to_index[w]])
        assert emb.norms[eos][0] == pytest.approx(
            np.linalg.norm(wv.vectors_vocab[eos][0]), rel=1e-4)
    assert_same_directions(emb, UNKNOWN, lambda w: wv[w])
    metadata = emb.metadata
    assert metadata["source_format"] == "fasttext"
    assert (metadata["dims"], metadata["bucket"], metadata["min_n"], metadata["max_n"]) == (
        wv.vector_size, wv.bucket, wv.min_n, wv.max_n)


# ---- models trained with fastText ---------------------------------------------


@pytest.mark.parametrize("minn", [0, 3])
def test_models_without_subwords_become_whole_word_files(corpus, tmp_path, minn):
    model = tmp_path / "nosub.bin"
    train_with_tool("skipgram", corpus, model, "-dim", "16", "-epoch", "2", "-minn", str(minn),
                    "-maxn", "0")
    ft = fasttext.load_model(str(model))
    emb = convert(tmp_path, model)
    assert emb.vocab_kind == "SimpleVocab"
    words = ft.get_words()
    assert list(emb.vocab) == words
    assert_same_directions(emb, words, ft.get_word_vector)
    np.testing.assert_allclose(emb.norms, [np.linalg.norm(ft.get_word_vector(w)) for w in words],
                               rtol=1e-5)
    assert "zzqxunknown" not in emb
    # build_model keeps its defined behaviour for such models.
    import _varn

    with pytest.raises(InternalFault):
        _varn.build_model(str(model), str(tmp_path / "build_model.lw"))


def test_supervised_model_of_gensim_only_when_asked(tmp_path):
    source = gensim_file("pang_lee_polarity_fasttext.bin")
    with pytest.raises(varn.VarnError, match="supervised fastText model .* --supervised"):
        varn.convert(source, tmp_path / "refused.lw")
    assert not (tmp_path / "refused.lw").exists()
    ft = fasttext.load_model(source)
    emb = convert(tmp_path, source, supervised=True)
    # Some of its words are not UTF-8: they keep the names Python's
    # backslashreplace gives them, as gensim names them.
    words = ft.get_words(on_unicode_error="backslashreplace")
    assert list(emb.vocab) == words and not any(w.startswith("__label__") for w in emb.vocab)
    assert any("\\x" in w for w in words)
    utf8 = [w for w in words if "\\x" not in w]
    assert_same_directions(emb, utf8, ft.get_word_vector)
    np.testing.assert_allclose(emb.norms[[emb.vocab.index(w) for w in utf8[:50]]],
                               [np.linalg.norm(ft.get_word_vector(w)) for w in utf8[:50]],
                               rtol=1e-5)
    assert emb.metadata["model"] == "Supervised"


def test_supervised_model_with_subwords(labelled, tmp_path):
    model = tmp_path / "classifier.bin"
    train_with_tool("supervised", labelled, model, "-dim", "8", "-epoch", "5", "-minn", "2",
                    "-maxn", "4", "-bucket", "3000")
    ft = fasttext.load_model(str(model))
    emb = convert(tmp_path, model, supervised=True)
    assert emb.vocab_kind == "FastTextSubwordVocab"
    assert list(emb.vocab) == ft.get_words()
    assert_same_directions(emb, ft.get_words() + UNKNOWN, ft.get_word_vector)


@pytest.fixture(scope="module")
def classifier(labelled, tmp_path_factory):
    """A small classifier with n-grams (rows enough for quantize's 256
    centroids: the n-gram buckets), of 8 dimensions."""
    model = tmp_path_factory.mktemp("classifier") / "classifier.bin"
    train_with_tool("supervised", labelled, model, "-dim", "8", "-epoch", "2", "-minn", "2",
                    "-maxn", "3", "-bucket", "1000")
    return model


def quantized(model, tmp_path, **options):
    """fastText's quantize of `model` (without retraining), saved as an .ftz,
    and the quantized model."""
    ft = fasttext.load_model(str(model))
    ft.quantize(retrain=False, **options)
    ftz = tmp_path / "classifier.ftz"
    ft.save_model(str(ftz))
    return ftz, ft


def test_quantized_models_are_classifiers(classifier, tmp_path):
    """fastText quantizes classifiers only: an .ftz is refused as one unless
    its word vectors are asked for."""
    ftz, _ = quantized(classifier, tmp_path, dsub=2, cutoff=300)
    with pytest.raises(varn.VarnError, match="supervised fastText model .* --supervised"):
        varn.convert(ftz, tmp_path / "out.lw")
    assert not (tmp_path / "out.lw").exists()
    # Asked for, it is converted, and the command line's summary says how.
    done = subprocess.run([sys.executable, "-m", "varn", "convert", "--supervised", str(ftz),
                           str(tmp_path / "out.lw")], capture_output=True, text=True, check=True)
    summary = done.stdout.splitlines()
    assert summary[0].startswith(f"converted {ftz} (") and len(summary) == 3, summary
    assert "stored dense" in summary[1] and "known words only" in summary[2], summary


# dsub 2 divides the 8 dimensions; 3 leaves a last subvector of 2.
@pytest.mark.parametrize("options", [
    {"dsub": 2},
    {"dsub": 2, "qnorm": True},
    {"dsub": 3, "qnorm": True},
    {"dsub": 2, "cutoff": 300},
    {"dsub": 3, "cutoff": 300, "qnorm": True},
], ids=["plain", "qnorm", "uneven-subvectors", "pruned", "pruned-qnorm-uneven"])
def test_quantized_models(classifier, tmp_path, options):
    """.ftz files made by fastText's quantize: the known words' vectors are
    fastText's, rebuilt from the codes; unknown words are fastText's too, or,
    when quantize pruned the n-grams (which leaves no exact form for them),
    not answered at all."""
    ftz, ft = quantized(classifier, tmp_path, **options)
    emb = convert(tmp_path, ftz, supervised=True)
    words = ft.get_words()
    assert list(emb.vocab) == words
    np.testing.assert_allclose([emb.get_vector(w) for w in words],
                               [ft.get_word_vector(w) for w in words], rtol=1e-5, atol=1e-6)
    assert "quantized" in emb.metadata
    unknown = [w for w in UNKNOWN if w not in words]
    if "cutoff" in options:
        assert emb.vocab_kind == "SimpleVocab" and "pruned" in emb.metadata
        assert not emb.lookup(unknown)[1].any()
    else:
        assert emb.vocab_kind == "FastTextSubwordVocab"
        assert_same_directions(emb, unknown, ft.get_word_vector)
        np.testing.assert_allclose([emb.get_vector(w) for w in unknown],
                                   [ft.get_word_vector(w) for w in unknown], rtol=1e-4, atol=1e-6)


def test_quantized_model_without_subwords_and_compressed(labelled, tmp_path):
    """A classifier without subwords (fastText's default for them), its bucket
    rows word pairs: its words' vectors are their rebuilt rows, read from a
    gzip stream (as from a pipe) too."""
    model = tmp_path / "words.bin"
    train_with_tool("supervised", labelled, model, "-dim", "8", "-epoch", "2", "-wordNgrams", "2",
                    "-bucket", "500")
    ftz, ft = quantized(model, tmp_path, dsub=4, qnorm=True)
    words = ft.get_words()
    gz = tmp_path / "words.ftz.gz"
    subprocess.run(["gzip", "-k", "-c", str(ftz)], stdout=gz.open("wb"), check=True)
    for source in (ftz, gz):
        emb = convert(tmp_path, source, supervised=True)
        assert emb.vocab_kind == "SimpleVocab" and list(emb.vocab) == words
        np.testing.assert_allclose([emb.get_vector(w) for w in words],
                                   [ft.get_word_vector(w) for w in words], rtol=1e-5, atol=1e-6)


def test_damaged_quantized_models(classifier, tmp_path):
    """Every count and size of an .ftz is checked against what the file
    holds and the model's shape: a damaged one is a clear error, never a
    crash or a huge allocation, and no output is written."""
    ftz, _ = quantized(classifier, tmp_path, dsub=2, cutoff=300, qnorm=True)
    data = ftz.read_bytes()
    at = fm.quantized_offsets(data)
    assert at["end"] < len(data)  # the output matrix follows
    cases = {
        "in the pruned buckets": data[: at["pruned"] + 12],
        "at qnorm": data[: at["qnorm"]],
        "in the codes": data[: at["codes"] + 100],
        "in the centroids": data[: at["centroids"] + 100],
        "in the norm codes": data[: at["norm_codes"] + 10],
        "in the norms' centroids": data[: at["norm_pq"] + 20],
        "pruned size": fm.patched(data, fm.OFF_PRUNED, "<q", 2**62),
        "pruned bucket": fm.patched(data, at["pruned"], "<i", 10**6),
        "pruned row": fm.patched(data, at["pruned"] + 4, "<i", -1),
        "pruned row twice": fm.patched(data, at["pruned"] + 4, "<i",
                                       struct.unpack_from("<i", data, at["pruned"] + 12)[0]),
        "rows": fm.patched(data, at["rows"], "<q", 2**40),
        "negative cols": fm.patched(data, at["cols"], "<q", -8),
        "code size": fm.patched(data, at["code_size"], "<i", 2**31 - 1),
        "codes of fewer rows": fm.patched(data, at["code_size"], "<i",
                                          struct.unpack_from("<i", data, at["code_size"])[0] - 4),
        "dimension": fm.patched(data, at["pq"], "<i", 2**30),
        "subvector length": fm.patched(data, at["pq"] + 8, "<i", 0),
        "last subvector": fm.patched(data, at["pq"] + 12, "<i", 5),
        "norms' quantizer": fm.patched(data, at["norm_pq"], "<i", 2),
    }
    for name, damaged in cases.items():
        path = tmp_path / "damaged.ftz"
        path.write_bytes(damaged)
        with pytest.raises(varn.VarnError, match="Cannot|Invalid|incompatible") as e:
            varn.convert(path, tmp_path / "out.lw", supervised=True)
        assert str(path) in str(e.value), name
        assert not (tmp_path / "out.lw").exists(), name
    # From a stream, whose size is unknown, counts that no data backs fail
    # where the data ends, without allocating for them.
    for name in ("code size", "dimension", "pruned size"):
        with pytest.raises(varn.VarnError, match="Cannot|Invalid|incompatible"):
            varn.convert(io.BytesIO(cases[name]), tmp_path / "out.lw", supervised=True)
        assert not (tmp_path / "out.lw").exists(), name


# ---- floret --------------------------------------------------------------------


@pytest.fixture(scope="module")
def floret_models(corpus, tmp_path_factory):
    """floret models trained in floret mode (with its text export) and in
    fastText mode: {mode: (model, .bin path, .floret path or None)}."""
    directory = tmp_path_factory.mktemp("floret")
    out = {}
    for mode, hashes in (("floret", 2), ("fasttext", 1)):
        model = fm.retry_on_nan(lambda mode=mode, hashes=hashes: floret.train_unsupervised(
            corpus, model="skipgram", mode=mode, hashCount=hashes, dim=16, bucket=5000, minn=3,
            maxn=5, minCount=1, epoch=2, thread=1, verbose=0))
        path = directory / f"{mode}.bin"
        model.save_model(str(path))
        text = None
        if mode == "floret":
            text = directory / "floret.floret"
            model.save_floret_vectors(str(text))
        out[mode] = (model, path, text)
    return out


def floret_words(model):
    """The words whose vectors floret computes from their hashed rows alone:
    all but "</s>", which floret gives none, and the first word, to which
    floret's get_word_vector adds the word's own row (a quirk of floret's
    that its .floret export, and so spaCy, do not have)."""
    return [w for w in model.words[1:] if w != "</s>"]


def test_floret_models_give_florets_vectors(floret_models, tmp_path):
    model, path, _ = floret_models["floret"]
    lines = []
    emb = convert(tmp_path, path, progress=lines.append)
    assert lines == ["Reading floret embeddings", "Writing floret embeddings", "Done"]
    assert emb.vocab_kind == "FloretSubwordVocab" and len(emb) == 0
    assert emb.shape == (5000, 16)
    assert_same_directions(emb, floret_words(model) + UNKNOWN, model.get_word_vector)
    assert (emb.metadata["mode"], emb.metadata["hash_count"]) == ("floret", 2)

    def stop(line):
        if line.startswith("Writing"):
            raise RuntimeError("stop")

    # A stop leaves the output as it was: here, absent.
    with pytest.raises(RuntimeError, match="stop"):
        varn.convert(path, tmp_path / "stopped.lw", progress=stop)
    assert not (tmp_path / "stopped.lw").exists()


# Queries that rank the file's words: a floret file names none.
NEIGHBOUR_QUERIES = [
    ("most_similar", lambda v: ("river",), {}),
    ("most_similar", lambda v: (v,), {"topn": 0}),
    ("similar_by_vector", lambda v: (v,), {}),
    ("similar_by_word", lambda v: ("river",), {}),
    ("most_similar_cosmul", lambda v: (["river"],), {}),
    ("most_similar_batch", lambda v: (v[None],), {}),
    ("most_similar_batch", lambda v: (["river"],), {}),
    ("closer_than", lambda v: ("river", "forest"), {}),
    ("rank", lambda v: ("river", "forest"), {}),
    ("distances", lambda v: ("river",), {}),
    ("analogy", lambda v: ("a", "b", "c"), {}),
    ("relative_cosine_similarity", lambda v: ("river", "forest"), {}),
]


def test_floret_files_refuse_neighbour_queries(floret_models, tmp_path):
    """floret keeps no word list: a neighbour query answered [] (rank: 1), as
    if nothing were similar; it is an error saying why, and vectors, the
    cosines of given words and varn info still answer."""
    _, path, _ = floret_models["floret"]
    emb = convert(tmp_path, path)
    vector = emb["river"]
    for method, args, kwargs in NEIGHBOUR_QUERIES:
        with pytest.raises(varn.NoWordListError, match=r"has no words to rank: the file has no "
                           "word list \\(its FloretSubwordVocab gives any word a vector"):
            getattr(emb, method)(*args(vector), **kwargs)
    assert issubclass(varn.NoWordListError, (varn.VarnError, ValueError))
    assert emb.similarity("river", "forest") == pytest.approx(
        float(emb["river"] @ emb["forest"]), abs=1e-6)
    assert emb.distances("river", ["forest"]).shape == (1,)
    cli = [sys.executable, "-m", "varn"]
    similar = subprocess.run([*cli, "similar", tmp_path / "out.lw", "river"], capture_output=True,
                             text=True)
    assert similar.returncode == 1 and similar.stdout == ""
    assert "varn: error: " in similar.stderr and "no word list" in similar.stderr
    info = subprocess.run([*cli, "info", tmp_path / "out.lw"], capture_output=True, text=True)
    assert "FloretSubwordVocab, 0 words and 5,000 subword rows (no word list" in info.stdout


def test_floret_text_export_gives_the_same_vectors(floret_models, tmp_path):
    model, _, text = floret_models["floret"]
    emb = convert(tmp_path, text)
    assert emb.vocab_kind == "FloretSubwordVocab" and emb.shape == (5000, 16)
    # The export keeps about six significant digits.
    assert_same_directions(emb, floret_words(model) + UNKNOWN, model.get_word_vector, 0.999)
    assert emb.metadata["source_format"] == "floret-text"


def test_floret_models_in_fasttext_mode(floret_models, tmp_path):
    model, path, _ = floret_models["fasttext"]
    emb = convert(tmp_path, path)
    assert emb.vocab_kind == "FastTextSubwordVocab"
    assert list(emb.vocab) == model.words
    # "</s>" included: floret, as fastText, gives it its own row alone.
    assert_same_directions(emb, model.words + UNKNOWN, model.get_word_vector)
    assert emb.metadata["mode"] == "fasttext"


# ---- formats: detected, forced, refused ----------------------------------------


@pytest.fixture(scope="module")
def samples(floret_models, corpus, tmp_path_factory):
    """One file of each format: name -> (path, format, vocabulary kind)."""
    current = tmp_path_factory.mktemp("current") / "model.bin"
    fm.train(corpus, current, dim=8, epoch=1, bucket=2000)
    return {
        "current": (current, "fasttext", "FastTextSubwordVocab"),
        "older": (gensim_file("lee_fasttext.bin"), "fasttext", "FastTextSubwordVocab"),
        "floret": (floret_models["floret"][1], "floret", "FloretSubwordVocab"),
        "floret-fasttext": (floret_models["fasttext"][1], "floret", "FastTextSubwordVocab"),
        "floret-text": (floret_models["floret"][2], "floret-text", "FloretSubwordVocab"),
    }


@pytest.mark.parametrize("sample", ["current", "older", "floret", "floret-fasttext", "floret-text"])
def test_formats_are_detected_and_can_be_named(samples, sample, tmp_path):
    path, format, kind = samples[sample]
    detected = convert(tmp_path, path, "detected.lw")
    named = convert(tmp_path, path, "named.lw", format=format)
    assert detected.vocab_kind == named.vocab_kind == kind
    assert (tmp_path / "detected.lw").read_bytes() == (tmp_path / "named.lw").read_bytes()


def test_a_current_model_converts_to_build_models_file_but_for_end_of_sentence(samples,
                                                                               tmp_path):
    """varn.convert gives fastText's end-of-sentence token "</s>" the vector
    fastText gives it, its own row alone; build_model averages its n-grams in
    as for every other word, as it always has. All else is the same."""
    import _varn

    path = samples["current"][0]
    _varn.build_model(str(path), str(tmp_path / "built.lw"))
    converted = convert(tmp_path, path, "converted.lw")
    varn.convert_fasttext(path, tmp_path / "converted_fasttext.lw")
    assert (tmp_path / "converted_fasttext.lw").read_bytes() == (
        tmp_path / "converted.lw").read_bytes()
    built = varn.load(tmp_path / "built.lw")
    assert list(converted.vocab) == list(built.vocab)
    assert converted.metadata == built.metadata
    eos = converted.vocab.index("</s>")
    others = np.arange(len(built)) != eos
    assert np.array_equal(converted.vectors[others], built.vectors[others])
    assert np.array_equal(converted.norms[others], built.norms[others])

    expected = fasttext.load_model(str(path)).get_word_vector("</s>")
    assert cosines(converted["</s>"], expected) > 0.9999
    assert converted.norms[eos] == pytest.approx(np.linalg.norm(expected), rel=1e-5)
    assert built.norms[eos] != pytest.approx(np.linalg.norm(expected), rel=1e-3)


def test_unknown_and_wrong_formats_are_refused(samples, tmp_path):
    names = [name for name, _ in varn.formats()]
    assert names[:3] == ["floret", "fasttext", "floret-text"]
    junk = tmp_path / "junk.txt"
    junk.write_text("just some text\nthat is no embeddings file\n")
    with pytest.raises(varn.VarnError) as e:
        varn.convert(junk, tmp_path / "out.lw")
    message = str(e.value)
    assert message.startswith(f"{junk}: Cannot tell the format of the input")
    assert all(f"{name} (" in message for name in names)
    with pytest.raises(ValueError, match="unknown format 'word3vec'; the formats are floret"):
        varn.convert(junk, tmp_path / "out.lw", format="word3vec")
    # A file read as another model format fails with that format's reader
    # (a named word-vector format must fit its content: test_word_vectors.py).
    with pytest.raises(varn.VarnError, match=r"floret\.floret: .*\(at byte \d+\)"):
        varn.convert(samples["floret-text"][0], tmp_path / "out.lw", format="fasttext")
    with pytest.raises(varn.VarnError, match=r"line 1: expected the header"):
        varn.convert(samples["older"][0], tmp_path / "out.lw", format="floret-text")
    assert not (tmp_path / "out.lw").exists()


@pytest.mark.parametrize(
    "sample, cut, message",
    [
        ("older", 40,
         r"Cannot read maximum subword length: the file ends too early \(at byte 40\)"),
        ("older", 1000, r"Cannot read .*: the file ends too early \(at byte \d+\)"),
        ("floret", 60, r"Cannot read LR update rate: the file ends too early \(at byte 60\)"),
        ("floret", 200_000, r"Cannot read embeddings: the file ends too early"),
        ("floret-text", 5000, r"Cannot read the floret table: the file ends too early \(at byte"),
    ],
)
def test_truncated_files_name_the_byte(samples, sample, cut, message, tmp_path):
    path = tmp_path / "cut"
    path.write_bytes(open(samples[sample][0], "rb").read()[:cut])
    with pytest.raises(varn.VarnError, match=f"^{path}: {message}"):
        varn.convert(path, tmp_path / "out.lw", format=samples[sample][1])
    assert not (tmp_path / "out.lw").exists()


def test_a_pipe_is_detected_and_read(samples, tmp_path):
    import threading

    path = samples["older"][0]
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def feed():
        # The conversion stops reading after the input matrix: the rest of
        # the model meets a closed pipe.
        try:
            with open(fifo, "wb") as f:
                f.write(open(path, "rb").read())
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=feed)
    writer.start()
    varn.convert(fifo, tmp_path / "piped.lw")
    writer.join()
    varn.convert(path, tmp_path / "file.lw")
    assert (tmp_path / "piped.lw").read_bytes() == (tmp_path / "file.lw").read_bytes()

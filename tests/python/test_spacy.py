"""varn in spaCy pipelines: the varn_vectors component and to_spacy_vectors.

The oracle is spaCy itself: its own tables built by `spacy init vectors`
from the same vectors (word2vec text written by varn.export, and the .floret
export floret writes of its model), with real blank pipelines
(spacy.blank("en"), no model to download).
"""

import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest

spacy = pytest.importorskip("spacy")
floret = pytest.importorskip("floret")

import fasttext_models as fm  # noqa: E402
import varn  # noqa: E402
import varn.spacy as vs  # noqa: E402
from varn_files import train_and_convert  # noqa: E402

TEXTS = [
    "the river runs through the forest .",
    "Über the mountain , a café and a naïve jalapeño",
    "zzqxunknown riverbank  日本語 x",  # unknown words, two spaces: a space token
    "reading writing\n\nsinging",  # a newline token
    "",
]


def cosines(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    na, nb = np.linalg.norm(a, axis=-1), np.linalg.norm(b, axis=-1)
    return np.sum(a * b, axis=-1) / np.where(na * nb > 0, na * nb, 1)


def unit(a):
    a = np.asarray(a, dtype=np.float64)
    n = np.linalg.norm(a, axis=-1, keepdims=True)
    return a / np.where(n > 0, n, 1)


def init_vectors(source, folder, mode="default"):
    """spaCy's own pipeline with the vectors of `source`, from its CLI."""
    subprocess.run([sys.executable, "-m", "spacy", "init", "vectors", "en", str(source),
                    str(folder), "--mode", mode], check=True, capture_output=True)
    return str(folder)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A real fastText model converted by varn, its word2vec text export, a
    floret model trained in floret mode with floret's .floret export, and
    both converted by varn."""
    d = tmp_path_factory.mktemp("spacy")
    _, lw, _ = train_and_convert(d)
    vec = d / "model.vec"
    varn.export(lw, vec, "word2vec-text")
    model = fm.retry_on_nan(lambda: floret.train_unsupervised(
        str(d / "corpus.txt"), model="skipgram", mode="floret", hashCount=2, dim=16,
        bucket=5000, minn=3, maxn=5, minCount=1, epoch=2, thread=1, verbose=0))
    model.save_model(str(d / "floret.bin"))
    model.save_floret_vectors(str(d / "floret.floret"))
    varn.convert(d / "floret.bin", d / "floret.lw")
    varn.convert(d / "floret.floret", d / "floret-text.lw")
    return {"lw": lw, "vec": str(vec), "floret_bin_lw": str(d / "floret.lw"),
            "floret_text": str(d / "floret.floret"), "floret_lw": str(d / "floret-text.lw"),
            "dir": d}


def pipeline(path, **config):
    """A blank English pipeline with another component before ours."""
    nlp = spacy.blank("en")
    nlp.add_pipe("sentencizer")
    nlp.add_pipe("varn_vectors", config={"path": str(path), **config})
    return nlp


def assert_doc_is_the_files(doc, emb, attr="orth_"):
    """Token, span and doc vectors, has_vector, vector_norm and similarity,
    against the file's own lookup of the tokens."""
    words = [getattr(t, attr) for t in doc]
    expected, found = emb.lookup(words)
    space = np.array([w.isspace() for w in words], dtype=bool)
    expected[space] = 0
    found = found & ~space
    if len(doc):
        np.testing.assert_array_equal(np.array([t.vector for t in doc]), expected)
    assert [t.has_vector for t in doc] == found.tolist()
    np.testing.assert_allclose([t.vector_norm for t in doc],
                               np.linalg.norm(expected, axis=1), atol=1e-6)
    mean = expected.mean(axis=0) if len(doc) else np.zeros(emb.dims)
    np.testing.assert_allclose(doc.vector, mean, atol=1e-6)
    assert doc.has_vector == bool(found.any())
    assert doc.vector_norm == pytest.approx(np.linalg.norm(mean), abs=1e-6)
    for start, end in ((0, 1), (1, 3), (0, len(doc))):
        if end <= len(doc) and start < end:
            span = doc[start:end]
            np.testing.assert_allclose(span.vector, expected[start:end].mean(axis=0), atol=1e-6)
            assert span.has_vector == bool(found[start:end].any())
            assert span.vector_norm == pytest.approx(
                np.linalg.norm(expected[start:end].mean(axis=0)), abs=1e-6)
    with_vectors = [i for i in range(len(doc)) if np.any(expected[i])]
    for i in with_vectors[:3]:
        for j in with_vectors[-3:]:
            assert doc[i].similarity(doc[j]) == pytest.approx(
                cosines(expected[i], expected[j]), abs=1e-6)
    if len(with_vectors) > 2:
        assert doc.similarity(doc[0:2]) == pytest.approx(
            cosines(mean, expected[0:2].mean(axis=0)), abs=1e-6)


# ---- the component --------------------------------------------------------------------


def test_import_varn_imports_no_spacy():
    code = "import sys, varn; print('spacy' in sys.modules, 'varn.spacy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    assert out.split() == ["False", "False"]


@pytest.mark.parametrize("text", TEXTS)
def test_token_span_and_doc_vectors_are_the_files(files, text):
    emb = varn.load(files["lw"])
    nlp = pipeline(files["lw"])
    assert nlp.pipe_names == ["sentencizer", "varn_vectors"]
    assert_doc_is_the_files(nlp(text), emb)


def test_lookups_by_lower_case_and_batches(files):
    emb = varn.load(files["lw"])
    nlp = pipeline(files["lw"], attr="LOWER")
    for doc in nlp.pipe(TEXTS * 3, batch_size=4):
        assert_doc_is_the_files(doc, emb, attr="lower_")
    with pytest.raises(ValueError, match="attr"):
        pipeline(files["lw"], attr="POS")


def test_file_without_subwords_leaves_unknown_tokens_without_vectors(files, tmp_path):
    varn.convert(files["vec"], tmp_path / "words.lw")
    emb = varn.load(tmp_path / "words.lw")
    doc = pipeline(tmp_path / "words.lw")("the river zzqxunknown")
    assert [t.has_vector for t in doc] == [True, True, False]
    assert not doc[2].vector.any() and doc[2].vector_norm == 0
    with pytest.warns(UserWarning, match="W008"):
        assert doc[0].similarity(doc[2]) == 0.0
    assert_doc_is_the_files(doc, emb)


def test_docs_made_from_docs_get_their_own_vectors(files):
    emb = varn.load(files["lw"])
    doc = pipeline(files["lw"])("the river runs through the forest")
    assert_doc_is_the_files(doc, emb)
    # A span made a Doc shares the hooks of its Doc; a copy too.
    part = doc[3:6].as_doc()
    assert part.user_token_hooks is doc.user_token_hooks
    assert_doc_is_the_files(part, emb)
    assert_doc_is_the_files(doc.copy(), emb)
    with doc.retokenize() as retokenizer:
        retokenizer.merge(doc[1:3])
    assert doc[1].text == "river runs"
    assert_doc_is_the_files(doc, emb)


def test_floret_vectors_are_spacys_floret_vectors(files, tmp_path):
    # spaCy's own floret table from floret's .floret export, and varn's
    # conversion of the same export.
    theirs = spacy.load(init_vectors(files["floret_text"], tmp_path / "floret", "floret"))
    assert theirs.vocab.vectors.mode == "floret"
    ours = pipeline(files["floret_lw"])
    emb = varn.load(files["floret_lw"])
    for text in TEXTS[:3]:
        a, b = ours(text), theirs(text)
        words = [t for t in a if not t.is_space]
        # spaCy's floret vector is the mean of the word's rows; the file's
        # is that mean scaled to unit length.
        expected = unit([b[t.i].vector for t in words])
        np.testing.assert_allclose([t.vector for t in words], expected, atol=1e-5)
        assert all(t.has_vector for t in words)
        for t, u in zip(words, words[1:], strict=False):
            assert t.similarity(u) == pytest.approx(b[t.i].similarity(b[u.i]), abs=1e-5)
        assert_doc_is_the_files(a, emb)


def test_most_similar_asks_the_file(files):
    nlp = pipeline(files["lw"])
    component = nlp.get_pipe("varn_vectors")
    emb = varn.load(files["lw"])
    doc = nlp("the river and the forest")
    cases = [
        (dict(positive="river", topn=3), dict(positive="river", topn=3)),
        (dict(positive=["river", "forest"], negative=["the"], topn=4),
         dict(positive=["river", "forest"], negative=["the"], topn=4)),
        (dict(positive=doc[1], topn=5), dict(positive=doc[1].vector, topn=5)),
        (dict(positive=[doc[1:3], (doc[4], 0.5)]),
         dict(positive=[doc[1:3].vector, (doc[4].vector, 0.5)])),
        (dict(positive=doc, restrict_vocab=20), dict(positive=doc.vector, restrict_vocab=20)),
        (dict(positive=[("river", 2.0), doc[4]], negative=[("the", -0.5)], topn=3),
         dict(positive=[("river", 2.0), doc[4].vector], negative=[("the", -0.5)], topn=3)),
    ]
    for ours, reference in cases:
        assert component.most_similar(**ours) == emb.most_similar(**reference)
    assert component.most_similar("river", topn=3)[0][0] != "river"
    # A floret file holds no words to answer with: the file's error.
    floret_component = pipeline(files["floret_lw"]).get_pipe("varn_vectors")
    floret_emb = varn.load(files["floret_lw"])
    with pytest.raises(varn.NoWordListError, match="no word list"):
        floret_component.most_similar(floret_emb["river"], topn=3)


# ---- saving, loading, pickling ------------------------------------------------------------


def saved_files(folder):
    return sorted(os.listdir(folder))


def test_to_disk_and_load_by_path(files, tmp_path, monkeypatch):
    emb = varn.load(files["lw"])
    monkeypatch.chdir(files["dir"])
    nlp = pipeline("model.lw")  # a relative path, as users write it
    nlp.to_disk(tmp_path / "pipe")
    assert saved_files(tmp_path / "pipe" / "varn_vectors") == ["varn_vectors.json"]
    monkeypatch.chdir(tmp_path)  # elsewhere, the saved absolute path is used
    loaded = spacy.load(tmp_path / "pipe")
    assert loaded.pipe_names == ["sentencizer", "varn_vectors"]
    assert loaded.get_pipe("varn_vectors").path == files["lw"]
    assert_doc_is_the_files(loaded(TEXTS[1]), emb)
    # A path given when loading wins over the saved one.
    other = tmp_path / "other.lw"
    varn.convert(files["vec"], other)
    overridden = spacy.load(tmp_path / "pipe",
                            config={"components": {"varn_vectors": {"path": str(other)}}})
    assert overridden.get_pipe("varn_vectors").path == str(other)


def test_to_disk_with_a_copy(files, tmp_path):
    source = tmp_path / "source.lw"
    source.write_bytes(open(files["lw"], "rb").read())
    emb = varn.load(files["lw"])
    pipeline(source, copy=True).to_disk(tmp_path / "pipe")
    folder = tmp_path / "pipe" / "varn_vectors"
    assert saved_files(folder) == ["varn_vectors.json", "vectors.lw"]  # no temporary left
    assert (folder / "vectors.lw").read_bytes() == source.read_bytes()
    source.unlink()
    loaded = spacy.load(tmp_path / "pipe")
    assert loaded.get_pipe("varn_vectors").path == str(folder / "vectors.lw")
    assert_doc_is_the_files(loaded(TEXTS[0]), emb)
    # Saved again into its own folder: the copy is the file itself.
    loaded.to_disk(tmp_path / "pipe")
    assert saved_files(folder) == ["varn_vectors.json", "vectors.lw"]
    assert_doc_is_the_files(spacy.load(tmp_path / "pipe")(TEXTS[0]), emb)


def test_missing_or_damaged_files_are_named(files, tmp_path):
    missing = tmp_path / "missing.lw"
    nlp = pipeline(missing)
    with pytest.raises(FileNotFoundError, match="missing.lw") as e:
        nlp("the river")
    assert e.value.filename == str(missing)

    damaged = tmp_path / "damaged.lw"
    damaged.write_bytes(b"LxWv" + bytes(100))
    with pytest.raises(varn.VarnError, match="damaged.lw"):
        pipeline(damaged)

    # A pipeline saved by path whose file is gone.
    kept = tmp_path / "kept.lw"
    kept.write_bytes(open(files["lw"], "rb").read())
    pipeline(kept).to_disk(tmp_path / "by-path")
    pipeline(kept, copy=True).to_disk(tmp_path / "by-copy")
    kept.unlink()
    with pytest.raises(FileNotFoundError, match="kept.lw") as e:
        spacy.load(tmp_path / "by-path")
    assert e.value.filename == str(kept) and "copy = true" in str(e.value)

    # A pipeline whose copy was damaged, or whose settings were.
    copy = tmp_path / "by-copy" / "varn_vectors" / "vectors.lw"
    copy.write_bytes(copy.read_bytes()[:1000])
    with pytest.raises(varn.VarnError, match="vectors.lw"):
        spacy.load(tmp_path / "by-copy")
    (tmp_path / "by-copy" / "varn_vectors" / "varn_vectors.json").write_text("[1, 2]")
    with pytest.raises(varn.VarnError, match="varn_vectors.json"):
        spacy.load(tmp_path / "by-copy")


def test_pickles_as_the_path(files):
    nlp = pipeline(files["lw"])
    component = nlp.get_pipe("varn_vectors")
    data = pickle.dumps(component)
    assert len(data) < 1000 and files["lw"].encode() in data
    again = pickle.loads(data)
    assert again.path == files["lw"] and again.embeddings is not component.embeddings
    # A Doc pickles its hooks along, the component as its path.
    doc = pickle.loads(pickle.dumps(nlp(TEXTS[0])))
    assert_doc_is_the_files(doc, varn.load(files["lw"]))


def test_unpickled_component_maps_its_file_when_first_needed(files, tmp_path):
    path = tmp_path / "moved.lw"
    path.write_bytes(open(files["lw"], "rb").read())
    nlp = pipeline(path)
    data = pickle.dumps(nlp)
    path.rename(tmp_path / "elsewhere.lw")
    # A worker that never asks for a vector never needs the file...
    again = pickle.loads(data)
    doc = again("the river")
    # ... the first vector asked for names it.
    with pytest.raises(FileNotFoundError, match="moved.lw"):
        _ = doc.vector


def test_nlp_pipe_with_two_processes(files):
    emb = varn.load(files["lw"])
    nlp = pipeline(files["lw"])
    texts = TEXTS[:4] * 10
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        docs = list(nlp.pipe(texts, n_process=2, batch_size=4))
    assert [d.text for d in docs] == texts
    # spaCy sends the Docs back without their hooks: the component puts
    # them back.
    component = nlp.get_pipe("varn_vectors")
    for doc in docs:
        assert doc.user_hooks == {}
        assert_doc_is_the_files(component(doc), emb)


SPAWNED = """
import multiprocessing, sys, numpy as np, spacy, varn
if __name__ == "__main__":
    multiprocessing.set_start_method("spawn")
    nlp = spacy.blank("en")
    nlp.add_pipe("varn_vectors", config={"path": sys.argv[1]})
    texts = ["the river", "a naïve zzqxunknown forest"] * 4
    docs = [nlp.get_pipe("varn_vectors")(d) for d in nlp.pipe(texts, n_process=2, batch_size=2)]
    emb = varn.load(sys.argv[1])
    for d in docs:
        assert np.array_equal(np.array([t.vector for t in d]), emb.lookup([t.text for t in d])[0])
    print("ok", len(docs))
"""


def test_nlp_pipe_with_spawned_processes(files, tmp_path):
    # Workers that are started afresh get the pipeline pickled: the
    # component goes as the file's path.
    script = tmp_path / "spawned.py"
    script.write_text(SPAWNED)
    out = subprocess.run([sys.executable, str(script), files["lw"]], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok", "8"]


# ---- spaCy's own table -----------------------------------------------------------------


def test_to_spacy_vectors_is_spacys_table_of_the_export(files, tmp_path):
    emb = varn.load(files["lw"])
    table = vs.to_spacy_vectors(emb)
    theirs = spacy.load(init_vectors(files["vec"], tmp_path / "pipe")).vocab.vectors
    assert table.mode == "default" and table.shape == theirs.shape == (len(emb), emb.dims)
    words = list(emb.vocab)
    for word in words:
        np.testing.assert_array_equal(table[word], theirs[word])
    np.testing.assert_allclose(unit(table.get_batch(words)), emb.lookup(words)[0], atol=1e-6)
    # The table in a pipeline of spaCy's own.
    nlp = spacy.blank("en")
    nlp.vocab.vectors = vs.to_spacy_vectors(files["lw"])
    doc = nlp("the river zzqxunknown")
    assert [t.has_vector for t in doc] == [True, True, False]
    np.testing.assert_array_equal(doc[1].vector, theirs["river"])


def test_to_spacy_vectors_of_floret_files(files, tmp_path):
    theirs = spacy.load(init_vectors(files["floret_text"], tmp_path / "floret", "floret"))
    reference = theirs.vocab.vectors
    words = ["the", "river", "naïve", "zzqxunknown", "日本語", "x", "riverbank"]
    for path in (files["floret_lw"], files["floret_bin_lw"]):
        emb = varn.load(path)
        table = vs.to_spacy_vectors(path)
        assert table.mode == "floret"
        settings = ("minn", "maxn", "hash_count", "hash_seed", "bow", "eow")
        assert ([getattr(table, s) for s in settings]
                == [getattr(reference, s) for s in settings] == [3, 5, 2, vs.FLORET_SEED, "<", ">"])
        assert table.shape == reference.shape == (5000, 16)
        # The rows are the file's: spaCy's vectors point where the file's do.
        np.testing.assert_allclose(unit(table.get_batch(words)), emb.lookup(words)[0],
                                   atol=1e-5)
    # From the same export, spaCy's table and varn's are the same rows.
    np.testing.assert_array_equal(vs.to_spacy_vectors(files["floret_lw"]).data, reference.data)


@pytest.mark.parametrize("source, mode, match", [
    ("lw", "floret", "floret hashing"),
    ("floret_lw", "default", "holds no words"),
    ("lw", "other", "mode must be"),
])
def test_to_spacy_vectors_refuses_what_the_file_cannot_give(files, source, mode, match):
    with pytest.raises(ValueError, match=match):
        vs.to_spacy_vectors(files[source], mode=mode)


def test_to_spacy_vectors_of_a_quantized_file(tmp_path):
    from varn_files import write_quantized

    path, words, _ = write_quantized(tmp_path / "q.lw")
    emb = varn.load(path)
    table = vs.to_spacy_vectors(emb)
    rows, _ = emb.lookup(words)  # rebuilt from the codes: the file's only way to its rows
    if emb.norms is not None:
        rows *= emb.norms[:, None]
    assert table.shape == (len(words), emb.dims)
    np.testing.assert_allclose(table.get_batch(words), rows, rtol=1e-6)

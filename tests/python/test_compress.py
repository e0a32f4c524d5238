"""varn.compress and `varn compress`: the most frequent words and the n-gram
rows most words use, as an explicit n-gram vocabulary, dense or quantized.

The oracles are the small real fastText model the file was converted from
(get_subwords for a word's n-grams and rows, get_input_vector for the rows)
and the compressed file's own bytes (its word list, n-gram entries and
quantized chunk, parsed here); the file is read back through both modules.
Bad requests fail before anything is written."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import _varn
import fasttext_models as fm
import varn
from lwfile import EXPLICIT_VOCAB, simple_file
from lwfile_quantized import parse_quantized, read_chunks, reconstruct


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A real fastText model (16 dimensions, 20,000 buckets) over words of a
    skewed frequency, converted with varn: (directory, dense file, fastText
    model)."""
    where = tmp_path_factory.mktemp("compress")
    dense, ft = fm.skewed_model(where, seed=11, distinct=1500, longest=9, tokens=40_000)
    return where, dense, ft


def explicit_chunk(path):
    """(words, [(n-gram, stored index)], min_n, max_n) parsed from the bytes
    of the file's ExplicitSubwordVocab chunk."""
    data = open(path, "rb").read()
    pos, _ = read_chunks(data)[EXPLICIT_VOCAB]
    n, m, min_n, max_n = struct.unpack_from("<QQII", data, pos)
    pos += 24

    def string():
        nonlocal pos
        (k,) = struct.unpack_from("<I", data, pos)
        pos += 4 + k
        return data[pos - k:pos].decode("utf-8")

    words = [string() for _ in range(n)]
    entries = []
    for _ in range(m):
        gram = string()
        entries.append((gram, struct.unpack_from("<Q", data, pos)[0]))
        pos += 8
    return words, entries, min_n, max_n


def unit(v):
    return v / np.linalg.norm(v)


def unknown_words(ft, count=40):
    vocab = set(ft.words)
    made = [w + "zq" for w in ft.words[:count]] + ["q" + w for w in ft.words[-count:]]
    return [w for w in made if w not in vocab]


@pytest.mark.parametrize("bytes_per_row, opq", [(None, None), (4, False), (4, True)],
                         ids=["dense", "quantized", "opq"])
def test_kept_words_and_unknown_words_follow_the_source(model, bytes_per_row, opq):
    """Without the refit, kept words are the source's first words with their
    rows (exactly when dense, as the codes rebuild them when quantized);
    every other word is the unit sum of the rows of its n-grams that the file
    lists, and those rows are the fastText model's rows of these n-grams."""
    where, dense, ft = model
    src = varn.load(dense)
    out = str(where / f"c-{bytes_per_row}-{opq}.lw")
    lines = []
    report = varn.compress(dense, out, words=150, ngrams=1200, bytes_per_row=bytes_per_row,
                           opq=opq, fit=False, threads=1, progress=lines.append)
    assert report.opq is bool(opq) and report.fit_strength is None
    assert lines[-2:] == [f"Writing {out}", "Done"]
    assert (report.words, report.ngram_rows, report.bytes_per_row) == (150, 1200, bytes_per_row)
    words, entries, min_n, max_n = explicit_chunk(out)
    assert words == list(src.vocab)[:150] == ft.words[:150]
    assert (min_n, max_n) == (3, 6)
    assert sorted({i for _, i in entries}) == list(range(1200))
    listed = dict(entries)
    c = varn.load(out)
    assert c.vocab_kind == "ExplicitSubwordVocab" and c.shape == (150 + 1200, 16)
    np.testing.assert_array_equal(c.norms, src.norms[:150])

    # The file's rows, as its chunk gives them.
    if bytes_per_row is None:
        rows = np.asarray(c.vectors)  # word rows; n-gram rows below through lookups
        np.testing.assert_array_equal(rows, src.vectors[:150])
        row_of = None
    else:
        data = open(out, "rb").read()
        row_of = reconstruct(*parse_quantized(data))
        vectors, _ = c.lookup(words)
        np.testing.assert_allclose(vectors, row_of[:150], atol=1e-5)
        assert np.mean(np.einsum("ij,ij->i", unit_rows(vectors), src.vectors[:150])) > 0.8

    dropped = ft.words[150:190] + unknown_words(ft)
    for word in dropped:
        grams, ids = ft.get_subwords(word)
        # Ids below the word count are the word's own row, not an n-gram's.
        pairs = [(g, i) for g, i in zip(grams, ids, strict=True)
                 if i >= len(ft.words) and g in listed]
        if not pairs:
            assert word not in c
            continue
        if row_of is None:
            expected = unit(np.sum([ft.get_input_vector(i) for _, i in pairs], axis=0))
        else:
            expected = unit(np.sum([row_of[150 + listed[g]] for g, _ in pairs], axis=0))
            # Each listed n-gram's row encodes the fastText row of that n-gram.
            for g, i in pairs[:3]:
                assert np.dot(unit(row_of[150 + listed[g]]), unit(ft.get_input_vector(i))) > 0.7
        np.testing.assert_allclose(c[word], expected, atol=2e-6)
        # The same through _varn.
        arr = np.zeros(16, np.float32)
        assert _varn.LwModel(out).load_embedding(word, arr)
        np.testing.assert_allclose(arr, c[word], atol=1e-6)
    if row_of is None:
        # Dense rows are the fastText model's rows of the listed n-grams.
        matrix = varn._native._dense_rows(c)
        for gram, index in entries[:300]:
            np.testing.assert_array_equal(matrix[150 + index],
                                          ft.get_input_vector(ft.get_subword_id(gram)))


@pytest.mark.parametrize("centroids", [16, 2])
def test_fewer_centroids_are_faiss_codes_one_to_a_byte(model, centroids):
    """With fewer than 256 centroids faiss packs its codes into bit strings;
    the file holds them one to a byte, and a row rebuilds as faiss decodes
    its codes: the codes are those faiss gives the kept rows' directions
    with the file's codebooks, and both modules answer the decoded rows
    times their norms."""
    faiss = pytest.importorskip("faiss")
    where, dense, ft = model
    out = str(where / f"k{centroids}.lw")
    report = varn.compress(dense, out, words=150, ngrams=1200, bytes_per_row=4,
                           centroids=centroids, fit=False, threads=1)
    assert (report.bytes_per_row, report.centroids) == (4, centroids)
    codebooks, codes, projection, norms = parse_quantized(open(out, "rb").read())
    assert codebooks.shape == (4, centroids, 4) and projection is None
    assert codes.max() < centroids

    # faiss's quantizer with the file's codebooks.
    pq = faiss.ProductQuantizer(16, 4, centroids.bit_length() - 1)
    faiss.copy_array_to_vector(np.ascontiguousarray(codebooks, np.float32).ravel(), pq.centroids)
    src = varn._native._dense_rows(varn.load(dense))
    words, entries, _, _ = explicit_chunk(out)
    source_rows = list(range(150)) + [None] * 1200
    for gram, index in entries:
        source_rows[150 + index] = ft.get_subword_id(gram)
    rows = np.array([src[r] for r in source_rows], np.float32)
    directions = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    packed = pq.compute_codes(directions)
    assert packed.shape[1] == (4 * pq.nbits + 7) // 8
    np.testing.assert_array_equal(varn._quantize.compute_codes(pq, directions), codes)
    decoded = pq.decode(packed) * norms[:, None]
    c = varn.load(out)
    np.testing.assert_allclose(c.lookup(words)[0], decoded[:150], rtol=1e-6, atol=1e-6)
    arr = np.zeros(16, np.float32)
    listed = dict(entries)
    for word in ft.words[150:170] + unknown_words(ft, 10):
        grams, ids = ft.get_subwords(word)
        # Ids below the word count are the word's own row, not an n-gram's.
        hit = [listed[g] for g, i in zip(grams, ids, strict=True)
               if i >= len(ft.words) and g in listed]
        if not hit:
            continue
        expected = unit(decoded[[150 + i for i in hit]].sum(axis=0))
        assert _varn.LwModel(out).load_embedding(word, arr)
        np.testing.assert_allclose(arr, expected, atol=2e-6)
        np.testing.assert_allclose(c[word], expected, atol=2e-6)


@pytest.mark.parametrize("rows", [[], ["--bytes-per-row", "4"]], ids=["dense", "quantized"])
def test_refit_brings_words_closer_to_fasttext(model, tmp_path, rows):
    """By default the kept n-gram rows (and a quantizer's codebooks) are
    refitted to the vocabulary words: the vocabulary words that are not kept
    come closer to fastText's get_word_vector than with the source's rows
    (--no-fit); dense kept words keep their rows; the file answers alike
    through _varn; the summary and `varn info` say which was done."""
    _, dense, ft = model
    unknown = unknown_words(ft)
    dropped = ft.words[100:]

    def mean_cosine(emb, words):
        return np.mean([np.dot(unit(emb[w]), unit(ft.get_word_vector(w))) for w in words
                        if w in emb])

    cosines, infos = {}, {}
    for fit in (True, False):
        out = str(tmp_path / f"fit-{fit}.lw")
        flags = [] if fit else ["--no-fit"]
        run = subprocess.run([sys.executable, "-m", "varn", "compress", dense, out, "--words",
                              "100", "--ngrams", "300", "--threads", "1", *rows, *flags],
                             capture_output=True, text=True, check=True)
        assert ("refitted" in run.stdout) is fit
        infos[fit] = subprocess.run([sys.executable, "-m", "varn", "info", out],
                                    capture_output=True, text=True, check=True).stdout
        c = varn.load(out)
        assert c.metadata["compression"]["ngram_rows_fit"].startswith(
            "refitted" if fit else "the source's rows")
        if not rows:
            np.testing.assert_array_equal(c.vectors, varn.load(dense).vectors[:100])
        arr = np.zeros(16, np.float32)
        for word in unknown[:10]:
            assert _varn.LwModel(out).load_embedding(word, arr) is (word in c)
            if word in c:
                np.testing.assert_allclose(arr, c[word], atol=1e-6)
        cosines[fit] = (mean_cosine(c, dropped), mean_cosine(c, unknown))
    # This small model's vectors are close to one direction: what is left to
    # 1 is what counts. Unknown words are not fitted; they stay as close.
    assert 1 - cosines[True][0] < 0.8 * (1 - cosines[False][0])
    assert cosines[True][1] == pytest.approx(cosines[False][1], abs=1e-3)
    assert "(refitted)" in infos[True] and "(refitted)" not in infos[False]


def unit_rows(a):
    return a / np.linalg.norm(a, axis=1, keepdims=True)


def test_ngrams_follows_fasttext(model):
    """Embeddings._ngrams lists a word's n-grams and rows as fastText's
    get_subwords does (rows after the words), for known and unknown words;
    fastText orders a start position's n-grams shortest first, the file's
    vocabulary longest first."""
    _, dense, ft = model
    src = varn.load(dense)
    # fastText gives its end-of-sentence token no n-grams.
    words = [w for w in ft.words[:6] if w != "</s>"] + unknown_words(ft, 5)
    grams, rows, counts = src._ngrams(words)
    at = 0
    for word, count in zip(words, counts, strict=True):
        subs, ids = ft.get_subwords(word)
        expected = [(g, i) for g, i in zip(subs, ids, strict=True) if i >= len(ft.words)]
        got = list(zip(grams[at:at + count], (rows[at:at + count] - len(src)).tolist(),
                       strict=True))
        assert sorted(got) == sorted((g, i - len(ft.words)) for g, i in expected)
        at += count
    with pytest.raises(varn.VarnError, match="no subword units"):
        varn.load(simple_path_of(model))._ngrams(["a"])


def simple_path_of(model):
    where, _, _ = model
    path = where / "simple.lw"
    if not path.exists():
        simple_file(["a", "b", "c"], np.eye(3, 4, dtype=np.float32)).write(path)
    return str(path)


def test_size_is_met_and_the_file_is_ordinary(model, tmp_path):
    """`varn compress --size` writes a file within the size and says what it
    chose; `varn info` describes it; it exports its known words and
    quantizes like any dense file."""
    _, dense, ft = model
    out = tmp_path / "s.lw"
    size = os.path.getsize(dense) // 8
    run = subprocess.run([sys.executable, "-m", "varn", "compress", dense, str(out),
                          "--size", str(size), "--threads", "1"],
                         capture_output=True, text=True, check=True)
    assert 0 < os.path.getsize(out) <= size
    assert "compressed" in run.stdout and "chosen for" in run.stdout
    assert "mean cosine" in run.stdout and "top-10 overlap" in run.stdout
    # The search trains its estimates on small samples on purpose: faiss is
    # not let to warn about each of them.
    assert "WARNING" not in run.stderr
    info = subprocess.run([sys.executable, "-m", "varn", "info", str(out)],
                          capture_output=True, text=True, check=True).stdout
    assert "compressed" in info and "smaller than its source" in info
    c = varn.load(out)
    vec = tmp_path / "s.vec"
    varn.export(str(out), str(vec), "word2vec-text")
    lines = vec.read_text().splitlines()
    assert lines[0] == f"{len(c)} 16" and len(lines) == len(c) + 1
    assert [w for w, _ in c.most_similar(c.vocab[0], topn=3)] == [
        w for w, _ in c.most_similar(c[c.vocab[0]], topn=4)][1:]
    # All words and every n-gram row in use, dense, then quantized.
    full = tmp_path / "full.lw"
    report = varn.compress(dense, full)
    assert report.bytes_per_row is None and report.cosine_known == pytest.approx(1)
    q = tmp_path / "full.q.lw"
    varn.quantize(str(full), str(q), threads=1)
    qe = varn.load(q)
    assert (qe.vocab_kind, qe.storage_kind) == ("ExplicitSubwordVocab", "MmapQuantizedArray")
    word = unknown_words(ft, 1)[0]
    assert np.dot(qe[word], varn.load(full)[word]) > 0.9


@pytest.mark.parametrize("kwargs, error, match", [
    ({"size": 1000}, ValueError, "below what any setting reaches"),
    ({"words": 0}, ValueError, "words: expected 1 to"),
    ({"words": 10**6}, ValueError, "words: expected 1 to"),
    ({"ngrams": 0}, ValueError, "ngrams: expected 1 to"),
    ({"ngrams": 10**6}, ValueError, "ngrams: expected 1 to"),
    ({"size": "1MB", "words": 10}, ValueError, "either a size"),
    ({"bytes_per_row": 3}, ValueError, "must divide the dimension"),
    ({"bytes_per_row": 4, "centroids": 100}, ValueError, "power of two from 2 to 256"),
    ({"bytes_per_row": 4, "centroids": 512}, ValueError, "power of two from 2 to 256"),
    ({"bytes_per_row": 4, "centroids": 1}, ValueError, "power of two from 2 to 256"),
    ({"bytes_per_row": 4, "centroids": True}, TypeError, "centroids: expected an int"),
    ({"size": "big"}, ValueError, "expected a size"),
    ({"simple": True, "ngrams": 5}, varn.VarnError, "no subword units"),
])
def test_bad_requests_write_nothing(model, tmp_path, kwargs, error, match):
    _, dense, _ = model
    source = simple_path_of(model) if kwargs.pop("simple", False) else dense
    out = tmp_path / "out.lw"
    with pytest.raises(error, match=match):
        varn.compress(source, out, **kwargs)
    assert not out.exists()
    assert os.listdir(tmp_path) == []

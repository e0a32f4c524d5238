"""word2vec binary and text vectors (word2vec text, fastText .vec, GloVe) into
embeddings files and back out, against gensim: the files gensim ships in its
test data and files gensim's save_word2vec_format writes are the inputs, and
gensim's load_word2vec_format gives the vectors they must hold."""

import os
import pathlib
import re
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import varn
from children import finish, python, varn_cli

gensim_models = pytest.importorskip("gensim.models")
KeyedVectors = gensim_models.KeyedVectors

TEST_DATA = pathlib.Path(gensim_models.__file__).parent.parent / "test" / "test_data"

# (file in gensim's test data, our format, how gensim reads it)
GENSIM_FILES = [
    ("test_glove.txt", "glove", dict(binary=False, no_header=True)),
    ("lee_fasttext.vec", "word2vec-text", dict(binary=False)),
    ("crime-and-punishment.vec", "word2vec-text", dict(binary=False)),
    ("toy-model.vec", "word2vec-text", dict(binary=False)),
    ("high_precision.kv.txt", "word2vec-text", dict(binary=False)),
    ("EN.1-10.cbow1_wind5_hs0_neg10_size300_smpl1e-05.txt", "word2vec-text", dict(binary=False)),
    ("euclidean_vectors.bin", "word2vec-binary", dict(binary=True)),
    ("high_precision.kv.bin", "word2vec-binary", dict(binary=True)),
    ("poincare_vectors.bin", "word2vec-binary", dict(binary=True)),
]


def original_vectors(emb):
    """The words of a converted file and their vectors as the source had
    them: the unit rows times the norms."""
    words = list(emb.vocab)
    vectors, found = emb.lookup(words)
    assert found.all()
    return words, vectors * emb.norms[:, None]


def assert_same_vectors(emb, kv, rtol=1e-5, atol=1e-7):
    words, vectors = original_vectors(emb)
    assert words == list(kv.index_to_key)
    assert vectors.shape == kv.vectors.shape
    np.testing.assert_allclose(vectors, kv.vectors, rtol=rtol, atol=atol)
    unit = emb.lookup(words)[0]
    norms = np.linalg.norm(unit, axis=1)
    np.testing.assert_allclose(norms[emb.norms > 0], 1, rtol=1e-5)


@pytest.mark.parametrize("name, fmt, how", GENSIM_FILES, ids=[f[0] for f in GENSIM_FILES])
def test_gensim_test_data_converts_to_what_gensim_reads(tmp_path, name, fmt, how):
    source = TEST_DATA / name
    kv = KeyedVectors.load_word2vec_format(source, **how)
    out = tmp_path / "out.lw"
    varn.convert(source, out)  # the format told from the content
    emb = varn.load(out)
    assert emb.vocab_kind == "SimpleVocab"
    assert_same_vectors(emb, kv)
    meta = emb.metadata
    assert meta["source_format"] == fmt
    assert meta["dims"] == kv.vector_size
    assert meta["words"] == len(kv)


# Every model and vector file in gensim's test data, told apart from its
# content: word vectors never for a fastText-family model, nor the reverse.
@pytest.mark.parametrize("name, fmt", [
    ("lee_fasttext.bin", "fasttext"),  # the older layout, without magic
    ("cp852_fasttext.bin", "fasttext"),
    ("lee_fasttext_new.bin", "fasttext"),
    ("toy-model.bin", "fasttext"),
    ("crime-and-punishment.bin", "fasttext"),
    ("pang_lee_polarity_fasttext.bin", "fasttext"),  # a classifier
    ("euclidean_vectors.bin", "word2vec-binary"),
    ("high_precision.kv.bin", "word2vec-binary"),
    ("poincare_vectors.bin", "word2vec-binary"),
    ("test_glove.txt", "glove"),
    ("OPUS_en_it_europarl_train_one2ten.txt", None),  # word pairs
    ("crime-and-punishment.txt", None),  # prose
    ("varembed_morfessor.bin", None),  # a pickle
])
def test_real_files_are_told_apart(tmp_path, name, fmt):
    source = TEST_DATA / name
    out = tmp_path / "out.lw"
    if fmt is None:
        with pytest.raises(varn.VarnError, match="Cannot tell the format of the input"):
            varn.convert(source, out)
        return
    varn.convert(source, out, supervised=True)
    # Current fastText models convert as build_model does, without it.
    assert varn.load(out).metadata.get("source_format", "fasttext") == fmt


def test_a_file_shorter_than_its_header_is_refused_as_gensim_refuses_it(tmp_path):
    source = TEST_DATA / "pretrained.vec"  # says 3 words, holds 1
    with pytest.raises(EOFError):
        KeyedVectors.load_word2vec_format(source)
    with pytest.raises(varn.VarnError, match="at line 3: the file ends after 1 rows, the header "
                                             "announces 3"):
        varn.convert(source, tmp_path / "out.lw", "word2vec-text")


def random_keyed_vectors(n=300, dims=24, seed=5):
    rng = np.random.default_rng(seed)
    words = (["the", "über", "日本語", "naïve", "a", "Ω", "x" * 300]
             + [f"w{i}" for i in range(n - 7)])
    kv = KeyedVectors(dims)
    vectors = rng.standard_normal((n, dims)).astype(np.float32)
    vectors[3] = 0  # a zero vector keeps norm 0
    kv.add_vectors(words, vectors)
    return kv


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "text"])
def test_files_gensim_writes(tmp_path, binary):
    kv = random_keyed_vectors()
    source = tmp_path / ("v.bin" if binary else "v.txt")
    kv.save_word2vec_format(source, binary=binary)
    out = tmp_path / "v.lw"
    varn.convert(source, out)
    emb = varn.load(out)
    assert emb.metadata["source_format"] == ("word2vec-binary" if binary else "word2vec-text")
    assert_same_vectors(emb, KeyedVectors.load_word2vec_format(source, binary=binary))
    assert emb.norms[3] == 0
    # Unit rows answer similarity queries as gensim does.
    best = emb.most_similar("the", topn=3)
    expected = kv.most_similar("the", topn=3)
    assert [w for w, _ in best] == [w for w, _ in expected]
    np.testing.assert_allclose([s for _, s in best], [s for _, s in expected], rtol=1e-4)


def test_word2vec_tool_layout_with_line_ends(tmp_path):
    """The word2vec C tool ends every vector with a line end; gensim does
    not write one. Both read alike."""
    kv = random_keyed_vectors(n=20, dims=3)
    source = tmp_path / "c.bin"
    with open(source, "wb") as f:
        f.write(b"20 3\n")
        for word, vector in zip(kv.index_to_key, kv.vectors, strict=True):
            f.write(word.encode() + b" " + vector.astype("<f4").tobytes() + b"\n")
    varn.convert(source, tmp_path / "c.lw", "word2vec-binary")
    assert_same_vectors(varn.load(tmp_path / "c.lw"),
                        KeyedVectors.load_word2vec_format(source, binary=True))


def test_duplicate_words_keep_their_first_vector_as_in_gensim(tmp_path):
    source = tmp_path / "dup.txt"
    source.write_text("4 2\na 1 2\nb 3 4\na 5 6\nc 0 1\n")
    out = tmp_path / "dup.lw"
    varn.convert(source, out, "word2vec-text")
    emb = varn.load(out)
    kv = KeyedVectors.load_word2vec_format(source)
    # gensim keeps the first vector of a word, and leaves a None key behind
    # for the dropped one.
    assert kv.index_to_key == ["a", "b", "c", None]
    words, vectors = original_vectors(emb)
    assert words == ["a", "b", "c"]
    np.testing.assert_allclose(vectors, [kv[w] for w in words], rtol=1e-6)
    assert emb.metadata["duplicates"] == 1
    assert emb.metadata["words"] == 4


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "text"])
def test_words_that_are_not_utf8_are_refused_as_gensim_refuses_them(tmp_path, binary):
    source = tmp_path / "bad"
    if binary:
        source.write_bytes(b"2 1\nok " + struct.pack("<f", 1) + b"caf\xe9 " + struct.pack("<f", 2))
    else:
        source.write_bytes(b"2 1\nok 1\ncaf\xe9 2\n")
    with pytest.raises(UnicodeDecodeError):
        KeyedVectors.load_word2vec_format(source, binary=binary)
    out = tmp_path / "bad.lw"
    with pytest.raises(varn.VarnError) as e:
        varn.convert(source, out, "word2vec-binary" if binary else "word2vec-text")
    # The bytes that are not UTF-8 are shown as \xNN, as Python's
    # backslashreplace writes them.
    where = "at byte 14: word 2 of 2, 'caf\\xe9'," if binary else "at line 3: the word 'caf\\xe9'"
    assert str(e.value) == (f"{source}: Invalid file format {where} is not UTF-8 "
                            "(incomplete utf-8 byte sequence from index 3)")
    assert not out.exists()


def test_a_latin1_vec_file_in_gensims_test_data_is_refused_as_gensim_refuses_it(tmp_path):
    source = TEST_DATA / "pang_lee_polarity_fasttext.vec"  # words in Latin-1 ("clich\xe9s")
    with pytest.raises(UnicodeDecodeError):
        KeyedVectors.load_word2vec_format(source)
    # Told to be text vectors, and refused by their reader.
    with pytest.raises(varn.VarnError, match=r"at line 150: the word '\\x97' is not UTF-8"):
        varn.convert(source, tmp_path / "out.lw")


# Files with words that are not UTF-8: (name, our format, how gensim reads it,
# the bytes or None for gensim's Latin-1 .vec file).
def _binary_row(word, values):
    return word + b" " + struct.pack(f"<{len(values)}f", *values) + b"\n"


NOT_UTF8_FILES = [
    ("latin1-vec", "word2vec-text", dict(binary=False), None),
    ("binary", "word2vec-binary", dict(binary=True),
     b"5 2\n" + _binary_row(b"caf\xe9", [1, 2]) + _binary_row(b"ok", [3, 4])
     + _binary_row(b"\xe2\x82\xacuro\xe2\x82", [5, 6]) + _binary_row(b"\xed\xa0\x80x", [7, 8])
     # gensim strips the line ends a word starts with after decoding it
     + _binary_row(b"\xff\nnl", [9, 10])),
    ("glove", "glove", dict(binary=False, no_header=True),
     b"caf\xe9 1 2\n\xc3(x 3 4\n\xf0\x9f\x98 5 6\n"),
]


@pytest.mark.parametrize("errors", ["replace", "ignore"])
@pytest.mark.parametrize("name, fmt, how, data", NOT_UTF8_FILES, ids=[f[0] for f in NOT_UTF8_FILES])
def test_words_that_are_not_utf8_are_decoded_as_gensims_unicode_errors(
        tmp_path, name, fmt, how, data, errors):
    source = TEST_DATA / "pang_lee_polarity_fasttext.vec"
    if data is not None:
        source = tmp_path / name
        source.write_bytes(data)
    kv = KeyedVectors.load_word2vec_format(source, unicode_errors=errors, **how)
    out = tmp_path / "out.lw"
    varn.convert(source, out, fmt, unicode_errors=errors)
    assert_same_vectors(varn.load(out), kv)
    # The command line takes the same.
    cli = tmp_path / "cli.lw"
    code, _, err = finish(varn_cli("convert", "-q", "--format", fmt, "--unicode-errors", errors,
                                   source, cli))
    assert code == 0, err
    assert cli.read_bytes() == out.read_bytes()


def test_unicode_errors_takes_gensims_names_only(tmp_path):
    source = tmp_path / "v.txt"
    source.write_bytes(b"1 1\nok 1\n")
    with pytest.raises(ValueError, match="unicode_errors must be 'strict', 'replace' or 'ignore'"):
        varn.convert(source, tmp_path / "out.lw", unicode_errors="backslashreplace")


def test_glove_words_with_spaces_and_windows_line_ends(tmp_path):
    source = tmp_path / "glove.txt"
    source.write_bytes(b"the 1 0 2\r\nnew york 0.5 -1 2\r\n. . . 3 3 3\r\n\r\n")
    out = tmp_path / "glove.lw"
    varn.convert(source, out, "glove")
    words, vectors = original_vectors(varn.load(out))
    assert words == ["the", "new york", ". . ."]
    np.testing.assert_allclose(vectors, [[1, 0, 2], [0.5, -1, 2], [3, 3, 3]], rtol=1e-6)


def test_a_real_glove_file_with_a_word_with_spaces(tmp_path):
    """gensim's GloVe file with a line whose word has spaces (as large GloVe
    releases have): told apart when the line comes after the first lines,
    read when named wherever it is; gensim (which cannot read such a word)
    gives the vectors of every other line."""
    lines = (TEST_DATA / "test_glove.txt").read_bytes().splitlines(keepends=True)
    kv = KeyedVectors.load_word2vec_format(TEST_DATA / "test_glove.txt", no_header=True)
    spaced = b"new york " + lines[3].split(b" ", 1)[1]
    for at, fmt in [(40, None), (1, "glove")]:
        source = tmp_path / f"glove-{at}.txt"
        source.write_bytes(b"".join(lines[:at] + [spaced] + lines[at:]))
        if fmt is None:
            assert at * len(lines[0]) > 4096  # after the lines detection looks at
        else:
            with pytest.raises(varn.VarnError, match="Cannot tell the format"):
                varn.convert(source, tmp_path / "x.lw")
        out = tmp_path / f"glove-{at}.lw"
        varn.convert(source, out, fmt)
        emb = varn.load(out)
        assert emb.metadata["source_format"] == "glove"
        words, vectors = original_vectors(emb)
        assert words == kv.index_to_key[:at] + ["new york"] + kv.index_to_key[at:]
        np.testing.assert_allclose(np.delete(vectors, at, axis=0), kv.vectors, rtol=1e-5)
        np.testing.assert_allclose(vectors[at], kv.vectors[3], rtol=1e-5)


GOOD_ROWS = b"w0 0.1 0.2 0.3\nw1 0.4 0.5 0.6\nw2 0.7 0.8 0.9\n"


# Damaged .vec files, each with gensim's own outcome as the oracle: every one
# gensim refuses is refused, whether the format is told or named; the one it
# reads ('+3 3') gives its vectors.
@pytest.mark.parametrize("data", [
    b"\xef\xbb\xbf3 3\n" + GOOD_ROWS,  # a byte-order mark before the header
    b"+3 3\n" + GOOD_ROWS,
    b"3 5\n" + GOOD_ROWS,  # the header's dimension larger than the rows'
    b"-3 3\n" + GOOD_ROWS,
    b"12345678901234567890 3\n" + GOOD_ROWS,
    b"3 3\nw0 0,1 0.2 0.3\nw1 0.4 0.5 0.6\nw2 0.7 0.8 0.9\n",
    b"3 3\nw0 0x1p3 0.2 0.3\nw1 0.4 0.5 0.6\nw2 0.7 0.8 0.9\n",
    b"3 3\nw0 1e 0.2 0.3\nw1 0.4 0.5 0.6\nw2 0.7 0.8 0.9\n",
    b"3 3\nw0 0.1 0.2 0.3\nw1 0.4 0.5 0.6\nw9 1 0.7 0.8 0.9\n",  # a field too many after line 2
    b"3 3\nw0 0.1\x000.2 0.3\nw1 0.4 0.5 0.6\nw2 0.7 0.8 0.9\n",  # a NUL inside a value
], ids=["bom", "plus", "dims-too-large", "negative", "20-digits", "comma", "hex", "bare-e",
        "extra-field", "nul"])
def test_damaged_vec_files_are_refused_as_gensim_refuses_them(tmp_path, data):
    source = tmp_path / "damaged.vec"
    source.write_bytes(data)
    try:
        kv = KeyedVectors.load_word2vec_format(source)
    except (ValueError, OverflowError, EOFError):
        kv = None
    out = tmp_path / "out.lw"
    for fmt in [None, "word2vec-text", "glove", "word2vec-binary"]:
        if kv is not None and fmt in (None, "word2vec-text"):
            varn.convert(source, out, fmt)
            assert_same_vectors(varn.load(out), kv)
            os.remove(out)
            continue
        with pytest.raises(varn.VarnError) as e:
            varn.convert(source, out, fmt)
        # Never read as something else: a binary reading of text fails past
        # its header, with a byte count that says nothing of the fault.
        assert not re.search("at byte [1-9]", str(e.value)), fmt
        assert not out.exists()


def test_a_named_format_that_does_not_fit_names_the_likely_one(tmp_path):
    vec = TEST_DATA / "lee_fasttext.vec"  # a good .vec: 1762 words of 10 dimensions
    with pytest.raises(varn.VarnError, match="the input is not glove but looks like word2vec-text"):
        varn.convert(vec, tmp_path / "out.lw", "glove")
    with pytest.raises(varn.VarnError,
                       match="the input is not word2vec-binary but looks like word2vec-text"):
        varn.convert(vec, tmp_path / "out.lw", "word2vec-binary")
    with pytest.raises(varn.VarnError, match="the input is not word2vec-text but looks like glove"):
        varn.convert(TEST_DATA / "test_glove.txt", tmp_path / "out.lw", "word2vec-text")
    assert not (tmp_path / "out.lw").exists()


def test_a_long_first_word_is_told_apart(tmp_path):
    """A first word of 1 MB: detection sees the whole line (up to a bound)."""
    kv = KeyedVectors(3)
    kv.add_vectors(["x" * (1 << 20), "the"], np.array([[1, 2, 3], [4, 5, 6]], np.float32))
    for binary, fmt in [(False, "word2vec-text"), (True, "word2vec-binary")]:
        source = tmp_path / fmt
        kv.save_word2vec_format(source, binary=binary)
        varn.convert(source, tmp_path / "out.lw")
        emb = varn.load(tmp_path / "out.lw")
        assert emb.metadata["source_format"] == fmt
        assert_same_vectors(emb, kv)
    glove = tmp_path / "glove.txt"
    glove.write_text("x" * (1 << 20) + " 1 2 3\nthe 4 5 6\n")
    varn.convert(glove, tmp_path / "out.lw")
    assert varn.load(tmp_path / "out.lw").metadata["source_format"] == "glove"


@pytest.mark.parametrize("fmt, data, text", [
    ("word2vec-binary", b"1000000000000 300\n", "at byte 0: the header announces 1000000000000 "
                                                "words of 300 values, more than the 0 bytes"),
    ("word2vec-text", b"1000000000000 300\nthe 1\n", "at line 1: the header announces"),
    ("word2vec-text", b"2 2\nthe 1 2\n", "at line 3: the file ends after 1 rows, the header "
                                         "announces 2"),
    ("glove", b"the 1 2\nriver 1 nan7\n", "at line 2: expected a word and 2 numbers, but 'nan7' "
                                          "is not a number"),
    ("word2vec-text", b"", "at line 1: the file is empty"),
    # GloVe named as another format: refused, naming the format it looks like
    ("word2vec-text", b"the 1 2 3\n", "the input is not word2vec-text but looks like glove"),
    ("word2vec-binary", b"the 1 2 3\n", "the input is not word2vec-binary but looks like glove"),
    # what no format recognises is left to the reader of the format named
    ("word2vec-text", b"the 1\n", "at line 1: expected the header 'WORDS DIMENSIONS', found"),
    ("word2vec-binary", b"the 1\n", "at byte 0: expected the header 'WORDS DIMENSIONS'"),
], ids=["huge-count-binary", "huge-count-text", "short-text", "bad-number", "empty",
        "glove-as-text", "glove-as-binary", "unknown-as-text", "unknown-as-binary"])
def test_malformed_files_name_the_place(tmp_path, fmt, data, text):
    source = tmp_path / "in"
    source.write_bytes(data)
    out = tmp_path / "out.lw"
    out.write_bytes(b"old")
    with pytest.raises(varn.VarnError, match="^" + str(source) + ": Invalid file format ") as e:
        varn.convert(source, out, fmt)
    assert text in str(e.value)
    assert out.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["in", "out.lw"]


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "text"])
def test_every_cut_of_a_gensim_file_fails_cleanly(tmp_path, binary):
    kv = random_keyed_vectors(n=8, dims=3)
    source = tmp_path / "whole"
    kv.save_word2vec_format(source, binary=binary)
    data = source.read_bytes()
    cut = tmp_path / "cut"
    fmt = "word2vec-binary" if binary else "word2vec-text"
    # A text file cut inside its last number still holds every row (a shorter
    # number): the cuts before it must fail.
    last = len(data) - 1 if binary else data.rstrip().rfind(b" ") + 1
    for end in range(0, last, 7):
        cut.write_bytes(data[:end])
        with pytest.raises(varn.VarnError, match="Invalid file format at (byte|line) "):
            varn.convert(cut, tmp_path / "out.lw", fmt)
    assert not (tmp_path / "out.lw").exists()


def test_a_pipe_is_read_as_it_comes(tmp_path):
    kv = random_keyed_vectors(n=2000, dims=50)
    source = tmp_path / "v.txt"
    kv.save_word2vec_format(source, binary=False)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as f:
            f.write(source.read_bytes())

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        varn.convert(fifo, tmp_path / "v.lw", "word2vec-text")
    finally:
        writer.join()
    assert_same_vectors(varn.load(tmp_path / "v.lw"), kv)


def test_progress_and_a_raising_callback(tmp_path):
    source = TEST_DATA / "lee_fasttext.vec"
    lines = []
    varn.convert(source, tmp_path / "a.lw", "word2vec-text", lines.append)
    assert lines == ["Reading word2vec-text embeddings", "Writing word2vec-text embeddings",
                     "Done"]

    def stop(line):
        if line.startswith("Writing"):
            raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        varn.convert(source, tmp_path / "b.lw", "word2vec-text", stop)
    assert not (tmp_path / "b.lw").exists()


# ---- export ------------------------------------------------------------------


@pytest.mark.parametrize("fmt", varn.EXPORT_FORMATS)
@pytest.mark.parametrize("name, source_format, how", [
    ("lee_fasttext.vec", "word2vec-text", dict(binary=False)),
    ("euclidean_vectors.bin", "word2vec-binary", dict(binary=True)),
    ("test_glove.txt", "glove", dict(binary=False, no_header=True)),
], ids=["vec", "bin", "glove"])
def test_export_gives_gensim_the_source_vectors(tmp_path, fmt, name, source_format, how):
    source = TEST_DATA / name
    varn.convert(source, tmp_path / "v.lw", source_format)
    out = tmp_path / "out"
    varn.export(tmp_path / "v.lw", out, fmt)
    back = KeyedVectors.load_word2vec_format(out, binary=fmt == "word2vec-binary")
    original = KeyedVectors.load_word2vec_format(source, **how)
    assert back.index_to_key == original.index_to_key
    np.testing.assert_allclose(back.vectors, original.vectors, rtol=1e-5, atol=1e-7)


def test_export_of_a_fasttext_model_gives_its_word_vectors(tmp_path):
    """Known words of a converted fastText model, exported, are what
    fastText's get_word_vector gives for them."""
    pytest.importorskip("fasttext")
    from varn_files import train_and_convert

    _, converted, ft = train_and_convert(tmp_path)
    for fmt in varn.EXPORT_FORMATS:
        varn.export(converted, tmp_path / "m.out", fmt)
        kv = KeyedVectors.load_word2vec_format(tmp_path / "m.out", binary=fmt == "word2vec-binary")
        assert kv.index_to_key == ft.words
        # "</s>" included: fastText gives it its own row only, and so does
        # the conversion.
        expected = np.array([ft.get_word_vector(w) for w in ft.words])
        np.testing.assert_allclose([kv[w] for w in ft.words], expected, rtol=1e-4, atol=1e-6)


def test_export_refuses_what_the_format_cannot_hold(tmp_path):
    source = tmp_path / "g.txt"
    source.write_text("a 1 2\nnew york 3 4\n")
    varn.convert(source, tmp_path / "g.lw", "glove")
    out = tmp_path / "g.bin"
    with pytest.raises(varn.VarnError, match="the word 'new york' \\(word 2\\) contains a space"):
        varn.export(tmp_path / "g.lw", out, "word2vec-binary")
    assert not out.exists()
    with pytest.raises(ValueError, match="unknown format 'glove'"):
        varn.export(tmp_path / "g.lw", out, "glove")
    with pytest.raises(varn.VarnError, match="are the same file"):
        varn.export(tmp_path / "g.lw", tmp_path / "g.lw", "word2vec-text")


def test_export_command(tmp_path):
    import subprocess
    import sys

    varn.convert(TEST_DATA / "toy-model.vec", tmp_path / "t.lw", "word2vec-text")
    result = subprocess.run(
        [sys.executable, "-m", "varn", "export", tmp_path / "t.lw", tmp_path / "t.bin",
         "--format", "word2vec-binary"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"exported 22 words of 5 dimensions from {tmp_path / 't.lw'}")
    kv = KeyedVectors.load_word2vec_format(tmp_path / "t.bin", binary=True)
    original = KeyedVectors.load_word2vec_format(TEST_DATA / "toy-model.vec")
    np.testing.assert_allclose(kv.vectors, original.vectors, rtol=1e-5, atol=1e-7)
    result = subprocess.run([sys.executable, "-m", "varn", "export", tmp_path / "t.lw",
                             tmp_path / "t.x"], capture_output=True, text=True)
    assert result.returncode == 2 and "--format" in result.stderr


def norms_count_offset(data, words):
    """Where the count of the norms chunk that ends `data` lies: the u64
    before the type id 10, 1 to 4 bytes of padding and one f32 per word."""
    for pad in range(1, 5):
        at = len(data) - 4 * words - pad - 4 - 8
        count, type_id = struct.unpack_from("<QI", data, at)
        if count == words and type_id == 10 and struct.unpack_from("<I", data, at - 12)[0] == 6:
            return at
    raise AssertionError("no norms chunk at the end")


@pytest.mark.parametrize("count", [21, 0], ids=["one-short", "none"])
def test_norms_not_one_per_word_are_refused_never_read_past(tmp_path, count):
    """A real file with one byte of its norms' count changed: varn's loads,
    export and the command refuse it; _varn still answers from it."""
    source = TEST_DATA / "toy-model.vec"  # 22 words of 5 values
    good = tmp_path / "good.lw"
    varn.convert(source, good, "word2vec-text")
    data = bytearray(good.read_bytes())
    data[norms_count_offset(data, 22)] = count
    damaged = tmp_path / "damaged.lw"
    damaged.write_bytes(bytes(data))
    script = (
        "import sys, numpy as np, varn, _varn\n"
        "from varn.cli import main\n"
        "path, out = sys.argv[1], sys.argv[2]\n"
        "for call in (lambda: varn.load(path),\n"
        "             lambda: varn.export(path, out, 'word2vec-binary'),\n"
        "             lambda: varn.export(path, out, 'word2vec-text')):\n"
        "    try:\n"
        "        call()\n"
        "        print('no error')\n"
        "    except varn.VarnError as e:\n"
        "        print(e)\n"
        "print(main(['export', path, out, '--format', 'word2vec-text']))\n"
        "model = _varn.LwModel(path)\n"
        "v = np.zeros(model.get_dims(), dtype=np.float32)\n"
        "print(model.load_embedding('the', v), np.linalg.norm(v).round(4))\n"
    )
    code, out, err = finish(python(script, damaged, tmp_path / "out"))
    assert code == 0, err
    refusal = f"{damaged}: Invalid file format The norms chunk holds {count} norms for 22 words"
    assert out.splitlines() == [refusal] * 3 + ["1", "True 1.0"]
    assert err.strip() == "varn: error: " + refusal
    assert not (tmp_path / "out").exists()


def test_export_progress_and_a_raising_callback_at_every_line(tmp_path):
    varn.convert(TEST_DATA / "toy-model.vec", tmp_path / "t.lw", "word2vec-text")
    out = tmp_path / "out.txt"
    lines = []
    varn.export(tmp_path / "t.lw", out, "word2vec-text", lines.append)
    assert lines == ["Exporting vectors", "Done"]
    for stage in lines:
        out.write_bytes(b"old")

        def stop(line, stage=stage):
            if line == stage:
                raise LookupError("stop here")

        # "Done" too comes before the output is put in place.
        with pytest.raises(LookupError, match="stop here"):
            varn.export(tmp_path / "t.lw", out, "word2vec-binary", stop)
        assert out.read_bytes() == b"old"
        assert sorted(os.listdir(tmp_path)) == ["out.txt", "t.lw"]


# ---- gensim's own saved files (--format gensim) -------------------------------------


class _Marker:
    """A pickle that creates a file when it is read: reading a pickle runs
    code."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (str(self.path), "w"))


def gensim_saved(tmp_path):
    """Files gensim writes with save(): (name, path, gensim's KeyedVectors)."""
    from gensim.models import FastText, Word2Vec
    from gensim.test.utils import common_texts

    kv = KeyedVectors.load_word2vec_format(TEST_DATA / "lee_fasttext.vec")
    kv.save(str(tmp_path / "lee.kv"))
    # a model saved whole, its arrays stored apart as .npy files
    w2v = Word2Vec(common_texts, vector_size=8, min_count=1, epochs=2, seed=1, workers=1)
    w2v.save(str(tmp_path / "w2v.model"), sep_limit=0)
    ft = FastText(common_texts, vector_size=8, min_count=1, epochs=2, seed=1, workers=1,
                  bucket=100)
    ft.wv.save(str(tmp_path / "ft.kv"))
    return [("KeyedVectors", tmp_path / "lee.kv", kv), ("Word2Vec", tmp_path / "w2v.model", w2v.wv),
            ("FastTextKeyedVectors", tmp_path / "ft.kv", ft.wv)]


def test_gensim_saved_files_convert_when_named(tmp_path):
    saved = gensim_saved(tmp_path)
    assert any(name.endswith(".npy") for name in os.listdir(tmp_path))
    for name, path, kv in saved:
        out = tmp_path / f"{path.name}.lw"
        lines = []
        varn.convert(path, out, format="gensim", progress=lines.append)
        assert lines[-1] == "Done", name
        emb = varn.load(out)
        assert_same_vectors(emb, kv)  # the words only: no subword rows
        np.testing.assert_allclose(emb.raw_vectors, kv.vectors, rtol=1e-5, atol=1e-7)
    result = subprocess.run([sys.executable, "-m", "varn", "convert", "--format", "gensim",
                             "-q", saved[0][1], tmp_path / "cli.lw"], capture_output=True,
                            text=True)
    assert (result.returncode, result.stdout) == (0, ""), result.stderr
    assert len(varn.load(tmp_path / "cli.lw")) == len(saved[0][2])
    # Without gensim: one line saying what to install, nothing written.
    blocked = ("import sys; sys.modules.update(dict.fromkeys(['gensim', 'gensim.models', "
               "'gensim.utils'])); from varn.cli import main; sys.exit(main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", blocked, "convert", "--format", "gensim",
                             saved[0][1], tmp_path / "none.lw"], capture_output=True, text=True)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert result.stderr.startswith("varn: error: format 'gensim' reads gensim's saved files "
                                    "through gensim: pip install gensim")
    assert not (tmp_path / "none.lw").exists()


def test_gensim_format_is_never_detected_nor_replaces_its_input(tmp_path):
    """A pickle runs code: read only when the format is named."""
    import pickle

    marker = tmp_path / "ran"
    (tmp_path / "evil.kv").write_bytes(pickle.dumps(_Marker(marker)))
    with pytest.raises(varn.VarnError, match="Cannot tell the format"):
        varn.convert(tmp_path / "evil.kv", tmp_path / "out.lw")
    assert not marker.exists() and not (tmp_path / "out.lw").exists()
    name, path, _ = gensim_saved(tmp_path)[1]
    before = {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)}
    arrays = [f for f in before if f.startswith("w2v.model.") and f.endswith(".npy")]
    for target in [path, tmp_path / arrays[0]]:
        with pytest.raises(varn.VarnError, match="the conversion would replace its input"):
            varn.convert(path, target, format="gensim")
    assert {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)} == before
    (tmp_path / "broken.kv").write_bytes(b"not a pickle")
    with pytest.raises(varn.VarnError, match="broken.kv: gensim cannot load it"):
        varn.convert(tmp_path / "broken.kv", tmp_path / "out.lw", format="gensim")
    assert not (tmp_path / "out.lw").exists()

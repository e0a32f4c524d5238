"""build_model against real fastText models: the converted vectors agree with
fastText's own, and malformed models are refused with their messages."""

import os
import struct

import numpy as np
import pytest

try:
    import tomllib
except ImportError:  # before Python 3.11
    tomllib = pytest.importorskip("tomli")

import _varn
import fasttext_models as fm
import varn
from support import InternalFault

pytest.importorskip("fasttext")

HEADER, METADATA, FASTTEXT_VOCAB, NDARRAY, NORMS = 0, 5, 7, 2, 6

# (name, fastText training options)
MODELS = {
    "skipgram": dict(model="skipgram", minn=3, maxn=6, dim=16, epoch=2, loss="ns"),
    "cbow": dict(model="cbow", minn=2, maxn=5, dim=12, epoch=3, loss="hs", bucket=5000),
    "skipgram-4-4": dict(model="skipgram", minn=4, maxn=4, dim=10, epoch=1, loss="softmax"),
}

UNKNOWN_WORDS = ["überall", "cafés", "日本語", "xyzzy", "naïveté", "q", "москвы", "Straße"]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    fm.write_corpus(path)
    return path


@pytest.fixture(scope="module")
def trained(corpus, tmp_path_factory):
    """name -> (model path, fastText model), trained once per module."""
    out = {}
    directory = tmp_path_factory.mktemp("models")
    for name, options in MODELS.items():
        path = directory / f"{name}.bin"
        out[name] = (path, fm.train(corpus, path, **options))
    return out


@pytest.fixture
def skipgram_bytes(trained):
    return trained["skipgram"][0].read_bytes()


def lw_chunks(path):
    """The chunks of an embeddings file: (identifiers listed in the header,
    {identifier: (absolute offset of the body, body bytes)})."""
    data = open(path, "rb").read()
    assert data[:4] == b"LxWv"
    version, n = struct.unpack_from("<II", data, 4)
    assert version == 0
    ids = list(struct.unpack_from(f"<{n}I", data, 12))
    pos = 12 + 4 * n
    chunks = {}
    for expected in ids:
        ident, length = struct.unpack_from("<IQ", data, pos)
        assert ident == expected
        chunks[ident] = (pos + 12, data[pos + 12 : pos + 12 + length])
        pos += 12 + length
    assert pos == len(data)
    return ids, chunks


def lw_norms(chunks):
    start, body = chunks[NORMS]
    n, type_id = struct.unpack_from("<QI", body, 0)
    assert type_id == 10
    pad = 4 - (start + 12) % 4
    return np.frombuffer(body, dtype="<f4", count=n, offset=12 + pad)


def lw_words(chunks):
    _, body = chunks[FASTTEXT_VOCAB]
    n, min_n, max_n, buckets = struct.unpack_from("<QIII", body, 0)
    pos, words = 20, []
    for _ in range(n):
        (length,) = struct.unpack_from("<I", body, pos)
        words.append(body[pos + 4 : pos + 4 + length].decode("utf-8"))
        pos += 4 + length
    return words, min_n, max_n, buckets


def convert(src, tmp_path, name="out.lw"):
    out = tmp_path / name
    _varn.build_model(str(src), str(out))
    return out


@pytest.mark.parametrize("name", list(MODELS))
def test_vectors_agree_with_fasttext(name, trained, tmp_path, capfd):
    path, ft = trained[name]
    out = convert(path, tmp_path)
    assert capfd.readouterr().out == (
        "Reading fasttext embeddings\nWriting fasttext embeddings\nDone\n"
    )

    ids, chunks = lw_chunks(out)
    assert ids == [METADATA, FASTTEXT_VOCAB, NDARRAY, NORMS]
    words, min_n, max_n, buckets = lw_words(chunks)
    args = ft.f.getArgs()
    assert words == ft.get_words()
    assert (min_n, max_n, buckets) == (args.minn, args.maxn, args.bucket)
    norms = lw_norms(chunks)
    assert len(norms) == len(words)

    model = _varn.LwModel(str(out))
    dims = ft.get_dimension()
    assert model.get_dims() == dims
    ours = np.zeros(dims, dtype=np.float32)
    for i, word in enumerate(words):
        assert model.load_embedding(word, ours)
        # fastText gives the end-of-sentence token no n-grams; the conversion
        # averages every word alike.
        if word == "</s>":
            continue
        theirs = ft.get_word_vector(word)
        assert np.linalg.norm(ours) == pytest.approx(1.0, abs=1e-5)
        assert norms[i] == pytest.approx(np.linalg.norm(theirs), rel=1e-5)
        np.testing.assert_allclose(ours * norms[i], theirs, rtol=1e-4, atol=1e-6, err_msg=word)

    checked = 0
    for word in UNKNOWN_WORDS:
        assert word not in words
        found = model.load_embedding(word, ours)
        theirs = ft.get_word_vector(word)
        if not np.any(theirs):  # no n-grams, or none seen in training
            assert not found or not np.any(ours), word
            continue
        assert found
        # In double: a word of untrained n-grams can have a vector of values
        # near 1e-38, whose float32 norm underflows to 0.
        a, b = ours.astype(np.float64), theirs.astype(np.float64)
        cosine = float(a @ b) / (np.linalg.norm(a) * np.linalg.norm(b))
        assert cosine == pytest.approx(1.0, abs=1e-5), word
        checked += 1
    assert checked >= len(UNKNOWN_WORDS) // 2
    # "<>" is too short for any n-gram: fastText gives zeros, we no vector.
    if args.minn > 2:
        assert not np.any(ft.get_word_vector(""))
        assert not model.load_embedding("", ours)


@pytest.mark.parametrize("name", list(MODELS))
def test_metadata_holds_the_configuration(name, trained, tmp_path):
    path, ft = trained[name]
    _, chunks = lw_chunks(convert(path, tmp_path))
    text = chunks[METADATA][1].decode("utf-8")
    meta = tomllib.loads(text)
    args = ft.f.getArgs()
    loss = {"hs": "HierarchicalSoftmax", "ns": "NegativeSampling", "softmax": "Softmax"}
    model = {"cbow": "Cbow", "skipgram": "SkipGram"}
    assert meta == {
        "dims": args.dim,
        "window_size": args.ws,
        "epoch": args.epoch,
        "min_count": args.minCount,
        "neg": args.neg,
        "word_ngrams": args.wordNgrams,
        "loss": loss[MODELS[name]["loss"]],
        "model": model[MODELS[name]["model"]],
        "bucket": args.bucket,
        "min_n": args.minn,
        "max_n": args.maxn,
        "lr_update_rate": args.lrUpdateRate,
        "sampling_threshold": pytest.approx(args.t),
    }
    assert isinstance(meta["sampling_threshold"], float)
    keys = [line.split(" = ")[0] for line in text.splitlines() if line]
    assert keys == sorted(keys)


def test_unsigned_configuration_values(tmp_path):
    # A field stored as -1 is kept as its unsigned value.
    data = fm.fasttext_bytes(["a", "bc"], np.ones((4, 3)), bucket=2, ws=0xFFFFFFFF)
    src = tmp_path / "m.bin"
    src.write_bytes(data)
    _, chunks = lw_chunks(convert(src, tmp_path))
    assert tomllib.loads(chunks[METADATA][1].decode())["window_size"] == 4294967295


def test_whole_word_average_by_hand(tmp_path):
    """"ab" with minn 3, maxn 6 averages its row with the rows of "<ab>",
    "<ab", "ab>" (fastText hash modulo 20 buckets); "a" with the row of "<a>".
    The file holds the unit-scaled average and its norm."""
    buckets = 20
    words = ["ab", "a"]
    rng = np.random.default_rng(5)
    matrix = rng.standard_normal((len(words) + buckets, 4)).astype(np.float32)
    src = tmp_path / "m.bin"
    src.write_bytes(fm.fasttext_bytes(words, matrix))
    _, chunks = lw_chunks(convert(src, tmp_path))
    norms = lw_norms(chunks)
    model = _varn.LwModel(str(tmp_path / "out.lw"))

    def fnv(text):
        h = 2166136261
        for b in text.encode():
            h ^= b if b < 128 else (b | 0xFFFFFF00)
            h = (h * 16777619) & 0xFFFFFFFF
        return h

    for i, (word, ngrams) in enumerate([("ab", ["<ab>", "<ab", "ab>"]), ("a", ["<a>"])]):
        acc = matrix[i].copy()
        for g in ngrams:
            acc += matrix[len(words) + fnv(g) % buckets]
        expected = acc / np.float32(len(ngrams) + 1)
        ours = np.zeros(4, dtype=np.float32)
        assert model.load_embedding(word, ours)
        np.testing.assert_allclose(ours * norms[i], expected, rtol=1e-6)
        assert norms[i] == pytest.approx(np.linalg.norm(expected), rel=1e-6)


def test_replaces_a_longer_existing_output(trained, tmp_path):
    path = trained["skipgram"][0]
    fresh = convert(path, tmp_path, "fresh.lw").read_bytes()
    stale = tmp_path / "stale.lw"
    stale.write_bytes(b"\xab" * (len(fresh) + 100000))
    _varn.build_model(str(path), str(stale))
    assert stale.read_bytes() == fresh


def test_missing_input(tmp_path, capfd):
    out = tmp_path / "out.lw"
    with pytest.raises(OSError) as info:
        _varn.build_model(str(tmp_path / "missing.bin"), str(out))
    assert info.value.args == ("No such file or directory (os error 2)",)
    assert info.value.errno is None
    assert capfd.readouterr().out == "Reading fasttext embeddings\n"
    assert not out.exists()


def test_output_in_missing_directory(trained, tmp_path, capfd):
    with pytest.raises(OSError) as info:
        _varn.build_model(str(trained["skipgram"][0]), str(tmp_path / "nowhere" / "out.lw"))
    assert info.value.args == ("No such file or directory (os error 2)",)
    assert capfd.readouterr().out == "Reading fasttext embeddings\nWriting fasttext embeddings\n"


def test_devices_are_never_written_or_replaced(trained, tmp_path, capfd):
    # A link to a device in a directory of our own: were it replaced, only the
    # link would be.
    link = tmp_path / "full.lw"
    link.symlink_to("/dev/full")
    with pytest.raises(OSError) as info:
        _varn.build_model(str(trained["skipgram"][0]), str(link))
    assert info.value.args == ("not a regular file (a character device)",)
    assert capfd.readouterr().out == "Reading fasttext embeddings\nWriting fasttext embeddings\n"
    assert link.is_symlink() and os.listdir(tmp_path) == ["full.lw"]


@pytest.mark.parametrize("room", ["early", "all but the last byte"])
def test_failing_writes_are_reported_and_leave_the_old_output(trained, tmp_path, room):
    """With a file size limit the writes fail (EFBIG) early on, or only the
    last write-out of the buffer fails: the conversion must fail, not print
    Done, and the old output stays as it was."""
    import subprocess
    import sys

    path = trained["skipgram"][0]
    size = convert(path, tmp_path, "full.lw").stat().st_size
    limit = 5000 if room == "early" else size - 1
    out = tmp_path / "limited.lw"
    out.write_bytes(b"old")
    script = f"""
import resource, signal, _varn
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
try:
    _varn.build_model({str(path)!r}, {str(out)!r})
except OSError as e:
    print("OSError:", e)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    lines = done.stdout.splitlines()
    assert lines[:2] == ["Reading fasttext embeddings", "Writing fasttext embeddings"], done.stderr
    assert len(lines) == 3 and lines[2].startswith("OSError: Cannot write ")
    if room != "early":
        assert lines[2] == "OSError: Cannot write embeddings file"
    assert out.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["full.lw", "limited.lw"]


def test_argument_types(capfd):
    with pytest.raises(TypeError, match=r"^argument 'input_path': "):
        _varn.build_model(b"in.bin", "out.bin")
    with pytest.raises(TypeError, match=r"^argument 'output_path': "):
        _varn.build_model("in.bin", b"out.bin")
    assert capfd.readouterr().out == ""


def _edit(data, layout, what):
    """Damages a real model's bytes in one way."""
    last_word_start, last_word_end, _, _ = layout.entries[-1]
    first = layout.entries[0]
    two_byte_word = next(e for e in layout.entries[1:] if e[1] - e[0] >= 2)
    edits = {
        "magic": lambda: fm.patched(data, fm.OFF_MAGIC, "<I", 12345),
        "version": lambda: fm.patched(data, fm.OFF_VERSION, "<I", 13),
        "loss": lambda: fm.patched(data, fm.OFF_LOSS, "<I", 4),
        "model": lambda: fm.patched(data, fm.OFF_MODEL, "<I", 0),
        "labels": lambda: fm.patched(data, fm.OFF_NLABELS, "<I", 1),
        "pruned": lambda: fm.patched(data, fm.OFF_PRUNED, "<q", 0),
        "entry type": lambda: fm.patched(data, layout.entries[3][3], "<B", 1),
        "utf-8": lambda: fm.patched(data, two_byte_word[0], "<2s", b"\xc3\x28"),
        "quantized": lambda: fm.patched(data, layout.quantized, "<B", 1),
        "empty": lambda: b"",
        "in config": lambda: data[: fm.OFF_DIM + 2],
        "in sampling threshold": lambda: data[: fm.OFF_VOCAB_SIZE - 1],
        "in vocabulary counts": lambda: data[: fm.OFF_NTOKENS + 3],
        "in first word": lambda: data[: first[0] + 1],
        "in last word": lambda: data[: last_word_end - 1],
        "in last entry type": lambda: data[: layout.entries[-1][3]],
        "at quantization flag": lambda: data[: layout.quantized],
        "in matrix shape": lambda: data[: layout.cols + 4],
        "in matrix": lambda: data[: layout.data + (layout.data_end - layout.data) // 2],
        "matrix ends early": lambda: data[: layout.data_end - 1],
        "rows - 1": lambda: fm.patched(data, layout.rows, "<Q",
                                       struct.unpack_from("<Q", data, layout.rows)[0] - 1),
        "bucket + 1": lambda: fm.patched(data, fm.OFF_BUCKET, "<I", 20001),
        "huge rows": lambda: fm.patched(data, layout.rows, "<Q", 1 << 40),
        "huge cols": lambda: fm.patched(data, layout.cols, "<Q", 1 << 40),
        "overflowing shape": lambda: fm.patched(
            fm.patched(data, layout.rows, "<Q", 1 << 62), layout.cols, "<Q", 1 << 62
        ),
        "huge vocabulary": lambda: fm.patched(data, fm.OFF_VOCAB_SIZE, "<I", 0xFFFFFFFF),
    }
    assert last_word_start < last_word_end
    return edits[what]()


REFUSALS = [
    ("magic", "Invalid file format Expected 793712314 as magic, got: 12345"),
    ("version", "Invalid file format Expected 12 as version, got: 13"),
    ("loss", "Invalid file format Unknown loss: 4"),
    ("model", "Invalid file format Unknown model: 0"),
    ("labels", "Invalid file format fastText prediction models are not supported"),
    ("pruned", "Invalid file format Pruned vocabularies are not supported"),
    ("entry type", "Invalid file format Non-word entry"),
    ("utf-8", "Invalid file format Token contains invalid UTF-8: invalid utf-8 sequence of 1 "
              "bytes from index 0"),
    ("quantized", "Invalid file format Quantized fastText models are not supported"),
    ("empty", "Cannot fastText read magic"),
    ("in config", "Cannot read number of dimensions"),
    ("in sampling threshold", "Cannot read sampling threshold"),
    ("in vocabulary counts", "Cannot read number of tokens"),
    ("in first word", "Cannot read word frequency"),
    ("in last word", "Cannot read word frequency"),
    ("in last entry type", "Cannot read entry type"),
    ("at quantization flag", "Cannot read quantization information"),
    ("in matrix shape", "Cannot read number of embedding matrix columns"),
    ("in matrix", "Cannot read embeddings"),
    ("matrix ends early", "Cannot read embeddings"),
    ("rows - 1", "Cannot construct matrix with the given shape"),
    ("bucket + 1", "Cannot construct matrix with the given shape"),
    ("huge rows", "Cannot read embeddings"),
    ("huge cols", "Cannot read embeddings"),
    ("overflowing shape", "Cannot read embeddings"),
]


@pytest.mark.parametrize("what,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_malformed_models_are_refused(what, message, skipgram_bytes, tmp_path, capfd):
    src = tmp_path / "bad.bin"
    src.write_bytes(_edit(skipgram_bytes, fm.Layout(skipgram_bytes), what))
    out = tmp_path / "out.lw"
    with pytest.raises(OSError) as info:
        _varn.build_model(str(src), str(out))
    assert info.value.args == (message,)
    assert capfd.readouterr().out == "Reading fasttext embeddings\n"
    assert not out.exists()


@pytest.mark.parametrize("dim", [0, 7, 0xFFFFFFFF])
def test_a_dimension_that_is_not_the_matrix_columns_is_refused(dim, skipgram_bytes, tmp_path,
                                                                capfd):
    """A real model whose header says another dimension than its matrix has
    (16 columns): refused by build_model as a matrix of the wrong shape, and
    by varn.convert naming both, never converted with the bogus dimension."""
    src = tmp_path / "bad.bin"
    src.write_bytes(fm.patched(skipgram_bytes, fm.OFF_DIM, "<I", dim))
    out = tmp_path / "out.lw"
    with pytest.raises(OSError) as info:
        _varn.build_model(str(src), str(out))
    assert info.value.args == ("Cannot construct matrix with the given shape",)
    assert capfd.readouterr().out == "Reading fasttext embeddings\n"
    with pytest.raises(varn.VarnError) as info:
        varn.convert(src, out)
    assert str(info.value).startswith(
        f"{src}: Cannot construct matrix with the given shape: incompatible shape: the matrix "
        f"has 16 columns, the model's configuration gives {dim} dimensions")
    assert not out.exists()


def test_huge_vocabulary_size_fails_cleanly(skipgram_bytes, tmp_path):
    # The entries then run into the matrix bytes; whatever the refusal, it is
    # an OSError and nothing is reserved for 2^32 - 1 words.
    src = tmp_path / "bad.bin"
    src.write_bytes(_edit(skipgram_bytes, fm.Layout(skipgram_bytes), "huge vocabulary"))
    with pytest.raises(OSError):
        _varn.build_model(str(src), str(tmp_path / "out.lw"))


def test_lenient_fields_are_accepted(skipgram_bytes, trained, tmp_path):
    layout = fm.Layout(skipgram_bytes)
    reference = convert(trained["skipgram"][0], tmp_path, "ref.lw").read_bytes()
    for i, (offset, fmt, value) in enumerate(
        [(fm.OFF_VERSION, "<I", 11), (layout.quantized, "<B", 2), (fm.OFF_PRUNED, "<q", -5),
         (fm.OFF_NWORDS, "<I", 7), (fm.OFF_NTOKENS, "<Q", 0)]
    ):
        src = tmp_path / f"lenient{i}.bin"
        src.write_bytes(fm.patched(skipgram_bytes, offset, fmt, value))
        assert convert(src, tmp_path, f"lenient{i}.lw").read_bytes() == reference


def test_models_without_words_and_with_odd_subword_settings(tmp_path):
    # No vocabulary: only bucket rows; nothing to average.
    src = tmp_path / "empty.bin"
    src.write_bytes(fm.fasttext_bytes([], np.ones((3, 2)), bucket=3))
    model = _varn.LwModel(str(convert(src, tmp_path, "empty.lw")))
    v = np.zeros(2, dtype=np.float32)
    assert model.load_embedding("abc", v)

    # minn 4: the one-letter word has no n-grams and keeps its row (unit scaled).
    matrix = np.array([[3, 4], [1, 1], [2, 2]], dtype=np.float32)
    src = tmp_path / "minn4.bin"
    src.write_bytes(fm.fasttext_bytes(["a"], matrix, minn=4, maxn=6))
    out = convert(src, tmp_path, "minn4.lw")
    assert _varn.LwModel(str(out)).load_embedding("a", v)
    np.testing.assert_allclose(v, [0.6, 0.8])
    assert lw_norms(lw_chunks(out)[1])[0] == pytest.approx(5.0)

    # A word row that averages to zero stays zero with norm 0.
    matrix = np.array([[1, -2], [-1, 2]], dtype=np.float32)
    src = tmp_path / "zero.bin"
    src.write_bytes(fm.fasttext_bytes(["a"], matrix, minn=3, maxn=3))
    out = convert(src, tmp_path, "zero.lw")
    assert _varn.LwModel(str(out)).load_embedding("a", v)
    assert not np.any(v)
    assert lw_norms(lw_chunks(out)[1])[0] == 0.0


@pytest.mark.parametrize(
    "words,options,message",
    [
        (["a", "b"], dict(bucket=2147483648),
         "The largest possible number of buckets is: 2147483647"),
        (["a", "a"], dict(), "words contained duplicate entries."),
        (["a"], dict(minn=0, maxn=0), "The minimum n-gram length cannot be zero."),
        (["a"], dict(minn=4, maxn=3),
         "The maximum length should be equal to or greater than the minimum length."),
    ],
)
def test_internal_faults(words, options, message, tmp_path):
    src = tmp_path / "m.bin"
    src.write_bytes(fm.fasttext_bytes(words, np.ones((len(words) + 2, 2)),
                                      **{"bucket": 2, **options}))
    with pytest.raises(InternalFault, match=message):
        _varn.build_model(str(src), str(tmp_path / "out.lw"))


def test_bucket_rows_are_copied_unchanged(trained, tmp_path):
    path, ft = trained["cbow"]
    out = convert(path, tmp_path)
    _, chunks = lw_chunks(out)
    start, body = chunks[NDARRAY]
    rows, dims, type_id = struct.unpack_from("<QII", body, 0)
    pad = 4 - (start + 16) % 4
    stored = np.frombuffer(body, dtype="<f4", offset=16 + pad).reshape(rows, dims)
    input_matrix = ft.get_input_matrix()
    assert stored.shape == input_matrix.shape
    n_words = len(ft.get_words())
    np.testing.assert_array_equal(stored[n_words:], input_matrix[n_words:])

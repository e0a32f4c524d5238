"""varn.quantize and `varn quantize`: a product-quantized copy of a file.

The quantized file of a small real fastText model is read back through
both modules and compared with the reconstruction computed here from the
chunk's own bytes (codebooks, codes, projection, norms); its quality is
held to a loose floor; bad inputs fail cleanly and leave nothing at the
output path."""

import errno
import os
import re
import sys

import numpy as np
import pytest

import _varn
import fasttext_models as fm
import varn
from lwfile import simple_file
from lwfile_quantized import parse_quantized, reconstruct
from support import small_tmpfs
from varn_files import write_quantized

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

faiss = pytest.importorskip("faiss")


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A real fastText model (16 dimensions, 20,000 buckets) converted with
    varn: (directory, dense file, fastText model). Its corpus has 3,000
    distinct words, whose n-grams reach most buckets: rows that training
    never touched are zero, and only the others are trained on."""
    where = tmp_path_factory.mktemp("quantize")
    dense, ft = fm.skewed_model(where, seed=5, distinct=3000, longest=10, tokens=60_000)
    return where, dense, ft


@pytest.fixture(scope="module", params=[True, False], ids=["opq", "plain"])
def quantized(request, model):
    """The model quantized with the default subquantizers, with and without
    OPQ: (dense file, quantized file, report)."""
    where, dense, _ = model
    out = where / f"q-{request.param}.lw"
    report = varn.quantize(dense, out, opq=request.param, sample=10_000, threads=1)
    return dense, str(out), report


def cosines(a, b):
    return np.einsum("ij,ij->i", a, b) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))


def test_rows_equal_the_reconstruction_from_the_chunk_itself(quantized, model):
    dense, out, report = quantized
    ft = model[2]
    codebooks, codes, projection, norms = parse_quantized(open(out, "rb").read())
    emb, src = varn.load(out), varn.load(dense)
    rows, dims = src.shape
    assert (codes.shape, codebooks.shape) == ((rows, report.subquantizers),
                                              (report.subquantizers, 256, dims // 4))
    assert (projection is not None) == report.opq
    if projection is not None:  # a rotation: P^T P = I
        np.testing.assert_allclose(projection.T @ projection, np.eye(dims), atol=1e-4)
    expected = reconstruct(codebooks, codes, projection, norms)
    # Every row keeps its exact length.
    source_rows = np.stack([src[w] for w in src.vocab])
    np.testing.assert_allclose(norms[: len(src)], np.linalg.norm(source_rows, axis=1), rtol=1e-6)

    words = list(emb.vocab)
    vectors, found = emb.lookup(words)
    assert found.all()
    np.testing.assert_allclose(vectors, expected[: len(words)], rtol=1e-4, atol=1e-5)
    model = _varn.LwModel(out)
    v = np.zeros(dims, dtype=np.float32)
    for row in range(0, len(words), 7):
        assert model.load_embedding(words[row], v)
        np.testing.assert_allclose(v, expected[row], rtol=1e-4, atol=1e-5)
    # An unknown word: the unit-scaled sum of its rebuilt n-gram rows, the
    # rows fastText names (the bucket rows follow the word rows, as in
    # fastText's own matrix).
    for word in ["riverine", "mountainous", "qzxv"]:
        _, ids = ft.get_subwords(word)
        total = expected[ids].sum(axis=0)
        assert model.load_embedding(word, v)
        np.testing.assert_allclose(v, total / np.linalg.norm(total), rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(emb[word], v, rtol=1e-5, atol=1e-6)


def test_vocabulary_norms_and_metadata_are_kept_and_the_quantization_recorded(quantized):
    dense, out, report = quantized
    src, emb = varn.load(dense), varn.load(out)
    assert (emb.vocab_kind, emb.storage_kind) == (src.vocab_kind, "MmapQuantizedArray")
    assert emb.shape == src.shape and list(emb.vocab) == list(src.vocab)
    np.testing.assert_array_equal(emb.norms, src.norms)
    metadata = emb.metadata
    table = metadata.pop("quantization")
    assert metadata == src.metadata
    assert table["subquantizers"] == report.subquantizers == 4  # 16 dims, 4 per byte
    assert table["centroids"] == 256 and table["opq"] is report.opq
    assert table["source_bytes"] == os.path.getsize(dense) == report.input_bytes
    assert table["mean_cosine"] == pytest.approx(report.mean_cosine, abs=1e-6)
    assert report.output_bytes == os.path.getsize(out) and report.ratio > 3


def test_quality_floor_on_a_trained_model(quantized, model):
    """Loose bounds, far below what the file gives, so that they never flake:
    the training is seeded and fastText's own training runs on one thread."""
    dense, out, report = quantized
    src, emb = varn.load(dense), varn.load(out)
    words = list(src.vocab)
    assert cosines(src.lookup(words)[0], emb.lookup(words)[0]).mean() >= 0.9
    unknown = [w + "xq" for w in words] + ["qwzx", "überriver"]
    assert cosines(src.lookup(unknown)[0], emb.lookup(unknown)[0]).mean() >= 0.9
    assert report.mean_cosine >= 0.9 and report.mean_cosine_subwords >= 0.9


def ranked(scores, topn, skip=()):
    """The best `topn` (word, score) of a score per word row, as the scan
    ranks them: higher score first, then lower row; no NaN, no row of `skip`."""
    rows = [r for r in np.lexsort((np.arange(len(scores)), -scores))
            if not np.isnan(scores[r]) and r not in skip]
    return [(int(r), float(scores[r])) for r in rows[:topn]]


def test_the_exact_scan_of_one_query_keeps_the_answers_of_every_row_scored(quantized, model,
                                                                          tmp_path):
    """most_similar of one query skips the rows that a bound from the
    query's table rounded to bytes rules out; topn=None scores every row
    from the float table. On the faiss-quantized files of a fastText model,
    with 4 (with and without OPQ) and 16 code bytes per row: the same best
    words and the same scores, restrict_vocab cutting the rows inside a block
    of 64, a word's own row and those of negative words left out."""
    dense, out, _ = quantized
    files = [out]
    if not quantized[2].opq:
        files.append(str(tmp_path / "q16.lw"))
        varn.quantize(dense, files[-1], subquantizers=16, sample=10_000, threads=1)
    rng = np.random.default_rng(3)
    for path in files:
        emb = varn.load(path)
        words = list(emb.vocab)
        assert len(words) % 64 != 0
        for i in rng.choice(len(words), 12, replace=False):
            word, other = words[i], words[(i * 7 + 1) % len(words)]
            for positive, negative, restrict in [([word], [], None), ([word, other], [], 1000),
                                                 ([word], [other], 130),
                                                 ([emb[word] + 0.5 * emb[other]], [], 63)]:
                every = emb.most_similar(positive=positive, negative=negative, topn=None,
                                         restrict_vocab=restrict)
                skip = {emb.vocab.index(w) for w in positive + negative if isinstance(w, str)}
                for topn in [1, 10, 200]:
                    got = emb.most_similar(positive=positive, negative=negative, topn=topn,
                                           restrict_vocab=restrict)
                    want = [(words[r], s) for r, s in ranked(every, topn, skip)]
                    assert got == want, (path, word, topn, restrict)


def test_the_command_reports_size_ratio_and_quality(model, tmp_path, capsys):
    from varn.cli import main

    _, dense, _ = model
    out = tmp_path / "q.lw"
    assert main(["quantize", "-m", "8", "--sample", "10000", dense, str(out)]) == 0
    line = capsys.readouterr().out
    assert re.fullmatch(rf"quantized {re.escape(dense)} \(1\.\d MB\) to {re.escape(str(out))} "
                        r"\(\d+\.\d KB\), \d\.\dx smaller: mean cosine [01]\.\d{3} \(words "
                        r"[01]\.\d{3}, subword rows [01]\.\d{3}\) on [0-9,]+ held-out rows; "
                        r"8 bytes per row, in \d+\.\d s\n", line), line
    assert main(["info", str(out)]) == 0
    info = capsys.readouterr().out
    assert "quantized     " in info and "8 subquantizers of 256 centroids;" in info
    assert "held-out rows" in info


# ---- bad input -------------------------------------------------------------


def assert_nothing_at(path):
    assert not os.path.exists(path)
    assert [p for p in os.listdir(os.path.dirname(path)) if not p.endswith(".lw")] == []


def test_a_quantized_input_is_refused(tmp_path):
    path, _, _ = write_quantized(tmp_path / "in.lw")
    with pytest.raises(varn.VarnError, match="already product-quantized"):
        varn.quantize(path, tmp_path / "out.lw")
    assert_nothing_at(tmp_path / "out.lw")


def test_a_matrix_too_small_to_train_on_is_refused(tmp_path):
    path = tmp_path / "small.lw"
    simple_file([f"w{i}" for i in range(5000)],
                np.random.default_rng(1).standard_normal((5000, 8))).write(path)
    with pytest.raises(varn.VarnError,
                       match=r"5,000 rows that are not zero, too few .* needs 9,984 training rows"):
        varn.quantize(path, tmp_path / "out.lw")
    assert_nothing_at(tmp_path / "out.lw")


@pytest.mark.parametrize("subquantizers, error, message", [
    (5, ValueError, r"must divide the dimension \(16\): 5 does not; choose one of 1, 2, 4, 8, 16"),
    (32, ValueError, "must divide the dimension"),
    (0, ValueError, "must divide the dimension"),
    ("tiny", ValueError, "unknown preset 'tiny'"),
    (4.0, TypeError, "subquantizers: expected an int"),
])
def test_subquantizers_must_divide_the_dimension(model, tmp_path, subquantizers, error, message):
    _, dense, _ = model
    with pytest.raises(error, match=message):
        varn.quantize(dense, tmp_path / "out.lw", subquantizers=subquantizers)
    assert_nothing_at(tmp_path / "out.lw")


def test_input_and_output_must_differ(model, tmp_path):
    _, dense, _ = model
    link = tmp_path / "link.lw"
    os.symlink(dense, link)
    before = open(dense, "rb").read()
    with pytest.raises(varn.VarnError, match="same file"):
        varn.quantize(dense, link)
    assert open(dense, "rb").read() == before


# Metadata a file may hold that the TOML library once wrote back in forms no
# reader accepts (three apostrophes in a literal string, a key holding an
# apostrophe or a line break written bare) or that read back otherwise (a
# line break that starts a multi-line string): the quantized copy, whose
# metadata is written anew, loaded again, must hold what Python's TOML
# reader makes of the original.
HOSTILE_METADATA = "\n".join([
    r'apostrophes = "x' + "'''" + r'\ny"',
    "lead = '''\n\nafter a line break'''",
    r'quotes = "\"\"\"three\"\"\" \\ back\\slash, tab\t, CR LF\r\n, \u0001 \u007f"',
    "literal = 'C:\\path\\'",
    "multi = '''\nline \\ one\nit's'''",
    'unicode = "ünï 日本 \\u2028 ¡"',
    '"it\'s" = 1',
    '"line\\nbreak" = 2',
    '"tab\\there" = 3',
    '"ключ" = "значение"',
    "values = ['''x''', \"'''\", {\"a'b\" = \"\\n\"}]",
    '["layer1"."ü"]',
    "k = \"x'''\"",
    "[[runs]]",
    '"\'\'\'" = true',
])


def test_metadata_of_any_text_reads_back_after_quantization(tmp_path):
    rng = np.random.default_rng(3)
    dense, out = tmp_path / "dense.lw", tmp_path / "q.lw"
    simple_file([f"w{i}" for i in range(12_000)], rng.standard_normal((12_000, 4)),
                metadata=HOSTILE_METADATA).write(dense)
    expected = tomllib.loads(HOSTILE_METADATA)
    assert varn.load(dense).metadata == expected
    varn.quantize(dense, out, sample=10_000, threads=1)
    metadata = varn.load(out).metadata
    assert metadata.pop("quantization")["source_bytes"] == os.path.getsize(dense)
    assert metadata == expected


def test_without_faiss_the_error_names_the_extra(model, tmp_path, monkeypatch):
    _, dense, _ = model
    monkeypatch.setitem(sys.modules, "faiss", None)
    with pytest.raises(ImportError, match=r"pip install 'varn\[quantize\]'"):
        varn.quantize(dense, tmp_path / "out.lw")
    assert_nothing_at(tmp_path / "out.lw")


# "Done", the last line, comes before the output is put in place.
@pytest.mark.parametrize("stage", ["Training", "Encoding", "Writing", "Done"])
def test_a_raising_progress_callback_stops_and_leaves_the_old_output(model, tmp_path, stage):
    _, dense, _ = model
    out = tmp_path / "out.lw"
    out.write_bytes(b"old")

    def progress(line):
        if line.startswith(stage):
            raise LookupError("stop here")

    with pytest.raises(LookupError):
        varn.quantize(dense, out, opq=False, sample=10_000, progress=progress)
    assert out.read_bytes() == b"old" and os.listdir(tmp_path) == ["out.lw"]


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KB tmpfs (root only): room for less than the quantized file."""
    where = tmp_path / "disk"
    where.mkdir()
    with small_tmpfs(where, "64k"):
        yield where


def test_a_full_disk_fails_cleanly(model, small_disk):
    _, dense, _ = model
    out = small_disk / "out.lw"
    out.write_bytes(b"old")
    free = os.statvfs(small_disk).f_bfree
    with pytest.raises(OSError) as caught:
        varn.quantize(dense, out, opq=False, sample=10_000)
    assert (caught.value.errno, caught.value.filename) == (errno.ENOSPC, str(out))
    assert out.read_bytes() == b"old" and os.listdir(small_disk) == ["out.lw"]
    assert os.statvfs(small_disk).f_bfree == free


@pytest.mark.parametrize("output, options, error, message", [
    ("missing/out.lw", {}, FileNotFoundError, "No such file or directory"),
    ("/dev/null", {}, varn.VarnError, r"^/dev/null: not a regular file \(a character device\)$"),
    ("", {}, IsADirectoryError, "Is a directory"),  # the directory itself
    ("out.lw", {"progress": 5}, TypeError, "argument 'progress': 'int' object is not callable"),
    ("out.lw", {"threads": 0}, ValueError, "threads: expected at least 1, got 0"),
    ("out.lw", {"threads": -1}, ValueError, "threads: expected at least 1, got -1"),
    ("out.lw", {"threads": 2.0}, TypeError, "threads: expected an int or None, not 'float'"),
    ("out.lw", {"threads": True}, TypeError, "threads: expected an int or None, not 'bool'"),
])
def test_bad_outputs_and_arguments_are_refused_before_any_work(model, tmp_path, monkeypatch,
                                                              output, options, error, message):
    """Training and encoding take minutes on a real model: what the write at
    the end, or faiss, would refuse is refused before the quantizer is
    trained."""
    _, dense, _ = model
    monkeypatch.setattr(varn._quantize, "_faiss", lambda: pytest.fail("the quantizer was reached"))
    with pytest.raises(error, match=message):
        varn.quantize(dense, os.path.join(tmp_path, output), **options)
    assert os.listdir(tmp_path) == []


def test_thread_counts_are_cut_to_the_cores_and_faiss_gets_its_own_back(tmp_path):
    """40,000 threads made the OpenMP runtime fail (exit 1), 10^6 crashed it,
    2^40 overflowed in faiss (a traceback from the command line); and the
    call left faiss's thread count changed.
    Run in a child: a crash there is a failed test."""
    from children import finish, python

    path = tmp_path / "in.lw"
    matrix = np.random.default_rng(3).standard_normal((12_000, 8)).astype(np.float32)
    simple_file([f"w{i}" for i in range(len(matrix))], matrix).write(path)
    script = """
import sys, faiss, varn, varn.cli
path, out = sys.argv[1:3]
faiss.omp_set_num_threads(1)
for threads in (40_000, 10**6, 2**40):
    varn.quantize(path, out, sample=10_000, threads=threads)
    print(faiss.omp_get_max_threads())
command = ["quantize", "-q", "--sample", "10000", "--threads", str(2**40), path, out]
assert varn.cli.main(command) == 0
print(faiss.omp_get_max_threads())

def stop(line):
    if line.startswith("Encoding"):
        raise LookupError(line)

try:
    varn.quantize(path, out, sample=10_000, threads=2, progress=stop)
except LookupError:
    print(faiss.omp_get_max_threads())
"""
    code, out, err = finish(python(script, path, tmp_path / "out.lw"))
    assert (code, err, out.split()) == (0, "", ["1"] * 5)


# ---- rows of any scale -----------------------------------------------------


def subword_rows_file(path, matrix, words):
    from lwfile_subword import fasttext_vocab, subword_file

    subword_file(lambda f: fasttext_vocab(f, words, 3, 6, len(matrix) - len(words)),
                 matrix).write(path)


@pytest.mark.parametrize("scale", [
    "every 50th subword row 1e25",  # float32 squares overflow above about 1.8e19
    "all rows 1e25",
    "all rows 1e-30",  # ... and vanish below about 1e-19
])
def test_rows_of_any_finite_scale_keep_their_length_and_direction(tmp_path, scale):
    """Such rows came back infinite or NaN (and so did the vectors of unknown
    words built from them), failed with an IndexError, or were all taken
    for zero rows."""
    rng = np.random.default_rng(13)
    words = [f"w{i}ord" for i in range(2_000)]
    matrix = rng.standard_normal((12_000, 8)).astype(np.float32)
    if scale == "every 50th subword row 1e25":
        matrix[len(words)::50] *= np.float32(1e25)
    else:
        matrix *= np.float32(float(scale.split()[-1]))
    dense, out = tmp_path / "dense.lw", tmp_path / "q.lw"
    subword_rows_file(dense, matrix, words)
    report = varn.quantize(dense, out, sample=10_000, threads=1)

    _, _, _, norms = parse_quantized(out.read_bytes())
    np.testing.assert_allclose(norms, np.linalg.norm(matrix.astype(np.float64), axis=1),
                               rtol=1e-6)
    assert report.mean_cosine >= 0.9
    src, emb = varn.load(dense), varn.load(out)
    queries = words + [w + "xyz" for w in words] + ["unknown", "qwzx"]
    expected, got = src.lookup(queries)[0], emb.lookup(queries)[0]
    assert np.isfinite(got).all()
    assert cosines(expected.astype(np.float64), got.astype(np.float64)).mean() >= 0.9


@pytest.mark.parametrize("row, value, message", [
    (7, np.inf, r"row 7 \(the word 'w7ord'\) holds a value that is not finite"),
    (2_005, np.nan, r"row 2,005 \(a subword row\) holds a value that is not finite"),
    (7, 3e38, r"row 7 \(the word 'w7ord'\) is too long to quantize"),
])
def test_rows_without_a_direction_are_refused_by_row_and_word(tmp_path, row, value, message):
    """They reached faiss, which failed with its own RuntimeError, or gave
    infinite rows."""
    words = [f"w{i}ord" for i in range(2_000)]
    matrix = np.random.default_rng(13).standard_normal((12_000, 8)).astype(np.float32)
    matrix[row, :2] = value
    subword_rows_file(tmp_path / "in.lw", matrix, words)
    with pytest.raises(varn.VarnError, match=message):
        varn.quantize(tmp_path / "in.lw", tmp_path / "out.lw", sample=10_000)
    assert_nothing_at(tmp_path / "out.lw")

"""The graph index inside the file: varn.build_index, the approximate queries,
emb.index (gensim's indexer interface), and the section's safety: readers of
the chunks ignore it, a damaged or stale one is refused, never trusted.

Oracles: the exact most_similar of the same file (its recall), and the
_varn module's LwModel, which reads the chunks only."""

import pickle
import re
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import fasttext_models as fm
import varn
from varn_files import write_quantized, write_simple

pytest.importorskip("faiss")

MAGIC = b"LxWvHNSW"
HEADER = 8 + 4 * 4 + 6 * 8


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A real fastText model over a corpus of 60 topics of 50 words (each
    line drawn from one topic, so that neighbours are meaningful), converted
    with varn and indexed: (plain file, indexed file)."""
    where = tmp_path_factory.mktemp("index")
    rng = np.random.default_rng(5)
    letters = np.array(list("etaoinshrdlcumwfgypbvkjxqz"))
    words = ["".join(rng.choice(letters, rng.integers(3, 10))) for _ in range(3000)]
    topics = [words[i::60] for i in range(60)]
    corpus = where / "corpus.txt"
    corpus.write_text("\n".join(" ".join(rng.choice(topics[rng.integers(60)], 10))
                                for _ in range(8000)))
    fm.train(corpus, where / "model.bin", dim=16, epoch=5, minCount=1, bucket=20000)
    plain = str(where / "model.lw")
    varn.convert_fasttext(str(where / "model.bin"), plain)
    indexed = str(where / "indexed.lw")
    varn.build_index(plain, indexed, threads=2)
    return plain, indexed


def section(data):
    """(start, fields) of the index section of a file's bytes: fields maps
    the header's names to their values."""
    start = data.rindex(MAGIC)
    version, m, efc, top = struct.unpack_from("<4I", data, start + 8)
    nodes, dims, sample, entry, slots, body = struct.unpack_from("<6Q", data, start + 24)
    return start, dict(version=version, m=m, top=top, nodes=nodes, dims=dims, entry=entry,
                       slots=slots, body=body, body_start=(start + HEADER + 7) // 8 * 8)


def test_recall_against_the_exact_answers(model):
    _, indexed = model
    emb = varn.load(indexed)
    keys = list(range(0, len(emb), 5))
    exact = emb.most_similar_batch(keys, topn=10)
    approx = emb.most_similar_batch(keys, topn=10, approximate=True)
    recall = np.mean([len({w for w, _ in a} & {w for w, _ in e}) / 10
                      for a, e in zip(approx, exact, strict=True)])
    assert recall >= 0.9
    # The same cosines as the exact scan, for the rows both find.
    scores = dict(exact[0])
    for word, score in approx[0]:
        if word in scores:
            assert score == pytest.approx(scores[word], abs=1e-5)


def test_approximate_entry_points_agree(model):
    _, indexed = model
    emb = varn.load(indexed)
    word = emb._word(7)
    answer = emb.most_similar(word, topn=5, approximate=True, ef=200)
    assert word not in [w for w, _ in answer]  # the input word is left out, as exact does
    assert emb.similar_by_word(word, topn=5, approximate=True, ef=200) == answer
    assert emb.most_similar(word, topn=5, indexer=emb.index) == emb.most_similar(
        word, topn=5, approximate=True)
    vector = emb[word]
    by_vector = emb.similar_by_vector(vector, topn=6, approximate=True, ef=200)
    assert by_vector[0][0] == word
    assert emb.index.most_similar(vector, 6) == emb.similar_by_vector(vector, topn=6,
                                                                      approximate=True)
    rows, scores = emb.most_similar_batch(emb.vectors[:3], topn=4, approximate=True)
    assert rows.shape == scores.shape == (3, 4)
    assert list(rows[:, 0]) == [0, 1, 2]


def test_restrict_vocab_filters_the_search(model):
    _, indexed = model
    emb = varn.load(indexed)
    word = emb._word(2000)
    for limit in (100, len(emb) - 10):  # a small range is scanned; a large one searched
        answer = emb.most_similar(word, topn=10, restrict_vocab=limit, approximate=True)
        assert answer and all(emb.get_index(w) < limit for w, _ in answer)
    assert emb.most_similar(word, topn=10, restrict_vocab=100, approximate=True) == \
        emb.most_similar(word, topn=10, restrict_vocab=100)


@pytest.mark.parametrize("kind", ["simple", "quantized"])
def test_approximate_is_exact_on_a_tiny_vocabulary(tmp_path, kind):
    """A graph of a few words links every word to every other: the search
    sees all of them."""
    if kind == "simple":
        path = write_simple(tmp_path / "simple.lw")
    else:
        path, _, _ = write_quantized(tmp_path / "q.lw")
    varn.build_index(path, threads=1)
    emb = varn.load(path)
    assert emb.index is not None
    for row in range(len(emb)):
        exact = emb.most_similar(row, topn=4)
        approx = emb.most_similar(row, topn=4, approximate=True)
        assert [w for w, _ in approx] == [w for w, _ in exact]
        assert [s for _, s in approx] == pytest.approx([s for _, s in exact], abs=1e-6)
    zero = np.zeros(emb.dims, dtype=np.float32)
    assert emb.similar_by_vector(zero, topn=3, approximate=True) == emb.similar_by_vector(zero,
                                                                                         topn=3)


def test_graph_invariants(model):
    _, indexed = model
    emb = varn.load(indexed)
    offsets, neighbours, starts, levels = varn._native._index_arrays(emb)
    nodes = len(emb)
    index = emb.index
    assert len(levels) == nodes == index.nodes and len(offsets) == nodes + 1
    assert levels.min() >= 1 and levels.max() == index.layers == len(starts) - 1
    assert np.all(np.diff(offsets.astype(np.int64)) >= 0) and offsets[-1] <= len(neighbours)
    assert neighbours.min() >= -1 and neighbours.max() < nodes
    assert starts[0] == 0 and starts[1] == 2 * index.m and np.all(np.diff(starts) == np.r_[
        2 * index.m, [index.m] * (len(starts) - 2)])
    index.check()


def test_readers_of_the_chunks_load_an_indexed_file_unchanged(model):
    import _varn

    plain, indexed = model
    a, b = varn.load(plain), varn.load(indexed)
    assert a.index is None and b.index is not None
    assert np.array_equal(a.norms, b.norms) and np.array_equal(a.vectors, b.vectors)
    lw_plain, lw_indexed = _varn.LwModel(plain), _varn.LwModel(indexed)
    out_plain = np.empty(lw_plain.get_dims(), dtype=np.float32)
    out_indexed = np.empty_like(out_plain)
    for word in [a._word(0), a._word(1234), "not-a-word-at-all"]:
        assert lw_plain.load_embedding(word, out_plain) == lw_indexed.load_embedding(
            word, out_indexed)
        assert np.array_equal(out_plain, out_indexed)


def test_pickling_carries_the_index(model):
    _, indexed = model
    emb = varn.load(indexed)
    again = pickle.loads(pickle.dumps(emb))
    word = emb._word(3)
    assert again.index is not None
    assert again.most_similar(word, approximate=True) == emb.most_similar(word, approximate=True)


def test_build_without_output_replaces_the_input(tmp_path, model):
    plain, _ = model
    path = tmp_path / "copy.lw"
    path.write_bytes(open(plain, "rb").read())
    before = varn.load(path)
    lines, calls = [], []
    varn.build_index(path, m=8, ef_construction=40, threads=1, progress=lines.append)
    assert lines[-1] == "Done" and all(isinstance(line, str) for line in lines)
    # A Progress is told the words added too.
    varn.build_index(path, m=8, ef_construction=40, threads=1,
                     progress=varn.Progress(lambda *call: calls.append(call)))
    assert [line for line, done, _ in calls if done is None] == lines
    words = min(len(before), before.shape[0])
    assert [(done, total) for _, done, total in calls if done is not None] == [
        (0, words), (words, words)]
    assert before.most_similar(before._word(1), topn=3) == varn.load(path).most_similar(
        before._word(1), topn=3)  # the old mapping still answers
    assert varn.load(path).index.m == 8


def test_a_progress_callback_that_raises_leaves_the_output(tmp_path, model):
    plain, _ = model
    out = tmp_path / "out.lw"
    out.write_bytes(b"old")

    def stop(line):
        if line == "Done":
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        varn.build_index(plain, out, threads=1, progress=stop)
    assert out.read_bytes() == b"old"


def test_arguments_are_checked_before_any_work(tmp_path, model):
    plain, _ = model
    for options, error in [({"m": 1}, ValueError), ({"ef_construction": 0}, ValueError),
                           ({"threads": 0}, ValueError), ({"progress": 3}, TypeError)]:
        with pytest.raises(error):
            varn.build_index(plain, tmp_path / "x.lw", **options)
    emb = varn.load(plain)
    with pytest.raises(varn.VarnError, match="no graph index"):
        emb.most_similar(emb._word(0), approximate=True)
    with pytest.raises(ValueError):
        varn.load(model[1]).most_similar(emb._word(0), topn=None, approximate=True)


def patch(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def hostile_cases(data):
    """(name, bytes, what a load says) of damaged index sections."""
    start, f = section(data)
    slots = f["body_start"] + 8 * (f["nodes"] + 1)  # the first neighbour slot
    layers_at = slots + 4 * f["slots"]
    levels_at = layers_at + 4 * (f["top"] + 2)
    return [
        ("truncated in the header", data[:start + 20], "truncated"),
        ("truncated in the body", data[:f["body_start"] + f["body"] - 7], "truncated"),
        ("another version", patch(data, start + 8, "<I", 9), "version 9"),
        ("absurd top layer", patch(data, start + 20, "<I", 200), "damaged"),
        ("wrong sample hash", patch(data, start + 40, "<Q", 12345), "stale"),
        ("wrong node count", patch(data, start + 24, "<Q", f["nodes"] - 1), "stale"),
        ("entry point outside", patch(data, start + 48, "<Q", f["nodes"]), "entry point"),
        ("slot count too large", patch(data, start + 56, "<Q", 1 << 61), "body length"),
        ("layer slots absurd", patch(data, layers_at + 4, "<I", 1 << 30), "layer 0"),
        # Damage the load cannot see without reading the whole graph: the
        # search or check() meets it.
        ("neighbour id out of range", patch(data, slots, "<i", f["nodes"] + 5), None),
        ("level of a node absurd", patch(data, levels_at, "<B", 250), None),
    ]


def test_hostile_sections_are_refused_never_trusted(tmp_path, model):
    _, indexed = model
    data = open(indexed, "rb").read()
    for name, damaged, said in hostile_cases(data):
        path = tmp_path / "damaged.lw"
        path.write_bytes(damaged)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            emb = varn.load(path)
        word = emb._word(0)
        exact = emb.most_similar(word, topn=5)  # the exact path is never affected
        if said is not None:
            assert len(caught) == 1 and said in str(caught[0].message), name
            assert emb.index is None, name
            with pytest.raises(varn.VarnError, match="cannot be used"):
                emb.most_similar(word, approximate=True)
            continue
        assert not caught, name
        with pytest.raises(varn.VarnError, match="damaged"):
            emb.index.check()
        # Every query either answers from rows of the matrix or says the
        # index is damaged.
        for row in range(0, len(emb), 97):
            try:
                answer = emb.most_similar(row, topn=5, approximate=True, ef=400)
            except varn.VarnError as e:
                assert "damaged" in str(e), name
            else:
                assert all(w in emb for w, _ in answer), name
        assert emb.most_similar(word, topn=5) == exact


def test_a_stale_index_is_ignored_after_the_matrix_changes(tmp_path, model):
    """The file's first word row rewritten in place (as a tool that edits
    the matrix would): the fingerprint no longer matches."""
    _, indexed = model
    data = bytearray(open(indexed, "rb").read())
    emb = varn.load(indexed)
    row0 = emb.vectors[0].tobytes()
    at = bytes(data).index(row0)
    data[at:at + len(row0)] = (emb.vectors[1] * 0.5).tobytes()
    path = tmp_path / "stale.lw"
    path.write_bytes(bytes(data))
    with pytest.warns(RuntimeWarning, match="stale"):
        stale = varn.load(path)
    assert stale.index is None


def test_a_stale_index_is_ignored_after_a_quantized_matrix_changes(tmp_path):
    """The section of one quantized file after the chunks of another of the
    same shape (other codes and norms): the fingerprint tells them apart."""
    first, _, _ = write_quantized(tmp_path / "a.lw", seed=7)
    second, _, _ = write_quantized(tmp_path / "b.lw", seed=8)
    varn.build_index(first, threads=1)
    indexed = open(first, "rb").read()
    other = open(second, "rb").read()
    start = indexed.rindex(MAGIC)
    assert len(other) == start
    path = tmp_path / "spliced.lw"
    path.write_bytes(other + indexed[start:])
    with pytest.warns(RuntimeWarning, match="stale"):
        assert varn.load(path).index is None


def test_command_line(tmp_path, model):
    plain, _ = model
    out = tmp_path / "cli.lw"

    def varn_cli(*args):
        return subprocess.run([sys.executable, "-m", "varn", *args], capture_output=True,
                              text=True, check=True).stdout

    assert "indexed" in varn_cli("index", plain, str(out), "--m", "8", "--ef-construction",
                                 "50", "--threads", "1")
    info = varn_cli("info", str(out))
    assert re.search(r"graph index +HNSW of 3,000 words, m=8", info)
    assert re.search(r"word table +3,000 words and their map", info)
    word = varn.load(out)._word(4)
    lines = varn_cli("similar", str(out), word, "-k", "3", "--approximate", "--ef", "100")
    expected = varn.load(out).most_similar(word, topn=3, approximate=True, ef=100)
    assert [line.split("\t")[0] for line in lines.splitlines()] == [w for w, _ in expected]

"""The word table build_index writes after the graph: the vocabulary's words
and their map, mapped by every process that loads the file. A file with the
table answers exactly as the same file without it; a damaged table is
ignored with a warning (the words are then read as without it), never
trusted."""

import pickle
import struct
import warnings

import numpy as np
import pytest

import _varn
import fasttext_models as fm
import varn
from lwfile import simple_file
from lwfile_subword import bucket_vocab, explicit_vocab, subword_file

pytest.importorskip("faiss")

MAGIC = b"LxWvWORD"
HEADER = 8 + 2 * 4 + 7 * 8
SLOT = 32
INLINE = 24

# Not in the corpus: their vectors come from their n-grams.
UNKNOWN = ["zzqx", "quixotically", "erstwhile-unknown-word-of-some-length", "ü", "tehre"]


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A real fastText model over words of 3 to 40 letters (the longer ones
    are compared against the word bytes, not in their slot), converted with
    varn and indexed: (fastText model, file without the table, file with)."""
    where = tmp_path_factory.mktemp("word-table")
    rng = np.random.default_rng(11)
    letters = np.array(list("etaoinshrdlcumwfgypbvkjxqzé"))
    words = sorted({"".join(rng.choice(letters, rng.integers(3, 40))) for _ in range(700)})
    corpus = where / "corpus.txt"
    corpus.write_text("\n".join(" ".join(rng.choice(words, 12)) for _ in range(3000)),
                      encoding="utf-8")
    ft = fm.train(corpus, where / "model.bin", dim=8, epoch=2, minCount=1, bucket=5000)
    plain = str(where / "model.lw")
    varn.convert_fasttext(str(where / "model.bin"), plain)
    indexed = str(where / "indexed.lw")
    varn.build_index(plain, indexed, threads=1)
    data = open(indexed, "rb").read()
    without = where / "without.lw"
    without.write_bytes(data[:data.rindex(MAGIC)])  # the graph kept, the table cut off
    return ft, str(without), indexed


def table(data):
    """The fields of the word table in a file's bytes and where its parts
    start."""
    start = data.rindex(MAGIC)
    version, zero = struct.unpack_from("<2I", data, start + 8)
    words, word_bytes, slots, max_probe, k0, k1, body = struct.unpack_from("<7Q", data, start + 16)
    body_start = (start + HEADER + SLOT - 1) // SLOT * SLOT
    ends = body_start + SLOT * slots
    return dict(start=start, version=version, words=words, word_bytes=word_bytes, slots=slots,
                max_probe=max_probe, body=body, slots_at=body_start, ends_at=ends,
                bytes_at=ends + 8 * words)


def slot_rows(data, t):
    return [struct.unpack_from("<I", data, t["slots_at"] + SLOT * i)[0] for i in range(t["slots"])]


def patch(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def load_quietly(path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        emb = varn.load(path)
    return emb, [str(w.message) for w in caught]


def assert_same_answers(emb, reference, unknown=UNKNOWN):
    """Words, rows, vectors of known and unknown words, and neighbours."""
    assert len(emb) == len(reference)
    assert list(emb.index_to_key) == list(reference.index_to_key)
    words = list(reference.index_to_key)
    for row, word in enumerate(words):
        assert emb.get_index(word) == row
    batch = words[::7] + unknown
    (ours, found), (theirs, known) = emb.lookup(batch), reference.lookup(batch)
    assert np.array_equal(ours, theirs) and np.array_equal(found, known)
    for word in unknown:
        assert emb.get_index(word, -1) == -1
        assert (word in emb) == (word in reference)  # a vector from its n-grams, if any
        if word in reference:
            assert np.array_equal(emb[word], reference[word])
    for word in words[::97]:
        assert emb.most_similar(word, topn=5) == reference.most_similar(word, topn=5)
    if reference.index is not None:
        word = words[3]
        assert emb.most_similar(word, topn=5, approximate=True) == reference.most_similar(
            word, topn=5, approximate=True)


def test_the_table_is_used_and_answers_as_the_file_without_it(model):
    ft, without, indexed = model
    emb, said = load_quietly(indexed)
    reference, _ = load_quietly(without)
    assert not said
    info = varn._native._word_table_info(emb)
    assert info is not None and info["words"] == len(emb) == len(ft.words)
    assert varn._native._word_table_info(reference) is None
    assert_same_answers(emb, reference)
    # fastText's own vectors: the same directions, for its words and others.
    for word in list(ft.words[::50]) + UNKNOWN:
        theirs = ft.get_word_vector(word)
        if not np.any(theirs):
            continue
        ours = emb[word]
        cos = float(ours @ theirs) / float(np.linalg.norm(ours) * np.linalg.norm(theirs))
        assert cos == pytest.approx(1, abs=1e-5), word


def test_pickling_by_path_maps_the_table_again(model):
    _, without, indexed = model
    again = pickle.loads(pickle.dumps(varn.load(indexed)))
    assert "words" in varn._native._word_table_info(again)
    assert_same_answers(again, varn.load(without))


def test_readers_of_the_chunks_load_the_file_unchanged(model):
    _, without, indexed = model
    ours, theirs = _varn.LwModel(indexed), _varn.LwModel(without)
    a = np.empty(ours.get_dims(), dtype=np.float32)
    b = np.empty_like(a)
    for word in [varn.load(without)._word(i) for i in (0, 5, 300)] + UNKNOWN:
        assert ours.load_embedding(word, a) == theirs.load_embedding(word, b)
        assert np.array_equal(a, b), word


def damaged_tables(data):
    """(name, bytes, what the warning says) of files whose table is damaged."""
    t = table(data)
    rows = slot_rows(data, t)
    full = [i for i, r in enumerate(rows) if r]
    empty = [i for i, r in enumerate(rows) if not r]
    long_slot = next(i for i in full
                     if struct.unpack_from("<I", data, t["slots_at"] + SLOT * i + 4)[0] & 0xFF
                     > INLINE)
    slot = t["slots_at"]
    no_empty = bytearray(data)
    for i in empty:
        no_empty[slot + SLOT * i:slot + SLOT * (i + 1)] = data[slot + SLOT * full[0]:
                                                               slot + SLOT * (full[0] + 1)]
    no_empty = bytes(no_empty)
    return [
        ("truncated in the header", data[:t["start"] + 30], "truncated"),
        ("truncated in the body", data[:-5], "truncated"),
        ("another version", patch(data, t["start"] + 8, "<I", 9), "version 9"),
        ("word count off", patch(data, t["start"] + 16, "<Q", t["words"] - 1), "body length"),
        ("slot count absurd", patch(data, t["start"] + 32, "<Q", 1 << 60), "body length"),
        ("probe bound absurd", patch(data, t["start"] + 40, "<Q", 1 << 40), "probes"),
        ("no more slots than words", patch(patch(data, t["start"] + 32, "<Q", t["words"]),
                                           t["start"] + 64, "<Q", t["body"] - SLOT * (
                                               t["slots"] - t["words"])), "damaged"),
        ("a word changed", patch(data, t["bytes_at"] + 2, "<B", data[t["bytes_at"] + 2] ^ 1),
         "does not match"),
        ("an end offset out of range", patch(data, t["ends_at"] + 8 * 5, "<Q", 1 << 40),
         "does not match"),
        ("an end offset before the last", patch(data, t["ends_at"] + 8 * 5, "<Q", 0),
         "does not match"),
        ("a row out of range", patch(data, slot + SLOT * full[0], "<I", t["words"] + 5),
         "holds position"),
        ("a long word's offset out of range",
         patch(data, slot + SLOT * long_slot + 8, "<Q", t["word_bytes"] - 2), "points outside"),
        ("every slot full", no_empty, "entries"),
        ("another hash key", patch(data, t["start"] + 48, "<Q", 12345), "not found"),
        ("probe bound too short", patch(data, t["start"] + 40, "<Q", t["max_probe"] - 1),
         "more than the"),
        ("a check word changed", patch(data, slot + SLOT * full[0] + 4, "<I",
                                       struct.unpack_from("<I", data, slot + SLOT * full[0] + 4)[0]
                                       ^ 0x100), "not found"),
    ]


def test_damaged_tables_are_ignored_never_trusted(tmp_path, model):
    _, without, indexed = model
    reference = varn.load(without)
    for name, damaged, said in damaged_tables(open(indexed, "rb").read()):
        path = tmp_path / "damaged.lw"
        path.write_bytes(damaged)
        emb, warned = load_quietly(path)
        assert len(warned) == 1 and said in warned[0] and "word table" in warned[0], (
            name, warned)
        assert said in varn._native._word_table_info(emb)["problem"], name
        assert emb.index is not None, name  # the graph before it is unaffected
        assert_same_answers(emb, reference)


def test_repeated_words_are_refused_with_or_without_the_table(tmp_path, model):
    """Word 1 made a copy of word 0 (same length) in the vocabulary chunk and
    in the table alike: the load fails as it does without the table."""
    _, _, indexed = model
    data = open(indexed, "rb").read()
    t = table(data)
    emb = varn.load(indexed)
    words = [w.encode() for w in emb.index_to_key]
    i = next(i for i in range(1, len(words)) if len(words[i]) == len(words[0]))
    chunk_at = data.index(struct.pack("<I", len(words[i])) + words[i]) + 4
    ends = struct.unpack_from(f"<{t['words']}Q", data, t["ends_at"])
    table_at = t["bytes_at"] + ends[i - 1]
    assert data[table_at:table_at + len(words[i])] == words[i]
    both = bytearray(data)
    both[chunk_at:chunk_at + len(words[i])] = words[0]
    both[table_at:table_at + len(words[i])] = words[0]
    with_table, without_table = tmp_path / "with.lw", tmp_path / "without.lw"
    with_table.write_bytes(bytes(both))
    without_table.write_bytes(bytes(both[:t["start"]]))
    with pytest.raises(Exception) as refused:
        varn.load(without_table)
    with pytest.raises(type(refused.value), match="duplicate"):
        varn.load(with_table)


@pytest.mark.parametrize("kind", ["SimpleVocab", "BucketSubwordVocab", "ExplicitSubwordVocab"])
def test_every_vocabulary_kind_maps_its_table(tmp_path, model, kind):
    """The trained model's words and rows under the other vocabulary kinds."""
    ft, _, _ = model
    words = list(ft.words)
    matrix = ft.get_input_matrix()
    if kind == "SimpleVocab":
        f = simple_file(words, matrix[:len(words)])
    elif kind == "BucketSubwordVocab":
        f = subword_file(lambda f: bucket_vocab(f, words, 3, 6, 12), matrix[:len(words) + 4096])
    else:
        ngrams = [(g, k) for k, g in enumerate(["abc", "ing", "<th", "he>", "tio"])]
        f = subword_file(lambda f: explicit_vocab(f, words, ngrams, 3, 6),
                         matrix[:len(words) + len(ngrams)])
    plain = f.write(tmp_path / "plain.lw")
    indexed = str(tmp_path / "indexed.lw")
    varn.build_index(plain, indexed, threads=1)
    emb, said = load_quietly(indexed)
    assert not said and emb.vocab_kind == kind
    assert varn._native._word_table_info(emb)["words"] == len(words)
    assert_same_answers(emb, varn.load(plain))

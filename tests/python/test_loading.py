"""Which files load, and the exact failure of those that do not."""

import numpy as np
import pytest

import _varn
from lwfile import METADATA, NDARRAY, NORMS, SIMPLE_VOCAB, LwFile
from support import InternalFault

M = np.arange(6, dtype=np.float32).reshape(3, 2)
WORDS = ["a", "b", "c"]


def load(tmp_path, f):
    return _varn.LwModel(f.write(tmp_path / "f.lw"))


def fault_text(tmp_path, f):
    with pytest.raises(InternalFault) as info:
        load(tmp_path, f)
    prefix = "called `Result::unwrap()` on an `Err` value: "
    assert str(info.value).startswith(prefix)
    return str(info.value)[len(prefix):]


@pytest.mark.parametrize(
    "build",
    [
        # No norms: the file ends after the matrix, or unrelated bytes follow.
        lambda: LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).ndarray(M),
        lambda: (LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).ndarray(M)
                 .raw(b"junk")),
        # A damaged norms chunk only means no norms.
        lambda: (LwFile().header([SIMPLE_VOCAB, NDARRAY, NORMS]).simple_vocab(WORDS).ndarray(M)
                 .norms([1, 2, 3], type_id=1)),
        lambda: (LwFile().header([SIMPLE_VOCAB, NDARRAY, NORMS]).simple_vocab(WORDS).ndarray(M)
                 .norms([1, 2, 3], count=1 << 60)),
        # The header is not compared with the chunks beyond its first entry.
        lambda: LwFile().header([NDARRAY]).simple_vocab(WORDS).ndarray(M),
        # Metadata listed first and present.
        lambda: (LwFile().header([METADATA, SIMPLE_VOCAB, NDARRAY]).metadata("a = 1")
                 .simple_vocab(WORDS).ndarray(M)),
    ],
)
def test_files_that_load(tmp_path, build):
    model = load(tmp_path, build())
    out = np.zeros(2, dtype=np.float32)
    assert model.load_embedding("c", out)
    np.testing.assert_array_equal(out, M[2])


def test_wrong_chunk_length_fields_are_ignored(tmp_path):
    f = LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).ndarray(M)
    # Overwrite the vocabulary chunk's length field (the header takes 20 bytes).
    f.buf[24:32] = (999999).to_bytes(8, "little")
    model = load(tmp_path, f)
    out = np.zeros(2, dtype=np.float32)
    assert model.load_embedding("b", out)
    np.testing.assert_array_equal(out, M[1])


@pytest.mark.parametrize(
    "build, debug",
    [
        (lambda: LwFile().header([]), 'Format("Embedding file does not contain chunks")'),
        (lambda: LwFile().raw(b"LxW"),
         'Read { desc: "Cannot read magic", error: Custom { kind: UnexpectedEof, error: '
         '"failed to fill whole buffer" } }'),
        (lambda: LwFile().header([SIMPLE_VOCAB], version=1),
         'Format("Unknown lexiweave version: 1")'),
        (lambda: LwFile().header([SIMPLE_VOCAB, 10]), "UnknownChunkIdentifier(10)"),
        # Metadata stored but not listed first: the vocabulary reader meets it.
        (lambda: (LwFile().header([SIMPLE_VOCAB, NDARRAY, NORMS]).metadata("a = 1")
                  .simple_vocab(WORDS).ndarray(M)),
         'Format("Invalid chunk identifier, expected one of: SimpleVocab, ExplicitSubwordVocab, '
         'FastTextSubwordVocab, FloretSubwordVocab or BucketSubwordVocab, got: Metadata")'),
        # Metadata listed first but another chunk stored first.
        (lambda: LwFile().header([METADATA, SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).ndarray(M),
         'Format("Invalid chunk identifier, expected: Metadata, got: SimpleVocab")'),
        (lambda: LwFile().header([METADATA]).metadata("not toml"), None),
        (lambda: LwFile().header([SIMPLE_VOCAB, NDARRAY]).ndarray(M),
         'Format("Invalid chunk identifier, expected one of: SimpleVocab, ExplicitSubwordVocab, '
         'FastTextSubwordVocab, FloretSubwordVocab or BucketSubwordVocab, got: NdArray")'),
        (lambda: LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).simple_vocab(WORDS),
         'Format("Invalid chunk identifier, expected: NdArray, got: SimpleVocab")'),
        (lambda: (LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS)
                  .raw((0).to_bytes(4, "little"))),
         "UnknownChunkIdentifier(0)"),
        (lambda: LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS),
         'Read { desc: "Cannot read storage chunk identifier", error: Custom { kind: '
         'UnexpectedEof, error: "failed to fill whole buffer" } }'),
        (lambda: LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).ndarray(M, type_id=1),
         'Format("Invalid type, expected: 10, got: 1")'),
    ],
)
def test_files_that_do_not_load(tmp_path, build, debug):
    text = fault_text(tmp_path, build())
    if debug is None:
        assert text.startswith('Format("Cannot deserialize TOML metadata: ')
    else:
        assert text == debug


def test_matrix_past_end_of_file_is_refused_at_load(tmp_path):
    f = LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).ndarray(M, rows=1000)
    text = fault_text(tmp_path, f)
    assert text.startswith('Read { desc: "Cannot memory map embedding matrix"')
    huge = (LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS)
            .ndarray(M, rows=1 << 62, dims=16))
    assert fault_text(tmp_path, huge).startswith(
        'Read { desc: "Cannot memory map embedding matrix"')


def test_vocabulary_rows_beyond_matrix_fault_on_lookup(tmp_path):
    f = LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).ndarray(M[:1])
    model = load(tmp_path, f)
    out = np.zeros(2, dtype=np.float32)
    assert model.load_embedding("a", out)
    with pytest.raises(InternalFault, match="out of bounds"):
        model.load_embedding("c", out)


def test_duplicate_words_fault(tmp_path):
    f = LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(["x", "x"]).ndarray(M[:2])
    with pytest.raises(InternalFault) as info:
        load(tmp_path, f)
    assert "words contained duplicate entries." in str(info.value)
    assert str(info.value).endswith("left: 2\n right: 1")


def test_absurd_vocabulary_count_fails_as_read_error(tmp_path):
    f = LwFile().header([SIMPLE_VOCAB, NDARRAY])
    f.chunk(SIMPLE_VOCAB, (1 << 62).to_bytes(8, "little") + b"\1\0\0\0a")
    assert fault_text(tmp_path, f).startswith('Read { desc: "Cannot read string length"')


def test_load_release_loop_keeps_mappings_bounded(tmp_path):
    path = (LwFile().header([SIMPLE_VOCAB, NDARRAY]).simple_vocab(WORDS).ndarray(M)
            .write(tmp_path / "f.lw"))
    for _ in range(2000):
        model = _varn.LwModel(path)
        del model
    with open("/proc/self/maps") as maps:
        assert sum(path in line for line in maps) == 0

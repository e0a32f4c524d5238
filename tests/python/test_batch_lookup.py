"""Batch lookups of many words at once, on a real fastText model: every row
equal, bit for bit, to the single-word lookups of _varn and varn, and pointing
where fastText's own vectors point; with a fresh result and into a reused
`out`, from one thread and split across threads."""

import numpy as np
import pytest

import _varn
import varn
from varn_files import train_and_convert


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    pytest.importorskip("fasttext")
    _, out, ft = train_and_convert(tmp_path_factory.mktemp("batch"))
    return ft, varn.load(out), _varn.LwModel(out)


def words_for(emb, count):
    """Known words, unknown ones (ASCII, non-ASCII, long, empty) and
    repetitions, interleaved."""
    known = list(emb.vocab)
    unknown = ["xyzzy", "riverbanks", "überall", "日本語テキスト", "q" * 70, "", "Ærø", "a b"]
    rng = np.random.default_rng(1)
    out = []
    for i in range(count):
        pool = known if rng.random() < 0.5 else unknown
        out.append(pool[int(rng.integers(len(pool)))] + ("" if pool is known or i % 3 else str(i)))
    return out


@pytest.mark.parametrize("count", [7, 5000])  # one chunk on one thread; several, split
def test_batch_rows_equal_single_lookups_and_point_like_fasttext(trained, count):
    ft, emb, model = trained
    words = words_for(emb, count)
    vectors, found = emb.lookup(words)
    out = np.full((count, emb.dims), 7.0, dtype=np.float32)
    again, found_again = emb.lookup(words, out=out)
    assert again is out
    assert np.array_equal(vectors, out) and np.array_equal(found, found_again)

    one = np.zeros(emb.dims, dtype=np.float32)
    for word, row, ok in zip(words, vectors, found, strict=True):
        assert model.load_embedding(word, one) == ok, word
        if not ok:
            assert not row.any(), word
            continue
        assert row.tobytes() == one.tobytes(), word
        assert row.tobytes() == emb[word].tobytes(), word
    # fastText averages the same rows: the same direction. (Its end-of-sentence
    # token "</s>" has no n-grams there; what the conversion stores for it is
    # a question of the conversion, not of lookups.)
    for word in set(words[:200]) - {"</s>"}:
        ref = ft.get_word_vector(word)
        if np.any(ref):
            row = vectors[words.index(word)]
            assert np.dot(row, ref / np.linalg.norm(ref)) == pytest.approx(1, abs=1e-5), word

"""Loading, releasing and querying models does not leak.

A child process loads and drops a model many times, and queries one model
many times, reading its own resident size, mapped size and open descriptors
from /proc before and after (after a warm-up, so allocator caches are
filled). The files are chosen so that a leak of any part of a load (the
vocabulary, the quantizer, the mapping, the descriptor) or of a lookup would
grow far beyond the thresholds, which are generous so that the test does not
depend on the allocator's habits.
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from lwfile import FASTTEXT_VOCAB, NDARRAY, NORMS, LwFile  # noqa: E402

SEEDS = os.path.join(HERE, "..", "..", "fuzz", "seeds", "embeddings")
MB = 1024 * 1024


def big_subword_file(path, words=20000, buckets=1000, dims=16):
    """About 1.5 MB: a leaked vocabulary or matrix mapping per load is plain to see."""
    import struct

    from lwfile import vocab_string

    vocab = [f"word{i}-ü" for i in range(words)]
    body = (struct.pack("<QIII", len(vocab), 3, 6, buckets)
            + b"".join(vocab_string(w) for w in vocab))
    rng = np.random.default_rng(7)
    f = LwFile().header([FASTTEXT_VOCAB, NDARRAY, NORMS]).chunk(FASTTEXT_VOCAB, body)
    f.ndarray(rng.standard_normal((words + buckets, dims)).astype(np.float32))
    f.norms(np.ones(words))
    return f.write(path)


def status():
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmSize"):
                fields[key] = int(value.split()[0]) * 1024
    fields["fds"] = len(os.listdir("/proc/self/fd"))
    return fields


def child(mode, path, rounds):
    import _varn

    rounds = int(rounds)
    words = ["word1-ü", "word19999-ü", "unknown", "über", "日本", ""]

    if mode == "load":
        def step():
            model = _varn.LwModel(path)
            arr = np.zeros(model.get_dims(), dtype=np.float32)
            model.load_embedding("word1-ü", arr)
            del model
            try:
                _varn.LwModel(path + ".missing")
            except BaseException:  # noqa: BLE001
                pass
    else:
        model = _varn.LwModel(path)
        arr = np.zeros(model.get_dims(), dtype=np.float32)

        def step():
            for w in words:
                model.load_embedding(w, arr)
                model.eval(w)
            try:
                model.load_embedding("the", np.zeros(model.get_dims() + 1, dtype=np.float32))
            except BaseException:  # noqa: BLE001
                pass

    for _ in range(max(rounds // 10, 20)):
        step()
    before = status()
    for _ in range(rounds):
        step()
    after = status()
    sys.stderr.write(json.dumps({"before": before, "after": after}) + "\n")


def run_child(mode, path, rounds):
    proc = subprocess.run(
        [sys.executable, __file__, mode, path, str(rounds)],
        stdout=subprocess.DEVNULL,  # eval prints every vector
        stderr=subprocess.PIPE,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stderr.strip().splitlines()[-1])
    return report["before"], report["after"]


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    return big_subword_file(str(tmp_path_factory.mktemp("memory") / "big.lw"))


@pytest.mark.parametrize("which", ["big", "fasttext-pq-proj-norms.lw", "converted-cbow-d2-b20.lw"])
def test_load_and_release_does_not_grow(which, big_file):
    path = big_file if which == "big" else os.path.join(SEEDS, which)
    rounds = 300 if which == "big" else 10000
    before, after = run_child("load", path, rounds)
    # A leaked load of the big file is more than 500 KB of words and map each
    # time, 150 MB over the rounds; a leak of 400 bytes per load of a small
    # file is 4 MB.
    assert after["VmRSS"] - before["VmRSS"] < 4 * MB, (before, after)
    # A mapping that is never released grows the address space every round.
    assert after["VmSize"] - before["VmSize"] < 16 * MB, (before, after)
    assert after["fds"] == before["fds"], (before, after)


@pytest.mark.parametrize("which", ["big", "floret-pq-proj-norms.lw", "explicit-dense.lw"])
def test_lookups_do_not_grow(which, big_file):
    path = big_file if which == "big" else os.path.join(SEEDS, which)
    before, after = run_child("lookup", path, 10000)
    # 10000 rounds of 13 lookups: a leak of even one small vector (32 bytes
    # with the allocator's overhead) per lookup would be 4 MB.
    assert after["VmRSS"] - before["VmRSS"] < 4 * MB, (before, after)
    assert after["VmSize"] - before["VmSize"] < 16 * MB, (before, after)


LONG_WORD_CHILD = """
import sys, numpy as np, varn, _varn
def peak_since(reset):
    if reset:
        with open('/proc/self/clear_refs', 'w') as f:
            f.write('5')  # the peak resident size starts again from here
    for line in open('/proc/self/status'):
        if line.startswith(('VmHWM', 'VmRSS')):
            yield int(line.split()[1]) * 1024
emb, model = varn.load(sys.argv[1]), _varn.LwModel(sys.argv[1])
word = 'abcdefghij' * (int(sys.argv[2]) // 10)
out = np.zeros(emb.dims, dtype=np.float32)
for name, call in [('emb[word]', lambda: emb[word]), ('lookup', lambda: emb.lookup([word])),
                   ('in', lambda: word in emb), ('_varn', lambda: model.load_embedding(word, out))]:
    _, before = peak_since(True)
    call()
    peak, _ = peak_since(False)
    print(name, (peak - before) / len(word))
"""


def test_a_long_unknown_word_costs_a_few_bytes_per_character(tmp_path):
    """A word of 10 million characters has 40 million n-grams: their rows are
    listed a block at a time, not 8 bytes each (about 60 bytes a character
    before; fastText's own get_word_vector takes some 29). Its vector, summed
    over many blocks, is still fastText's."""
    pytest.importorskip("fasttext")
    from varn_files import train_and_convert

    _, converted, ft = train_and_convert(tmp_path)
    proc = subprocess.run([sys.executable, "-c", LONG_WORD_CHILD, converted, str(10_000_000)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    for line in proc.stdout.splitlines():
        name, per_char = line.rsplit(" ", 1)
        # Generous: the bracketed copy of the word and the starts of its
        # characters take 9 bytes a character.
        assert float(per_char) < 16, line

    import varn

    emb = varn.load(converted)
    word = "abcdefghij" * 20_000  # 800,000 n-gram rows: 13 blocks
    theirs = ft.get_word_vector(word)
    np.testing.assert_allclose(emb[word], theirs / np.linalg.norm(theirs), rtol=1e-3, atol=1e-5)
    vectors, found = emb.lookup([word, "the"])
    assert found.all()
    np.testing.assert_array_equal(vectors[0], emb[word])


if __name__ == "__main__":
    child(*sys.argv[1:])

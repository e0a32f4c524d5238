"""Synthesizes a fastText skip-gram `.bin` model of a chosen shape, and the
word lists the benchmark queries.

The file is written directly, in fastText's binary layout (all numbers
little-endian):

    u32 magic 793712314, u32 version 12
    args: u32 dim, ws, epoch, minCount, neg, wordNgrams, loss, model, bucket,
          minn, maxn, lrUpdateRate; f64 t (sampling threshold)
    dictionary: u32 size, u32 nwords, u32 nlabels, u64 ntokens,
                i64 pruneidx_size (-1: not pruned),
                size entries of word bytes + 0, u64 count, u8 type (0 = word)
    input matrix: u8 quantized (0), u64 rows, u64 cols, rows*cols f32
    output matrix: u8 quantized (0), u64 rows, u64 cols, rows*cols f32

The input matrix has one row per word, then one row per n-gram bucket. A
trained skip-gram model's output matrix has one row per word; fastText reads
it whole when loading and gensim's vector loader skips it. A full-size one
would only add bytes to the peers' load, so a small one (OUTPUT_ROWS rows) is
written: both tools load it, and the figures of the peers stay on the kind
side.

Words are random strings of plausible length over a letter distribution
close to English, with a few accented letters (multi-byte UTF-8), ordered by
a Zipf count as fastText orders its vocabulary. Everything derives from a
fixed seed, so a file of the same shape is the same file.
"""

import json
import os
import struct

import numpy as np

MAGIC = 793712314
VERSION = 12
LOSS_NS, MODEL_SKIPGRAM = 2, 2
OUTPUT_ROWS = 16
SEED = 20261215
FORMAT_TAG = "synth-v1"

LETTERS = list("etaoinshrdlcumwfgypbvkjxqz") + ["é", "ü", "ñ", "ø"]
_FREQ = np.array([12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8, 2.4, 2.4,
                  2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.15, 0.15, 0.1, 0.07,
                  0.25, 0.15, 0.1, 0.05])
LETTER_P = _FREQ / _FREQ.sum()


def random_words(rng, count, exclude=frozenset()):
    """`count` distinct random words, none of them in `exclude`."""
    out, seen = [], set(exclude)
    while len(out) < count:
        need = count - len(out)
        batch = int(need * 1.3) + 64
        # Word lengths 1..18, most between 5 and 11 letters.
        lengths = np.clip(rng.normal(8.0, 2.8, batch).round().astype(int), 1, 18)
        letters = rng.choice(len(LETTERS), size=int(lengths.sum()), p=LETTER_P)
        pos = 0
        for n in lengths:
            w = "".join(LETTERS[k] for k in letters[pos:pos + n])
            pos += n
            if w not in seen:
                seen.add(w)
                out.append(w)
                if len(out) == count:
                    break
    return out


def model_words(nwords):
    return random_words(np.random.default_rng(SEED), nwords)


def write_model(path, nwords, dims, buckets, minn=3, maxn=6):
    """Writes the model and returns its vocabulary (in file order)."""
    words = model_words(nwords)
    counts = (1e9 / np.arange(1, nwords + 1)).astype(np.int64) + 5
    rng = np.random.default_rng(SEED + 1)
    tmp = path + ".partial"
    with open(tmp, "wb", buffering=1 << 20) as f:
        f.write(struct.pack("<II", MAGIC, VERSION))
        f.write(struct.pack("<12I", dims, 5, 5, 5, 5, 1, LOSS_NS, MODEL_SKIPGRAM, buckets,
                            minn, maxn, 100))
        f.write(struct.pack("<d", 1e-4))
        f.write(struct.pack("<IIIqq", nwords, nwords, 0, int(counts.sum()), -1))
        entry = struct.Struct("<qB")
        for w, c in zip(words, counts.tolist()):
            f.write(w.encode("utf-8") + b"\0" + entry.pack(c, 0))
        rows = nwords + buckets
        f.write(struct.pack("<Bqq", 0, rows, dims))
        # Values of a trained input matrix are small and centred on zero.
        block = max(1, (64 << 20) // (4 * dims))
        for start in range(0, rows, block):
            n = min(block, rows - start)
            m = rng.standard_normal((n, dims), dtype=np.float32)
            m *= np.float32(0.1)
            f.write(m.astype("<f4", copy=False).tobytes())
        f.write(struct.pack("<Bqq", 0, OUTPUT_ROWS, dims))
        f.write(rng.standard_normal((OUTPUT_ROWS, dims), dtype=np.float32).astype("<f4").tobytes())
    os.replace(tmp, path)
    return words


def ensure_model(out_dir, nwords, dims, buckets, log=print):
    """The path of the model of this shape in `out_dir`, written when missing.

    A small stamp file beside it records the shape and the file size, so a
    model of another shape or a partial file is never reused."""
    name = f"synth-{nwords}w-{dims}d-{buckets}b"
    path = os.path.join(out_dir, name + ".bin")
    stamp = path + ".json"
    want = {"format": FORMAT_TAG, "nwords": nwords, "dims": dims, "buckets": buckets}
    if os.path.exists(path) and os.path.exists(stamp):
        with open(stamp) as f:
            have = json.load(f)
        if {k: have.get(k) for k in want} == want and have.get("size") == os.path.getsize(path):
            return path
    log(f"writing the fastText model {path} ({nwords} words, {dims} dims, {buckets} buckets) ...")
    write_model(path, nwords, dims, buckets)
    with open(stamp, "w") as f:
        json.dump(dict(want, size=os.path.getsize(path)), f)
    return path


def query_words(nwords, known, unknown):
    """The two query lists: `known` vocabulary words drawn with the model's
    Zipf frequencies (as running text would hit them; about a third of them
    distinct), and `unknown` distinct words of the same kind that are not in
    the vocabulary."""
    vocab = model_words(nwords)
    rng = np.random.default_rng(SEED + 2)
    p = 1.0 / np.arange(1, nwords + 1)
    # Running text hits the long tail more than a pure 1/rank law over a
    # synthetic vocabulary would; flatten it a little.
    p = p ** 0.8
    p /= p.sum()
    known_words = [vocab[i] for i in rng.choice(nwords, size=known, p=p)]
    unknown_words = random_words(np.random.default_rng(SEED + 3), unknown, exclude=set(vocab))
    return known_words, unknown_words


def read_shape_and_words(path):
    """(nwords, dims, buckets, words) of an existing fastText `.bin`, read
    from its header and dictionary (the matrix is not read)."""
    with open(path, "rb") as f:
        magic, _version = struct.unpack("<II", f.read(8))
        if magic != MAGIC:
            raise SystemExit(f"{path} is not a fastText model")
        args = struct.unpack("<12I", f.read(48))
        f.read(8)  # sampling threshold
        size, nwords, nlabels, _ntokens, _pruned = struct.unpack("<IIIqq", f.read(28))
        if nlabels:
            raise SystemExit(f"{path} is a supervised model")
        data = f.read(min(os.path.getsize(path), 64 << 20))
    words, pos = [], 0
    for _ in range(size):
        end = data.index(b"\0", pos)
        words.append(data[pos:end].decode("utf-8", "replace"))
        pos = end + 1 + 9
    return nwords, args[0], args[8], words


def query_words_of(vocab, known, unknown):
    """Query lists for a given vocabulary (in fastText's order, most frequent
    first): known words drawn with Zipf frequencies, unknown random words."""
    rng = np.random.default_rng(SEED + 2)
    n = len(vocab)
    p = (1.0 / np.arange(1, n + 1)) ** 0.8
    p /= p.sum()
    known_words = [vocab[i] for i in rng.choice(n, size=known, p=p)]
    unknown_words = random_words(np.random.default_rng(SEED + 3), unknown, exclude=set(vocab))
    return known_words, unknown_words

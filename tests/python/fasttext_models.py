"""fastText models for the conversion tests: small real ones trained with the
fastText package, and synthesized ones written from the binary layout.

Layout of a fastText binary model (little-endian), as far as it matters here:

    u32 magic 793712314 | u32 version 12
    u32 dim, ws, epoch, minCount, neg, wordNgrams, loss, model, bucket,
        minn, maxn, lrUpdateRate | f64 t                  (offsets 8 .. 63)
    u32 size | u32 nwords | u32 nlabels | u64 ntokens | i64 pruneidx_size
                                                          (offsets 64 .. 91)
    size entries: word bytes, 0, u64 count, u8 type (0 word, 1 label)
    u8 quantized | u64 rows | u64 cols | rows * cols f32   (input matrix)
    u8 quantized | u64 rows | u64 cols | rows * cols f32   (output matrix)
"""

import os
import random
import struct

import numpy as np

MAGIC = 793712314
VERSION = 12

# Offsets of the fixed fields.
OFF_MAGIC, OFF_VERSION = 0, 4
OFF_DIM, OFF_LOSS, OFF_MODEL, OFF_BUCKET, OFF_MINN, OFF_MAXN = 8, 32, 36, 40, 44, 48
OFF_VOCAB_SIZE, OFF_NWORDS, OFF_NLABELS, OFF_NTOKENS, OFF_PRUNED = 64, 68, 72, 76, 84
OFF_ENTRIES = 92

LOSS_CODES = {"hs": 1, "ns": 2, "softmax": 3}
MODEL_CODES = {"cbow": 1, "skipgram": 2, "supervised": 3}

# Words of the test corpus: ASCII, accented, non-Latin scripts, one-letter
# words (whose bracketed form is exactly three characters long).
CORPUS_WORDS = (
    "the of and to in is was for on that with as by at from it an be this are or "
    "which his her they had not but were have one all their has been more who "
    "über café naïve straße déjà façade jalapeño smörgåsbord crème brûlée "
    "日本 東京 слово москва ελληνικά αβγ 한국어 a x é ü ß "
    "river mountain forest ocean valley desert island meadow canyon glacier "
    "running jumping swimming reading writing singing dancing cooking painting"
).split()


def write_corpus(path, tokens=12000, seed=1234):
    """A deterministic corpus over CORPUS_WORDS with a skewed word frequency."""
    rng = random.Random(seed)
    weights = [1.0 / (rank + 2) for rank in range(len(CORPUS_WORDS))]
    lines = []
    written = 0
    while written < tokens:
        n = rng.randint(5, 15)
        lines.append(" ".join(rng.choices(CORPUS_WORDS, weights, k=n)))
        written += n
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def train(corpus_path, model_path, model="skipgram", **options):
    """Trains a small model with fastText (one thread, so deterministic) and
    saves it; returns the fastText model object."""
    import fasttext

    args = dict(
        model=model, dim=16, epoch=2, minCount=1, minn=3, maxn=6, bucket=20000, thread=1, verbose=0
    )
    args.update(options)
    ft = retry_on_nan(
        lambda: fasttext.train_unsupervised(str(corpus_path), **args),
        child=lambda: train_in_child("fasttext", "train_unsupervised", corpus_path, args))
    ft.save_model(str(model_path))
    return ft


def skewed_model(where, *, seed, distinct, longest, tokens):
    """A real fastText model (16 dimensions, 20,000 buckets) trained in
    `where` on a corpus of `distinct` random words of 3 to `longest` - 1
    letters drawn with a Zipf frequency, `tokens` of them, and converted with
    varn: (dense file, fastText model)."""
    import varn

    rng = np.random.default_rng(seed)
    letters = np.array(list("etaoinshrdlcumwfgypbvkjxqz"))
    words = ["".join(rng.choice(letters, rng.integers(3, longest))) for _ in range(distinct)]
    weights = 1 / np.arange(1, len(words) + 1)
    drawn = rng.choice(words, tokens, p=weights / weights.sum())
    corpus = where / "corpus.txt"
    corpus.write_text("\n".join(" ".join(drawn[i:i + 12]) for i in range(0, len(drawn), 12)))
    ft = train(corpus, where / "model.bin", dim=16, epoch=2, minCount=2, bucket=20000)
    dense = str(where / "model.lw")
    varn.convert_fasttext(str(where / "model.bin"), dense)
    return dense, ft


def train_supervised(corpus_path, model_path, **options):
    """Trains a small classifier with fastText on the corpus, each line
    labelled by its first word, and saves it; returns the fastText model."""
    import fasttext

    labelled = model_path.with_suffix(".train.txt")
    with open(corpus_path, encoding="utf-8") as f, open(labelled, "w", encoding="utf-8") as out:
        for line in f:
            out.write(f"__label__{line.split()[0]} {line}")
    # The fastText build on the registry often ends a supervised run with
    # "Encountered NaN" (retried): on one thread more often than on two, and
    # without subwords nearly always, so the tests take gensim's classifier
    # for that case. The model need not be the same from run to run: the
    # tests compare its conversion with it.
    args = dict(dim=16, epoch=2, minCount=1, minn=3, maxn=5, bucket=5000, thread=2, verbose=0)
    args.update(options)
    ft = retry_on_nan(
        lambda: fasttext.train_supervised(str(labelled), **args),
        child=lambda: train_in_child("fasttext", "train_supervised", labelled, args))
    ft.save_model(str(model_path))
    return ft


def retry_on_nan(train, attempts=40, child=None):
    """Runs `train` again when fastText's trainer ends with "Encountered NaN"
    or leaves weights that diverged (non-finite or huge). The fastText build
    on the registry initialises only part of a small input matrix and leaves
    the rest as it finds the memory: in a process that freed other values
    there (a test run), some rows start huge or not numbers, in more than
    half of the runs on the test corpus, and attempts in one process can fail
    alike every time. With `child` (a function training the same model in a
    fresh interpreter given zero-filled memory: train_in_child), a few
    attempts are made in this process, then up to `attempts` there. Each
    takes a fraction of a second."""
    last = None
    local = attempts if child is None else min(attempts, 4)
    for attempt in range(local + (attempts if child is not None else 0)):
        try:
            model = child() if attempt >= local else train()
        except RuntimeError as e:
            if "NaN" not in str(e):
                raise
            last = e
            continue
        weights = model.get_input_matrix()
        if np.all(np.isfinite(weights)) and np.max(np.abs(weights), initial=0) < 1e3:
            return model
        last = AssertionError("fastText's training diverged")
    raise last


def train_in_child(module, function, corpus_path, args):
    """The model `module.function(corpus_path, **args)` trains (fastText's or
    floret's train_unsupervised or train_supervised), trained in a child
    interpreter, saved there and loaded here. A trainer that ends in NaN
    there raises RuntimeError here, as in this process."""
    import importlib
    import json
    import subprocess
    import sys
    import tempfile

    # The registry's trainers leave most of a small input matrix as they
    # find its memory (their initialisation writes only part of it): in a
    # process whose freed memory holds other values, some of those rows are
    # huge or not numbers, and the training ends in NaN or diverges. The
    # child's C library is asked to hand out zero-filled memory
    # (MALLOC_PERTURB_=255 fills new blocks with 255 ^ 0xff), so those rows
    # start at zero, as in a fresh mapping. Blocks of random sizes are taken
    # first, so that each child's trainer gets memory of another history.
    code = ("import importlib, json, os, sys\n"
            "held = [bytearray(1 + b) for b in os.urandom(64)]\n"
            "train = getattr(importlib.import_module(sys.argv[1]), sys.argv[2])\n"
            "train(sys.argv[3], **json.loads(sys.argv[4])).save_model(sys.argv[5])\n")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.bin")
        done = subprocess.run([sys.executable, "-c", code, module, function, str(corpus_path),
                               json.dumps(args), path], capture_output=True, text=True,
                              env={**os.environ, "MALLOC_PERTURB_": "255"})
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr else
                               f"training in a child process failed ({done.returncode})")
        model = importlib.import_module(module).load_model(path)
        # The trainers set the model's settings as attributes (minn, bucket, ...);
        # a loaded model gets them the same way.
        model.set_args(model.f.getArgs())
        return model


class Layout:
    """Offsets of the variable parts of a fastText model's bytes."""

    def __init__(self, data):
        (size,) = struct.unpack_from("<I", data, OFF_VOCAB_SIZE)
        self.entries = []  # (word start, word end, count offset, type offset)
        pos = OFF_ENTRIES
        for _ in range(size):
            end = data.index(b"\0", pos)
            self.entries.append((pos, end, end + 1, end + 9))
            pos = end + 10
        self.quantized = pos
        self.rows = pos + 1
        self.cols = pos + 9
        self.data = pos + 17
        rows, cols = struct.unpack_from("<QQ", data, self.rows)
        self.data_end = self.data + rows * cols * 4

    def words(self, data):
        return [bytes(data[s:e]) for s, e, _, _ in self.entries]


def quantized_offsets(data):
    """Offsets of the parts of a quantized model (.ftz) up to the end of its
    input matrix: after the entries, the pruned dictionary's i32 pairs
    (bucket, row), the quantization flag, then qnorm (u8), i64 rows, i64
    cols, i32 code size, the codes, the product quantizer (i32 dim,
    subvectors, subvector length, last length; dim * 256 f32) and, with
    qnorm, a norm code a row and the norms' quantizer (1-dimensional)."""
    (size,) = struct.unpack_from("<I", data, OFF_VOCAB_SIZE)
    (pruned,) = struct.unpack_from("<q", data, OFF_PRUNED)
    pos = OFF_ENTRIES
    for _ in range(size):
        pos = data.index(b"\0", pos) + 10
    out = {"pruned": pos}
    pos += 8 * max(pruned, 0)
    out["flag"] = pos
    out["qnorm"], out["rows"], out["cols"], out["code_size"] = pos + 1, pos + 2, pos + 10, pos + 18
    qnorm = data[pos + 1]
    rows, _, code_size = struct.unpack_from("<qqi", data, pos + 2)
    out["codes"] = pos + 22
    out["pq"] = out["codes"] + code_size
    (dim,) = struct.unpack_from("<i", data, out["pq"])
    out["centroids"] = out["pq"] + 16
    pos = out["centroids"] + dim * 256 * 4
    if qnorm:
        out["norm_codes"] = pos
        out["norm_pq"] = pos + rows
        pos += rows + 16 + 256 * 4
    out["end"] = pos
    return out


def patched(data, offset, fmt, value):
    """A copy of `data` with `value` packed at `offset`."""
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def fasttext_bytes(
    words,
    matrix,
    *,
    dim=None,
    ws=5,
    epoch=5,
    min_count=1,
    neg=5,
    word_ngrams=1,
    loss="ns",
    model="skipgram",
    bucket=None,
    minn=3,
    maxn=6,
    lr_update_rate=100,
    t=1e-4,
    version=VERSION,
    output_rows=0,
):
    """The bytes of a fastText model with the given words (str or bytes) and
    input matrix (words first, then `bucket` rows). `output_rows` adds an
    output matrix of that many zero rows, as real models carry one."""
    matrix = np.ascontiguousarray(matrix, dtype="<f4")
    rows, cols = matrix.shape
    dim = cols if dim is None else dim
    bucket = rows - len(words) if bucket is None else bucket
    out = bytearray(_head(words, dim, ws, epoch, min_count, neg, word_ngrams, loss, model, bucket,
                          minn, maxn, lr_update_rate, t, version))
    out += struct.pack("<BQQ", 0, rows, cols) + matrix.tobytes()
    out += struct.pack("<BQQ", 0, output_rows, cols) + bytes(output_rows * cols * 4)
    return bytes(out)


def _head(words, dim, ws, epoch, min_count, neg, word_ngrams, loss, model, bucket, minn, maxn,
          lr_update_rate, t, version):
    out = bytearray(struct.pack("<II", MAGIC, version))
    out += struct.pack(
        "<12Id", dim, ws, epoch, min_count, neg, word_ngrams,
        LOSS_CODES.get(loss, loss), MODEL_CODES.get(model, model),
        bucket, minn, maxn, lr_update_rate, t,
    )
    out += struct.pack("<IIIQq", len(words), len(words), 0, 1000 * len(words), -1)
    for w in words:
        w = w.encode("utf-8") if isinstance(w, str) else bytes(w)
        out += w + b"\0" + struct.pack("<QB", 1, 0)
    return out


def synthesize_large(path, n_words, dim, bucket, seed=0, block_rows=65536):
    """Writes a model of realistic size without holding its matrix in memory:
    n_words generated words, an input matrix of (n_words + bucket) x dim
    random values and an output matrix of n_words x dim, like a trained
    skip-gram model. Returns the file size."""
    rng = np.random.default_rng(seed)
    letters = "abcdefghijklmnopqrstuvwxyzäöüéß"
    words = []
    for i in range(n_words):
        stem = "".join(letters[(i * 7 + k * 13) % len(letters)] for k in range(3 + i % 9))
        words.append(f"{stem}{i}")
    rows = n_words + bucket
    with open(path, "wb") as f:
        f.write(_head(words, dim, 5, 5, 5, 5, 1, "ns", "skipgram", bucket, 3, 6, 100, 1e-4,
                      VERSION))
        f.write(struct.pack("<BQQ", 0, rows, dim))
        for start in range(0, rows, block_rows):
            n = min(block_rows, rows - start)
            f.write(rng.standard_normal((n, dim), dtype=np.float32).astype("<f4").tobytes())
        f.write(struct.pack("<BQQ", 0, n_words, dim))
        for start in range(0, n_words, block_rows):
            n = min(block_rows, n_words - start)
            f.write(rng.standard_normal((n, dim), dtype=np.float32).astype("<f4").tobytes())
        return f.tell()

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

fuzz/seeds/embeddings/: small valid embeddings files, one per combination
of vocabulary kind (simple, bucket, fastText, explicit, floret) and storage
(dense; quantized plain, with projection, with norms, with both), some with
metadata and a norms chunk; plus, when the module is installed, a converted
fastText model.
fuzz/seeds/fasttext/: small real fastText models trained with the fastText
command line tool (skipgram and cbow, with and without subwords).
fuzz/seeds/compressed/: the convert seeds wrapped by gzip, bzip2, xz, zstd,
zip and tar (see compressed_seeds).
fuzz/seeds/convert/: one small file of each format `varn convert` tells
apart: a current fastText model, fastText models in the older layout (the current ones with the magic,
version, pruned-vocabulary size and quantization flags taken out), a
supervised model, floret models (floret and fastText mode, when the floret
package is installed), floret's text export, and a word2vec binary file, a
.vec and a GloVe file from the word2vec and text seeds below.

fuzz/seeds/word2vec/: small word2vec binary files as gensim's
save_word2vec_format writes them and as the word2vec tool lays them out
(a line end after every vector).
fuzz/seeds/text/: small text vector files: word2vec text as gensim writes it,
fastText's .vec (a space ends every line), GloVe without a header, with
words that contain spaces, CRLF line ends, blank lines.

fuzz/seeds/index/: embeddings files with a graph index after their chunks,
built by varn.build_index (faiss's HNSW) when the module and faiss are
installed: dense and quantized, a simple and a subword vocabulary, a graph
of one layer and one of several.

Every file is a few hundred bytes to a few KB, so the fuzzers mutate small
inputs. Run from anywhere: python3 fuzz/make_seeds.py
"""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from lwfile import (  # noqa: E402
    BUCKET_VOCAB,
    EXPLICIT_VOCAB,
    FASTTEXT_VOCAB,
    FLORET_VOCAB,
    METADATA,
    NDARRAY,
    NORMS,
    QUANTIZED,
    SIMPLE_VOCAB,
    LwFile,
    simple_file,
)
from lwfile_quantized import quantized  # noqa: E402
from lwfile_subword import bucketed_vocab, explicit_vocab, floret_vocab  # noqa: E402

WORDS = ["the", "über", "日本", "a", "river", "é"]
DIMS = 4


VOCABS = {
    # name: (chunk identifier, writer, number of matrix rows, words)
    "simple": (SIMPLE_VOCAB, lambda f: f.simple_vocab(WORDS), len(WORDS)),
    "bucket": (BUCKET_VOCAB, lambda f: bucketed_vocab(f, BUCKET_VOCAB, WORDS, 3, 6, 3), len(WORDS) + 8),
    "fasttext": (FASTTEXT_VOCAB, lambda f: bucketed_vocab(f, FASTTEXT_VOCAB, WORDS, 3, 6, 5), len(WORDS) + 5),
    "explicit": (
        EXPLICIT_VOCAB,
        lambda f: explicit_vocab(f, WORDS, [("<th", 7), ("he>", 7), ("riv", 3), ("日本>", 9)], 3, 3),
        len(WORDS) + 3,
    ),
    "floret": (FLORET_VOCAB, lambda f: floret_vocab(f, 2, 4, 6, 2, 2166136261), 6),
}


def storage_writers(rows):
    rng = np.random.default_rng(rows)
    matrix = rng.standard_normal((rows, DIMS)).astype(np.float32)
    q, k, d = 2, 3, DIMS // 2
    codes = rng.integers(0, k, size=(rows, q))
    codebooks = rng.standard_normal((q, k, d)).astype(np.float32)
    projection = np.eye(DIMS, dtype=np.float32)[::-1]
    norms = np.abs(rng.standard_normal(rows)).astype(np.float32)
    return {
        "dense": (NDARRAY, lambda f: f.ndarray(matrix)),
        "pq": (QUANTIZED, lambda f: quantized(f, codebooks, codes)),
        "pq-proj": (QUANTIZED, lambda f: quantized(f, codebooks, codes, projection=projection)),
        "pq-norms": (QUANTIZED, lambda f: quantized(f, codebooks, codes, norms=norms)),
        "pq-proj-norms": (QUANTIZED, lambda f: quantized(f, codebooks, codes, projection, norms)),
    }


def embeddings_seeds(out_dir):
    written = []
    for vocab_name, (vocab_id, write_vocab, rows) in VOCABS.items():
        for storage_name, (storage_id, write_storage) in storage_writers(rows).items():
            # Alternate the optional chunks so that every kind appears with
            # and without them.
            extras = (len(written) % 2 == 0, len(written) % 3 != 1)
            with_metadata, with_norms = extras
            ids = ([METADATA] if with_metadata else []) + [vocab_id, storage_id]
            ids += [NORMS] if with_norms else []
            f = LwFile().header(ids)
            if with_metadata:
                f.metadata('model = "seed"\ndims = 4\n[training]\nepoch = 1\nlr = 0.05\n')
            write_vocab(f)
            write_storage(f)
            if with_norms:
                n_words = 0 if vocab_name == "floret" else len(WORDS)
                f.norms(np.linspace(0.5, 2.0, n_words))
            name = f"{vocab_name}-{storage_name}.lw"
            f.write(os.path.join(out_dir, name))
            written.append(name)
    return written


CORPUS = (
    "the river runs to the sea and the sea runs to the river über café naïve "
    "日本 東京 слово a x é the mountain forest ocean valley river the of and "
) * 20


def train(fasttext, corpus, out_base, args):
    subprocess.run(
        [fasttext, args[0], "-input", corpus, "-output", out_base, "-minCount", "1",
         "-epoch", "1", "-thread", "1", "-verbose", "0", *args[1:]],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    return out_base + ".bin"


def fasttext_seeds(out_dir, work):
    fasttext = shutil.which("fasttext") or "/usr/bin/fasttext"
    if not os.path.exists(fasttext):
        print("fastText command line tool not found; no fastText seeds", file=sys.stderr)
        return []
    corpus = os.path.join(work, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        f.write(CORPUS)
    models = {
        "skipgram-d4-b1000.bin": ["skipgram", "-dim", "4", "-bucket", "1000", "-minn", "3", "-maxn", "6"],
        "cbow-d2-b20.bin": ["cbow", "-dim", "2", "-bucket", "20", "-minn", "2", "-maxn", "4"],
        "skipgram-d2-nosubwords.bin": ["skipgram", "-dim", "2", "-bucket", "10", "-minn", "0", "-maxn", "0"],
    }
    written = []
    for name, args in models.items():
        path = train(fasttext, corpus, os.path.join(work, name[:-4]), args)
        shutil.copy(path, os.path.join(out_dir, name))
        written.append(name)
    return written


def converted_seed(fasttext_dir, out_dir):
    """The conversion of the smallest model, when the module can convert."""
    try:
        import _varn
    except ImportError:
        return []
    src = os.path.join(fasttext_dir, "cbow-d2-b20.bin")
    dst = os.path.join(out_dir, "converted-cbow-d2-b20.lw")
    if not os.path.exists(src) or not hasattr(_varn, "build_model"):
        return []
    try:
        _varn.build_model(src, dst)
    except BaseException as e:  # noqa: BLE001 - an unfinished conversion just gives no seed
        print(f"conversion failed, no converted seed: {e}", file=sys.stderr)
        return []
    return [os.path.basename(dst)]


VECTOR_WORDS = ["the", "über", "日本", "a", "river", "é", "</s>"]


def vector_rows(dims=3, seed=7):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((len(VECTOR_WORDS), dims)).astype(np.float32)


def word2vec_seeds(out_dir):
    rows = vector_rows()
    written = []

    def binary(name, newline):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(f"{len(VECTOR_WORDS)} {rows.shape[1]}\n".encode())
            for word, row in zip(VECTOR_WORDS, rows):
                f.write(word.encode() + b" " + row.astype("<f4").tobytes() + (b"\n" if newline else b""))
        written.append(name)

    binary("plain.bin", newline=False)   # as gensim's save_word2vec_format writes it
    binary("c-tool.bin", newline=True)   # as the word2vec tool writes it
    with open(os.path.join(out_dir, "empty.bin"), "wb") as f:
        f.write(b"0 4\n")
    written.append("empty.bin")
    return written


def text_seeds(out_dir):
    rows = vector_rows()
    written = []

    def text(name, header, line_end="\n", trailing="", extra_lines=()):
        lines = [f"{len(VECTOR_WORDS)} {rows.shape[1]}"] if header else []
        for word, row in zip(VECTOR_WORDS, rows):
            lines.append(word + " " + " ".join(repr(float(x)) for x in row) + trailing)
        lines.extend(extra_lines)
        with open(os.path.join(out_dir, name), "w", encoding="utf-8", newline="") as f:
            f.write(line_end.join(lines) + line_end)
        written.append(name)

    text("word2vec.txt", header=True)
    text("fasttext.vec", header=True, trailing=" ")
    text("glove.txt", header=False, extra_lines=["new york 1e-3 -2.5 inf", ". . . 0 0 0", ""])
    text("crlf.txt", header=True, line_end="\r\n")
    with open(os.path.join(out_dir, "zero.vec"), "w") as f:
        f.write("0 300\n")
    written.append("zero.vec")
    return written


def older_layout(data):
    """The same model in the layout of fastText's older releases: no magic and
    version, no pruned-vocabulary size, no quantization flags."""
    import struct

    (size,) = struct.unpack_from("<I", data, 64)
    pos = 92
    for _ in range(size):
        pos = data.index(b"\0", pos) + 10
    out = bytearray(data[8:84]) + data[92:pos]
    rows, cols = struct.unpack_from("<QQ", data, pos + 1)
    end = pos + 17 + rows * cols * 4
    out += data[pos + 1:end]
    out += data[end + 1:]
    return bytes(out)


LABELLED = (
    "__label__pos the river runs to the sea\n__label__neg the mountain forest ocean\n"
    "__label__pos über café naïve 日本\n__label__neg a x é valley river\n"
) * 10


def convert_seeds(fasttext_dir, out_dir, work):
    written = []
    for name in ("cbow-d2-b20.bin", "skipgram-d2-nosubwords.bin"):
        src = os.path.join(fasttext_dir, name)
        if os.path.exists(src):
            with open(src, "rb") as f:
                data = f.read()
            if name.startswith("cbow"):
                shutil.copy(src, os.path.join(out_dir, "current-" + name))
                written.append("current-" + name)
            dst = "older-" + name
            with open(os.path.join(out_dir, dst), "wb") as f:
                f.write(older_layout(data))
            written.append(dst)
    fasttext = shutil.which("fasttext") or "/usr/bin/fasttext"
    if os.path.exists(fasttext):
        labelled = os.path.join(work, "labelled.txt")
        with open(labelled, "w", encoding="utf-8") as f:
            f.write(LABELLED)
        path = train(fasttext, labelled, os.path.join(work, "supervised"),
                     ["supervised", "-dim", "2", "-bucket", "10", "-minn", "2", "-maxn", "3"])
        shutil.copy(path, os.path.join(out_dir, "supervised-d2-b10.bin"))
        written.append("supervised-d2-b10.bin")
    try:
        import floret
    except ImportError:
        print("floret not installed; no floret seeds", file=sys.stderr)
        return written
    corpus = os.path.join(work, "corpus.txt")
    for mode, hashes in (("floret", 2), ("fasttext", 1)):
        model = floret.train_unsupervised(
            corpus, model="skipgram", mode=mode, hashCount=hashes, dim=2, bucket=20, minn=3,
            maxn=4, minCount=1, epoch=1, thread=1, verbose=0,
        )
        name = f"floret-{mode}-d2-b20.bin"
        model.save_model(os.path.join(out_dir, name))
        written.append(name)
        if mode == "floret":
            model.save_floret_vectors(os.path.join(out_dir, "floret-d2-b20.floret"))
            written.append("floret-d2-b20.floret")
    return written


def quantized_seeds(out_dir, work):
    """Quantized classifiers (.ftz) as fastText's quantize writes them: with
    quantized norms, and with a pruned dictionary (its n-gram buckets
    remapped) and a last subvector shorter than the others. quantize needs
    256 rows for its centroids (the n-gram buckets give them), and keeps as
    many when it prunes."""
    fasttext = shutil.which("fasttext") or "/usr/bin/fasttext"
    if not os.path.exists(fasttext):
        return []
    labelled = os.path.join(work, "labelled.txt")
    with open(labelled, "w", encoding="utf-8") as f:
        f.write(LABELLED)
    written = []
    for name, options in (("quantized-qnorm-d2.ftz", ["-dsub", "2", "-qnorm"]),
                          ("quantized-pruned-d3.ftz", ["-dsub", "2", "-qnorm", "-cutoff", "280"])):
        dim = "2" if "d2" in name else "3"
        base = os.path.join(work, name[:-4])
        train(fasttext, labelled, base, ["supervised", "-dim", dim, "-bucket", "400", "-minn", "2",
                                          "-maxn", "3"])
        subprocess.run([fasttext, "quantize", "-input", labelled, "-output", base, *options],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copy(base + ".ftz", os.path.join(out_dir, name))
        written.append(name)
    return written


def index_seeds(emb_dir, out_dir):
    """Indexed copies of some embeddings seeds, and a file of 80 words in
    clusters whose graph (m=2) has several layers."""
    try:
        import faiss  # noqa: F401

        import varn
    except ImportError:
        print("varn or faiss not installed: no index seeds")
        return []
    written = []
    for name in ("simple-dense.lw", "fasttext-pq-norms.lw", "bucket-dense.lw"):
        out = os.path.join(out_dir, "indexed-" + name)
        varn.build_index(os.path.join(emb_dir, name), out, m=4, ef_construction=16, threads=1)
        written.append(out)
    rng = np.random.default_rng(3)
    centres = rng.standard_normal((8, DIMS))
    rows = (centres[rng.integers(0, 8, 80)] + 0.2 * rng.standard_normal((80, DIMS)))
    words = [f"w{i}" for i in range(80)]
    plain = os.path.join(out_dir, "clusters-plain.tmp")
    simple_file(words, rows.astype(np.float32)).write(plain)
    out = os.path.join(out_dir, "clusters-m2.lw")
    varn.build_index(plain, out, m=2, ef_construction=8, threads=1)
    os.remove(plain)
    written.append(out)
    return written


def compressed_seeds(any_dir, out_dir):
    """Seeds of the convert directory wrapped by the real tools: each
    compression, zip (from a file and from a stream), tar plain and
    compressed, a member compressed inside a tar, and two members."""
    import subprocess

    def tool(command, src, dst):
        with open(os.path.join(out_dir, dst), "wb") as f:
            subprocess.run([*command, src], check=True, stdout=f)
        return dst

    written = []
    vec = os.path.join(any_dir, "vectors-fasttext.vec")
    model = os.path.join(any_dir, "current-cbow-d2-b20.bin")
    glove = os.path.join(any_dir, "vectors-glove.txt")
    for command, ext in ((["gzip", "-c", "-n"], "gz"), (["bzip2", "-c"], "bz2"),
                         (["xz", "-c"], "xz"), (["zstd", "-q", "-c"], "zst")):
        written.append(tool(command, vec, f"vec.{ext}"))
        written.append(tool(command, model, f"model.{ext}"))
    work = tempfile.mkdtemp()
    try:
        shutil.copy(vec, os.path.join(work, "a.vec"))
        shutil.copy(glove, os.path.join(work, "b.txt"))
        subprocess.run(["gzip", "-k", "-n", os.path.join(work, "a.vec")], check=True)
        for name, command in (
                ("one.zip", ["zip", "-q", "-X", "{out}", "a.vec"]),
                ("two.zip", ["zip", "-q", "-X", "{out}", "a.vec", "b.txt"]),
                ("one.tar", ["tar", "cf", "{out}", "a.vec"]),
                ("one.tar.gz", ["tar", "czf", "{out}", "a.vec"]),
                ("gz-member.tar", ["tar", "cf", "{out}", "a.vec.gz"])):
            out = os.path.abspath(os.path.join(out_dir, name))
            subprocess.run([c.replace("{out}", out) for c in command], cwd=work, check=True)
            written.append(name)
        with open(vec, "rb") as f, open(os.path.join(out_dir, "stream.zip"), "wb") as out:
            subprocess.run(["zip", "-q", "-", "-"], stdin=f, stdout=out, check=True)
        written.append("stream.zip")
    finally:
        shutil.rmtree(work)
    return written


def main():
    seeds = os.path.join(HERE, "seeds")
    emb_dir = os.path.join(seeds, "embeddings")
    ft_dir = os.path.join(seeds, "fasttext")
    w2v_dir = os.path.join(seeds, "word2vec")
    text_dir = os.path.join(seeds, "text")
    any_dir = os.path.join(seeds, "convert")
    index_dir = os.path.join(seeds, "index")
    for d in (emb_dir, ft_dir, w2v_dir, text_dir, any_dir, index_dir):
        os.makedirs(d, exist_ok=True)
    written = embeddings_seeds(emb_dir)
    written += word2vec_seeds(w2v_dir)
    written += text_seeds(text_dir)
    # The word-vector readers as detection reaches them.
    for src_dir, name in ((w2v_dir, "plain.bin"), (text_dir, "fasttext.vec"),
                          (text_dir, "glove.txt")):
        shutil.copy(os.path.join(src_dir, name), os.path.join(any_dir, "vectors-" + name))
        written.append("vectors-" + name)
    with tempfile.TemporaryDirectory() as work:
        written += fasttext_seeds(ft_dir, work)
        written += convert_seeds(ft_dir, any_dir, work)
        written += quantized_seeds(any_dir, work)
    written += converted_seed(ft_dir, emb_dir)
    written += index_seeds(emb_dir, index_dir)
    compressed_dir = os.path.join(seeds, "compressed")
    os.makedirs(compressed_dir, exist_ok=True)
    written += compressed_seeds(any_dir, compressed_dir)
    print(f"wrote {len(written)} seed files under {seeds}")


if __name__ == "__main__":
    main()

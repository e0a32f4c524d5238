"""Benchmark of varn.compress against compress-fasttext (prune_ft_freq with
pq=True), side by side on one fastText model that the benchmark trains.

    python bench/bench_compress.py --size quick      # 100 dims, 200k buckets, a few minutes
    python bench/bench_compress.py --size medium     # 300 dims, 2M buckets, a small vocabulary
    python bench/bench_compress.py                   # 300 dims, 2M buckets (long)

The corpus is synthetic: words built from stems, prefixes and suffixes,
drawn with a Zipf frequency within topics, so that n-grams carry meaning.
For each of compress-fasttext's documented settings (words / n-grams /
qdim: 20000/100000/100, 10000/50000/50, 5000/20000/50, 2000/10000/25, cut
to the model's vocabulary), compress-fasttext compresses the model (gensim
loads the .bin) and varn compresses the converted file to the same size
(`size=`), and also at its own choice of a few sizes. Quality against
fastText's own get_word_vector: mean cosine of 3,000 vocabulary words drawn
over the whole vocabulary and of 1,000 unknown words (vocabulary words with
a letter added or removed, a prefix or suffix); top-10 neighbour overlap of
300 queries among the 2,000 most frequent words (kept by every setting)
against fastText's vectors. Sizes are on disk (every file gensim writes);
ratios are against the fastText .bin; times are wall clock of compression;
varn compresses in a child process, whose peak private memory (RssAnon:
the source file's mapped pages belong to the page cache) is recorded.

Results go to bench/out/compress/ (JSON, Markdown and a chart of size
against cosine for both tools, compress-SIZE.png).
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import time

import numpy as np

SIZES = {"quick": dict(dim=100, bucket=200_000, vocab=40_000, tokens=2_000_000, epoch=5),
         "medium": dict(dim=300, bucket=2_000_000, vocab=60_000, tokens=5_000_000, epoch=5),
         "default": dict(dim=300, bucket=2_000_000, vocab=200_000, tokens=20_000_000, epoch=5)}
CF_SETTINGS = [(20000, 100000, 100), (10000, 50000, 50), (5000, 20000, 50), (2000, 10000, 25)]
KNOWN, UNKNOWN, QUERIES, COMMON = 3000, 1000, 300, 2000


# varn.compress in a child: prints its report and its peak private memory
# (MB, sampled every 50 ms from /proc: RssAnon) as one JSON line.
COMPRESS_CHILD = """
import dataclasses, json, sys, threading, time
import varn
peak = [0]
def watch():
    while True:
        with open('/proc/self/status') as f:
            for line in f:
                if line.startswith('RssAnon:'):
                    peak[0] = max(peak[0], int(line.split()[1]))
        time.sleep(0.05)
threading.Thread(target=watch, daemon=True).start()
dense, out, size, threads = sys.argv[1:5]
report = varn.compress(dense, out, size=int(size), threads=int(threads))
print(json.dumps([dataclasses.asdict(report), peak[0] / 1024]))
"""


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def make_corpus(path, vocab, tokens, seed=3):
    rng = np.random.default_rng(seed)
    letters = np.array(list("etaoinshrdlcumwfgypbvkjxqz"))
    p = np.array([12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8, 2.4, 2.4,
                  2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1])
    p /= p.sum()

    def piece(lo, hi):
        return "".join(rng.choice(letters, rng.integers(lo, hi), p=p))

    stems = list({piece(3, 7) for _ in range(vocab // 4)})
    prefixes = ["", "", "", "re", "un", "pre", "dis", "over", "sub"]
    suffixes = ["", "", "s", "ed", "ing", "er", "ly", "ness", "able", "ment", "ers", "ings"]
    words = list(dict.fromkeys(rng.choice(prefixes) + s + rng.choice(suffixes)
                               for s in stems for _ in range(5)))[:vocab]
    topics = 50
    topic_of = rng.integers(0, topics, len(words))
    zipf = 1 / np.arange(1, len(words) + 1) ** 1.05
    by_topic = []
    for t in range(topics):
        w = zipf * np.where(topic_of == t, 30.0, 1.0)
        by_topic.append(w / w.sum())
    with open(path, "w") as f:
        written = 0
        while written < tokens:
            t = rng.integers(topics)
            n = 2000
            idx = rng.choice(len(words), n, p=by_topic[t])
            f.write("\n".join(" ".join(words[i] for i in idx[j:j + 20]) for j in range(0, n, 20)))
            f.write("\n")
            written += n


def unknown_words(words, count, rng):
    known = set(words)
    out = []
    for i in rng.permutation(len(words)):
        w = words[i]
        for c in rng.permutation([w + "s", w[:-1], "re" + w, w + "ed", w + w[-1]]):
            if len(c) >= 2 and c not in known and c not in out:
                out.append(str(c))
                break
        if len(out) == count:
            break
    return out


def unit(a):
    n = np.linalg.norm(a, axis=-1, keepdims=True)
    return np.where(n > 0, a / np.where(n > 0, n, 1), 0)


def overlap(ref, got, queries):
    ref, got = unit(ref), unit(got)
    shares = []
    for q in queries:
        a = ref @ ref[q]
        b = got @ got[q]
        a[q] = b[q] = -np.inf
        ta, tb = set(np.argsort(-a)[:10]), set(np.argsort(-b)[:10])
        shares.append(len(ta & tb) / 10)
    return float(np.mean(shares))


def measure(vector_of, words_known, words_unknown, ref_known, ref_unknown, common, ref_common,
            queries):
    got_k = np.array([vector_of(w) for w in words_known], np.float32)
    got_u = np.array([vector_of(w) for w in words_unknown], np.float32)
    cos_k = float(np.mean(np.sum(unit(got_k) * ref_known, axis=1)))
    cos_u = float(np.mean(np.sum(unit(got_u) * ref_unknown, axis=1)))
    got_c = np.array([vector_of(w) for w in common], np.float32)
    return cos_k, cos_u, overlap(ref_common, got_c, queries)


def size_of(prefix):
    return sum(os.path.getsize(p) for p in glob.glob(prefix + "*"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", choices=SIZES, default="default")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    cfg = SIZES[args.size]
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "compress")
    os.makedirs(out_dir, exist_ok=True)
    import fasttext

    import varn

    model_bin = os.path.join(out_dir, f"model-{args.size}.bin")
    if not os.path.exists(model_bin):
        corpus = os.path.join(out_dir, f"corpus-{args.size}.txt")
        log("corpus"), make_corpus(corpus, cfg["vocab"], cfg["tokens"])
        t = time.time()
        ft = fasttext.train_unsupervised(corpus, model="skipgram", dim=cfg["dim"],
                                         bucket=cfg["bucket"], epoch=cfg["epoch"], minCount=3,
                                         thread=args.threads, verbose=0)
        ft.save_model(model_bin)
        log(f"trained in {time.time() - t:.0f} s")
    ft = fasttext.load_model(model_bin)
    dense = os.path.join(out_dir, f"model-{args.size}.lw")
    if not os.path.exists(dense):
        varn.convert_fasttext(model_bin, dense)
    bin_bytes = os.path.getsize(model_bin)
    words = ft.words
    rng = np.random.default_rng(0)
    known = [words[i] for i in np.sort(rng.choice(len(words), min(KNOWN, len(words)),
                                                  replace=False))]
    unknown = unknown_words(words, UNKNOWN, rng)
    common = [w for w in words[:COMMON + 1] if w != "</s>"][:COMMON]
    queries = rng.choice(len(common), QUERIES, replace=False)
    ref_k = unit(np.array([ft.get_word_vector(w) for w in known]))
    ref_u = unit(np.array([ft.get_word_vector(w) for w in unknown]))
    ref_c = np.array([ft.get_word_vector(w) for w in common])
    del ft  # 2.4 GB at 2M buckets: the references are all it is needed for
    log(f"model: {len(words):,} words, {cfg['dim']} dims, {cfg['bucket']:,} buckets, "
        f"{bin_bytes / 1e6:.1f} MB")

    rows = []

    def add(tool, setting, path_bytes, seconds, vector_of, peak=None):
        cos_k, cos_u, ov = measure(vector_of, known, unknown, ref_k, ref_u, common, ref_c,
                                   queries)
        row = dict(tool=tool, setting=setting, bytes=path_bytes, ratio=bin_bytes / path_bytes,
                   cosine_known=cos_k, cosine_unknown=cos_u, overlap=ov, seconds=seconds,
                   peak_mb=peak)
        log(json.dumps(row))
        rows.append(row)

    import compress_fasttext
    from gensim.models.fasttext import load_facebook_model

    t = time.time()
    big = load_facebook_model(model_bin).wv
    load_seconds = time.time() - t
    nv = len(words)
    for w_, n_, q_ in CF_SETTINGS:
        w_ = min(w_, nv)
        prefix = os.path.join(out_dir, f"cf-{w_}-{n_}-{q_}.bin")
        t = time.time()
        small = compress_fasttext.prune_ft_freq(big, new_vocab_size=w_, new_ngrams_size=n_,
                                                pq=True, qdim=q_)
        small.save(prefix)
        seconds = time.time() - t
        small = compress_fasttext.models.CompressedFastTextKeyedVectors.load(prefix)
        cf_bytes = size_of(prefix)
        add("compress-fasttext", f"{w_}/{n_}/{q_}", cf_bytes, seconds,
            lambda w, m=small: m[w])
        out = os.path.join(out_dir, f"varn-{cf_bytes}.lw")
        # In a child process of its own: its time and its peak memory (the
        # private memory: the source file's mapped pages are the page cache's).
        t = time.time()
        child = subprocess.run(
            [sys.executable, "-c", COMPRESS_CHILD, dense, out, str(cf_bytes), str(args.threads)],
            check=True, capture_output=True, text=True)
        seconds = time.time() - t
        report, peak = json.loads(child.stdout.strip().splitlines()[-1])
        emb = varn.load(out)
        add("varn", f"size={cf_bytes:,}: {report['words']}/{report['ngram_rows']}/"
            f"{report['bytes_per_row'] or 'dense'}{' OPQ' if report['opq'] else ''}",
            os.path.getsize(out), seconds,
            lambda w, e=emb: e.get(w, np.zeros(e.dims, np.float32)), peak)
    del big
    log(f"(gensim loaded the .bin in {load_seconds:.1f} s, not counted)")

    with open(os.path.join(out_dir, f"results-{args.size}.json"), "w") as f:
        json.dump(dict(model=dict(words=len(words), bin_bytes=bin_bytes, **cfg), rows=rows), f,
                  indent=1)
    text = table(rows)
    with open(os.path.join(out_dir, f"results-{args.size}.md"), "w") as f:
        f.write(text)
    print(text)
    chart(rows, os.path.join(out_dir, f"compress-{args.size}.png"),
          f"{len(words):,} words, {cfg['dim']} dims, {cfg['bucket']:,} buckets")


def table(rows):
    lines = ["| tool | setting (words/n-gram rows/qdim or bytes per row) | size | ratio | "
             "cosine known | cosine unknown | top-10 overlap | time | peak memory |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        peak = f"{r['peak_mb']:.0f} MB" if r.get("peak_mb") else "-"
        lines.append(f"| {r['tool']} | {r['setting']} | {r['bytes'] / 1e6:.2f} MB | "
                     f"{r['ratio']:.0f}x | {r['cosine_known']:.3f} | {r['cosine_unknown']:.3f} | "
                     f"{r['overlap']:.2f} | {r['seconds']:.1f} s | {peak} |")
    return "\n".join(lines) + "\n"


def chart(rows, path, title):
    """Size against mean cosine (known and unknown words) for both tools."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for tool, color in (("compress-fasttext", "tab:orange"), ("varn", "tab:blue")):
        mine = sorted((r for r in rows if r["tool"] == tool), key=lambda r: r["bytes"])
        mb = [r["bytes"] / 1e6 for r in mine]
        ax.plot(mb, [r["cosine_known"] for r in mine], "o-", color=color,
                label=f"{tool}, vocabulary words")
        ax.plot(mb, [r["cosine_unknown"] for r in mine], "s--", color=color,
                label=f"{tool}, unknown words")
    ax.set_xscale("log")
    ax.set_xlabel("file size (MB)")
    ax.set_ylabel("mean cosine with fastText's get_word_vector")
    ax.set_title(f"varn.compress and compress-fasttext ({title})", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    main()

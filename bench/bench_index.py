"""Benchmark of the graph index inside the file (varn.build_index and the
approximate queries) against faiss's IndexHNSWFlat (and hnswlib when it is
installed: pip install -r bench/requirements.txt) on the same vectors.

    python bench/bench_index.py                      # 200,000 words x 300, clustered
    python bench/bench_index.py --size quick         # 50,000 words x 100
    python bench/bench_index.py --size 1m            # 1,000,000 words x 300
    python bench/bench_index.py --model trained.bin  # a trained fastText model

Data: rows drawn around centres (one per 200 words) of power-law sizes,
each cluster spread along 8 directions of its own with a spread of its own
(a low intrinsic dimension, as trained vectors have; not isotropic noise),
written as word2vec binary and converted with varn; or a fastText model given with --model, converted.
Queries: 1,000 words of the file (their own row left out of the answer, as
most_similar leaves the input word out) and 200 vectors not in it (new
points of the same clusters, or the subword vectors of made-up words).

Measures, each graph with the same m, ef_construction and threads:
  - build: varn.build_index (load, unit scaling, faiss's build, the file
    written) against faiss's own build of the same graph (its add() alone);
  - size: the index section against the graph alone (faiss's neighbour
    lists, offsets and levels) and the peers' whole indexes;
  - load of the indexed file against the plain one, and the private memory
    it adds, in fresh processes (median of 20 loads);
  - recall@10 against the exact most_similar of the same file and queries
    per second, one query at a time on one thread, at several beams (ef);
    the exact scan's time per query beside;
  - the first approximate and the first exact query in a fresh process;
  - product-quantized copies (varn.quantize; --subquantizers, default: the
    default code size, about dims / 4 bytes a row, and dims / 2), indexed:
    recall against the dense file's exact answers and the quantized file's
    own, the ceiling (the quantized file's exact answers against the dense
    file's), and a re-ranking: K x depth candidates searched on the codes,
    scored again by the cosine of their rebuilt rows, the best K kept.
Writes bench/results/index-<size>.md and a recall / queries-per-second chart
(.png) beside it.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out", "index")
RESULTS = os.path.join(HERE, "results")

SIZES = {"quick": (50_000, 100), "default": (200_000, 300), "1m": (1_000_000, 300)}
M, EF_CONSTRUCTION = 16, 100
EFS = (10, 16, 24, 32, 48, 64, 96, 128, 256)
KNOWN, UNKNOWN, K = 1000, 200, 10


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# Each cluster spreads along a few directions of its own (a low intrinsic
# dimension, as trained embeddings have), plus a little noise in every one.
SUBSPACE = 8
NOISE = 0.05


class Clusters:
    """Centres (one per 200 words) of power-law sizes, each with a basis of
    SUBSPACE directions and a spread of its own."""

    def __init__(self, words, dims, seed=7):
        self.rng = np.random.default_rng(seed)
        n = max(1, words // 200)
        self.centres = self.rng.standard_normal((n, dims)).astype(np.float32)
        self.bases = self.rng.standard_normal((n, SUBSPACE, dims)).astype(np.float32)
        self.spread = self.rng.uniform(0.3, 1.0, n).astype(np.float32) / np.sqrt(SUBSPACE)
        sizes = 1.0 / np.arange(1, n + 1) ** 1.1
        self.p = sizes / sizes.sum()

    def rows(self, count):
        """`count` new rows, each of a cluster drawn by size."""
        which = self.rng.choice(len(self.centres), count, p=self.p)
        dims = self.centres.shape[1]
        out = NOISE * self.rng.standard_normal((count, dims)).astype(np.float32)
        order = np.argsort(which, kind="stable")
        bounds = np.flatnonzero(np.diff(which[order])) + 1
        for group in np.split(order, bounds):
            c = which[group[0]]
            z = self.rng.standard_normal((len(group), SUBSPACE)).astype(np.float32)
            out[group] += self.centres[c] + self.spread[c] * (z @ self.bases[c])
        return out


def clustered_model(path, words, dims):
    """A word2vec binary file of `words` clustered rows; returns the clusters
    (to draw queries that are not in it)."""
    clusters = Clusters(words, dims)
    record = np.dtype([("w", "S8"), ("sp", "S1"), ("v", "<f4", (dims,)), ("nl", "S1")])
    with open(path, "wb") as f:
        f.write(f"{words} {dims}\n".encode())
        for begin in range(0, words, 100_000):
            end = min(words, begin + 100_000)
            block = np.empty(end - begin, dtype=record)
            block["w"] = [f"w{i:07d}".encode() for i in range(begin, end)]
            block["sp"] = b" "
            block["v"] = clusters.rows(end - begin)
            block["nl"] = b"\n"
            f.write(block.tobytes())
    return clusters


def child(code, *args):
    """Runs `code` in a fresh interpreter; returns its JSON output."""
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


LOAD_CODE = r"""
import json, statistics, sys, time
import numpy, varn
def anon():
    for line in open('/proc/self/status'):
        if line.startswith('RssAnon:'):
            return int(line.split()[1]) * 1024
times = []
for _ in range(20):
    t = time.perf_counter(); e = varn.load(sys.argv[1]); times.append(time.perf_counter() - t)
    del e
before = anon(); e = varn.load(sys.argv[1]); after = anon()
print(json.dumps({"load": statistics.median(times), "private": after - before}))
"""

FIRST_CODE = r"""
import json, sys, time
import numpy, varn
e = varn.load(sys.argv[1]); word = e._word(int(sys.argv[2]))
t = time.perf_counter(); e.most_similar(word, approximate=sys.argv[3] == 'approx')
print(json.dumps({"first": time.perf_counter() - t}))
"""


def per_query(fn, queries):
    """Seconds per query of fn(i) over the queries (CPU time of this process)."""
    start = time.process_time()
    for i in range(len(queries)):
        fn(i)
    return (time.process_time() - start) / len(queries)


def recall(found, exact):
    return float(np.mean([len(set(map(int, f)) & set(map(int, e))) / K
                          for f, e in zip(found, exact, strict=True)]))


def measure(label, lw, queries, skip, exact, threads, res, peers=True):
    import faiss

    import varn

    emb = varn.load(lw)
    words = len(emb)
    r = res.setdefault(label, {})
    # The file's own exact answers (a quantized file's differ from the dense one's).
    own = emb._similar(queries, K, 0, None, skip)[0]
    r["own_exact"] = own.tolist()
    # The exact scan, one query at a time.
    r["exact_per_query"] = per_query(
        lambda i: emb._similar(queries[i:i + 1], K, 0, None, skip[i:i + 1]), queries[:50])
    # varn's index over the file.
    r["varn"] = []
    for ef in EFS:
        found = [emb._similar(queries[i:i + 1], K, 0, None, skip[i:i + 1], ef=ef)[0][0]
                 for i in range(len(queries))]
        t = per_query(lambda i, ef=ef: emb._similar(queries[i:i + 1], K, 0, None,
                                                    skip[i:i + 1], ef=ef), queries)
        r["varn"].append({"ef": ef, "recall": recall(found, exact), "qps": 1 / t,
                          "recall_own": recall(found, own)})
        log(f"  {label} varn ef={ef}: recall {r['varn'][-1]['recall']:.4f}, {1 / t:,.0f} q/s")
    if not peers:
        rerank(emb, queries, skip, exact, own, r)
        return
    matrix = emb.vectors if emb.storage_kind == "MmapArray" else None
    unit = np.array(matrix, dtype=np.float32)
    unit /= np.maximum(np.linalg.norm(unit, axis=1, keepdims=True), 1e-30)
    qn = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)

    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(unit.shape[1], M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    t = time.perf_counter()
    index.add(unit)
    r["faiss_build"] = time.perf_counter() - t
    hnsw = index.hnsw
    r["graph_alone_bytes"] = int(faiss.vector_to_array(hnsw.neighbors).nbytes
                                 + faiss.vector_to_array(hnsw.offsets).nbytes
                                 + faiss.vector_to_array(hnsw.levels).nbytes)
    r["faiss_index_bytes"] = int(len(faiss.serialize_index(index)))
    faiss.omp_set_num_threads(1)
    r["faiss"] = []
    for ef in EFS:
        index.hnsw.efSearch = ef
        _, found = index.search(qn, K + 1)
        found = [[x for x in row if x not in s][:K] for row, s in zip(found, skip, strict=True)]
        t = per_query(lambda i: index.search(qn[i:i + 1], K + 1), qn)
        r["faiss"].append({"ef": ef, "recall": recall(found, exact), "qps": 1 / t})
        log(f"  {label} faiss ef={ef}: recall {r['faiss'][-1]['recall']:.4f}, {1 / t:,.0f} q/s")
    del index
    try:
        import hnswlib
    except ImportError:
        return
    h = hnswlib.Index(space="ip", dim=unit.shape[1])
    h.init_index(max_elements=words, M=M, ef_construction=EF_CONSTRUCTION)
    h.set_num_threads(threads)
    t = time.perf_counter()
    h.add_items(unit)
    r["hnswlib_build"] = time.perf_counter() - t
    path = os.path.join(OUT, "hnswlib.bin")
    h.save_index(path)
    r["hnswlib_index_bytes"] = os.path.getsize(path)
    h.set_num_threads(1)
    r["hnswlib"] = []
    for ef in EFS:
        h.set_ef(max(ef, K + 1))
        found, _ = h.knn_query(qn, K + 1)
        found = [[x for x in row if x not in s][:K] for row, s in zip(found, skip, strict=True)]
        t = per_query(lambda i: h.knn_query(qn[i:i + 1], K + 1), qn)
        r["hnswlib"].append({"ef": ef, "recall": recall(found, exact), "qps": 1 / t})


RERANK_EFS = (32, 64, 96, 128)
RERANK_DEPTHS = (1, 2, 4, 8)


def rerank(emb, queries, skip, exact, own, r):
    """A quantized file: the graph searched on the codes for K * depth
    candidates (a beam of max(ef, K * depth)), then those candidates scored
    again with the exact cosine of their rebuilt rows and the best K kept;
    recall against the dense file's answers, and against the answers of the
    same search without the second scoring (how many answers it changes)."""
    r["rerank"] = []
    rng = np.random.default_rng(5)
    sample = np.sort(rng.choice(len(queries), 400, replace=False))
    for ef in RERANK_EFS:
        for depth in RERANK_DEPTHS:
            n = K * depth
            wide = [emb._similar(queries[i:i + 1], n, 0, None, skip[i:i + 1], ef=ef)[0][0]
                    for i in range(len(queries))]
            plain = [w[:K] for w in wide]
            t = per_query(lambda i, n=n, ef=ef: emb._similar(queries[i:i + 1], n, 0, None,
                                                             skip[i:i + 1], ef=ef), queries)
            changed = 0
            reranked = list(plain)
            for i in sample:  # the second scoring, with rows rebuilt from the codes
                cand = [int(c) for c in wide[i] if c >= 0]
                rows, _ = emb.lookup([emb._word(c) for c in cand])
                rows = rows / np.maximum(np.linalg.norm(rows, axis=1, keepdims=True), 1e-30)
                q = queries[i] / max(float(np.linalg.norm(queries[i])), 1e-30)
                order = np.argsort(-(rows @ q), kind="stable")[:K]
                reranked[i] = [cand[j] for j in order]
                changed += K - len(set(reranked[i]) & set(map(int, plain[i])))
            r["rerank"].append({
                "ef": ef, "depth": depth, "qps": 1 / t,
                "recall": recall(plain, exact), "recall_own": recall(plain, own),
                "recall_reranked": recall([reranked[i] for i in sample],
                                          [exact[i] for i in sample]),
                "recall_sample": recall([plain[i] for i in sample], [exact[i] for i in sample]),
                "changed": changed / (K * len(sample))})
            p = r["rerank"][-1]
            log(f"  rerank ef={ef} depth={depth}: recall {p['recall']:.4f} (own "
                f"{p['recall_own']:.4f}), sample {p['recall_sample']:.4f} -> re-ranked "
                f"{p['recall_reranked']:.4f}, answers changed {p['changed']:.4f}, "
                f"{1 / t:,.0f} q/s")


def at_recall(points, target=0.95):
    """The fastest point of a curve at `target` recall or more."""
    good = [p for p in points if p["recall"] >= target]
    return max(good, key=lambda p: p["qps"]) if good else None


def report(res, path):
    d = res["dense"]
    lines = [f"# bench/bench_index.py, {res['what']}", "",
             f"{res['words']:,} words x {res['dims']}; m={M}, ef_construction={EF_CONSTRUCTION}, "
             f"{res['threads']} build threads; queries: {KNOWN:,} words of the file and "
             f"{UNKNOWN} vectors not in it; one query at a time on one thread (CPU time). "
             f"Machine: {os.cpu_count()} cores, shared (load average "
             f"{res['load_before']:.1f} before, {os.getloadavg()[0]:.1f} after).", "",
             "## Recall@10 against the exact most_similar, and queries per second", "",
             "| ef | varn recall | varn q/s | faiss recall | faiss q/s |"
             + (" hnswlib recall | hnswlib q/s |" if "hnswlib" in d else ""),
             "|---|---|---|---|---|" + ("---|---|" if "hnswlib" in d else "")]
    for i, ef in enumerate(EFS):
        row = (f"| {ef} | {d['varn'][i]['recall']:.4f} | {d['varn'][i]['qps']:,.0f} | "
               f"{d['faiss'][i]['recall']:.4f} | {d['faiss'][i]['qps']:,.0f} |")
        if "hnswlib" in d:
            row += f" {d['hnswlib'][i]['recall']:.4f} | {d['hnswlib'][i]['qps']:,.0f} |"
        lines.append(row)
    exact_qps = 1 / d["exact_per_query"]
    lines += ["", f"Exact scan: {exact_qps:,.1f} queries/s ({d['exact_per_query'] * 1e3:.2f} ms "
              "a query)."]
    for target in (0.95, 0.99):
        v, f = at_recall(d["varn"], target), at_recall(d["faiss"], target)
        if v and f:
            lines.append(f"At recall {target}: varn {v['qps']:,.0f} q/s (ef {v['ef']}), faiss "
                         f"{f['qps']:,.0f} q/s (ef {f['ef']}): {v['qps'] / f['qps']:.2f}x faiss, "
                         f"{v['qps'] / exact_qps:,.0f}x the exact scan.")
    lines += ["", "## Build, size, load", "", "| measure | varn | peer | ratio |",
              "|---|---|---|---|",
              f"| build (s) | {res['build']:.2f} (whole build_index) | {d['faiss_build']:.2f} "
              f"(faiss add) | {res['build'] / d['faiss_build']:.2f}x |",
              f"| index size | {res['index_bytes'] / 2**20:.1f} MB | graph alone "
              f"{d['graph_alone_bytes'] / 2**20:.1f} MB; faiss index "
              f"{d['faiss_index_bytes'] / 2**20:.1f} MB"
              + (f"; hnswlib {d['hnswlib_index_bytes'] / 2**20:.1f} MB" if "hnswlib" in d else "")
              + f" | {res['index_bytes'] / d['graph_alone_bytes']:.3f}x the graph |",
              f"| load (ms) | indexed {res['load_indexed']['load'] * 1e3:.2f} | plain "
              f"{res['load_plain']['load'] * 1e3:.2f} | "
              f"{res['load_indexed']['load'] / res['load_plain']['load']:.2f}x |",
              f"| private memory after load | indexed "
              f"{res['load_indexed']['private'] / 2**20:.2f} MB | plain "
              f"{res['load_plain']['private'] / 2**20:.2f} MB | +"
              f"{(res['load_indexed']['private'] - res['load_plain']['private']) / 2**20:.2f} MB |",
              f"| first query after load (ms) | approximate {res['first_approx'] * 1e3:.1f} | "
              f"exact {res['first_exact'] * 1e3:.1f} | |"]
    for q in res.get("quantized", []):
        lines += ["", f"## Product-quantized copy (varn.quantize, {q['subquantizers']} bytes "
                  "per row), indexed", "",
                  "Recall against the exact answers of the dense file, and against the "
                  "quantized file's own exact answers (what the index alone loses); q/s "
                  "beside the dense file's index at the same ef.", "",
                  f"The quantized file's exact answers against the dense file's: recall "
                  f"{recall(q['own_exact'], d['own_exact']):.4f} (the most any search of "
                  f"the codes can reach).", "",
                  "| ef | recall (dense answers) | recall (own answers) | q/s | dense q/s |",
                  "|---|---|---|---|---|"]
        lines += [f"| {p['ef']} | {p['recall']:.4f} | {p['recall_own']:.4f} | "
                  f"{p['qps']:,.0f} | {dp['qps']:,.0f} |"
                  for p, dp in zip(q["varn"], d["varn"], strict=True)]
        lines += ["", "Re-ranking: K x depth candidates from the graph (beam max(ef, K x "
                  "depth)), the best K of them by the cosine of their rebuilt rows; recall "
                  "against the dense answers, the second scoring on 400 of the queries.", "",
                  "| ef | depth | recall | recall (own) | sample: searched / re-ranked | "
                  "answers changed by re-ranking | q/s |", "|---|---|---|---|---|---|---|"]
        lines += [f"| {p['ef']} | {p['depth']} | {p['recall']:.4f} | {p['recall_own']:.4f} | "
                  f"{p['recall_sample']:.4f} / {p['recall_reranked']:.4f} | "
                  f"{p['changed']:.4f} | {p['qps']:,.0f} |" for p in q["rerank"]]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    log("\n".join(lines))


def chart(res, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, ax = plt.subplots(figsize=(6, 4))
    for name in ("varn", "faiss", "hnswlib"):
        if name in res["dense"]:
            pts = res["dense"][name]
            ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], "o-", label=name)
    for q in res.get("quantized", []):
        pts = q["varn"]
        ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], "s--",
                label=f"varn, quantized file ({q['subquantizers']} B/row; dense answers)")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (one thread)")
    ax.set_yscale("log")
    ax.grid(True, alpha=0.3)
    ax.legend()
    ax.set_title(res["what"], fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", choices=SIZES, default="default")
    ap.add_argument("--model", help="a trained fastText .bin instead of the clustered rows")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--no-quantized", action="store_true")
    ap.add_argument("--subquantizers", default="default,half",
                    help="the quantized copies: bytes per row, 'default' (about dims / 4) or "
                         "'half' (dims / 2), comma-separated")
    a = ap.parse_args()
    import varn

    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(11)
    res = {"threads": a.threads, "load_before": os.getloadavg()[0]}
    if a.model:
        name = os.path.splitext(os.path.basename(a.model))[0]
        plain = os.path.join(OUT, f"{name}.lw")
        if not os.path.exists(plain):
            varn.convert(a.model, plain, format="fasttext")
        res["what"] = f"trained fastText model {name}"
        emb = varn.load(plain)
        letters = np.array(list("etaoinshrdlcumwfgypbvkjxqz"))
        made_up = ["".join(rng.choice(letters, 9)) + "q" for _ in range(UNKNOWN)]
        unknown = np.stack([emb[w] for w in made_up])
    else:
        words, dims = SIZES[a.size]
        name = f"clustered-{a.size}"
        plain = os.path.join(OUT, f"{name}.lw")
        bin_path = os.path.join(OUT, f"{name}.bin")
        clusters = clustered_model(bin_path, words, dims)
        varn.convert(bin_path, plain, format="word2vec-binary")
        os.remove(bin_path)
        res["what"] = (f"{words:,} words x {dims}, rows around {len(clusters.centres):,} centres "
                       f"along {SUBSPACE} directions each")
        unknown = clusters.rows(UNKNOWN)
        emb = varn.load(plain)
    res["words"], res["dims"] = len(emb), emb.dims
    known_rows = rng.choice(len(emb), KNOWN, replace=False)
    queries, _ = emb.lookup([emb._word(int(r)) for r in known_rows])
    queries = np.concatenate([queries, unknown]).astype(np.float32)
    skip = np.concatenate([known_rows, -np.ones(UNKNOWN, dtype=np.int64)])[:, None]
    exact = emb._similar(queries, K, 0, None, skip)[0]

    indexed = os.path.join(OUT, f"{name}-indexed.lw")
    log(f"building the index of {len(emb):,} words ...")
    t = time.perf_counter()
    report_ = varn.build_index(plain, indexed, m=M, ef_construction=EF_CONSTRUCTION,
                               threads=a.threads)
    res["build"] = time.perf_counter() - t
    res["index_bytes"] = report_.index_bytes
    res["load_plain"] = child(LOAD_CODE, plain)
    res["load_indexed"] = child(LOAD_CODE, indexed)
    res["first_approx"] = child(FIRST_CODE, indexed, str(int(known_rows[0])), "approx")["first"]
    res["first_exact"] = child(FIRST_CODE, indexed, str(int(known_rows[1])), "exact")["first"]
    measure("dense", indexed, queries, skip, exact, a.threads, res)
    if not a.no_quantized:
        res["quantized"] = []
        for setting in a.subquantizers.split(","):
            sub = {"default": None, "half": emb.dims // 2}.get(setting)
            sub = int(setting) if sub is None and setting != "default" else sub
            quantized = os.path.join(OUT, f"{name}-pq{setting}.lw")
            made = varn.quantize(plain, quantized, subquantizers=sub, threads=a.threads)
            varn.build_index(quantized, m=M, ef_construction=EF_CONSTRUCTION, threads=a.threads)
            part: dict = {}
            measure("q", quantized, queries, skip, exact, a.threads, part, peers=False)
            part["q"]["subquantizers"] = made.subquantizers
            res["quantized"].append(part["q"])
    os.makedirs(RESULTS, exist_ok=True)
    stem = os.path.join(RESULTS, f"index-{name}")
    report(res, stem + ".md")
    for part in [res["dense"], *res.get("quantized", [])]:
        part.pop("own_exact", None)  # the answers: no figure
    with open(stem + ".json", "w") as f:
        json.dump(res, f, indent=1)
    chart(res, stem + ".png")


if __name__ == "__main__":
    main()

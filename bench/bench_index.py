"""Benchmark of the graph index inside the file (varn.build_index and the
approximate queries) against faiss's IndexHNSWFlat, hnswlib and Annoy (the
last two when installed: pip install -r bench/requirements.txt) on the same
vectors.

    python bench/bench_index.py                      # 200,000 words x 300, clustered
    python bench/bench_index.py --size quick         # 50,000 words x 100
    python bench/bench_index.py --size 1m            # 1,000,000 words x 300
    python bench/bench_index.py --model trained.bin  # a trained fastText model

Data: rows drawn around centres (one per 200 words) of power-law sizes,
each cluster spread along 8 directions of its own with a spread of its own
(a low intrinsic dimension, as trained vectors have; not isotropic noise),
written as word2vec binary and converted with varn; or a fastText model
given with --model, converted.
Queries: 1,000 words of the file (their own row left out of the answer, as
most_similar leaves the input word out) and 200 vectors not in it (new
points of the same clusters, or the subword vectors of made-up words).

Measures, each HNSW graph with the same m, ef_construction and threads:
  - build: varn.build_index (load, unit scaling, faiss's build, the file
    written) against faiss's own build of the same graph (its add() alone),
    hnswlib's and Annoy's (--annoy-trees trees, angular);
  - size: the index section against the graph alone (faiss's neighbour
    lists, offsets and levels) and the peers' whole index files; the word
    table after it (the words and their map, mapped by the processes that
    load the file) apart, in bytes a word;
  - load of the indexed file against the plain one, and the private memory
    it adds, in a fresh process (the two in turn, median of 30 loads each);
  - recall@10 against the exact most_similar of the same file and queries
    per second, one query at a time on one thread (CPU time), at several
    beams (ef; Annoy: search_k from its default up): each peer in a fresh
    process that loads its index from its file, the peers in turn, --rounds
    times, the best queries/s of the rounds; the exact scan's time beside;
  - four processes of each peer alive at once, each having loaded its index
    and answered queries: their private memory and Pss (smaps_rollup);
  - the first approximate and the first exact query in a fresh process;
  - product-quantized copies (varn.quantize; --subquantizers: the default
    code size, about dims / 4 bytes a row, and dims / 2, each with and
    without an OPQ rotation), indexed: recall against the dense file's exact
    answers and the quantized file's own, the ceiling (the quantized file's
    exact answers against the dense file's), and a re-ranking: K x depth
    candidates searched on the codes, scored again by the cosine of their
    rebuilt rows, the best K kept.
Writes bench/results/index-<size>.md and a recall / queries-per-second chart
(.png) beside it.
"""

import argparse
import importlib.util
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
times = {path: [] for path in sys.argv[1:]}
for _ in range(30):  # the files in turn, so that a change of load touches them alike
    for path in sys.argv[1:]:
        t = time.perf_counter(); e = varn.load(path); times[path].append(time.perf_counter() - t)
        del e
out = []
for path in sys.argv[1:]:
    before = anon(); e = varn.load(path); after = anon(); del e
    out.append({"load": statistics.median(times[path]), "private": after - before})
print(json.dumps(out))
"""

FIRST_CODE = r"""
import json, sys, time
import numpy, varn
e = varn.load(sys.argv[1]); word = e._word(int(sys.argv[2]))
t = time.perf_counter(); e.most_similar(word, approximate=sys.argv[3] == 'approx')
print(json.dumps({"first": time.perf_counter() - t}))
"""


GENSIM_CODE = r"""
import json, sys, time
import numpy, varn
from gensim.models import KeyedVectors
emb = varn.load(sys.argv[1]); d = numpy.load(sys.argv[2]); n = int(sys.argv[3])
queries, skip = d["queries"][:n], d["skip"][:n]
kv = KeyedVectors(emb.dims)
kv.index_to_key = [emb._word(i) for i in range(len(emb))]
kv.key_to_index = {w: i for i, w in enumerate(kv.index_to_key)}
kv.vectors = numpy.array(emb.vectors)  # one copy (add_vectors would make two)
kv.fill_norms()
def gensim_one(i):
    return [kv.key_to_index[w] for w, _ in kv.most_similar(positive=[queries[i]], topn=11)]
def varn_one(i):
    return emb._similar(queries[i:i + 1], 10, 0, None, skip[i:i + 1])[0][0]
gensim_one(0); varn_one(0)
best = {}
for _ in range(3):
    for name, fn in (("varn", varn_one), ("gensim", gensim_one)):
        wall, cpu = time.perf_counter(), time.process_time()
        for i in range(n):
            fn(i)
        t = ((time.perf_counter() - wall) / n, (time.process_time() - cpu) / n)
        old = best.get(name, (float("inf"),) * 2)
        best[name] = (min(old[0], t[0]), min(old[1], t[1]))
print(json.dumps({k: {"wall": v[0], "cpu": v[1]} for k, v in best.items()}))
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


def measure(label, lw, queries, skip, exact, res):
    """A quantized copy (varn's index alone): its exact answers, the exact
    scan's time, its index swept over EFS and the re-ranking."""
    import varn

    emb = varn.load(lw)
    r = res.setdefault(label, {})
    # The file's own exact answers (a quantized file's differ from the dense one's).
    own = emb._similar(queries, K, 0, None, skip)[0]
    r["own_exact"] = own.tolist()
    r["exact_per_query"] = per_query(
        lambda i: emb._similar(queries[i:i + 1], K, 0, None, skip[i:i + 1]), queries[:50])
    r["varn"] = []
    for ef in EFS:
        found = [emb._similar(queries[i:i + 1], K, 0, None, skip[i:i + 1], ef=ef)[0][0]
                 for i in range(len(queries))]
        t = per_query(lambda i, ef=ef: emb._similar(queries[i:i + 1], K, 0, None,
                                                    skip[i:i + 1], ef=ef), queries)
        r["varn"].append({"ef": ef, "recall": recall(found, exact), "qps": 1 / t,
                          "recall_own": recall(found, own)})
        log(f"  {label} varn ef={ef}: recall {r['varn'][-1]['recall']:.4f}, {1 / t:,.0f} q/s")
    rerank(emb, queries, skip, exact, own, r)


PEERS = ("varn", "faiss", "hnswlib", "annoy")


def annoy_search_ks(trees):
    """Annoy's search_k sweep: multiples of its default (K x n_trees)."""
    return [K * trees * f for f in (1, 2, 4, 8, 16, 32, 64, 128, 256, 512)]


def unit_rows(path):
    """A copy of the file's word rows scaled to unit length, the file's
    mapping released (its pages would count in this process's memory)."""
    import varn

    emb = varn.load(path)
    unit = np.array(emb.vectors, dtype=np.float32)
    del emb
    for begin in range(0, len(unit), 65536):  # no whole-matrix temporary
        block = unit[begin:begin + 65536]
        block /= np.maximum(np.linalg.norm(block, axis=1, keepdims=True), 1e-30)
    return unit


ANNOY_CODE = r"""
import json, sys, time
import annoy, varn
emb = varn.load(sys.argv[1]); rows = emb.vectors
a = annoy.AnnoyIndex(emb.dims, "angular")  # angular: the rows' lengths do not count
a.on_disk_build(sys.argv[2])  # the nodes go to the file's mapping, not this process's heap
t = time.perf_counter()
for i in range(len(emb)):
    a.add_item(i, rows[i])
a.build(int(sys.argv[3]), n_jobs=int(sys.argv[4]))
print(json.dumps({"build": time.perf_counter() - t}))
"""


def build_peers(plain, name, threads, trees, r):
    """Builds faiss's and hnswlib's indexes of the unit rows, one at a time
    (one copy of the rows and one index in memory), and Annoy's in a fresh
    process from the file's mapping; each timed and saved; returns {peer:
    index path}."""
    import faiss

    unit = unit_rows(plain)
    words, dims = unit.shape
    paths = {}
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(dims, M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    t = time.perf_counter()
    index.add(unit)
    r["faiss_build"] = time.perf_counter() - t
    hnsw = index.hnsw
    r["graph_alone_bytes"] = int(faiss.vector_to_array(hnsw.neighbors).nbytes
                                 + faiss.vector_to_array(hnsw.offsets).nbytes
                                 + faiss.vector_to_array(hnsw.levels).nbytes)
    paths["faiss"] = os.path.join(OUT, f"{name}.faiss")
    faiss.write_index(index, paths["faiss"])
    r["faiss_index_bytes"] = os.path.getsize(paths["faiss"])
    del index, hnsw
    log(f"  faiss built in {r['faiss_build']:.1f} s")
    try:
        import hnswlib
    except ImportError:
        log("  hnswlib is not installed: pip install -r bench/requirements.txt")
    else:
        h = hnswlib.Index(space="ip", dim=dims)
        h.init_index(max_elements=words, M=M, ef_construction=EF_CONSTRUCTION)
        h.set_num_threads(threads)
        t = time.perf_counter()
        h.add_items(unit)
        r["hnswlib_build"] = time.perf_counter() - t
        paths["hnswlib"] = os.path.join(OUT, f"{name}.hnswlib")
        h.save_index(paths["hnswlib"])
        r["hnswlib_index_bytes"] = os.path.getsize(paths["hnswlib"])
        del h
        log(f"  hnswlib built in {r['hnswlib_build']:.1f} s")
    if importlib.util.find_spec("annoy") is None:
        log("  annoy is not installed: pip install -r bench/requirements.txt")
    else:
        paths["annoy"] = os.path.join(OUT, f"{name}.annoy")
        del unit
        r["annoy_build"] = child(ANNOY_CODE, plain, paths["annoy"], str(trees),
                                 str(threads))["build"]
        r["annoy_trees"] = trees
        r["annoy_index_bytes"] = os.path.getsize(paths["annoy"])
        log(f"  annoy built in {r['annoy_build']:.1f} s ({trees} trees)")
    return paths


def open_peer(peer, path, words, dims):
    """The peer's index loaded as its users load it (varn: the file mapped;
    faiss: read into memory, or its rows mapped with faiss.IO_FLAG_MMAP_IFC;
    hnswlib: read into memory; Annoy: mapped), set to one search thread;
    returns (search(q, skip_row, param) -> ids, params)."""
    if peer == "varn":
        import varn

        emb = varn.load(path)
        return (lambda q, s, ef: emb._similar(q, K, 0, None, s, ef=ef)[0][0]), EFS
    if peer in ("faiss", "faiss-mmap"):
        import faiss

        faiss.omp_set_num_threads(1)
        flags = faiss.IO_FLAG_MMAP_IFC | faiss.IO_FLAG_READ_ONLY if peer == "faiss-mmap" else 0
        index = faiss.read_index(path, flags)
        hnsw = index.hnsw

        def search(q, s, ef):
            hnsw.efSearch = ef
            return [x for x in index.search(q, K + 1)[1][0] if x != s[0, 0]][:K]

        return search, EFS
    if peer == "hnswlib":
        import hnswlib

        h = hnswlib.Index(space="ip", dim=dims)
        h.load_index(path, max_elements=words)
        h.set_num_threads(1)

        def search(q, s, ef):
            h.set_ef(max(ef, K + 1))
            return [x for x in h.knn_query(q, K + 1)[0][0] if x != s[0, 0]][:K]

        return search, EFS
    import annoy

    a = annoy.AnnoyIndex(dims, "angular")
    a.load(path)  # mapped
    trees = a.get_n_trees()

    def search(q, s, search_k):
        return [x for x in a.get_nns_by_vector(q[0], K + 1, search_k=search_k)
                if x != s[0, 0]][:K]

    return search, annoy_search_ks(trees)


def sweep_child(peer, path, data):
    """In a fresh process: the peer's recall and queries/s (CPU time, one
    query at a time) at each of its settings; stops after recall 0.995 or a
    pass of more than a minute."""
    d = np.load(data)
    queries, skip, exact = d["queries"], d["skip"], d["exact"]
    search, params = open_peer(peer, path, int(d["words"]), queries.shape[1])
    for i in range(min(200, len(queries))):  # a warm-up pass at the cheapest setting
        search(queries[i:i + 1], skip[i:i + 1], params[0])
    out = []
    for p in params:
        start = time.process_time()
        found = [search(queries[i:i + 1], skip[i:i + 1], p) for i in range(len(queries))]
        t = (time.process_time() - start) / len(queries)
        out.append({"param": p, "recall": recall(found, exact), "qps": 1 / t})
        if peer == "annoy" and (out[-1]["recall"] >= 0.99 or t * len(queries) > 60):
            break
    return out


def smaps(pid):
    """Rss, Pss, private and shared bytes of a process (smaps_rollup)."""
    f = {}
    with open(f"/proc/{pid}/smaps_rollup") as fh:
        for line in fh:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                f[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return {"rss": f["Rss"], "pss": f["Pss"],
            "private": f["Private_Clean"] + f["Private_Dirty"],
            "shared": f["Shared_Clean"] + f["Shared_Dirty"], "anon": f["Anonymous"]}


def memory_child(peer, path, data, param):
    """In a fresh process: its memory after the imports, then the index
    loaded and QUERIES_MEM queries answered; says so and waits (the parent
    reads its memory while the other processes hold theirs)."""
    d = np.load(data)
    queries, skip = d["queries"], d["skip"]
    __import__({"faiss-mmap": "faiss"}.get(peer, peer))
    before = smaps(os.getpid())
    search, _ = open_peer(peer, path, int(d["words"]), queries.shape[1])
    for i in range(len(queries)):
        search(queries[i:i + 1], skip[i:i + 1], param)
    print(json.dumps({"before": before}), flush=True)
    sys.stdin.readline()
    return None


def peer_child(*args):
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def sweeps(paths, data, peer_data, rounds, r):
    """Each peer's sweep in a fresh process, the peers taken in turn, `rounds`
    times (varn given the raw queries, which it scales itself; the peers the
    unit ones); per setting the best queries/s of the rounds (the recall is the
    same in each)."""
    best = {}
    for n in range(rounds):
        for peer, path in paths.items():
            pts = peer_child("--sweep", peer, path, data if peer == "varn" else peer_data)
            for p in pts:
                b = best.setdefault(peer, {}).setdefault(p["param"], dict(p))
                b["qps"] = max(b["qps"], p["qps"])
            log(f"  round {n + 1}: {peer}: " + ", ".join(
                f"{p['param']}: {p['recall']:.3f} {p['qps']:,.0f}" for p in pts))
    for peer, pts in best.items():
        key = "search_k" if peer == "annoy" else "ef"
        r[peer] = [{key: p["param"], "recall": p["recall"], "qps": p["qps"]}
                   for p in pts.values()]


PROCESSES = 4
QUERIES_MEM = 200


def four_processes(paths, data, peer_data, r):
    """PROCESSES processes of each peer load its index and answer
    QUERIES_MEM queries at its setting for recall 0.95 (or its best), all
    alive at once; each one's memory, and the sums. Peers whose index is
    read into each process's own memory are run as one process when four
    copies would pass MEM_LIMIT (their four are then four times one)."""
    out = {}
    for peer, path in paths.items():
        curve = r[peer.replace("-mmap", "")]
        key = "search_k" if peer == "annoy" else "ef"
        point = at_recall(curve) or max(curve, key=lambda p: p["recall"])
        own_copy = peer in ("faiss", "hnswlib")
        count = PROCESSES
        if own_copy and PROCESSES * os.path.getsize(path) > MEM_LIMIT:
            count = 1
        given = data if peer == "varn" else peer_data
        procs = [subprocess.Popen([sys.executable, __file__, "--memory", peer, path, given,
                                   str(point[key])], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True) for _ in range(count)]
        befores = [json.loads(p.stdout.readline())["before"] for p in procs]
        afters = [smaps(p.pid) for p in procs]
        for p in procs:
            p.stdin.close()
            p.wait()
        added = [{k: a[k] - b[k] for k in ("rss", "pss", "private", "anon")}
                 for a, b in zip(afters, befores, strict=True)]
        out[peer] = {"processes": count, "param": {key: point[key]}, "after": afters,
                     "before": befores, "added": added,
                     "sum_private": sum(a["private"] for a in afters),
                     "sum_private_added": sum(a["private"] for a in added),
                     "sum_pss": sum(a["pss"] for a in afters)}
        log(f"  {count} x {peer}: private " + ", ".join(
            f"{a['private'] / 2**20:.1f}" for a in afters) + " MB; added by the load "
            + ", ".join(f"{a['private'] / 2**20:.1f}" for a in added) + " MB")
    r["four"] = out


# Four processes of a peer that reads its index into its own memory are
# measured only while they stay under this.
MEM_LIMIT = 3 << 30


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


def mb(n):
    return f"{n / 2**20:,.1f}"


def report(res, path):
    d = res["dense"]
    hn = "hnswlib" in d
    lines = [f"# bench/bench_index.py, {res['what']}", "",
             f"{res['words']:,} words x {res['dims']}; m={M}, ef_construction={EF_CONSTRUCTION}, "
             f"{res['threads']} build threads; queries: {KNOWN:,} words of the file and "
             f"{UNKNOWN} vectors not in it; one query at a time on one thread (CPU time); "
             f"each peer swept in a fresh process, the peers in turn, {res['rounds']} rounds, "
             f"the best queries/s of the rounds. Machine: {os.cpu_count()} cores, shared (load "
             f"average {res['load_before']:.1f} before, "
             f"{res.get('load_after', os.getloadavg()[0]):.1f} after).", "",
             "## Recall@10 against the exact most_similar, and queries per second", "",
             "| ef | varn recall | varn q/s | faiss recall | faiss q/s |"
             + (" hnswlib recall | hnswlib q/s |" if hn else ""),
             "|---|---|---|---|---|" + ("---|---|" if hn else "")]
    for i, ef in enumerate(EFS):
        row = (f"| {ef} | {d['varn'][i]['recall']:.4f} | {d['varn'][i]['qps']:,.0f} | "
               f"{d['faiss'][i]['recall']:.4f} | {d['faiss'][i]['qps']:,.0f} |")
        if hn:
            row += f" {d['hnswlib'][i]['recall']:.4f} | {d['hnswlib'][i]['qps']:,.0f} |"
        lines.append(row)
    if "annoy" in d:
        lines += ["", f"Annoy (angular, {d['annoy_trees']} trees, search_k swept from its "
                  f"default, {K} x n_trees):", "", "| search_k | recall | q/s |", "|---|---|---|"]
        lines += [f"| {p['search_k']:,} | {p['recall']:.4f} | {p['qps']:,.0f} |"
                  for p in d["annoy"]]
    exact_qps = 1 / d["exact_per_query"]
    lines += ["", f"Exact scan: {exact_qps:,.1f} queries/s ({d['exact_per_query'] * 1e3:.2f} ms "
              "a query, CPU time of all threads)."]
    if "gensim_exact" in d:
        g, v = d["gensim_exact"]["gensim"], d["gensim_exact"]["varn"]
        lines.append(f"The exact query against gensim's most_similar of the same vectors "
                     f"(KeyedVectors; a fresh process, 200 queries, best of 3 passes): varn "
                     f"{v['wall'] * 1e3:.2f} ms wall, {v['cpu'] * 1e3:.2f} ms CPU; gensim "
                     f"{g['wall'] * 1e3:.2f} ms wall, {g['cpu'] * 1e3:.2f} ms CPU: varn "
                     f"{v['wall'] / g['wall']:.2f}x gensim's wall time, "
                     f"{v['cpu'] / g['cpu']:.2f}x its CPU time.")
    for target in (0.95, 0.99):
        v = at_recall(d["varn"], target)
        if not v:
            lines.append(f"At recall {target}: varn does not reach it (ef up to {EFS[-1]}).")
            continue
        parts = []
        for peer in ("faiss", "hnswlib", "annoy"):
            if peer not in d:
                continue
            key = "search_k" if peer == "annoy" else "ef"
            p = at_recall(d[peer], target)
            parts.append(f"{peer} {p['qps']:,.0f} ({key} {p[key]:,}; varn "
                         f"{v['qps'] / p['qps']:.2f}x)" if p else f"{peer} does not reach it")
        lines.append(f"At recall {target}, each at its own fastest setting: varn "
                     f"{v['qps']:,.0f} q/s (ef {v['ef']}, {v['qps'] / exact_qps:,.0f}x the exact "
                     f"scan); " + "; ".join(parts) + ".")
    sizes = [f"graph alone {mb(d['graph_alone_bytes'])} MB", f"faiss {mb(d['faiss_index_bytes'])}"]
    sizes += [f"{peer} {mb(d[peer + '_index_bytes'])}" for peer in ("hnswlib", "annoy")
              if peer + "_index_bytes" in d]
    builds = [f"hnswlib {d['hnswlib_build']:.2f}"] if hn else []
    builds += [f"annoy {d['annoy_build']:.2f} ({d['annoy_trees']} trees)"] if "annoy" in d else []
    lines += ["", "## Build, size, load", "", "| measure | varn | peer | ratio |",
              "|---|---|---|---|",
              f"| build (s) | {res['build']:.2f} (whole build_index) | faiss add "
              f"{d['faiss_build']:.2f}" + "".join(f"; {b}" for b in builds)
              + f" | {res['build'] / d['faiss_build']:.2f}x faiss |",
              f"| index size (MB) | {mb(res['index_bytes'])} | " + "; ".join(sizes)
              + f" | {res['index_bytes'] / d['graph_alone_bytes']:.3f}x the graph |",
              *([f"| word table (MB) | {mb(res['word_table_bytes'])} "
                 f"({res['word_table_bytes'] / res['words']:.1f} bytes a word) | not in the index "
                 "size: the words and their map, mapped instead of built in each process | |"]
                if res.get("word_table_bytes") else []),
              f"| load (ms) | indexed {res['load_indexed']['load'] * 1e3:.2f} | plain "
              f"{res['load_plain']['load'] * 1e3:.2f} | "
              f"{res['load_indexed']['load'] / res['load_plain']['load']:.2f}x |",
              f"| private memory after load | indexed "
              f"{mb(res['load_indexed']['private'])} MB | plain "
              f"{mb(res['load_plain']['private'])} MB | +"
              f"{mb(res['load_indexed']['private'] - res['load_plain']['private'])} MB |",
              f"| first query after load (ms) | approximate {res['first_approx'] * 1e3:.1f} | "
              f"exact {res['first_exact'] * 1e3:.1f} | |"]
    if "four" in d:
        f4 = d["four"]
        lines += ["", f"## {PROCESSES} processes loading the same index", "",
                  f"Each process loads the index as its users load it and answers "
                  f"{QUERIES_MEM} queries at the setting of recall 0.95 (or its best), all alive "
                  "at once; /proc/PID/smaps_rollup of each (private: Private_Clean + "
                  "Private_Dirty; Pss: its share of every page), whole and added by the load "
                  "and queries (after the imports). A peer whose index is read into the "
                  "process's own memory is run as one process when four copies would not fit "
                  f"in {MEM_LIMIT >> 30} GB (four are then four times one).", "",
                  "| peer | processes | setting | private each (MB) | added each (MB) | "
                  "Pss each (MB) | summed private (MB) | summed private added (MB) |",
                  "|---|---|---|---|---|---|---|---|"]
        for peer, m in f4.items():
            (k, v), = m["param"].items()
            lines.append(
                f"| {peer} | {m['processes']} | {k} {v:,} | "
                + ", ".join(mb(a["private"]) for a in m["after"]) + " | "
                + ", ".join(mb(a["private"]) for a in m["added"]) + " | "
                + ", ".join(mb(a["pss"]) for a in m["after"])
                + f" | {mb(m['sum_private'])} | {mb(m['sum_private_added'])} |")
        v = f4["varn"]
        lines += ["", "Summed private memory added by the load and queries: " + "; ".join(
            f"{peer} {mb(m['sum_private_added'])} MB ({m['processes']} process"
            f"{'es' if m['processes'] > 1 else ''})" for peer, m in f4.items()) + "."]
        for peer in ("faiss", "hnswlib"):  # the peers that read their index into the process
            if peer in f4:
                one = f4[peer]["added"][0]["private"]
                whole = f4[peer]["after"][0]["private"]
                lines.append(f"{PROCESSES} varn processes: {mb(v['sum_private_added'])} MB "
                             f"added = {v['sum_private_added'] / one:.1%} of what one {peer} "
                             f"process adds ({mb(one)} MB); whole processes "
                             f"{mb(v['sum_private'])} MB = {v['sum_private'] / whole:.1%} of "
                             f"one whole {peer} process ({mb(whole)} MB).")
    for q in res.get("quantized", []):
        lines += ["", f"## Product-quantized copy ({q['setting']}: varn.quantize, "
                  f"{q['subquantizers']} bytes per row{', OPQ' if q['opq'] else ''}), indexed",
                  "",
                  "Recall against the exact answers of the dense file, and against the "
                  "quantized file's own exact answers (what the index alone loses); q/s "
                  "beside the dense file's index at the same ef (one pass each).", "",
                  f"The quantized file's exact answers against the dense file's: recall "
                  f"{q['ceiling']:.4f} (the most any search of the codes can reach); held-out "
                  f"mean cosine {q['mean_cosine']:.4f}; quantized in {q['seconds']:.1f} s.", "",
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
    for name in PEERS:
        if name in res["dense"]:
            pts = res["dense"][name]
            ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], "o-", label=name)
    for q in res.get("quantized", []):
        pts = q["varn"]
        ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], "s--",
                label=f"varn, quantized ({q['setting']}; dense answers)")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (one thread)")
    ax.set_yscale("log")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=7)
    ax.set_title(res["what"], fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sweep":
        print(json.dumps(sweep_child(*sys.argv[2:5])))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(*sys.argv[2:5], int(sys.argv[5]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", choices=SIZES, default="default")
    ap.add_argument("--model", help="a trained fastText .bin instead of the clustered rows")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3, help="sweeps of each peer, interleaved")
    ap.add_argument("--annoy-trees", type=int, default=100,
                    help="Annoy's n_trees (its docs: as many as the memory affords)")
    ap.add_argument("--no-quantized", action="store_true")
    ap.add_argument("--report", metavar="JSON", help="only write the report and chart of a run")
    ap.add_argument("--subquantizers", default="default,default+opq,half,half+opq",
                    help="the quantized copies: bytes per row, 'default' (about dims / 4) or "
                         "'half' (dims / 2), each with '+opq' for an OPQ rotation, "
                         "comma-separated")
    a = ap.parse_args()
    if a.report:
        with open(a.report) as f:
            res = json.load(f)
        report(res, a.report[:-5] + ".md")
        chart(res, a.report[:-5] + ".png")
        return
    import varn

    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(11)
    res = {"threads": a.threads, "rounds": a.rounds, "load_before": os.getloadavg()[0]}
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
    # The peers are given unit queries (inner product over unit rows: cosine).
    qn = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
    data = os.path.join(OUT, f"{name}-queries.npz")

    indexed = os.path.join(OUT, f"{name}-indexed.lw")
    log(f"building the index of {len(emb):,} words ...")
    t = time.perf_counter()
    report_ = varn.build_index(plain, indexed, m=M, ef_construction=EF_CONSTRUCTION,
                               threads=a.threads)
    res["build"] = time.perf_counter() - t
    res["index_bytes"] = report_.index_bytes
    res["word_table_bytes"] = report_.word_table_bytes
    res["load_plain"], res["load_indexed"] = child(LOAD_CODE, plain, indexed)
    res["first_approx"] = child(FIRST_CODE, indexed, str(int(known_rows[0])), "approx")["first"]
    res["first_exact"] = child(FIRST_CODE, indexed, str(int(known_rows[1])), "exact")["first"]
    d = res.setdefault("dense", {})
    d["own_exact"] = exact.tolist()
    d["exact_per_query"] = per_query(
        lambda i: emb._similar(queries[i:i + 1], K, 0, None, skip[i:i + 1]), queries[:50])
    # The exact query against gensim's most_similar of the same vectors, in a
    # fresh process (gensim holds a copy of the rows and one of the unit rows).
    np.savez(data, queries=queries, skip=skip, exact=exact, words=res["words"])
    try:
        d["gensim_exact"] = child(GENSIM_CODE, plain, data, "200")
    except subprocess.CalledProcessError as e:
        log(f"  gensim's most_similar not measured: {e.stderr.strip().splitlines()[-1]}")
    emb = None  # the mapping released: its pages would count in this process's memory
    paths = {"varn": indexed, **build_peers(plain, name, a.threads, a.annoy_trees, d)}
    # varn is given the raw queries (it scales them itself), the peers unit ones.
    np.savez(data, queries=queries, skip=skip, exact=exact, words=res["words"])
    peer_data = os.path.join(OUT, f"{name}-unit-queries.npz")
    np.savez(peer_data, queries=qn, skip=skip, exact=exact, words=res["words"])
    sweeps(paths, data, peer_data, a.rounds, d)
    mem_paths = dict(paths)
    mem_paths["faiss-mmap"] = paths["faiss"]
    four_processes(mem_paths, data, peer_data, d)
    if not a.no_quantized:
        res["quantized"] = []
        for setting in a.subquantizers.split(","):
            size, _, opq = setting.partition("+")
            sub = {"default": None, "half": res["dims"] // 2}.get(size)
            sub = int(size) if sub is None and size != "default" else sub
            quantized = os.path.join(OUT, f"{name}-pq{setting}.lw")
            made = varn.quantize(plain, quantized, subquantizers=sub, opq=opq == "opq",
                                 threads=a.threads)
            varn.build_index(quantized, m=M, ef_construction=EF_CONSTRUCTION, threads=a.threads)
            part: dict = {}
            measure("q", quantized, queries, skip, exact, part)
            q = part["q"]
            q.update(setting=setting, subquantizers=made.subquantizers, opq=made.opq,
                     mean_cosine=made.mean_cosine, seconds=made.seconds,
                     ceiling=recall(q["own_exact"], d["own_exact"]))
            res["quantized"].append(q)
            os.remove(quantized)
    res["load_after"] = os.getloadavg()[0]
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

"""How many times faster one approximate query is than the exact scan of
the same file, on the cores a machine has: the exact scan spreads over every
core the process may use, the graph search runs on one, so the ratio
depends on the core count (this project's machines have two).

    python bench/index_speedup.py --size 1m --cores 0,1 --m 16,32

Builds the clustered rows of bench_index.py (or takes --file), an index per
M, and reports for each: the exact most_similar's wall time per query, and
at each beam the approximate query's recall@10 against it and its time
(CPU time on one thread), with the speed-up. Writes
bench/results/index-speedup-<size>-<N>cores.md.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_index import OUT, RESULTS, SIZES, clustered_model  # noqa: E402

QUERIES = 300
EFS = (16, 24, 32, 48, 64, 96, 128, 192, 256)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", choices=SIZES, default="1m")
    ap.add_argument("--file", help="a varn file instead of the clustered rows")
    ap.add_argument("--cores", default="0,1", help="the processors the process may use")
    ap.add_argument("--m", default="16,32", help="graph degrees, comma-separated")
    ap.add_argument("--threads", type=int, default=4, help="threads of the index builds")
    a = ap.parse_args()
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    import varn

    os.makedirs(OUT, exist_ok=True)
    if a.file:
        plain, name = a.file, os.path.splitext(os.path.basename(a.file))[0]
    else:
        name = f"clustered-{a.size}"
        plain = os.path.join(OUT, f"{name}.lw")
        if not os.path.exists(plain):
            words, dims = SIZES[a.size]
            bin_path = os.path.join(OUT, f"{name}.bin")
            clustered_model(bin_path, words, dims)
            varn.convert(bin_path, plain, format="word2vec-binary")
            os.remove(bin_path)
    indexed = {}
    for m in (int(x) for x in a.m.split(",")):
        indexed[m] = os.path.join(OUT, f"{name}-m{m}.lw")
        if not os.path.exists(indexed[m]):
            varn.build_index(plain, indexed[m], m=m, threads=a.threads)

    # Pinned after the builds, so that only the queries run on these cores.
    cores = {int(c) for c in a.cores.split(",")}
    os.sched_setaffinity(0, cores)
    emb = varn.load(plain)
    rng = np.random.default_rng(7)
    words = [emb.index_to_key[i] for i in rng.choice(len(emb), QUERIES, replace=False)]
    emb.most_similar(words[0], topn=10)
    t = time.perf_counter()
    exact = [{w for w, _ in emb.most_similar(q, topn=10)} for q in words]
    exact_wall = (time.perf_counter() - t) / QUERIES
    lines = [f"# One approximate query against the exact scan: {name}, {len(emb):,} words "
             f"x {emb.dims}, on {len(cores)} cores", "",
             f"Exact most_similar: {exact_wall * 1e3:.2f} ms a query (wall, its scan over the "
             f"{len(cores)} cores). Approximate: one thread, CPU time a query; recall@10 against "
             f"the exact answers of {QUERIES} words of the file.", "",
             "| M | ef | recall@10 | time (us) | speed-up over the exact query |",
             "|---|---|---|---|---|"]
    for m, path in indexed.items():
        f = varn.load(path)
        for q in words[:30]:
            f.most_similar(q, topn=10, approximate=True, ef=64)
        for ef in EFS:
            t = time.process_time()
            got = [{w for w, _ in f.most_similar(q, topn=10, approximate=True, ef=ef)}
                   for q in words]
            dt = (time.process_time() - t) / QUERIES
            recall = float(np.mean([len(g & x) / 10 for g, x in zip(got, exact, strict=True)]))
            lines.append(f"| {m} | {ef} | {recall:.4f} | {dt * 1e6:.0f} | "
                         f"{exact_wall / dt:.0f}x |")
            print(lines[-1], flush=True)
    out = os.path.join(RESULTS, f"index-speedup-{a.file and name or a.size}-{len(cores)}cores.md")
    with open(out, "w") as fh:
        fh.write("\n".join(lines) + "\n")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()

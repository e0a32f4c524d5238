"""Benchmark of the varn package's batch lookups and similarity queries.

    python bench/bench_package.py                  # 500k words, 300 dims, 2M buckets
    python bench/bench_package.py --size quick     # 20k words, 100 dims, 100k buckets

bench/run.py can call run(size, out_dir) and fold the returned figures into
its report. Files go to bench/out/package/ (its own folder, so that it never
races bench/run.py writing the same model): the synthesized fastText model
(bench/synth.py), its conversion, and the same word vectors saved as a gensim
KeyedVectors. Every measurement runs in a fresh child process.

Measures:
  1. lookup of 10,000 known words (drawn with the model's Zipf frequencies):
     varn's Embeddings.lookup in one call (into a new array, and into a reused
     one with out=), against _varn's load_embedding in a loop over the same
     words into one reused array, and gensim's wv[list];
  2. most_similar (k = 10) of known words: varn against gensim's most_similar
     on the same word vectors; the first query (which for gensim computes the
     norms, and for varn reads the file's pages) and the median (wall clock and
     CPU time of all threads) of SIMILAR_PASSES passes over the next ones; the
     BLAS that gensim ran (threadpoolctl, and the OpenBLAS variables set: run
     gensim as users do, e.g. `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE`
     where a machine sets them); the memory of each process after its queries: anonymous resident
     memory (what the process alone holds) and file-backed resident memory
     (page cache, shared by every process that maps the file);
  3. batch similarity (k = 10) of BATCH_QUERIES queries: most_similar_batch
     given the 2-D array of their vectors (one pass over the matrix) against one
     most_similar call per vector, and most_similar_batch of the words
     against one most_similar call per word; NumPy's product of the mapped
     vectors with the query block plus argpartition as a reference. Wall
     clock and CPU time of the measuring process (all threads); the answers
     of the batch and of the single calls are compared.

`--sections` runs some of the three only (e.g. `--sections batch`).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import synth  # noqa: E402

MB = 1 << 20
SIZES = {
    # name: (words, dims, buckets)
    "quick": (20_000, 100, 100_000),
    "small": (100_000, 300, 500_000),
    "medium": (200_000, 300, 1_000_000),
    "default": (500_000, 300, 2_000_000),
}
LOOKUP_WORDS = 10_000
QUERIES = 20
SIMILAR_PASSES = 5  # passes over the QUERIES queries after the first
BATCH_QUERIES = 64
SECTIONS = ("lookup", "similar", "batch")

GOALS = [
    ("lookup (out=) per word vs load_embedding loop", "lookup_vs_loop", 3),
    ("lookup per word vs gensim wv[list]", "lookup_vs_gensim", 1),
    ("most_similar (warm) vs gensim", "similar_vs_gensim", 1),
    ("anonymous memory vs gensim (gensim / varn)", "memory_vs_gensim", 1),
    (f"batch most_similar per query vs one call per query ({BATCH_QUERIES} queries)",
     "batch_vs_single", 3),
]


def log(*a):
    print(*a, flush=True)


# ---- child processes ---------------------------------------------------------


def memory():
    """RssAnon, RssFile and VmHWM of this process, in bytes."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "RssFile", "VmHWM", "VmRSS"):
                out[key] = int(value.split()[0]) * 1024
    return out


def best_and_median(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def interleaved(fns, runs):
    """(best, median) seconds of each function, run in turn `runs` times, so
    that a change of machine load touches all of them alike."""
    times = [[] for _ in fns]
    for _ in range(runs):
        for fn, t in zip(fns, times):
            start = time.perf_counter()
            fn()
            t.append(time.perf_counter() - start)
    return [(min(t), statistics.median(t)) for t in times]


def child_lookup(args):
    import numpy as np

    with open(args["words"]) as f:
        words = json.load(f)
    if args["tool"] == "varn":
        import _varn
        import varn

        emb = varn.load(args["lw"])
        model = _varn.LwModel(args["lw"])
        target = np.zeros(model.get_dims(), dtype=np.float32)

        def loop(words=words, load=model.load_embedding, a=target):
            for w in words:
                load(w, a)

        out = np.empty((len(words), emb.dims), dtype=np.float32)
        emb.lookup(words, out=out)
        loop()
        batch, into, single = interleaved(
            [lambda: emb.lookup(words), lambda: emb.lookup(words, out=out), loop], args["runs"])
        same = all(np.array_equal(emb[w], emb.lookup([w])[0][0]) for w in words[:100])
        return {"lookup_s": batch, "lookup_out_s": into, "loop_s": single, "consistent": same}
    from gensim.models import KeyedVectors

    kv = KeyedVectors.load(args["kv"])
    kv[words]
    return {"gensim_s": best_and_median(lambda: kv[words], args["runs"])}


def child_similar(args):
    with open(args["queries"]) as f:
        queries = json.load(f)
    before = memory()
    if args["tool"] == "varn":
        import varn

        start = time.perf_counter()
        emb = varn.load(args["lw"])
        load_s = time.perf_counter() - start

        def query(w):
            return emb.most_similar(w, topn=10)
    else:
        from gensim.models import KeyedVectors

        start = time.perf_counter()
        kv = KeyedVectors.load(args["kv"])
        load_s = time.perf_counter() - start

        def query(w):
            return kv.most_similar(w, topn=10)
    loaded = memory()
    start = time.perf_counter()
    answers = [query(queries[0])]
    first_s = time.perf_counter() - start
    times, cpu = [], []
    for p in range(args.get("passes", 1)):
        for w in queries[1:]:
            start, start_cpu = time.perf_counter(), time.process_time()
            answer = query(w)
            times.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
            if p == 0:
                answers.append(answer)
    after = memory()
    out = {
        "load_s": load_s,
        "first_s": first_s,
        "median_s": statistics.median(times),
        "median_cpu_s": statistics.median(cpu),
        "before": before,
        "loaded": loaded,
        "after": after,
        "answers": [[(w, float(s)) for w, s in a] for a in answers],
    }
    if args["tool"] == "gensim":
        out["blas"] = blas_info()
    return out


def blas_info():
    """The BLAS numpy (and so gensim) runs, as threadpoolctl reports it, and
    the OpenBLAS settings of the environment."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return {"error": "threadpoolctl is not installed (bench/requirements.txt)"}
    pools = [{k: p.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
             for p in threadpool_info() if p.get("user_api") == "blas"]
    env = {k: os.environ[k] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE",
                                      "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")
           if k in os.environ}
    return {"pools": pools, "env": env}


def timed(fns, runs):
    """Best wall-clock and CPU seconds (this process, all its threads) of
    each function, run in turn `runs` times."""
    wall = [[] for _ in fns]
    cpu = [[] for _ in fns]
    for _ in range(runs):
        for fn, w, c in zip(fns, wall, cpu):
            start, start_cpu = time.perf_counter(), time.process_time()
            fn()
            w.append(time.perf_counter() - start)
            c.append(time.process_time() - start_cpu)
    return [{"wall_s": min(w), "cpu_s": min(c)} for w, c in zip(wall, cpu)]


def child_batch(args):
    import numpy as np
    import varn

    with open(args["queries"]) as f:
        words = json.load(f)
    k = 10
    emb = varn.load(args["lw"])
    queries = emb.lookup(words)[0]

    def single_vectors():
        return [emb.most_similar(q, topn=k) for q in queries]

    def batch_vectors():
        return emb.most_similar_batch(queries, topn=k)

    def single_words():
        return [emb.most_similar(w, topn=k) for w in words]

    def batch_words():
        return emb.most_similar_batch(words, topn=k)

    def numpy_reference():
        scores = emb.vectors @ (queries / np.linalg.norm(queries, axis=1, keepdims=True)).T
        top = np.argpartition(-scores, k, axis=0)[:k]
        order = np.argsort(-np.take_along_axis(scores, top, axis=0), axis=0)
        return np.take_along_axis(top, order, axis=0).T

    # Warm: the matrix's pages in the page cache, as the single calls find them.
    batch_vectors()
    fns = [single_vectors, batch_vectors, single_words, batch_words]
    if emb.storage_kind == "MmapArray":  # the mapped view is there for dense files only
        fns.append(numpy_reference)
    times = timed(fns, args["runs"])
    names = ["single vectors", "batch vectors", "single words", "batch words", "numpy"]
    rows, _ = batch_vectors()
    one = single_vectors()
    same_rows = sum(rows[q].tolist() == [emb.vocab.index(w) for w, _ in one[q]]
                    for q in range(len(words)))
    same_words = sum(a == [w for w, _ in b] for a, b in zip(
        [[w for w, _ in answer] for answer in batch_words()], single_words()))
    return {"times": dict(zip(names, times)), "same_vectors": same_rows,
            "same_words": same_words, "queries": len(words), "threads": os.cpu_count()}


CHILDREN = {"lookup": child_lookup, "similar": child_similar, "batch": child_batch}


def child(task, args):
    proc = subprocess.run([sys.executable, __file__, "--child", task, json.dumps(args)],
                          capture_output=True, text=True)
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"{task} {args.get('tool')} failed (exit {proc.returncode}):\n"
                       f"{proc.stderr[-3000:]}")


# ---- files -------------------------------------------------------------------


def ensure_files(out_dir, nwords, dims, buckets, gensim=True):
    """The synthesized model, its conversion and (with `gensim`) the gensim
    KeyedVectors of the same word vectors; each made when missing or older
    than its source."""
    import numpy as np
    import varn

    model = synth.ensure_model(out_dir, nwords, dims, buckets, log=log)
    lw = model[:-len(".bin")] + ".lw"
    if not os.path.exists(lw) or os.path.getmtime(lw) < os.path.getmtime(model):
        log(f"converting {model} ...")
        varn.convert_fasttext(model, lw + ".partial")
        os.replace(lw + ".partial", lw)
    kv_path = model[:-len(".bin")] + ".kv"
    if gensim and (not os.path.exists(kv_path) or
                   os.path.getmtime(kv_path) < os.path.getmtime(lw)):
        from gensim.models import KeyedVectors

        log(f"saving the same word vectors for gensim in {kv_path} ...")
        emb = varn.load(lw)
        words = list(emb.vocab)
        kv = KeyedVectors(emb.dims, count=len(words), dtype=np.float32)
        kv.add_vectors(words, emb.lookup(words)[0])
        kv.save(kv_path + ".partial")
        for suffix in ["", ".vectors.npy"]:
            if os.path.exists(kv_path + ".partial" + suffix):
                os.replace(kv_path + ".partial" + suffix, kv_path + suffix)
    return model, lw, kv_path


# ---- the run -----------------------------------------------------------------


def run(size="default", out_dir=None, runs=7, sections=SECTIONS):
    """Runs the benchmark's `sections`; returns a dict of figures (also
    written to out_dir/package-results-<size>.json and .md)."""
    nwords, dims, buckets = SIZES[size]
    out_dir = out_dir or os.path.join(HERE, "out", "package")
    os.makedirs(out_dir, exist_ok=True)
    model, lw, kv = ensure_files(out_dir, nwords, dims, buckets,
                                 gensim="lookup" in sections or "similar" in sections)

    known, _ = synth.query_words(nwords, LOOKUP_WORDS, 0)
    words_file = os.path.join(out_dir, f"lookup-words-{size}.json")
    with open(words_file, "w") as f:
        json.dump(known, f)
    distinct = list(dict.fromkeys(known))
    queries = distinct[:QUERIES + 1]
    queries_file = os.path.join(out_dir, f"similar-queries-{size}.json")
    with open(queries_file, "w") as f:
        json.dump(queries, f)
    batch_file = os.path.join(out_dir, f"batch-queries-{size}.json")
    with open(batch_file, "w") as f:
        json.dump(distinct[:BATCH_QUERIES], f)

    figures = {"size": size, "shape": {"words": nwords, "dims": dims, "buckets": buckets},
               "ratios": {}}
    if "lookup" in sections:
        log(f"lookup of {LOOKUP_WORDS} known words, best of {runs} ...")
        ours = child("lookup", {"tool": "varn", "lw": lw, "words": words_file, "runs": runs})
        theirs = child("lookup", {"tool": "gensim", "kv": kv, "words": words_file, "runs": runs})
        per_word = {
            "varn lookup": ours["lookup_s"][0] / LOOKUP_WORDS,
            "varn lookup, out=": ours["lookup_out_s"][0] / LOOKUP_WORDS,
            "_varn load_embedding loop": ours["loop_s"][0] / LOOKUP_WORDS,
            "gensim wv[list]": theirs["gensim_s"][0] / LOOKUP_WORDS,
        }
        figures["lookup_per_word_s"] = per_word
        figures["lookup_consistent"] = ours["consistent"]
        figures["ratios"]["lookup_vs_loop"] = (per_word["_varn load_embedding loop"]
                                               / per_word["varn lookup, out="])
        figures["ratios"]["lookup_vs_gensim"] = (per_word["gensim wv[list]"]
                                                 / per_word["varn lookup"])
    if "similar" in sections:
        log(f"most_similar of {len(queries)} words, k = 10 ...")
        sim = {tool: child("similar", {"tool": tool, "lw": lw, "kv": kv, "queries": queries_file,
                                       "passes": SIMILAR_PASSES})
               for tool in ("varn", "gensim")}
        agree = sum(
            [w for w, _ in a] == [w for w, _ in b]
            for a, b in zip(sim["varn"]["answers"], sim["gensim"]["answers"])
        )

        def anon(tool):
            return sim[tool]["after"]["RssAnon"] - sim[tool]["before"]["RssAnon"]

        figures["similar"] = {tool: {k: v for k, v in r.items() if k != "answers"}
                              for tool, r in sim.items()}
        figures["similar_answers_agree"] = f"{agree}/{len(queries)}"
        figures["ratios"]["similar_vs_gensim"] = (sim["gensim"]["median_s"]
                                                  / sim["varn"]["median_s"])
        figures["ratios"]["memory_vs_gensim"] = anon("gensim") / max(1, anon("varn"))
    if "batch" in sections:
        log(f"batch most_similar of {BATCH_QUERIES} queries, k = 10, best of {runs} ...")
        batch = child("batch", {"lw": lw, "queries": batch_file, "runs": runs})
        figures["batch"] = batch
        t = batch["times"]
        figures["ratios"]["batch_vs_single"] = (t["single vectors"]["wall_s"]
                                                / t["batch vectors"]["wall_s"])
    with open(os.path.join(out_dir, f"package-results-{size}.json"), "w") as f:
        json.dump(figures, f, indent=1)
    text = report(figures)
    with open(os.path.join(out_dir, f"package-results-{size}.md"), "w") as f:
        f.write(text)
    log(text)
    return figures


def report(fig):
    s = fig["shape"]
    lines = [f"## varn package: {s['words']:,} words, {s['dims']} dims, {s['buckets']:,} buckets"]
    if "lookup_per_word_s" in fig:
        lines += [
            "",
            f"Lookup of {LOOKUP_WORDS:,} known words (best run), per word:",
            "",
            "| call | µs per word |",
            "|---|---|",
        ]
        for name, seconds in fig["lookup_per_word_s"].items():
            lines.append(f"| {name} | {seconds * 1e6:.3f} |")
    if "similar" in fig:
        lines += [
            "",
            "most_similar, k = 10 (same word vectors; gensim KeyedVectors loaded in RAM):",
            "",
            "| tool | load | first query | median query (wall) | median query (CPU, all "
            "threads) | anonymous RSS after | file RSS after |",
            "|---|---|---|---|---|---|---|",
        ]
        for tool, r in fig["similar"].items():
            anon = r["after"]["RssAnon"] - r["before"]["RssAnon"]
            file = r["after"]["RssFile"] - r["before"]["RssFile"]
            cpu = r.get("median_cpu_s")
            cpu_text = f"{cpu * 1e3:.2f} ms" if cpu is not None else "–"
            lines.append(f"| {tool} | {r['load_s'] * 1e3:.1f} ms | {r['first_s'] * 1e3:.1f} ms | "
                         f"{r['median_s'] * 1e3:.2f} ms | {cpu_text} | {anon / MB:.1f} MB | "
                         f"{file / MB:.1f} MB |")
        lines += ["", f"Same top-10 words as gensim: {fig['similar_answers_agree']} queries."]
        blas = fig["similar"].get("gensim", {}).get("blas")
        if blas:
            pools = "; ".join(f"{p['internal_api']} {p['version']}, kernel {p['architecture']}, "
                              f"{p['num_threads']} threads" for p in blas.get("pools", []))
            env = ", ".join(f"{k}={v}" for k, v in blas.get("env", {}).items()) or "none set"
            lines.append(f"gensim's BLAS (threadpoolctl): {pools or blas.get('error')}; "
                         f"OpenBLAS variables: {env}.")
    if "batch" in fig:
        b = fig["batch"]
        n = b["queries"]
        lines += [
            "",
            f"Batch similarity, {n} queries, k = 10 (best run; {b['threads']} cores; CPU time "
            "of the process, all threads):",
            "",
            "| call | per query (wall) | per query (CPU) |",
            "|---|---|---|",
        ]
        labels = {
            "single vectors": f"most_similar(vector), {n} calls",
            "batch vectors": f"most_similar_batch(({n}, dims) array), one call",
            "single words": f"most_similar(word), {n} calls",
            "batch words": f"most_similar_batch({n} words), one call",
            "numpy": "NumPy: vectors @ queries.T, argpartition (reference)",
        }
        for key, t in b["times"].items():
            lines.append(f"| {labels[key]} | {t['wall_s'] / n * 1e3:.2f} ms | "
                         f"{t['cpu_s'] / n * 1e3:.2f} ms |")
        lines += ["", f"Batch answers equal to the single calls': {b['same_vectors']}/{n} "
                      f"(vectors), {b['same_words']}/{n} (words)."]
    lines += ["", "| goal | factor | target |", "|---|---|---|"]
    for name, key, target in GOALS:
        if key not in fig["ratios"]:
            continue
        value = fig["ratios"][key]
        mark = "met" if value >= target else "missed"
        lines.append(f"| {name} | {value:.1f}x | ≥ {target}x ({mark}) |")
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=SIZES, default="default",
                        help="model shape: " + "; ".join(
                            f"{name} = {w:,} words x {d} dims, {b:,} buckets"
                            for name, (w, d, b) in SIZES.items()))
    parser.add_argument("--out", default=None)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help="comma-separated sections to run: " + ", ".join(SECTIONS))
    parser.add_argument("--child", nargs=2, metavar=("TASK", "JSON"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        task, payload = args.child
        print("RESULT " + json.dumps(CHILDREN[task](json.loads(payload))), flush=True)
        return
    sections = tuple(x.strip() for x in args.sections.split(",") if x.strip())
    unknown = set(sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    run(args.size, args.out, args.runs, sections)


if __name__ == "__main__":
    main()

"""Benchmark of varn.quantize: size, quality and speed of quantized files
against the dense file they come from.

    python bench/quantize.py --size quick             # synthetic, 20k words
    python bench/quantize.py                          # synthetic, 500k words, 2M buckets
    python bench/quantize.py --model trained.bin      # a model trained with fastText

The dense file is the fastText model converted with varn (bench/synth.py
synthesizes one of the benchmark's shape). Each configuration (a preset or a
number of subquantizers, with or without OPQ) is quantized in a child
process, which reports its wall clock, CPU time (all threads) and peak
memory. Then, for each quantized file against the dense one:

  - quality: the mean cosine between dense and quantized vectors of 1,000
    known words drawn at random and of 1,000 unknown words (random strings
    of the benchmark's letter distribution, which get vectors from their
    n-grams); the overlap of the top-10 neighbours (exact on both files) of
    1,000 random words; the mean cosine on held-out rows that quantize
    measured itself;
  - speed, each file in fresh child processes, SPEED_ROUNDS of them taken
    in turn with the dense file's (the median of each figure): load to first
    answer (wall, CPU) and resident memory after it; unknown-word and known-word lookups
    (_varn.LwModel.load_embedding into one array, 2 passes over 20,000
    words, CPU time per word); most_similar of one word (k = 10), the median
    CPU time (all threads) and wall clock of 5 passes over 20 words after a
    first query.

Files and results go to bench/out/quantize/ (results as JSON and Markdown).
Compare CPU times when the machine is shared; the load average is reported.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import synth  # noqa: E402

SIZES = {"quick": (20_000, 100, 100_000), "medium": (200_000, 300, 1_000_000),
         "default": (500_000, 300, 2_000_000)}
CONFIGS = ["default", "default-opq", "small", "small-opq"]
SAMPLE = 1000
LOOKUPS = 20_000
QUERIES = 20
SIMILAR_PASSES = 5
SPEED_ROUNDS = 3  # speed runs of each file, the dense file's and the quantized one's in turn


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def parse_config(name):
    """'default', 'small-opq', 'm100', 'm100-noopq' -> (subquantizers, opq):
    a preset or a number of subquantizers, with an OPQ rotation when the
    name ends in -opq (without one by default, as varn.quantize)."""
    opq = name.endswith("-opq")
    base = name.removesuffix("-opq").removesuffix("-noopq")
    return (int(base[1:]) if base.startswith("m") else base), opq


def child(task, *args):
    """Runs `task` of this file in a fresh interpreter; returns its JSON."""
    done = subprocess.run([sys.executable, __file__, "--child", task, *map(str, args)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"child {task} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def child_quantize(dense, out, config):
    import varn

    subquantizers, opq = parse_config(config)
    wall, cpu = time.perf_counter(), time.process_time()
    report = varn.quantize(dense, out, subquantizers=subquantizers, opq=opq)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return dict(wall=wall, cpu=cpu, peak=peak, ratio=report.ratio, bytes=report.output_bytes,
                input_bytes=report.input_bytes, m=report.subquantizers, opq=report.opq,
                heldout=report.mean_cosine, heldout_words=report.mean_cosine_words,
                heldout_subwords=report.mean_cosine_subwords)


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child_speed(path, words_file):
    import numpy as np

    import _varn
    import varn

    with open(words_file) as f:
        lists = json.load(f)
    known, unknown, queries = lists["known"], lists["unknown"], lists["queries"]
    before = resident()
    wall, cpu = time.perf_counter(), time.process_time()
    model = _varn.LwModel(path)
    v = np.zeros(model.get_dims(), dtype=np.float32)
    model.load_embedding(known[0], v)
    load_wall, load_cpu = time.perf_counter() - wall, time.process_time() - cpu
    rss = resident() - before

    def per_word(words):
        load = model.load_embedding
        best = float("inf")
        for _ in range(2):
            start = time.process_time()
            for w in words:
                load(w, v)
            best = min(best, (time.process_time() - start) / len(words))
        return best

    unknown_cpu, known_cpu = per_word(unknown), per_word(known)
    emb = varn.load(path)
    emb.most_similar(queries[0], topn=10)
    times, walls = [], []
    for _ in range(SIMILAR_PASSES):
        for w in queries[1:]:
            wall, start = time.perf_counter(), time.process_time()
            emb.most_similar(w, topn=10)
            times.append(time.process_time() - start)
            walls.append(time.perf_counter() - wall)
    return dict(load_wall=load_wall, load_cpu=load_cpu, rss=rss, unknown=unknown_cpu,
                known=known_cpu, similar=statistics.median(times),
                similar_wall=statistics.median(walls))


def median_run(runs):
    """The median of each figure over the speed runs of one file."""
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]}


def quality(dense_path, quantized_path, lists):
    import numpy as np

    import varn

    dense, quant = varn.load(dense_path), varn.load(quantized_path)

    def cosines(words):
        a, b = dense.lookup(words)[0], quant.lookup(words)[0]
        return float(np.mean(np.einsum("ij,ij->i", a, b)
                             / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))))

    words = lists["sample"]
    top_dense = dense.most_similar_batch(words, topn=10)
    top_quant = quant.most_similar_batch(words, topn=10)
    overlap = [len({w for w, _ in a} & {w for w, _ in b}) / 10
               for a, b in zip(top_dense, top_quant)]
    return dict(known=cosines(words), unknown=cosines(lists["unknown"][:SAMPLE]),
                overlap=float(np.mean(overlap)))


def word_lists(dense_path, out):
    import numpy as np

    import varn

    emb = varn.load(dense_path)
    vocab = list(emb.vocab)
    rng = np.random.default_rng(1)
    sample = [vocab[i] for i in rng.choice(len(vocab), SAMPLE, replace=False)]
    known = [vocab[i] for i in rng.choice(len(vocab), LOOKUPS)]
    unknown = synth.random_words(np.random.default_rng(2), LOOKUPS, exclude=set(vocab))
    lists = dict(sample=sample, known=known, unknown=unknown, queries=sample[:QUERIES + 1])
    with open(out, "w") as f:
        json.dump(lists, f)
    return lists


def dense_file(args, out_dir):
    if args.model:
        model = args.model
        name = os.path.splitext(os.path.basename(model))[0]
    else:
        nwords, dims, buckets = SIZES[args.size]
        model = synth.ensure_model(out_dir, nwords, dims, buckets, log=log)
        name = os.path.splitext(os.path.basename(model))[0]
    dense = os.path.join(out_dir, name + ".lw")
    if not os.path.exists(dense) or os.path.getmtime(dense) < os.path.getmtime(model):
        import varn

        log(f"converting {model} ...")
        varn.convert_fasttext(model, dense)
    return name, dense


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", choices=SIZES, default="default")
    ap.add_argument("--model", metavar="BIN", help="a fastText model instead of a synthetic one")
    ap.add_argument("--configs", default=",".join(CONFIGS),
                    help="comma-separated: default, small, mN (N subquantizers), each with an "
                    "optional -opq (an OPQ rotation)")
    ap.add_argument("--out", default=os.path.join(HERE, "out", "quantize"))
    ap.add_argument("--skip-speed", action="store_true")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        task, *rest = args.child
        print(json.dumps(globals()["child_" + task](*rest)))
        return

    os.makedirs(args.out, exist_ok=True)
    name, dense = dense_file(args, args.out)
    lists_path = os.path.join(args.out, name + ".words.json")
    lists = word_lists(dense, lists_path)
    results = dict(model=name, dense_bytes=os.path.getsize(dense), load=os.getloadavg(),
                   configs={})
    dense_runs = []
    for config in args.configs.split(","):
        out = os.path.join(args.out, f"{name}.{config}.lw")
        log(f"quantizing with {config} ...")
        fig = child("quantize", dense, out, config)
        log(f"  {fig}")
        fig.update(quality(dense, out, lists))
        if not args.skip_speed:
            # The dense file and the quantized one in turn, so that a change
            # of machine load touches both alike.
            log(f"speed of the dense file and of {config}, {SPEED_ROUNDS} rounds ...")
            runs = []
            for _ in range(SPEED_ROUNDS):
                dense_runs.append(child("speed", dense, lists_path))
                runs.append(child("speed", out, lists_path))
            fig["speed"] = median_run(runs)
        log(f"  {fig}")
        results["configs"][config] = fig
        os.remove(out)
    if dense_runs:
        results["dense"] = median_run(dense_runs)
    results["load_after"] = os.getloadavg()
    with open(os.path.join(args.out, name + ".json"), "w") as f:
        json.dump(results, f, indent=1)
    print(report(results))


def report(r):
    lines = [f"## {r['model']} (dense file {r['dense_bytes'] / 1e6:,.1f} MB; load average "
             f"{r['load'][0]:.1f} before, {r['load_after'][0]:.1f} after)", "",
             "| configuration | bytes/row | size | ratio | cosine known | cosine unknown | "
             "top-10 overlap | held-out cosine | quantize wall / CPU | peak memory |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for config, f in r["configs"].items():
        lines.append(
            f"| {config} | {f['m']} | {f['bytes'] / 1e6:,.1f} MB | {f['ratio']:.1f}x | "
            f"{f['known']:.4f} | {f['unknown']:.4f} | {f['overlap']:.1%} | {f['heldout']:.4f} | "
            f"{f['wall']:.0f} s / {f['cpu']:.0f} s | {f['peak'] / 1e6:,.0f} MB |")
    if "dense" in r:
        d = r["dense"]
        lines += ["", "| file | load wall / CPU | memory after load | unknown word (CPU) | "
                      "known word (CPU) | most_similar (CPU, all threads) | most_similar (wall) |",
                  "|---|---|---|---|---|---|---|",
                  f"| dense | {d['load_wall'] * 1e3:.1f} / {d['load_cpu'] * 1e3:.1f} ms | "
                  f"{d['rss'] / 1e6:.1f} MB | {d['unknown'] * 1e6:.2f} µs | "
                  f"{d['known'] * 1e6:.2f} µs | {d['similar'] * 1e3:.2f} ms | "
                  f"{d.get('similar_wall', float('nan')) * 1e3:.2f} ms |"]
        for config, f in r["configs"].items():
            s = f["speed"]
            lines.append(
                f"| {config} | {s['load_wall'] * 1e3:.1f} / {s['load_cpu'] * 1e3:.1f} ms | "
                f"{s['rss'] / 1e6:.1f} MB | {s['unknown'] * 1e6:.2f} µs "
                f"({d['unknown'] / s['unknown']:.1f}x) | {s['known'] * 1e6:.2f} µs "
                f"({d['known'] / s['known']:.1f}x) | {s['similar'] * 1e3:.2f} ms "
                f"({d['similar'] / s['similar']:.1f}x) | {s['similar_wall'] * 1e3:.2f} ms "
                f"({d['similar_wall'] / s['similar_wall']:.1f}x) |")
    return "\n".join(lines)


if __name__ == "__main__":
    main()

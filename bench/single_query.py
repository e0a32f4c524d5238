"""One most_similar query (k = 10) and unknown-word lookups on each of some
lexiweave files, for one or more builds of varn, in fresh processes taken in
turn.

    python bench/single_query.py FILE.lw [FILE.lw ...] [--build NAME=DIR ...]

A build is a directory put first on the module path (holding `varn/` with its
`_native` module, as `pip install --target` or a copy of python/varn with the
built module makes it); without --build, the installed varn is measured.
Each (file, build) runs ROUNDS times in a fresh process, the rounds of all of
them interleaved so that a change of machine load touches them alike; each
process makes a first query, then PASSES passes over QUERIES words of the
vocabulary (spread over it), and reports the median wall clock and CPU time
(all threads) of one query; then the CPU time per word of UNKNOWN words
outside the vocabulary (bench/synth.py's random words) through
_varn.LwModel.load_embedding, best of 2 passes. The table gives, per file and
build, the median of the rounds' figures.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

QUERIES = 20
UNKNOWN = 20_000
PASSES = 5
ROUNDS = 3


def child(path):
    import numpy as np

    import _varn
    import varn

    emb = varn.load(path)
    step = max(1, len(emb) // (QUERIES + 1))
    words = [emb.vocab[i] for i in range(0, len(emb), step)][:QUERIES + 1]
    emb.most_similar(words[0], topn=10)
    walls, cpus = [], []
    for _ in range(PASSES):
        for w in words[1:]:
            wall, cpu = time.perf_counter(), time.process_time()
            emb.most_similar(w, topn=10)
            walls.append(time.perf_counter() - wall)
            cpus.append(time.process_time() - cpu)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import synth

    unknown = synth.random_words(np.random.default_rng(2), UNKNOWN, exclude=set(emb.vocab))
    model = _varn.LwModel(path)
    v = np.zeros(model.get_dims(), dtype=np.float32)
    per_word = None
    if model.load_embedding(unknown[0], v):
        per_word = float("inf")
        for _ in range(2):
            start = time.process_time()
            for w in unknown:
                model.load_embedding(w, v)
            per_word = min(per_word, (time.process_time() - start) / len(unknown))
    return {"wall": statistics.median(walls), "cpu": statistics.median(cpus),
            "unknown": per_word, "rows": len(emb), "dims": emb.dims, "kind": emb.storage_kind}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*")
    ap.add_argument("--build", action="append", default=[], metavar="NAME=DIR")
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print("RESULT " + json.dumps(child(args.child)))
        return
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("installed", "")]
    args.files = [os.path.abspath(f) for f in args.files]
    results = {}
    for _ in range(args.rounds):
        for path in args.files:
            for name, directory in builds:
                env = dict(os.environ)
                if directory:
                    env["PYTHONPATH"] = directory + os.pathsep + env.get("PYTHONPATH", "")
                done = subprocess.run([sys.executable, __file__, "--child", path], env=env,
                                      capture_output=True, text=True, cwd="/")
                line = [x for x in done.stdout.splitlines() if x.startswith("RESULT ")]
                if not line:
                    raise SystemExit(f"{path} with {name} failed:\n{done.stderr}")
                results.setdefault((path, name), []).append(json.loads(line[0][7:]))
    print(f"most_similar of one word, k = 10: median of {args.rounds} fresh processes, each the "
          f"median of {PASSES} x {QUERIES} queries; load average {os.getloadavg()[0]:.1f}\n")
    print("| file | rows x dims | storage | build | most_similar, wall | most_similar, CPU (all "
          "threads) | unknown word, CPU |")
    print("|---|---|---|---|---|---|---|")
    for (path, name), runs in results.items():
        r = runs[0]
        wall = statistics.median(x["wall"] for x in runs)
        cpu = statistics.median(x["cpu"] for x in runs)
        unknown = ("–" if r["unknown"] is None else
                   f"{statistics.median(x['unknown'] for x in runs) * 1e6:.2f} µs")
        print(f"| {os.path.basename(path)} | {r['rows']:,} x {r['dims']} | {r['kind']} | {name} | "
              f"{wall * 1e3:.3f} ms | {cpu * 1e3:.3f} ms | {unknown} |")


if __name__ == "__main__":
    main()

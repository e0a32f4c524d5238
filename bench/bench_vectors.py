"""Benchmark of the word-vector imports against gensim and a file copy.

    python bench/bench_vectors.py                   # 200,000 words of 300 values
    python bench/bench_vectors.py --words 50000     # smaller
    python bench/bench_vectors.py --keep            # keep the files in bench/out/vectors/

Writes random word vectors as a word2vec binary file (the layout gensim's
save_word2vec_format writes), converts it with varn, and exports the result
as word2vec text (the same words and values, each value in its shortest
exact decimal form, about 11 characters) and as GloVe (the text without its
header). Every measurement runs in a fresh child process, the input read
once before so that it is in the page cache; wall and CPU time (user +
system of the child) are reported, since the machine may be shared.

Measures:
  1. text import: varn's conversion of the .vec file (and of the GloVe file)
     against gensim's KeyedVectors.load_word2vec_format of the same file
     (gensim only reads: it writes nothing);
  2. binary import: varn's conversion of the .bin file against a copy of the
     same file: `cp`, `cp` followed by `sync` of the copy, and one read into
     memory and one write flushed to disk (a conversion flushes its output to
     disk before putting it in place);
  3. the peak resident memory of each conversion (VmHWM), against the size
     of the matrix (words x dims x 4 bytes).
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1 << 20


def write_binary(path, words, dims, seed=1):
    rng = np.random.default_rng(seed)
    with open(path, "wb", buffering=16 * MB) as f:
        f.write(f"{words} {dims}\n".encode())
        block = 10000
        for start in range(0, words, block):
            rows = rng.standard_normal((min(block, words - start), dims)).astype("<f4")
            for i, row in enumerate(rows):
                f.write(f"w{start + i} ".encode() + row.tobytes())


CHILD = r"""
import os, resource, sys, time
kind, src, dst = sys.argv[1:4]
start = time.perf_counter()
if kind == "gensim":
    from gensim.models import KeyedVectors
    glove = dst == "glove"
    kv = KeyedVectors.load_word2vec_format(src, binary=src.endswith(".bin"), no_header=glove)
elif kind == "copy":
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
else:
    import varn
    varn.convert(src, dst, kind)
wall = time.perf_counter() - start
usage = resource.getrusage(resource.RUSAGE_SELF)
with open("/proc/self/status") as f:
    hwm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
print(wall, usage.ru_utime + usage.ru_stime, hwm)
"""


def measure(kind, src, dst, runs):
    """Median wall, CPU and peak memory of `runs` fresh children."""
    results = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", CHILD, kind, src, dst], check=True,
                             capture_output=True, text=True).stdout.split()
        results.append(tuple(float(x) for x in out))
    results.sort()
    return results[len(results) // 2]


def measure_cp(src, dst, runs, sync=False):
    times = []
    for _ in range(runs):
        before = os.times()
        start = time.perf_counter()
        subprocess.run(["cp", src, dst], check=True)
        if sync:
            subprocess.run(["sync", dst], check=True)
        wall = time.perf_counter() - start
        after = os.times()
        cpu = (after.children_user - before.children_user) + (
            after.children_system - before.children_system)
        times.append((wall, cpu))
    times.sort()
    return times[len(times) // 2]


def warm(path):
    with open(path, "rb") as f:
        while f.read(64 * MB):
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--words", type=int, default=200_000)
    parser.add_argument("--dims", type=int, default=300)
    parser.add_argument("--runs", type=int, default=3, help="runs of each varn measurement")
    parser.add_argument("--gensim-runs", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the files")
    args = parser.parse_args()

    import varn

    out = os.path.join(HERE, "out", "vectors")
    os.makedirs(out, exist_ok=True)
    binary, vec, glove = (os.path.join(out, n) for n in ("v.bin", "v.vec", "v.glove.txt"))
    lw = os.path.join(out, "v.lw")
    write_binary(binary, args.words, args.dims)
    varn.convert(binary, lw, "word2vec-binary")
    varn.export(lw, vec, "word2vec-text")
    with open(vec, "rb") as src, open(glove, "wb") as dst:
        src.readline()
        shutil.copyfileobj(src, dst, 16 * MB)
    matrix = args.words * args.dims * 4

    load = os.getloadavg()
    print(f"{args.words:,} words x {args.dims} values (matrix {matrix / MB:,.0f} MB); "
          f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores")
    rows = []

    def row(name, size, result, base=None):
        wall, cpu = result[0], result[1]
        hwm = f"{result[2] / MB:,.0f} MB" if len(result) > 2 else ""
        speed = f"{size / MB / wall:,.0f} MB/s"
        rows.append((name, f"{wall:.2f} s", f"{cpu:.2f} s", speed, hwm))

    for path, fmt, label in ((vec, "word2vec-text", ".vec"), (glove, "glove", "GloVe")):
        size = os.path.getsize(path)
        warm(path)
        ours = measure(fmt, path, os.path.join(out, "t.lw"), args.runs)
        row(f"varn text import ({label}, {size / MB:,.0f} MB)", size, ours)
        theirs = measure("gensim", path, "glove" if fmt == "glove" else "-", args.gensim_runs)
        row(f"gensim load_word2vec_format ({label})", size, theirs)
        rows.append((f"  gensim / varn", f"{theirs[0] / ours[0]:.1f}x", f"{theirs[1] / ours[1]:.1f}x",
                     "", ""))

    size = os.path.getsize(binary)
    warm(binary)
    ours = measure("word2vec-binary", binary, os.path.join(out, "b.lw"), args.runs)
    row(f"varn binary import (.bin, {size / MB:,.0f} MB)", size, ours)
    copy = measure("copy", binary, os.path.join(out, "copy.bin"), args.runs)
    row("copy: one read, one write flushed to disk", size, copy)
    cp = measure_cp(binary, os.path.join(out, "cp.bin"), args.runs)
    row("copy: cp", size, cp)
    cp_sync = measure_cp(binary, os.path.join(out, "cp.bin"), args.runs, sync=True)
    row("copy: cp, then sync of the copy", size, cp_sync)
    rows.append(("  varn / read-write copy", f"{ours[0] / copy[0]:.1f}x", f"{ours[1] / copy[1]:.1f}x",
                 "", ""))
    rows.append(("  varn / cp", f"{ours[0] / cp[0]:.1f}x", f"{ours[1] / max(cp[1], 1e-3):.1f}x", "", ""))
    rows.append(("  varn / cp and sync", f"{ours[0] / cp_sync[0]:.1f}x",
                 f"{ours[1] / max(cp_sync[1], 1e-3):.1f}x", "", ""))
    theirs = measure("gensim", binary, "-", args.gensim_runs)
    row("gensim load_word2vec_format (.bin)", size, theirs)

    widths = [max(len(r[i]) for r in rows + [("", "wall", "CPU", "speed", "peak memory")])
              for i in range(5)]
    header = ("", "wall", "CPU", "speed", "peak memory")
    for r in [header] + rows:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in
                        enumerate(zip(r, widths))))

    if not args.keep:
        shutil.rmtree(out)


if __name__ == "__main__":
    main()

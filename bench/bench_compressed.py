"""Benchmark of converting compressed inputs: the time to convert a gzip,
zstd or xz file against the time of decompressing it to /dev/null with the
command-line tools (gzip, pigz, igzip; zstd; xz), against converting the
plain file, and against gensim loading the same `.gz`; and the peak memory
of each conversion.

    python bench/bench_compressed.py                 # 300,000 words x 100 (.vec ~290 MB)
    python bench/bench_compressed.py --size quick    # 50,000 words x 100 (.vec ~48 MB)

Inputs (in bench/out/compressed/): fastText's `.vec` text (the form most
downloads take) and a synthesized fastText `.bin` model (bench/synth.py),
each compressed by gzip -6, zstd -3 and xz -1. Every measurement runs in a
fresh child process; each is the best of --repeat runs (wall clock, and the
child's user + system CPU). Peak memory is the child's maximum resident set.
The ratio the goal is set on is the conversion's wall time over the fastest
decompressor's to /dev/null.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import synth  # noqa: E402

SIZES = {"quick": (50_000, 100, 100_000), "full": (300_000, 100, 500_000)}


def write_vec(path, nwords, dims, seed=0):
    rng = np.random.default_rng(seed)
    words = synth.model_words(nwords)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{nwords} {dims}\n")
        for start in range(0, nwords, 10_000):
            block = rng.standard_normal((min(10_000, nwords - start), dims)).astype(np.float32)
            lines = [w + " " + " ".join(f"{x:.5f}" for x in row)
                     for w, row in zip(words[start:start + len(block)], block)]
            f.write("\n".join(lines) + "\n")


def timed(command, stdout=subprocess.DEVNULL, repeat=1):
    """(wall seconds, CPU seconds, peak resident MB) of the best run."""
    best = None
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        proc = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if proc.returncode != 0:
            raise SystemExit(f"{command} failed: {proc.stderr.decode()}")
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        # ru_maxrss of the children is the largest of any so far: measured
        # in a child of its own below.
        if best is None or wall < best[0]:
            best = (wall, cpu)
    return best


def peak_mb(command):
    """The peak resident set of `command`, in MB, run under a child of its own."""
    script = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
              "stdout=subprocess.DEVNULL); "
              "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", script, *command], check=True,
                         capture_output=True, text=True).stdout
    return int(out.split()[-1]) / 1024


def convert_command(src, out):
    return [sys.executable, "-c", "import sys, varn; varn.convert(sys.argv[1], sys.argv[2])",
            src, out]


def decompress_to_null(command, path, repeat):
    with open(os.devnull, "wb") as null:
        return timed([*command, path], stdout=null, repeat=repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=SIZES, default="full")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-gensim", action="store_true")
    args = parser.parse_args()
    nwords, dims, buckets = SIZES[args.size]
    out_dir = os.path.join(HERE, "out", "compressed")
    os.makedirs(out_dir, exist_ok=True)
    vec = os.path.join(out_dir, f"vectors-{nwords}x{dims}.vec")
    if not os.path.exists(vec):
        write_vec(vec, nwords, dims)
    model = synth.ensure_model(out_dir, nwords, dims, buckets, log=lambda *a: None)
    out = os.path.join(out_dir, "out.lw")
    compressions = [("gzip", ["gzip", "-6", "-c"], ".gz",
                     [["gzip", "-dc"], ["pigz", "-dc"], ["igzip", "-dc"]]),
                    ("zstd", ["zstd", "-3", "-q", "-c"], ".zst", [["zstd", "-dc", "-q"]]),
                    ("xz", ["xz", "-1", "-c", "-T1"], ".xz", [["xz", "-dc", "-T1"]])]
    print(f"{nwords:,} words x {dims} dims; best of {args.repeat}; wall s (CPU s)")
    for src in (vec, model):
        size = os.path.getsize(src)
        print(f"\n{os.path.basename(src)} ({size / 1e6:.0f} MB)")
        plain = timed(convert_command(src, out), repeat=args.repeat)
        plain_peak = peak_mb(convert_command(src, out))
        print(f"  convert plain                 {plain[0]:6.2f} ({plain[1]:.2f})  "
              f"peak {plain_peak:.0f} MB")
        for name, compress, ext, decompressors in compressions:
            packed = src + ext
            if not os.path.exists(packed):
                with open(packed, "wb") as f:
                    subprocess.run([*compress, src], check=True, stdout=f)
            fastest = None
            for command in decompressors:
                if not shutil.which(command[0]):
                    continue
                t = decompress_to_null(command, packed, args.repeat)
                print(f"  {' '.join(command):<29} {t[0]:6.2f} ({t[1]:.2f})")
                if fastest is None or t[0] < fastest[0]:
                    fastest = t
            conv = timed(convert_command(packed, out), repeat=args.repeat)
            peak = peak_mb(convert_command(packed, out))
            print(f"  convert {name:<21} {conv[0]:6.2f} ({conv[1]:.2f})  peak {peak:.0f} MB "
                  f"(+{peak - plain_peak:.0f}); {conv[0] / fastest[0]:.2f}x the fastest "
                  f"decompressor, {conv[0] / plain[0]:.2f}x the plain conversion")
        if src == vec and not args.no_gensim:
            load = [sys.executable, "-c",
                    "import sys; from gensim.models import KeyedVectors; "
                    "KeyedVectors.load_word2vec_format(sys.argv[1])", vec + ".gz"]
            g = timed(load, repeat=1)
            conv = timed(convert_command(vec + ".gz", out), repeat=args.repeat)
            print(f"  gensim load_word2vec_format .gz {g[0]:6.2f} ({g[1]:.2f}); "
                  f"convert .gz is {conv[0] / g[0]:.2f}x gensim's time")


if __name__ == "__main__":
    main()

"""Benchmark of _varn against fastText's Python bindings and gensim, on one
synthesized fastText model, in one run.

    python bench/run.py                 # 500k words, 300 dims, 2M buckets
    python bench/run.py --size quick    # 20k words, 100 dims, 100k buckets

`make bench` and `make bench-quick` run these after installing everything.
Every load is measured in a fresh child process (bench/worker.py), one tool
at a time. The model, the converted lexiweave file and the results go to
bench/out/; the model and the query lists are reused by later runs of the
same size.

Measures:
  1. load: open the model and answer the first query (the import of each
     module not counted); resident memory (VmRSS) after that, the private
     memory the load added (RssAnon) and the peak (VmHWM);
  2. lookups per second for known and for unknown words, with the same lists
     for every tool, and for _varn's side also the varn package's emb[word]
     and its batch lookup of each whole list, with and without a reused out=;
  3. conversion: build_model against copying the file (read it all, write as
     many bytes) with dd, cp and copy_file_range; its peak memory (VmHWM) and
     peak private memory (RssAnon); the input is read once beforehand so
     that every contender reads it from the page cache (the caches cannot be
     dropped here);
  4. four processes mapping the same lexiweave file: their private and
     shared memory, from /proc/PID/smaps_rollup.
"""

import argparse
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import synth  # noqa: E402

WORKER = os.path.join(HERE, "worker.py")
MB = 1 << 20

SIZES = {
    # name: (words, dims, buckets, load runs of the peers)
    "quick": (20_000, 100, 100_000, 3),
    "small": (100_000, 300, 500_000, 2),
    "medium": (200_000, 300, 1_000_000, 2),
    "default": (500_000, 300, 2_000_000, 2),
}
TOOL_NAMES = {"varn": "_varn", "fasttext": "fastText", "gensim": "gensim"}

# Goals, as factors in favour of _varn (peer figure / our figure), except the
# conversion (our time / the in-kernel copy's, at most 3; our peak memory /
# the model's size, at most a quarter) and the absolute load time of the
# 500,000-word model ("≤ ms": milliseconds, only for that size).
GOALS = [
    ("load to first answer vs fastText", "load_fasttext", 200, "≥"),
    ("load to first answer of 500,000 words (ms)", "load_ms", 20, "≤ ms"),
    ("private memory added by the load vs fastText (ours ≤ 2%)", "private_fasttext", 50, "≥"),
    ("RSS after load vs fastText (ours ≤ 2%)", "rss_fasttext", 50, "≥"),
    ("known word, one call (_varn) vs fastText", "known_fasttext", 100, "≥"),
    ("known word, one call (_varn) vs gensim", "known_gensim", 5, "≥"),
    ("known word, one call (varn emb[word]) vs fastText", "getitem_known_fasttext", 100, "≥"),
    ("known word, one call (varn emb[word]) vs gensim", "getitem_known_gensim", 5, "≥"),
    ("unknown word, one call vs fastText", "unknown_fasttext", 4, "≥"),
    ("unknown word, one call vs gensim", "unknown_gensim", 4, "≥"),
    ("lookup of the unknown words, per word, vs fastText's one-call loop",
     "batch_unknown_fasttext", 5, "≥"),
    ("lookup of the known words, per word, vs _varn's one-call loop", "batch_known_loop", 3, "≥"),
    ("  … into a reused out=", "batch_out_known_loop", 3, "≥"),
    ("conversion time / in-kernel copy (cp, copy_file_range)", "convert_kernel", 3, "≤"),
    ("conversion: peak RSS (VmHWM) added / model size", "convert_hwm", 0.25, "≤"),
    ("conversion: private memory (RssAnon) added / model size", "convert_anon", 0.25, "≤"),
]
# The varn package's calls timed beside _varn's load_embedding loop (worker.py).
VARN_CALLS = [("getitem", "varn emb[word]"), ("batch", "varn lookup(words)"),
              ("batch_out", "varn lookup(words, out=)")]


def log(*a):
    print(*a, flush=True)


def child(task, args, env=None):
    """Runs one worker task in a fresh interpreter and returns its result."""
    proc = subprocess.run([sys.executable, WORKER, task, json.dumps(args)],
                          capture_output=True, text=True, env=env)
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"worker {task} {args.get('tool', '')} failed "
                       f"(exit {proc.returncode}):\n{proc.stderr[-3000:]}")


def warm(path):
    """Reads a file once so that it sits in the page cache."""
    with open(path, "rb", buffering=0) as f:
        buf = bytearray(8 * MB)
        while f.readinto(buf):
            pass


def sync():
    subprocess.run(["sync"], check=False)


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def machine():
    info = {"python": platform.python_version(), "kernel": platform.release()}
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
    info["cores"] = os.cpu_count()
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                info["ram_gib"] = round(int(line.split()[1]) / (1 << 20), 1)
    from importlib.metadata import PackageNotFoundError, version
    for pkg in ("varn", "numpy", "fasttext-numpy2", "gensim"):
        try:
            info[pkg] = version(pkg)
        except PackageNotFoundError:
            info[pkg] = None
    return info


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


# ---- 3. conversion ----------------------------------------------------------

def timed_command(cmd):
    """(wall seconds, CPU seconds of the command)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


# An in-kernel copy with copy_file_range, timed by the child itself (its
# interpreter's start is not counted).
COPY_FILE_RANGE = """
import json, os, sys, time
start, cpu = time.perf_counter(), time.process_time()
with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as dst:
    left = os.fstat(src.fileno()).st_size
    while left > 0:
        n = os.copy_file_range(src.fileno(), dst.fileno(), min(left, 1 << 30))
        if n == 0:
            break
        left -= n
print(json.dumps({"s": time.perf_counter() - start, "cpu": time.process_time() - cpu}))
"""


def timed_copy_file_range(src, dst):
    done = subprocess.run([sys.executable, "-c", COPY_FILE_RANGE, src, dst], check=True,
                          capture_output=True, text=True)
    res = json.loads(done.stdout)
    return res["s"], res["cpu"]


STATUS_KEYS = ("VmHWM", "RssAnon", "RssFile")


def read_status(pid):
    """VmHWM, RssAnon and RssFile of a process, in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in STATUS_KEYS:
                out[key] = int(value.split()[0]) * 1024
    return out


def convert_child(model_bin, output):
    """build_model in a fresh worker process, its memory sampled from here
    every few milliseconds: the worker's result with the peaks of RssAnon
    (private memory) and RssFile (pages of mapped files: the model's, the
    interpreter's and the modules') added, and the resident and private
    memory the process had when build_model printed its first line (the
    interpreter and the imported modules), so that what the conversion
    added can be told apart. VmHWM, the kernel's own peak of the resident
    size, is the worker's."""
    args = json.dumps({"input": model_bin, "output": output})
    proc = subprocess.Popen([sys.executable, WORKER, "convert", args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    os.set_blocking(proc.stdout.fileno(), False)
    stdout = b""
    peak = dict.fromkeys(STATUS_KEYS, 0)
    before = None
    while True:
        try:
            stdout += os.read(proc.stdout.fileno(), 1 << 16)
        except BlockingIOError:
            pass
        try:
            now = read_status(proc.pid)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            break
        if proc.poll() is not None:
            break
        if before is None and b"Reading fasttext embeddings" in stdout:
            before = now
        for key, value in now.items():
            peak[key] = max(peak[key], value)
        time.sleep(0.005)
    os.set_blocking(proc.stdout.fileno(), True)
    rest, stderr = proc.communicate()
    stdout = (stdout + rest).decode()
    for line in reversed(stdout.splitlines()):
        if line.startswith("RESULT "):
            res = json.loads(line[len("RESULT "):])
            res["rss_anon_peak"] = peak["RssAnon"]
            res["rss_file_peak"] = peak["RssFile"]
            before = before or {}
            res["rss_before"] = before.get("RssAnon", 0) + before.get("RssFile", 0)
            res["rss_anon_before"] = before.get("RssAnon", 0)
            return res
    raise RuntimeError(f"worker convert failed (exit {proc.returncode}):\n"
                       f"{stderr.decode()[-3000:]}")


# The in-kernel copies, against which the conversion is measured.
KERNEL_COPIES = ("cp", "copy_file_range")


def bench_convert(model_bin, model_lw, runs):
    """Times build_model and the floors, interleaved, `runs` times each.
    Every contender writes a fresh file that is then removed, and dirty pages
    are written back (untimed) before the next one starts."""
    warm(model_bin)
    tmp = os.path.join(os.path.dirname(model_lw), "copy.tmp")
    tmp_lw = model_lw + ".tmp"
    floors = {
        "dd, 8 KiB blocks": ["dd", f"if={model_bin}", f"of={tmp}", "bs=8K"],
        "dd, 1 MiB blocks": ["dd", f"if={model_bin}", f"of={tmp}", "bs=1M"],
        "cp": ["cp", model_bin, tmp],
    }
    out = {name: [] for name in ["build_model", *floors, "copy_file_range"]}
    cpu = {name: [] for name in out}
    hwm, anon, file_pages, before, anon_before = [], [], [], [], []
    whole = "one read, one write"
    out[whole], cpu[whole] = [], []
    for r in range(runs):
        for name, cmd in floors.items():
            sync()
            wall, used = timed_command(cmd)
            out[name].append(wall)
            cpu[name].append(used)
            remove(tmp)
        sync()
        wall, used = timed_copy_file_range(model_bin, tmp)
        out["copy_file_range"].append(wall)
        cpu["copy_file_range"].append(used)
        remove(tmp)
        sync()
        res = child("copy_whole", {"input": model_bin, "output": tmp})
        out[whole].append(res["copy_s"])
        cpu[whole].append(res["copy_cpu_s"])
        remove(tmp)
        sync()
        res = convert_child(model_bin, tmp_lw)
        out["build_model"].append(res["convert_s"])
        cpu["build_model"].append(res["convert_cpu_s"])
        hwm.append(res["hwm"])
        anon.append(res["rss_anon_peak"])
        file_pages.append(res["rss_file_peak"])
        before.append(res["rss_before"])
        anon_before.append(res["rss_anon_before"])
        os.replace(tmp_lw, model_lw)
        log(f"  conversion run {r + 1}/{runs}: build_model {res['convert_s']:.2f} s "
            f"(CPU {res['convert_cpu_s']:.2f} s, peak RSS {res['hwm'] / MB:,.0f} MB, "
            f"private {res['rss_anon_peak'] / MB:,.0f} MB), "
            + ", ".join(f"{n} {out[n][-1]:.2f} s" for n in [*floors, "copy_file_range", whole]))
    sync()
    return {"runs_s": out, "runs_cpu_s": cpu, "hwm": hwm, "rss_anon_peak": anon,
            "rss_file_peak": file_pages, "rss_before": before, "rss_anon_before": anon_before,
            "input_bytes": os.path.getsize(model_bin),
            "output_bytes": os.path.getsize(model_lw), "loadavg": loadavg()}


# ---- 1, 2. load and lookups -------------------------------------------------

def bench_load(tool, path, first, words_file, load_runs, lookup_runs):
    warm(path)
    results = []
    for i in range(load_runs):
        args = {"tool": tool, "path": path, "first": first}
        if i == 0:
            args.update(words=words_file, runs=lookup_runs)
        res = child("load", args)
        results.append(res)
        log(f"  {TOOL_NAMES[tool]} run {i + 1}/{load_runs}: load {res['load_s']:.3f} s, "
            f"RSS {res['rss_loaded'] / MB:.0f} MB, peak {res['hwm_loaded'] / MB:.0f} MB")
    return results


# ---- 4. many processes -----------------------------------------------------

def hold_processes(n, path, words_file):
    """Starts n holders at once, waits until all touched their rows, reads
    their smaps_rollup, then lets them go."""
    sys.path.insert(0, HERE)
    from worker import smaps_rollup

    args = json.dumps({"path": path, "words": words_file})
    procs = [subprocess.Popen([sys.executable, WORKER, "hold", args], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) for _ in range(n)]
    try:
        for p in procs:
            line = p.stdout.readline()
            if line.strip() != "READY":
                raise RuntimeError("a holder process failed")
        return [smaps_rollup(p.pid) for p in procs]
    finally:
        for p in procs:
            try:
                p.stdin.write("\n")
                p.stdin.close()
            except BrokenPipeError:
                pass
            p.wait()


def bench_processes(model_lw, words_file, n=4):
    one = hold_processes(1, model_lw, words_file)[0]
    many = hold_processes(n, model_lw, words_file)
    return {"one": one, "many": many}


# ---- report -----------------------------------------------------------------

def private(s):
    return s.get("Private_Clean", 0) + s.get("Private_Dirty", 0)


def summarize(res):
    """Medians and ratios from the raw results. Every time has a wall-clock
    and a CPU-time figure (key and key + "_cpu")."""
    med = statistics.median
    s = {"tools": {}}
    for tool, runs in res["load"].items():
        first = runs[0]
        t = {
            "load_s": med(r["load_s"] for r in runs),
            "load_s_cpu": med(r["load_cpu_s"] for r in runs),
            "import_s": med(r["import_s"] for r in runs),
            "rss": med(r["rss_loaded"] for r in runs),
            "rss_imported": med(r["rss_imported"] for r in runs),
            "hwm": med(r["hwm_loaded"] for r in runs),
            "private": med(private(r["smaps_loaded"]) for r in runs),
            "anon_added": med(r["anon_loaded"] - r["anon_imported"] for r in runs),
            "load_runs": len(runs),
        }
        for name in ("known", "unknown"):
            n = first[name + "_n"]
            t[name + "_us"] = med(first[name + "_runs_s"]) / n * 1e6
            t[name + "_us_cpu"] = med(first[name + "_runs_cpu_s"]) / n * 1e6
            t[name + "_first_us"] = first[name + "_runs_s"][0] / n * 1e6
            t[name + "_n"] = n
            for call, _ in VARN_CALLS:
                if f"{call}_{name}_runs_s" in first:
                    t[f"{call}_{name}_us"] = med(first[f"{call}_{name}_runs_s"]) / n * 1e6
                    t[f"{call}_{name}_us_cpu"] = med(first[f"{call}_{name}_runs_cpu_s"]) / n * 1e6
        t["noop_us"] = med(first["noop_runs_s"]) / first["known_n"] * 1e6
        t["lookup_runs"] = len(first["known_runs_s"])
        s["tools"][tool] = t

    ours = s["tools"].get("varn")
    ratios = {}
    if ours:
        for peer in ("fasttext", "gensim"):
            p = s["tools"].get(peer)
            if not p:
                continue
            for key, field in [("load", "load_s"), ("known", "known_us"), ("unknown", "unknown_us")]:
                ratios[f"{key}_{peer}"] = p[field] / ours[field]
                ratios[f"{key}_{peer}_cpu"] = p[field + "_cpu"] / ours[field + "_cpu"]
            ratios["rss_" + peer] = p["rss"] / ours["rss"]
            ratios["hwm_" + peer] = p["hwm"] / ours["hwm"]
            ratios["private_" + peer] = p["anon_added"] / max(ours["anon_added"], 1)
            for call, _ in VARN_CALLS:
                for name in ("known", "unknown"):
                    key = f"{call}_{name}_us"
                    if key in ours:
                        ratios[f"{call}_{name}_{peer}"] = p[name + "_us"] / ours[key]
                        ratios[f"{call}_{name}_{peer}_cpu"] = p[name + "_us_cpu"] / ours[key + "_cpu"]
        if ours["known_n"] and "batch_known_us" in ours:
            for call in ("batch", "batch_out"):
                ratios[call + "_known_loop"] = ours["known_us"] / ours[call + "_known_us"]
                ratios[call + "_known_loop_cpu"] = ours["known_us_cpu"] / ours[call + "_known_us_cpu"]
        if res["shape"]["words"] == 500_000 and not res.get("trained"):
            ratios["load_ms"] = ours["load_s"] * 1e3
            ratios["load_ms_cpu"] = ours["load_s_cpu"] * 1e3
    conv = res.get("convert")
    if conv:
        wall = {k: med(v) for k, v in conv["runs_s"].items() if v}
        cpu = {k: med(v) for k, v in conv["runs_cpu_s"].items() if v}
        floor_name = min((k for k in wall if k != "build_model"), key=lambda k: wall[k])
        kernel = min((k for k in KERNEL_COPIES if k in wall), key=lambda k: wall[k])
        s["convert"] = {"median_s": wall, "median_cpu_s": cpu, "floor": floor_name,
                        "kernel_copy": kernel, "hwm": med(conv["hwm"]),
                        "rss_anon_peak": med(conv.get("rss_anon_peak") or [0]),
                        "rss_file_peak": med(conv.get("rss_file_peak") or [0]),
                        "rss_before": med(conv.get("rss_before") or [0]),
                        "rss_anon_before": med(conv.get("rss_anon_before") or [0]),
                        "input_bytes": conv["input_bytes"], "output_bytes": conv["output_bytes"],
                        "runs": len(conv["runs_s"]["build_model"]),
                        "loadavg": conv.get("loadavg")}
        ratios["convert_floor"] = wall["build_model"] / wall[floor_name]
        ratios["convert_floor_cpu"] = cpu["build_model"] / max(cpu[floor_name], 1e-9)
        ratios["convert_kernel"] = wall["build_model"] / wall[kernel]
        ratios["convert_kernel_cpu"] = cpu["build_model"] / max(cpu[kernel], 1e-9)
        ratios["convert_whole"] = wall["build_model"] / wall["one read, one write"]
        ratios["convert_whole_cpu"] = cpu["build_model"] / cpu["one read, one write"]
        # What the conversion added to the process's memory, against the
        # model's size.
        c = s["convert"]
        ratios["convert_hwm"] = (c["hwm"] - c["rss_before"]) / conv["input_bytes"]
        ratios["convert_anon"] = (c["rss_anon_peak"] - c["rss_anon_before"]) / conv["input_bytes"]
    procs = res.get("processes")
    if procs:
        many = procs["many"]
        s["processes"] = {
            "one_rss": procs["one"]["Rss"],
            "one_private": private(procs["one"]),
            "many_private_sum": sum(private(m) for m in many),
            "many_pss_sum": sum(m["Pss"] for m in many),
            "many_rss_sum": sum(m["Rss"] for m in many),
            "n": len(many),
        }
        ratios["procs_private_vs_one"] = s["processes"]["many_private_sum"] / procs["one"]["Rss"]
    s["ratios"] = ratios
    return s


def fmt_s(x):
    if x < 0.01:
        return f"{x * 1000:.2f} ms"
    return f"{x * 1000:.0f} ms" if x < 1 else f"{x:.2f} s"


def fmt_mb(x):
    return f"{x / MB:,.0f} MB" if x >= 10 * MB else f"{x / MB:.1f} MB"


def fmt_us(x):
    return f"{x:.2f} µs" if x < 10 else f"{x:.1f} µs"


def fmt_x(x):
    if x >= 10:
        return f"{x:,.0f}×"
    return f"{x:.1f}×" if x >= 1 else f"{x:.2f}×"


def report(res, s):
    m = res["machine"]
    shape = res["shape"]
    lines = []
    add = lines.append
    kind = "trained fastText `.bin`" if res.get("trained") else "synthesized fastText skip-gram `.bin`"
    add(f"Model: {kind}, {shape['words']:,} words, "
        f"{shape['dims']} dimensions, {shape['buckets']:,} buckets "
        f"({res['bin_bytes'] / (1 << 30):.2f} GiB; lexiweave file "
        f"{res['lw_bytes'] / (1 << 30):.2f} GiB).")
    add(f"Machine: {m['cpu']}, {m['cores']} cores, {m['ram_gib']} GiB RAM, Linux {m['kernel']}, "
        f"Python {m['python']}; numpy {m['numpy']}, fasttext-numpy2 {m['fasttext-numpy2']}, "
        f"gensim {m['gensim']}. Load average {res['loadavg'][0]} at the start, "
        f"{res['loadavg'][1]} at the end.")
    add("")
    tools = [t for t in ("varn", "fasttext", "gensim") if t in s["tools"]]
    peers = [t for t in tools if t != "varn"]
    T = s["tools"]
    r = s["ratios"]
    add("| | " + " | ".join(TOOL_NAMES[t] for t in tools) + " | "
        + " | ".join(f"{TOOL_NAMES[p]} ÷ _varn" for p in peers) + " |")
    add("|---" * (1 + len(tools) + len(peers)) + "|")

    def row(label, key, fmt, ratio_key):
        cells = [fmt(T[t][key]) for t in tools]
        rs = [fmt_x(r[ratio_key % p]) if (ratio_key % p) in r else "" for p in peers]
        add(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(rs) + " |")

    def varn_row(label, key, fmt, ratio_key):
        """A figure only _varn's side has; ratios against the peers' one-call figure."""
        if key not in T.get("varn", {}):
            return
        cells = [fmt(T[t][key]) if t == "varn" else "–" for t in tools]
        rs = [fmt_x(r[ratio_key % p]) if (ratio_key % p) in r else "" for p in peers]
        add(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(rs) + " |")

    row("load to first answer", "load_s", fmt_s, "load_%s")
    row("  … its CPU time", "load_s_cpu", fmt_s, "load_%s_cpu")
    row("resident memory after load (VmRSS)", "rss", fmt_mb, "rss_%s")
    row("private memory added by the load (RssAnon)", "anon_added", fmt_mb, "private_%s")
    row("peak resident memory (VmHWM)", "hwm", fmt_mb, "hwm_%s")
    row("known word, per lookup", "known_us", fmt_us, "known_%s")
    row("  … its CPU time", "known_us_cpu", fmt_us, "known_%s_cpu")
    varn_row("  … varn emb[word]", "getitem_known_us", fmt_us, "getitem_known_%s")
    varn_row("  … varn lookup(words), per word", "batch_known_us", fmt_us, "batch_known_%s")
    varn_row("  … varn lookup(words, out=), per word", "batch_out_known_us", fmt_us,
             "batch_out_known_%s")
    row("unknown word, per lookup", "unknown_us", fmt_us, "unknown_%s")
    row("  … its CPU time", "unknown_us_cpu", fmt_us, "unknown_%s_cpu")
    varn_row("  … varn emb[word]", "getitem_unknown_us", fmt_us, "getitem_unknown_%s")
    varn_row("  … varn lookup(words), per word", "batch_unknown_us", fmt_us, "batch_unknown_%s")
    varn_row("  … its CPU time (all threads)", "batch_unknown_us_cpu", fmt_us,
             "batch_unknown_%s_cpu")
    varn_row("  … varn lookup(words, out=), per word", "batch_out_unknown_us", fmt_us,
             "batch_out_unknown_%s")
    add("")
    v = T.get("varn")
    known_rate = ", ".join(f"{TOOL_NAMES[t]} {1 / T[t]['known_us']:.2f} M/s" for t in tools)
    unk_rate = ", ".join(f"{TOOL_NAMES[t]} {1e3 / T[t]['unknown_us']:.0f} k/s" for t in tools)
    add(f"Vectors per second (wall clock): known words {known_rate}; unknown words {unk_rate}.")
    add("")
    runs_txt = ", ".join(f"{T[t]['load_runs']} ({TOOL_NAMES[t]})" for t in tools)
    import_txt = ", ".join(f"{TOOL_NAMES[t]} {fmt_s(T[t]['import_s'])}" for t in tools)
    base_txt = ", ".join(f"{TOOL_NAMES[t]} {fmt_mb(T[t]['rss_imported'])}" for t in tools)
    add(f"Load: median of {runs_txt} fresh processes, the model file in the page cache; the "
        f"import of each module is not included ({import_txt}). Resident memory includes the "
        f"interpreter and the imported modules ({base_txt} before loading).")
    if v:
        add(f"Lookups: median of {v['lookup_runs']} passes over {v['known_n']:,} known words "
            f"(drawn with Zipf frequencies) and {v['unknown_n']:,} distinct unknown words, the same "
            f"lists for every tool, through `load_embedding` into one reused array (_varn), "
            "`get_word_vector` (fastText), `wv[word]` (gensim); a loop calling the built-in `id` instead costs "
            f"{v['noop_us']:.2f} µs per word. _varn's first pass, which faults in the touched "
            f"pages of the mapped file, took {fmt_us(v['known_first_us'])} (known) and "
            f"{fmt_us(v['unknown_first_us'])} (unknown) per word. The varn package's rows: "
            "`emb[word]` from the same kind of loop (a new array per word), and `lookup` of each "
            "whole list in one call, into a new array and into a reused one (`out=`); a batch "
            "splits across the cores, so its CPU time is the sum over its threads.")
    add("Times are wall clock; the CPU time of the measuring process is given too, as the "
        "machine is shared and a busy neighbour inflates wall-clock figures.")
    c = s.get("convert")
    if c:
        add("")
        add("| conversion | wall | CPU | wall ÷ floor |")
        add("|---|---|---|---|")
        wall, cpu = c["median_s"], c["median_cpu_s"]
        for name in ["build_model"] + [k for k in wall if k != "build_model"]:
            label = "`build_model`" if name == "build_model" else "copy: " + name
            add(f"| {label} | {fmt_s(wall[name])} | {fmt_s(cpu[name])} | "
                f"{wall[name] / wall[c['floor']]:.2f} |")
        add("")
        add(f"Conversion: median of {c['runs']} runs, {c['input_bytes'] / (1 << 30):.2f} GiB in, "
            f"{c['output_bytes'] / (1 << 30):.2f} GiB out (load average {c.get('loadavg')} after "
            f"them); the floor is the fastest plain copy of the input ({c['floor']}), the in-kernel "
            f"copy the faster of `cp` and `copy_file_range` ({c['kernel_copy']}): build_model took "
            f"{r['convert_kernel']:.2f}× its wall time and {r['convert_kernel_cpu']:.2f}× its CPU "
            "time. \"One read, one write\" copies the way build_model moved its bytes before it "
            "mapped the model: the whole file read with one read into fresh memory, then written "
            "with one write. The input was read once beforehand, so every contender reads it "
            "from the page cache (caches cannot be dropped here); written data is flushed "
            "(untimed) between runs, but build_model flushes its output to disk before it puts "
            "it in place, which the copies do not.")
        add(f"build_model's memory, sampled every 5 ms: peak resident {fmt_mb(c['hwm'])} "
            f"(VmHWM), of which at most {fmt_mb(c['rss_anon_peak'])} private (RssAnon) and "
            f"{fmt_mb(c['rss_file_peak'])} pages of mapped files (RssFile: the model's pages the "
            "averaging read through its mapping, shared with the page cache and never copied, "
            f"and the interpreter's and the modules'). Before it began the process held "
            f"{fmt_mb(c['rss_before'])} ({fmt_mb(c['rss_anon_before'])} private): the conversion "
            f"added {r['convert_hwm']:.3f}× the model's size to the peak resident size and "
            f"{r['convert_anon']:.3f}× to the private memory.")
    p = s.get("processes")
    if p:
        add("")
        n = p["n"]
        add(f"| {n} processes on one lexiweave file | Rss | Pss | shared clean | private |")
        add("|---|---|---|---|---|")
        for i, sm in enumerate(res["processes"]["many"]):
            add(f"| process {i + 1} | {fmt_mb(sm['Rss'])} | {fmt_mb(sm['Pss'])} | "
                f"{fmt_mb(sm.get('Shared_Clean', 0))} | {fmt_mb(private(sm))} |")
        one = res["processes"]["one"]
        add(f"| one process alone | {fmt_mb(one['Rss'])} | {fmt_mb(one['Pss'])} | "
            f"{fmt_mb(one.get('Shared_Clean', 0))} | {fmt_mb(private(one))} |")
        add("")
        add(f"Each process loads the file and looks up both query lists (from /proc/PID/"
            f"smaps_rollup; private = Private_Clean + Private_Dirty). Summed private memory of "
            f"the {n}: {fmt_mb(p['many_private_sum'])}, "
            f"{p['many_private_sum'] / p['one_rss']:.2f}× one process's Rss; summed Pss "
            f"{fmt_mb(p['many_pss_sum'])} against {fmt_mb(p['many_rss_sum'])} summed Rss.")
        if peers:
            add("For comparison, the peers hold their models in private memory: "
                + "; ".join(f"one {TOOL_NAMES[t]} process has {fmt_mb(T[t]['private'])} private "
                            f"({n} would need {fmt_mb(n * T[t]['private'])})" for t in peers) + ".")
    add("")
    add("| goal | wall clock | CPU time | target | met |")
    add("|---|---|---|---|---|")
    for label, key, target, op in GOALS:
        if key not in r:
            continue
        ok = (lambda x: x >= target) if op == "≥" else (lambda x: x <= target)
        if op == "≤ ms":
            fmt, goal = (lambda x: f"{x:.1f} ms"), f"≤ {target} ms"
        else:
            fmt = (lambda x: f"{x:.2f}×") if key.startswith("convert") else fmt_x
            goal = f"{op} {target}×"
        cpu = r.get(key + "_cpu")
        met = "yes" if ok(r[key]) else "no"
        if cpu is not None and ok(cpu) != ok(r[key]):
            met += f" (CPU: {'yes' if ok(cpu) else 'no'})"
        add(f"| {label} | {fmt(r[key])} | {fmt(cpu) if cpu is not None else '–'} | "
            f"{goal} | {met} |")
    if p:
        add(f"| {p['n']} processes share the file's pages | summed private "
            f"{fmt_mb(p['many_private_sum'])} vs one Rss {fmt_mb(p['one_rss'])} | | shared | "
            f"{'yes' if p['many_private_sum'] < p['one_rss'] else 'no'} |")
    return "\n".join(lines) + "\n"


def chart(s, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    r = s["ratios"]
    items = []
    for key, label in [("load", "load to first answer"), ("rss", "memory after load"),
                       ("private", "private memory added by the load"),
                       ("known", "known-word lookups"), ("unknown", "unknown-word lookups"),
                       ("batch_unknown", "unknown words, lookup(words)")]:
        for peer in ("fasttext", "gensim"):
            if f"{key}_{peer}" in r:
                goal = next((g[2] for g in GOALS if g[1] == f"{key}_{peer}"), None)
                items.append((f"{label} vs {TOOL_NAMES[peer]}", r[f"{key}_{peer}"], goal, peer))
    if "convert_kernel" in r:
        items.append(("conversion: in-kernel copy ÷ build_model", 1 / r["convert_kernel"], 1 / 3,
                      "floor"))
        items.append(("conversion: one read + one write ÷ build_model", 1 / r["convert_whole"],
                      None, "floor"))
    if not items:
        return
    colors = {"fasttext": "#4C72B0", "gensim": "#DD8452", "floor": "#55A868"}
    fig, ax = plt.subplots(figsize=(9, 0.45 * len(items) + 1.4))
    ys = range(len(items))[::-1]
    for y, (label, value, goal, kind) in zip(ys, items):
        ax.barh(y, value, color=colors[kind])
        ax.text(value * 1.08, y, fmt_x(value), va="center", fontsize=9)
        if goal:
            ax.plot([goal], [y], marker="|", markersize=16, color="black")
    ax.set_yticks(list(ys))
    ax.set_yticklabels([i[0] for i in items])
    ax.set_xscale("log")
    ax.axvline(1, color="grey", lw=0.8)
    ax.set_xlim(min(0.1, min(i[1] for i in items) / 2), max(i[1] for i in items) * 8)
    ax.set_xlabel("factor in favour of _varn (log scale; | = goal)")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", choices=SIZES, default="default")
    ap.add_argument("--model", metavar="BIN",
                    help="an existing fastText .bin (a trained model) instead of a synthesized one")
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("--tools", default="varn,fasttext,gensim",
                    help="comma-separated subset of varn,fasttext,gensim")
    ap.add_argument("--known", type=int, default=50_000, help="known-word queries")
    ap.add_argument("--unknown", type=int, default=20_000, help="unknown-word queries")
    ap.add_argument("--lookup-runs", type=int, default=5)
    ap.add_argument("--load-runs", type=int, default=3, help="load runs of _varn")
    ap.add_argument("--peer-load-runs", type=int, default=None,
                    help="load runs of fastText and gensim (default by size)")
    ap.add_argument("--convert-runs", type=int, default=3)
    ap.add_argument("--skip", default="", help="comma-separated: convert,load,processes")
    ap.add_argument("--publish", metavar="DIR",
                    help="also copy the table and the chart to DIR (bench/results for the README)")
    a = ap.parse_args()

    words, dims, buckets, peer_runs = SIZES[a.size]
    peer_runs = a.peer_load_runs or peer_runs
    tools = [t for t in a.tools.split(",") if t]
    skip = set(filter(None, a.skip.split(",")))
    os.makedirs(a.out, exist_ok=True)

    vocab = None
    if a.model:
        words, dims, buckets, vocab = synth.read_shape_and_words(a.model)
        name = os.path.splitext(os.path.basename(a.model))[0]
        model_bin = os.path.join(a.out, f"trained-{name}.bin")
        if not os.path.exists(model_bin) or os.path.getsize(model_bin) != os.path.getsize(a.model):
            shutil.copyfile(a.model, model_bin)
        a.size = f"trained-{name}"
    res = {"size": a.size, "shape": {"words": words, "dims": dims, "buckets": buckets},
           "trained": bool(a.model), "machine": machine(), "loadavg": [loadavg()]}
    log(f"machine: {res['machine']['cpu']}, {res['machine']['cores']} cores, "
        f"{res['machine']['ram_gib']} GiB")
    if not a.model:
        model_bin = synth.ensure_model(a.out, words, dims, buckets, log=log)
    model_lw = model_bin[:-len(".bin")] + ".lw"
    words_file = model_bin[:-len(".bin")] + f".queries-{a.known}-{a.unknown}.json"
    if not os.path.exists(words_file):
        if vocab is not None:
            known, unknown = synth.query_words_of(vocab, a.known, a.unknown)
        else:
            known, unknown = synth.query_words(words, a.known, a.unknown)
        with open(words_file + ".tmp", "w") as f:
            json.dump({"known": known, "unknown": unknown}, f)
        os.replace(words_file + ".tmp", words_file)
    with open(words_file) as f:
        first = json.load(f)["known"][0]

    if "convert" not in skip:
        log(f"3. conversion ({a.convert_runs} runs) ...")
        res["convert"] = bench_convert(model_bin, model_lw, a.convert_runs)
    elif not os.path.exists(model_lw):
        child("convert", {"input": model_bin, "output": model_lw})
    res["bin_bytes"] = os.path.getsize(model_bin)
    res["lw_bytes"] = os.path.getsize(model_lw)

    if "load" not in skip:
        res["load"] = {}
        for tool in tools:
            runs = a.load_runs if tool == "varn" else peer_runs
            log(f"1, 2. load and lookups: {TOOL_NAMES[tool]} ({runs} load runs) ...")
            path = model_lw if tool == "varn" else model_bin
            res["load"][tool] = bench_load(tool, path, first, words_file, runs, a.lookup_runs)

    if "processes" not in skip:
        log("4. four processes on one file ...")
        res["processes"] = bench_processes(model_lw, words_file)

    res["loadavg"].append(loadavg())
    s = summarize(res) if "load" in res else {"tools": {}, "ratios": {}}
    stem = os.path.join(a.out, f"results-{a.size}")
    with open(stem + ".json", "w") as f:
        json.dump({"raw": res, "summary": s}, f, indent=1)
    if "load" in res:
        text = report(res, s)
        with open(stem + ".md", "w") as f:
            f.write(text)
        chart(s, stem + ".png",
              f"_varn vs fastText and gensim, {'trained model, ' if a.model else ''}"
              f"{words:,} words × {dims} dims, {buckets:,} buckets")
        log("")
        log(text)
        log(f"written: {stem}.md, {stem}.json, {stem}.png")
        if a.publish:
            os.makedirs(a.publish, exist_ok=True)
            for ext in (".md", ".png"):
                if os.path.exists(stem + ext):
                    shutil.copyfile(stem + ext, os.path.join(a.publish, f"results-{a.size}{ext}"))
            log(f"copied the table and the chart to {a.publish}")


if __name__ == "__main__":
    main()

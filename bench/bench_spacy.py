"""Benchmark of varn's spaCy component against spaCy's own vectors table,
side by side on the same vectors, in one run.

    python bench/bench_spacy.py                  # 500k words, 300 dims, 2M buckets
    python bench/bench_spacy.py --size quick     # 20k words, 100 dims, 100k buckets

Files go to bench/out/spacy/: the synthesized fastText model (bench/synth.py),
its conversion, its known words as word2vec text (`varn export`), and three
saved pipelines, all spacy.blank("en"): one with spaCy's own table made by
`spacy init vectors` from that text, one with the varn_vectors component
(saved by path), and one without vectors, whose figures are what spaCy
itself costs. Every measurement runs in a fresh child process.

Measures:
  1. load: spacy.load of the pipeline and the first Doc's vector (the
     imports of spacy and varn not counted); wall clock and CPU time, the
     best of the runs (the machine may be shared); the resident memory
     (VmRSS) after it and the private memory the load added (RssAnon),
     medians;
  2. Doc.vector of a 1,000-token text (words drawn with the model's Zipf
     frequencies, one in twenty outside the vocabulary): nlp(text) and
     doc.vector, each timed apart, on a new Doc each time (spaCy keeps a
     Doc's vector once computed); for varn the lookup happens in nlp(text);
  3. nlp.pipe(n_process=2) over 10,000 short texts of the same words, each
     Doc's vector read in the parent (spaCy sends Docs back without user
     hooks: varn's Docs pass through the component again there), and also
     read in the workers by a component after the vectors: wall clock, and
     each worker's memory sampled from /proc while it works: the peak of its
     private memory (Private_Dirty of smaps_rollup: the pages it alone holds
     and wrote, its own allocations; the pages of a mapped file it alone
     has read count as Private_Clean, but they are the page cache's, shared
     with any process that reads them and dropped under pressure) and of its
     RssAnon (its anonymous memory, which counts pages a forked worker still
     shares with its parent), with the workers spawned (the default on macOS and Windows;
     Python 3.14's forkserver also starts workers afresh), where the
     pipeline is pickled to every worker, and forked (Linux's default before
     Python 3.14), where the workers share the parent's memory until they
     write to it.
"""

import argparse
import json
import multiprocessing
import os
import platform
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import synth  # noqa: E402
from spacy.language import Language  # noqa: E402


@Language.component("bench_read_vectors")
def read_vectors(doc):
    """Reads the Doc's vector where the component runs (a worker)."""
    doc.vector  # noqa: B018
    return doc


MB = 1 << 20
SIZES = {
    # name: (words, dims, buckets)
    "quick": (20_000, 100, 100_000),
    "small": (100_000, 300, 500_000),
    "default": (500_000, 300, 2_000_000),
}
PIPELINES = ("blank", "spacy", "varn")
NAMES = {"blank": "blank pipeline (no vectors)", "spacy": "spaCy's table",
         "varn": "varn_vectors component"}
LONG_TOKENS = 1_000
SHORT_TEXTS = 10_000
UNKNOWN_SHARE = 0.05

GOALS = [
    # (text, key in the ratios, target, sense)
    ("load of the pipeline vs spaCy's table (wall clock)", "load", 50, "≥"),
    ("private memory added by the load (RssAnon) vs spaCy's table", "load_anon", 20, "≥"),
    ("nlp.pipe(n_process=2): workers' summed private memory vs spaCy's table (spawned)",
     "pipe_private_spawn", 10, "≥"),
    ("  … the workers reading the vectors too", "pipe_private_spawn_read", 10, "≥"),
    ("  … with forked workers", "pipe_private_fork", 10, "≥"),
    ("  … forked, the workers reading the vectors too", "pipe_private_fork_read", 10, "≥"),
    ("Doc.vector of a 1,000-token text (nlp(text) + doc.vector), time / spaCy's table's",
     "docvec", 2, "≤"),
]


def log(*a):
    print(*a, flush=True)


# ---- what the children report ----------------------------------------------------------

def status(pid="self"):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0]) * 1024
    return out


def smaps_rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            parts = value.split()
            if len(parts) == 2 and parts[1] == "kB":
                out[key.strip()] = int(parts[0]) * 1024
    return out


def clock():
    return time.perf_counter(), time.process_time()


def since(start):
    wall, cpu = clock()
    return wall - start[0], cpu - start[1]


# ---- the child tasks ------------------------------------------------------------------

def task_load(a):
    import spacy
    import varn  # noqa: F401
    import varn.spacy  # noqa: F401

    before = status()
    start = clock()
    nlp = spacy.load(a["pipeline"])
    doc = nlp(a["first"])
    vector = doc[0].vector
    wall, cpu = since(start)
    after = status()
    assert a["kind"] == "blank" or vector.any(), "no vector for a known word"
    return {"s": wall, "cpu": cpu, "rss": after["VmRSS"], "anon_added":
            after["RssAnon"] - before["RssAnon"], "hwm": after["VmHWM"]}


def task_docvec(a):
    import spacy
    import varn.spacy  # noqa: F401

    nlp = spacy.load(a["pipeline"])
    with open(a["texts"]) as f:
        text = json.load(f)["long"]
    nlp(text).vector  # noqa: B018 - the first pass reads the pages of the file
    make, vector = [], []
    for _ in range(a["runs"]):
        start = time.perf_counter()
        doc = nlp(text)
        middle = time.perf_counter()
        v = doc.vector
        end = time.perf_counter()
        make.append(middle - start)
        vector.append(end - middle)
    assert a["kind"] == "blank" or v.any()
    med = statistics.median
    return {"tokens": len(doc), "nlp_s": med(make), "vector_s": med(vector),
            "total_s": med([m + v for m, v in zip(make, vector)])}


def task_pipe(a):
    import spacy
    import varn.spacy  # noqa: F401

    multiprocessing.set_start_method(a["start"], force=True)
    nlp = spacy.load(a["pipeline"])
    with open(a["texts"]) as f:
        texts = json.load(f)["short"]
    component = nlp.get_pipe("varn_vectors") if a["kind"] == "varn" else None
    if a["read_in_workers"]:
        nlp.add_pipe("bench_read_vectors")
    peaks = {}

    def sample():
        for child in multiprocessing.active_children():
            try:
                m = smaps_rollup(child.pid)
                m.update(status(child.pid))
            except (FileNotFoundError, ProcessLookupError):
                continue
            peak = peaks.setdefault(child.pid, {})
            for key in ("Private_Dirty", "Private_Clean", "RssAnon", "Pss", "Rss"):
                peak[key] = max(peak.get(key, 0), m.get(key, 0))

    start = clock()
    with_vectors = 0
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i, doc in enumerate(nlp.pipe(texts, n_process=2, batch_size=a["batch"])):
            if component is not None:
                doc = component(doc)  # spaCy sends Docs back without their hooks
            with_vectors += bool(doc.vector.any())
            if i % 250 == 0:
                sample()
    wall, cpu = since(start)
    return {"s": wall, "cpu": cpu, "docs": len(texts), "with_vectors": with_vectors,
            "workers": list(peaks.values()), "parent": status()}


TASKS = {"load": task_load, "docvec": task_docvec, "pipe": task_pipe}


def child(task, args):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--task", task,
                           json.dumps(args)], capture_output=True, text=True)
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"task {task} {args.get('kind', '')} failed (exit {proc.returncode}):\n"
                       f"{proc.stderr[-3000:]}")


# ---- preparing the files ----------------------------------------------------------------

def run_quiet(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def prepare(out, words, dims, buckets):
    import spacy
    import varn

    model = synth.ensure_model(out, words, dims, buckets, log=log)
    stem = model[:-len(".bin")]
    lw, vec = stem + ".lw", stem + ".vec"
    if not os.path.exists(lw):
        log(f"converting {model} ...")
        varn.convert(model, lw)
    if not os.path.exists(vec):
        log(f"exporting the known words to {vec} ...")
        varn.export(lw, vec, "word2vec-text")
    pipelines = {k: f"{stem}.pipeline-{k}" for k in PIPELINES}
    if not os.path.exists(pipelines["spacy"]):
        log("spacy init vectors (spaCy's own table) ...")
        start = time.perf_counter()
        run_quiet([sys.executable, "-m", "spacy", "init", "vectors", "en", vec,
                   pipelines["spacy"] + ".partial"])
        os.replace(pipelines["spacy"] + ".partial", pipelines["spacy"])
        log(f"  {time.perf_counter() - start:.0f} s")
    if not os.path.exists(pipelines["varn"]):
        nlp = spacy.blank("en")
        nlp.add_pipe("varn_vectors", config={"path": lw})
        nlp.to_disk(pipelines["varn"])
    if not os.path.exists(pipelines["blank"]):
        spacy.blank("en").to_disk(pipelines["blank"])

    texts = stem + ".spacy-texts.json"
    if not os.path.exists(texts):
        known, unknown = synth.query_words(words, 60_000, 10_000)
        rng = random.Random(synth.SEED + 4)

        def word():
            return rng.choice(unknown) if rng.random() < UNKNOWN_SHARE else rng.choice(known)

        long_text = " ".join(word() for _ in range(LONG_TOKENS))
        short = [" ".join(word() for _ in range(rng.randint(5, 20))) for _ in range(SHORT_TEXTS)]
        with open(texts + ".tmp", "w") as f:
            json.dump({"long": long_text, "short": short}, f)
        os.replace(texts + ".tmp", texts)
    with open(texts) as f:
        first = json.load(f)["short"][0].split()[0]
    return {"lw": lw, "vec": vec, "texts": texts, "first": first, "pipelines": pipelines,
            "sizes": {"lw": os.path.getsize(lw), "vec": os.path.getsize(vec),
                      "spacy_vectors": os.path.getsize(
                          os.path.join(pipelines["spacy"], "vocab", "vectors"))}}


def warm(path):
    if os.path.isdir(path):
        for root, _, names in os.walk(path):
            for name in names:
                warm(os.path.join(root, name))
        return
    with open(path, "rb", buffering=0) as f:
        buf = bytearray(8 * MB)
        while f.readinto(buf):
            pass


# ---- the report ---------------------------------------------------------------------------

def med(results, key):
    return statistics.median(r[key] for r in results)


def summarize(res):
    s = {"load": {}, "docvec": res["docvec"], "pipe": {}}
    for kind, runs in res["load"].items():
        s["load"][kind] = {k: min(r[k] for r in runs) for k in ("s", "cpu")}
        s["load"][kind].update({k: med(runs, k) for k in ("rss", "anon_added")})
    for start, by_kind in res["pipe"].items():
        for kind, r in by_kind.items():
            s["pipe"].setdefault(start, {})[kind] = {
                "s": r["s"], "private": sum(w["Private_Dirty"] for w in r["workers"]),
                "anon": sum(w["RssAnon"] for w in r["workers"]),
                "pss": sum(w["Pss"] for w in r["workers"]), "workers": len(r["workers"]),
                "with_vectors": r["with_vectors"], "docs": r["docs"]}
    load, pipe, dv = s["load"], s["pipe"], s["docvec"]
    ratios = {
        "load": load["spacy"]["s"] / load["varn"]["s"],
        "load_cpu": load["spacy"]["cpu"] / load["varn"]["cpu"],
        "load_anon": load["spacy"]["anon_added"] / load["varn"]["anon_added"],
        "load_anon_added": ((load["spacy"]["anon_added"] - load["blank"]["anon_added"])
                            / max(load["varn"]["anon_added"] - load["blank"]["anon_added"], 1)),
        "load_added": ((load["spacy"]["s"] - load["blank"]["s"])
                       / max(load["varn"]["s"] - load["blank"]["s"], 1e-9)),
        "docvec": dv["varn"]["total_s"] / dv["spacy"]["total_s"],
        "docvec_vector": ((dv["varn"]["total_s"] - dv["blank"]["nlp_s"])
                          / (dv["spacy"]["total_s"] - dv["blank"]["nlp_s"])),
    }
    for start in pipe:
        ratios[f"pipe_private_{start}"] = (pipe[start]["spacy"]["private"]
                                           / pipe[start]["varn"]["private"])
        blank = pipe[start]["blank"]["private"]
        ratios[f"pipe_added_{start}"] = ((pipe[start]["spacy"]["private"] - blank)
                                         / max(pipe[start]["varn"]["private"] - blank, 1))
    s["ratios"] = ratios
    return s


def case_name(case):
    start, _, read = case.partition("_")
    return f"{start}ed workers" + (", which read the vectors" if read else "")


def fmt_x(x):
    return f"{x:,.1f}×" if 0 < x < 1e4 else "–"


def fmt_ms(x):
    return f"{x * 1e3:,.1f} ms" if x < 10 else f"{x:,.2f} s"


def fmt_mb(x):
    return f"{x / MB:,.0f} MB"


def report(res, s):
    shape = res["shape"]
    m = res["machine"]
    load, dv, pipe, r = s["load"], s["docvec"], s["pipe"], s["ratios"]
    lines = [
        f"# varn_vectors against spaCy's own table: {shape['words']:,} words, "
        f"{shape['dims']} dimensions",
        "",
        f"Machine: {m['cpu']}, {m['cores']} cores; Python {m['python']}, spaCy {m['spacy']}, "
        f"numpy {m['numpy']}; load average {res['loadavg'][0]} before, "
        f"{res['loadavg'][-1]} after. Files: the varn file {fmt_mb(res['sizes']['lw'])} "
        f"(with {shape['buckets']:,} n-gram rows), the word2vec text "
        f"{fmt_mb(res['sizes']['vec'])}, spaCy's table {fmt_mb(res['sizes']['spacy_vectors'])}.",
        "",
        "| | blank pipeline | spaCy's table | varn_vectors | spaCy ÷ varn |",
        "|---|---|---|---|---|",
    ]

    def row(label, get, fmt, ratio=None):
        vals = [fmt(get(k)) for k in PIPELINES]
        lines.append(f"| {label} | {' | '.join(vals)} | {ratio or ''} |")

    row("spacy.load + first vector (wall)", lambda k: load[k]["s"], fmt_ms,
        f"{r['load']:.1f}×")
    row("  … CPU time", lambda k: load[k]["cpu"], fmt_ms, f"{r['load_cpu']:.1f}×")
    row("resident memory after load (VmRSS)", lambda k: load[k]["rss"], fmt_mb)
    row("private memory added by the load (RssAnon)", lambda k: load[k]["anon_added"], fmt_mb,
        f"{r['load_anon']:.1f}×")
    row(f"nlp(text), {dv['spacy']['tokens']:,} tokens", lambda k: dv[k]["nlp_s"], fmt_ms)
    row("doc.vector after it", lambda k: dv[k]["vector_s"], fmt_ms)
    row("nlp(text) + doc.vector", lambda k: dv[k]["total_s"], fmt_ms,
        f"{1 / r['docvec']:.1f}×")
    for start in pipe:
        p = pipe[start]
        row(f"nlp.pipe(n_process=2), {p['spacy']['docs']:,} texts, {case_name(start)}: wall",
            lambda k: p[k]["s"], fmt_ms, f"{p['spacy']['s'] / p['varn']['s']:.1f}×")
        row("  … workers' peak private memory (Private_Dirty), summed", lambda k: p[k]["private"],
            fmt_mb,
            f"{r['pipe_private_' + start]:.1f}×")
        row("  … workers' peak RssAnon, summed", lambda k: p[k]["anon"], fmt_mb,
            f"{p['spacy']['anon'] / p['varn']['anon']:.1f}×")
    lines += ["", "What the vectors add to a blank pipeline (the figure less the blank "
              "pipeline's):", "",
              f"- load: {fmt_ms(load['spacy']['s'] - load['blank']['s'])} for spaCy's table, "
              f"{fmt_ms(load['varn']['s'] - load['blank']['s'])} for varn_vectors "
              f"({fmt_x(r['load_added'])}); private memory (RssAnon): "
              f"{fmt_mb(load['spacy']['anon_added'] - load['blank']['anon_added'])} for spaCy's "
              f"table, {fmt_mb(load['varn']['anon_added'] - load['blank']['anon_added'])} for "
              f"varn_vectors ({fmt_x(r['load_anon_added'])});",
              f"- nlp(text) + doc.vector: {fmt_ms(dv['spacy']['total_s'] - dv['blank']['nlp_s'])}"
              f" for spaCy's table, {fmt_ms(dv['varn']['total_s'] - dv['blank']['nlp_s'])} for "
              "varn_vectors;"]
    for start in pipe:
        p = pipe[start]
        lines.append(
            f"- workers' private memory, {case_name(start)}: "
            f"{fmt_mb(p['spacy']['private'] - p['blank']['private'])} for spaCy's table, "
            f"{fmt_mb(p['varn']['private'] - p['blank']['private'])} for varn_vectors "
            f"({fmt_x(r['pipe_added_' + start])}).")
    lines += ["", "| goal | measured | target | met |", "|---|---|---|---|"]
    for text, key, target, sense in GOALS:
        if key not in r:
            continue
        value = r[key]
        met = value >= target if sense == "≥" else value <= target
        lines.append(f"| {text} | {value:.2f}× | {sense} {target}× | {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def machine():
    from importlib.metadata import version

    info = {"python": platform.python_version(), "cores": os.cpu_count()}
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
    for pkg in ("varn", "numpy", "spacy"):
        info[pkg] = version(pkg)
    return info


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--task":
        result = TASKS[sys.argv[2]](json.loads(sys.argv[3]))
        print("RESULT " + json.dumps(result), flush=True)
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", choices=SIZES, default="default")
    ap.add_argument("--out", default=os.path.join(HERE, "out", "spacy"))
    ap.add_argument("--load-runs", type=int, default=5)
    ap.add_argument("--docvec-runs", type=int, default=50)
    ap.add_argument("--starts", default="spawn,fork",
                    help="start methods of nlp.pipe's workers, comma-separated")
    ap.add_argument("--batch", type=int, default=250, help="nlp.pipe's batch_size")
    ap.add_argument("--sections", default="load,docvec,pipe",
                    help="the measures to take (load, docvec, pipe); the others are read "
                         "from the last run's results")
    ap.add_argument("--publish", metavar="DIR",
                    help="also copy the table to DIR (bench/results for the README)")
    a = ap.parse_args()

    words, dims, buckets = SIZES[a.size]
    os.makedirs(a.out, exist_ok=True)
    files = prepare(a.out, words, dims, buckets)
    res = {"size": a.size, "shape": {"words": words, "dims": dims, "buckets": buckets},
           "machine": machine(), "loadavg": [loadavg()], "sizes": files["sizes"],
           "load": {}, "docvec": {}, "pipe": {}}
    for path in (files["lw"], *files["pipelines"].values()):
        warm(path)
    stem = os.path.join(a.out, f"spacy-{a.size}")
    sections = set(filter(None, a.sections.split(",")))
    if sections != {"load", "docvec", "pipe"}:
        with open(stem + ".json") as f:
            last = json.load(f)["raw"]
        for section in {"load", "docvec", "pipe"} - sections:
            res[section] = last[section]

    log(f"1. load ({a.load_runs} runs each) ...")
    for kind in PIPELINES if "load" in sections else ():
        res["load"][kind] = [child("load", {"pipeline": files["pipelines"][kind],
                                            "first": files["first"], "kind": kind})
                             for _ in range(a.load_runs)]
        log(f"  {NAMES[kind]}: " + ", ".join(f"{x['s'] * 1e3:.0f} ms" for x in res["load"][kind]))
    log("2. Doc.vector of a long text ...")
    for kind in PIPELINES if "docvec" in sections else ():
        res["docvec"][kind] = child("docvec", {"pipeline": files["pipelines"][kind],
                                               "texts": files["texts"], "kind": kind,
                                               "runs": a.docvec_runs})
        log(f"  {NAMES[kind]}: {res['docvec'][kind]}")
    for start in filter(None, a.starts.split(",")) if "pipe" in sections else ():
        for read in (False, True):
            case = start + ("_read" if read else "")
            log(f"3. nlp.pipe(n_process=2), {start}ed workers"
                + (", which read the vectors too" if read else "") + " ...")
            res["pipe"][case] = {}
            for kind in PIPELINES:
                got = child("pipe", {"pipeline": files["pipelines"][kind],
                                     "texts": files["texts"], "kind": kind, "start": start,
                                     "batch": a.batch, "read_in_workers": read})
                res["pipe"][case][kind] = got
                log(f"  {NAMES[kind]}: {got['s']:.1f} s, workers' private memory "
                    + ", ".join(fmt_mb(w["Private_Dirty"]) for w in got["workers"]))
    res["loadavg"].append(loadavg())

    s = summarize(res)
    with open(stem + ".json", "w") as f:
        json.dump({"raw": res, "summary": s}, f, indent=1)
    text = report(res, s)
    with open(stem + ".md", "w") as f:
        f.write(text)
    log("")
    log(text)
    if a.publish:
        os.makedirs(a.publish, exist_ok=True)
        with open(os.path.join(a.publish, f"spacy-{a.size}.md"), "w") as f:
            f.write(text)
        log(f"copied the table to {a.publish}")


if __name__ == "__main__":
    main()

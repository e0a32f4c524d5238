"""One measurement in a fresh process; run by bench/run.py, never by hand.

    python bench/worker.py load    '{"tool": ..., "path": ..., "first": ..., "words": ..., "runs": 5}'
    python bench/worker.py hold    '{"path": ..., "words": ...}'
    python bench/worker.py convert '{"input": ..., "output": ...}'

The result is one line "RESULT <json>" on standard output (build_model's
progress lines go to the same descriptor before it).
"""

import json
import os
import sys
import time

TOOLS = ("varn", "fasttext", "gensim")


def proc_status():
    """VmRSS and VmHWM of this process, in bytes."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def smaps_rollup(pid="self"):
    """Rss, Pss, Shared_* and Private_* of a process, in bytes."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            parts = value.split()
            if len(parts) == 2 and parts[1] == "kB":
                out[key.strip()] = int(parts[0]) * 1024
    return out


def opener(tool):
    """(import the tool, open(path) -> model, lookup(model) -> f(word)).

    Each lookup is the most direct public call of the tool: load_embedding
    into one reused array for varn, get_word_vector for fastText, wv[word]
    for gensim."""
    if tool == "varn":
        def imp():
            import numpy  # noqa: F401  (the caller's arrays are NumPy's)
            import _varn
            return _varn

        def open_model(mod, path):
            return mod.LwModel(path)

        def lookup(model):
            import numpy as np
            a = np.zeros(model.get_dims(), dtype=np.float32)
            load = model.load_embedding
            return lambda w: load(w, a)

    elif tool == "fasttext":
        def imp():
            import fasttext
            return fasttext

        def open_model(mod, path):
            return mod.load_model(path)

        def lookup(model):
            return model.get_word_vector

    elif tool == "gensim":
        def imp():
            from gensim.models import fasttext
            return fasttext

        def open_model(mod, path):
            return mod.load_facebook_vectors(path)

        def lookup(model):
            return model.__getitem__

    else:
        raise SystemExit(f"unknown tool {tool}")
    return imp, open_model, lookup


def timed_loop(fn, words):
    """(wall seconds, CPU seconds of this process) of one pass."""
    start, cpu = time.perf_counter(), time.process_time()
    for w in words:
        fn(w)
    return time.perf_counter() - start, time.process_time() - cpu


def task_load(args):
    tool = args["tool"]
    imp, open_model, lookup = opener(tool)
    res = {"tool": tool, "rss_start": proc_status()["VmRSS"]}

    start = time.perf_counter()
    mod = imp()
    res["import_s"] = time.perf_counter() - start
    res["rss_imported"] = proc_status()["VmRSS"]

    # Load: open the model and answer the first query.
    start, cpu = time.perf_counter(), time.process_time()
    model = open_model(mod, args["path"])
    f = lookup(model)
    f(args["first"])
    res["load_s"] = time.perf_counter() - start
    res["load_cpu_s"] = time.process_time() - cpu
    st = proc_status()
    res["rss_loaded"] = st["VmRSS"]
    res["hwm_loaded"] = st["VmHWM"]
    res["smaps_loaded"] = smaps_rollup()

    if args.get("words"):
        with open(args["words"]) as fh:
            lists = json.load(fh)
        runs = int(args.get("runs", 5))
        for name in ("known", "unknown"):
            words = lists[name]
            res[name + "_n"] = len(words)
            passes = [timed_loop(f, words) for _ in range(runs)]
            res[name + "_runs_s"] = [p[0] for p in passes]
            res[name + "_runs_cpu_s"] = [p[1] for p in passes]
        # The bare loop with a no-op call, to tell the interpreter's share.
        noop = (lambda w: None)
        res["noop_runs_s"] = [timed_loop(noop, lists["known"])[0] for _ in range(runs)]
        st = proc_status()
        res["rss_after_lookups"] = st["VmRSS"]
        res["hwm_after_lookups"] = st["VmHWM"]
    return res


def task_hold(args):
    """Load a lexiweave file, touch the rows of the query lists, report
    READY and wait for a line on stdin before exiting, so that the parent can
    read this process's memory while its siblings are alive."""
    import numpy as np
    import _varn

    model = _varn.LwModel(args["path"])
    a = np.zeros(model.get_dims(), dtype=np.float32)
    with open(args["words"]) as fh:
        lists = json.load(fh)
    for name in ("known", "unknown"):
        for w in lists[name]:
            model.load_embedding(w, a)
    del lists
    print("READY", flush=True)
    sys.stdin.readline()
    return {"pid": os.getpid()}


def task_convert(args):
    import _varn

    start, cpu = time.perf_counter(), time.process_time()
    _varn.build_model(args["input"], args["output"])
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    st = proc_status()
    return {"convert_s": elapsed, "convert_cpu_s": cpu, "hwm": st["VmHWM"]}


def main():
    task, raw = sys.argv[1], sys.argv[2]
    args = json.loads(raw)
    result = {"load": task_load, "hold": task_hold, "convert": task_convert}[task](args)
    sys.stdout.flush()
    print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()

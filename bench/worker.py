"""One measurement in a fresh process; run by bench/run.py, never by hand.

    python bench/worker.py load    '{"tool": ..., "path": ..., "first": ..., "words": ..., "runs": 5}'
    python bench/worker.py hold    '{"path": ..., "words": ...}'
    python bench/worker.py convert '{"input": ..., "output": ...}'
    python bench/worker.py copy_whole '{"input": ..., "output": ...}'

The result is one line "RESULT <json>" on standard output (build_model's
progress lines go to the same descriptor before it).
"""

import json
import os
import sys
import time

TOOLS = ("varn", "fasttext", "gensim")


def proc_status():
    """VmRSS, VmHWM and RssAnon (private memory: the process's own pages, not
    the page cache it maps) of this process, in bytes."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon"):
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
    """(import the tool, open(path) -> model, runner(model) -> run(words)).

    run(words) looks every word up with the most direct public call of the
    tool, from a plain loop over local names: load_embedding into one reused
    array for varn, get_word_vector for fastText, wv[word] for gensim."""
    if tool == "varn":
        def imp():
            import numpy  # noqa: F401  (the caller's arrays are NumPy's)
            import _varn
            import varn  # noqa: F401  (its lookups are timed after the load)
            return _varn

        def open_model(mod, path):
            return mod.LwModel(path)

        def runner(model):
            import numpy as np

            def run(words, load=model.load_embedding,
                    a=np.zeros(model.get_dims(), dtype=np.float32)):
                for w in words:
                    load(w, a)
            return run

    elif tool == "fasttext":
        def imp():
            import fasttext
            return fasttext

        def open_model(mod, path):
            return mod.load_model(path)

        def runner(model):
            def run(words, get=model.get_word_vector):
                for w in words:
                    get(w)
            return run

    elif tool == "gensim":
        def imp():
            from gensim.models import fasttext
            return fasttext

        def open_model(mod, path):
            return mod.load_facebook_vectors(path)

        def runner(model):
            def run(words, wv=model):
                for w in words:
                    wv[w]
            return run

    else:
        raise SystemExit(f"unknown tool {tool}")
    return imp, open_model, runner


def timed(run, words):
    """(wall seconds, CPU seconds of this process) of one pass."""
    start, cpu = time.perf_counter(), time.process_time()
    run(words)
    return time.perf_counter() - start, time.process_time() - cpu


def timed_runs(fn, runs):
    """([wall seconds], [CPU seconds]) of `runs` calls of fn()."""
    walls, cpus = [], []
    for _ in range(runs):
        start, cpu = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    return walls, cpus


def varn_package_lookups(path, lists, runs, res):
    """The varn package on the same file: emb[word] from a plain loop, and
    Embeddings.lookup of each whole list, into a new array and into a reused
    one (out=). Batches may use every core: their CPU time is the sum over
    the threads."""
    import numpy as np
    import varn

    emb = varn.load(path)
    for name in ("known", "unknown"):
        words = lists[name]

        def getitem(words=words, emb=emb):
            for w in words:
                emb[w]

        getitem()
        res["getitem_" + name + "_runs_s"], res["getitem_" + name + "_runs_cpu_s"] = \
            timed_runs(getitem, runs)
        out = np.empty((len(words), emb.dims), dtype=np.float32)
        emb.lookup(words, out=out)
        res["batch_" + name + "_runs_s"], res["batch_" + name + "_runs_cpu_s"] = \
            timed_runs(lambda: emb.lookup(words), runs)
        res["batch_out_" + name + "_runs_s"], res["batch_out_" + name + "_runs_cpu_s"] = \
            timed_runs(lambda: emb.lookup(words, out=out), runs)


def task_load(args):
    tool = args["tool"]
    imp, open_model, runner = opener(tool)
    st = proc_status()
    res = {"tool": tool, "rss_start": st["VmRSS"], "anon_start": st["RssAnon"]}

    start = time.perf_counter()
    mod = imp()
    res["import_s"] = time.perf_counter() - start
    st = proc_status()
    res["rss_imported"] = st["VmRSS"]
    res["anon_imported"] = st["RssAnon"]

    # Load: open the model and answer the first query.
    start, cpu = time.perf_counter(), time.process_time()
    model = open_model(mod, args["path"])
    run = runner(model)
    run((args["first"],))
    res["load_s"] = time.perf_counter() - start
    res["load_cpu_s"] = time.process_time() - cpu
    st = proc_status()
    res["rss_loaded"] = st["VmRSS"]
    res["hwm_loaded"] = st["VmHWM"]
    res["anon_loaded"] = st["RssAnon"]
    res["smaps_loaded"] = smaps_rollup()

    if args.get("words"):
        with open(args["words"]) as fh:
            lists = json.load(fh)
        runs = int(args.get("runs", 5))
        for name in ("known", "unknown"):
            words = lists[name]
            res[name + "_n"] = len(words)
            passes = [timed(run, words) for _ in range(runs)]
            res[name + "_runs_s"] = [p[0] for p in passes]
            res[name + "_runs_cpu_s"] = [p[1] for p in passes]
        # The bare loop calling a built-in that does nothing much, to tell
        # the interpreter's share of a lookup.
        def noop_run(words, call=id):
            for w in words:
                call(w)
        res["noop_runs_s"] = [timed(noop_run, lists["known"])[0] for _ in range(runs)]
        if tool == "varn":
            varn_package_lookups(args["path"], lists, runs, res)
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


def task_copy_whole(args):
    """The floor with build_model's buffer discipline: read the whole input
    with one read into fresh memory, then write it out with one write."""
    start, cpu = time.perf_counter(), time.process_time()
    size = os.path.getsize(args["input"])
    buf = bytearray(size)
    view = memoryview(buf)
    with open(args["input"], "rb", buffering=0) as f:
        got = 0
        while got < size:
            n = f.readinto(view[got:])
            if not n:
                break
            got += n
    with open(args["output"], "wb", buffering=0) as f:
        put = 0
        while put < got:
            put += f.write(view[put:got])
    return {"copy_s": time.perf_counter() - start, "copy_cpu_s": time.process_time() - cpu}


def main():
    task, raw = sys.argv[1], sys.argv[2]
    args = json.loads(raw)
    tasks = {"load": task_load, "hold": task_hold, "convert": task_convert,
             "copy_whole": task_copy_whole}
    result = tasks[task](args)
    sys.stdout.flush()
    print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()

"""Python exits normally while daemon threads are inside the calls that
release the interpreter lock: the process must end with status 0, never
abort (it used to: 'terminate called without an active exception', 134)."""

import os

import numpy as np
import pytest

import varn
from children import finish, python, write_model
from lwfile import simple_file

SCRIPT = """
import sys, threading, time, varn
path, model, out = sys.argv[1:4]
emb = varn.load(path)
words = list(emb.vocab) * 20 + ["unknown", "wörds"] * 200
calls = {
    "lookup": lambda: emb.lookup(words),
    "most_similar": lambda: emb.most_similar(words[0], topn=5),
    "load": lambda: varn.load(path),
    "convert_fasttext": lambda: varn.convert_fasttext(model, out),
}
started = threading.Barrier(len(calls) + 1)

def loop(call):
    started.wait()
    while True:
        call()

for call in calls.values():
    threading.Thread(target=loop, args=(call,), daemon=True).start()
started.wait()
time.sleep(0.05)
"""


@pytest.mark.parametrize("run", range(5))
def test_exit_while_threads_are_inside_native_calls(run, tmp_path):
    model = write_model(tmp_path / "m.bin", words=2000, buckets=20000, dim=32)
    path = tmp_path / "m.lw"
    varn.convert_fasttext(model, path)
    code, out, err = finish(python(SCRIPT, path, model, tmp_path / "out.lw"))
    assert (code, err) == (0, "")
    # The conversion stopped at exit leaves nothing behind but, perhaps, a
    # complete output.
    assert set(os.listdir(tmp_path)) <= {"m.bin", "m.lw", "out.lw"}
    if (tmp_path / "out.lw").exists():
        assert len(varn.load(tmp_path / "out.lw")) == 2000


QUANTIZE = """
import sys, threading, varn
path, out, stage, opq = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "opq"
reached = threading.Event()

def progress(line):
    if line.startswith(stage):
        reached.set()

def loop():
    while True:
        varn.quantize(path, out, sample=10_000, opq=opq, progress=progress)

threading.Thread(target=loop, daemon=True).start()
reached.wait()
"""


@pytest.mark.parametrize("stage, opq", [
    *[("Training", opq) for opq in ("plain", "opq", "plain", "opq", "plain")],
    ("Encoding", "opq"), ("Writing", "plain"), ("Done", "opq"),
])
def test_exit_while_a_thread_quantizes(stage, opq, tmp_path):
    """faiss releases the interpreter lock inside its calls: a daemon thread
    in one at exit aborted the process ('FATAL: exception not rethrown', 5
    times out of 5). The program exits as the thread begins a stage: five
    times while it trains (inside faiss), once at each later stage."""
    pytest.importorskip("faiss")
    path = tmp_path / "in.lw"
    matrix = np.random.default_rng(3).standard_normal((12_000, 8)).astype(np.float32)
    simple_file([f"w{i}" for i in range(len(matrix))], matrix).write(path)
    code, out, err = finish(python(QUANTIZE, path, tmp_path / "out.lw", stage, opq))
    assert (code, err) == (0, "")
    assert set(os.listdir(tmp_path)) <= {"in.lw", "out.lw"}

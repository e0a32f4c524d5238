"""Damaged files never crash the interpreter.

Every small valid file of each kind (the fuzz seeds: five vocabulary kinds,
dense and quantized storage, a converted fastText model) is truncated at every
offset and has bytes flipped across its length; every variant is loaded and
queried. A real fastText model is damaged the same way and converted. The
variants run in a child process, many per child, so that a crash shows up as
a child killed by a signal rather than taking the test run down; the child
records which variant it is on, so a crash names its variant.

Each variant must end in success or one of the exceptions the module raises
for bad data: InternalFault for LwModel (its load errors and internal faults),
OSError or InternalFault for build_model. The small files of every format
varn.convert tells apart (the convert fuzz seeds: older fastText models, a
classifier, floret models and a .floret export) are truncated and flipped
too and converted with the format told from their content: they must end in
success or a VarnError naming the file, never an InternalError.
"""

import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "..", "..", "fuzz", "seeds")

# One file per vocabulary kind with dense storage and with quantized storage
# carrying a projection and norms; the fuzz seeds hold all combinations.
EMBEDDINGS_FILES = [
    f"{vocab}-{storage}.lw"
    for vocab in ("simple", "bucket", "fasttext", "explicit", "floret")
    for storage in ("dense", "pq-proj-norms")
] + ["converted-cbow-d2-b20.lw"]
FASTTEXT_MODEL = "cbow-d2-b20.bin"
# The current fastText model among them is damaged above, through build_model.
CONVERT_FILES = sorted(f for f in os.listdir(os.path.join(SEEDS, "convert"))
                       if not f.startswith("current-"))
CONVERT_FLIP_LIMIT = 160

WORDS = ["the", "über", "日本", "a", "zzqx", "", "naïve-café"]
FLIPS = (0xFF, 0x80, 0x01)
MAX_DIMS = 1 << 16


def variants(data, flip_limit=None):
    """(description, bytes) for every truncation and a spread of byte flips.
    With `flip_limit`, only the first `flip_limit` bytes are flipped, and
    past them every fifth truncation is kept."""
    for n in range(len(data)):
        if flip_limit is None or n < flip_limit or n % 5 == 0:
            yield f"truncated to {n} bytes", data[:n]
    for offset in range(min(len(data), flip_limit or len(data))):
        for x in FLIPS:
            damaged = bytearray(data)
            damaged[offset] ^= x
            yield f"byte {offset} xor 0x{x:02x}", bytes(damaged)


def _fault_type(_varn):
    try:
        _varn.LwModel("/nonexistent/for-fault-type")
    except BaseException as e:  # noqa: BLE001
        return type(e)


def _load_and_query(_varn, path):
    model = _varn.LwModel(path)
    dims = model.get_dims()
    arr = np.zeros(min(dims, MAX_DIMS), dtype=np.float32)
    for word in WORDS:
        for call in (lambda word=word: model.load_embedding(word, arr),
                     lambda word=word: model.eval(word)):
            try:
                call()
            except BaseException as e:  # noqa: BLE001
                if type(e).__name__ != "InternalFault":
                    raise


def _convert_any(damaged, converted):
    """varn.convert with the format told from the content; the output, when
    there is one, must load. Only a VarnError naming the input may stop it."""
    import varn

    try:
        varn.convert(damaged, converted, supervised=True)
    except varn.InternalError:
        raise
    except varn.VarnError as e:
        if not str(e).startswith(damaged + ": "):
            raise AssertionError(f"the message does not name the file: {e}") from None
        if os.path.exists(converted):
            raise AssertionError("a failed conversion left an output") from None
        raise
    varn.load(converted).lookup(WORDS)


def child(mode, source, work, progress):
    """Runs every variant of `source`; prints the exception names it met."""
    import _varn
    import varn

    fault = _fault_type(_varn)
    allowed = {"load": (fault,), "convert": (fault, OSError)}.get(mode, (varn.VarnError,))
    with open(source, "rb") as f:
        data = f.read()
    damaged = os.path.join(work, "damaged")
    converted = os.path.join(work, "converted.lw")
    seen = {}
    unexpected = []
    with open(progress, "w") as p:
        # The conversions that succeed each flush a file to disk: the flips
        # of the other formats stay in their headers and vocabularies, where
        # the counts and sizes are (a flip in a matrix only changes a value).
        limit = CONVERT_FLIP_LIMIT if mode == "convert-any" else None
        for description, variant in variants(data, limit):
            p.seek(0)
            p.write(description.ljust(40))
            p.flush()
            with open(damaged, "wb") as f:
                f.write(variant)
            try:
                if mode == "load":
                    _load_and_query(_varn, damaged)
                elif mode == "convert-any":
                    if os.path.exists(converted):
                        os.unlink(converted)
                    _convert_any(damaged, converted)
                else:
                    if os.path.exists(converted):
                        os.unlink(converted)
                    _varn.build_model(damaged, converted)
                    # What a damaged model converted to must load.
                    _load_and_query(_varn, converted)
                name = "ok"
            except BaseException as e:  # noqa: BLE001
                name = type(e).__name__
                if not isinstance(e, allowed) or type(e).__name__ == "InternalError":
                    unexpected.append(f"{description}: {name}: {e}")
            seen[name] = seen.get(name, 0) + 1
    sys.stderr.write(json.dumps({"seen": seen, "unexpected": unexpected[:20]}) + "\n")


def run_child(mode, source, tmp_path):
    progress = tmp_path / "progress"
    proc = subprocess.run(
        [sys.executable, __file__, mode, source, str(tmp_path), str(progress)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        timeout=300,
    )
    if proc.returncode < 0:
        variant = progress.read_text().strip() if progress.exists() else "?"
        pytest.fail(
            f"child died from {signal.Signals(-proc.returncode).name} on "
            f"{os.path.basename(source)}, {variant}\n{proc.stderr[-3000:]}"
        )
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stderr.strip().splitlines()[-1])
    assert report["unexpected"] == [], report
    return report["seen"]


@pytest.mark.parametrize("name", EMBEDDINGS_FILES)
def test_damaged_embeddings_files_fail_cleanly(name, tmp_path):
    seen = run_child("load", os.path.join(SEEDS, "embeddings", name), tmp_path)
    # The undamaged prefix fails and some flips are harmless.
    assert seen.get("InternalFault", 0) > 0 and seen.get("ok", 0) > 0, seen


def test_damaged_fasttext_models_fail_cleanly(tmp_path):
    seen = run_child("convert", os.path.join(SEEDS, "fasttext", FASTTEXT_MODEL), tmp_path)
    assert seen.get("OSError", 0) > 0 and seen.get("ok", 0) > 0, seen


@pytest.mark.parametrize("name", CONVERT_FILES)
def test_damaged_files_of_every_format_fail_cleanly(name, tmp_path):
    seen = run_child("convert-any", os.path.join(SEEDS, "convert", name), tmp_path)
    assert seen.get("VarnError", 0) > 0 and seen.get("ok", 0) > 0, seen


if __name__ == "__main__":
    child(*sys.argv[1:])

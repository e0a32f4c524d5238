"""The built wheel, installed as a user installs it: into a fresh virtual
environment, binary packages only, with no compiler reachable. Runs when
VARN_WHEEL names the wheel (`make wheel-test` does); skipped otherwise."""

import json
import os
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import varn

WHEEL = os.environ.get("VARN_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="VARN_WHEEL names no wheel (make wheel-test)")

SMOKE = """
import json, sys
import numpy as np
import _varn, varn
path, words = sys.argv[1], json.loads(sys.argv[2])
emb = varn.load(path)
vectors, found = emb.lookup(words)
model = _varn.LwModel(path)
row = np.zeros(model.get_dims(), dtype=np.float32)
assert model.load_embedding(words[0], row)
print(json.dumps({"file": varn.__file__, "vectors": vectors.tolist(), "found": found.tolist(),
                  "row": row.tolist(), "similar": emb.most_similar(words[0], topn=3)}))
"""


def test_wheel_carries_its_licence_and_no_build_inputs():
    with zipfile.ZipFile(WHEEL) as wheel:
        names = wheel.namelist()
        metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
        text = wheel.read(metadata).decode()
    assert "License-Expression: MIT" in text
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
    assert not any(n.endswith((".h", ".cc", ".cpp")) for n in names)
    assert "manylinux" in os.path.basename(WHEEL)


def test_wheel_installs_without_a_compiler_and_answers(tmp_path):
    import fasttext_models as fm

    pytest.importorskip("fasttext")
    corpus = tmp_path / "corpus.txt"
    fm.write_corpus(corpus)
    fm.train(corpus, tmp_path / "model.bin", dim=16, epoch=2)
    lw = tmp_path / "model.lw"
    varn.convert_fasttext(tmp_path / "model.bin", lw)
    words = ["river", "mountain", "qwxzunknown"]
    expected, expected_found = varn.load(lw).lookup(words)

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    # Nothing may be compiled: binary packages only, and no compiler to find.
    env = dict(os.environ, CC="/bin/false", CXX="/bin/false", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run([python, "-m", "pip", "install", "-q", "--only-binary=:all:", WHEEL],
                   check=True, env=env)
    result = subprocess.run([python, "-c", SMOKE, str(lw), json.dumps(words)], cwd=tmp_path,
                            capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    answer = json.loads(result.stdout)
    assert answer["file"].startswith(str(venv))  # the wheel's package, not this checkout's
    np.testing.assert_array_equal(np.array(answer["vectors"], dtype=np.float32), expected)
    assert answer["found"] == expected_found.tolist()
    np.testing.assert_array_equal(np.array(answer["row"], dtype=np.float32), expected[0])
    expected_similar = varn.load(lw).most_similar("river", topn=3)
    assert [w for w, _ in answer["similar"]] == [w for w, _ in expected_similar]

    cli = subprocess.run([str(venv / "bin" / "varn"), "info", str(lw)], capture_output=True,
                         text=True, env=env)
    assert cli.returncode == 0, cli.stderr
    assert "FastTextSubwordVocab" in cli.stdout

    # The decompressors the wheel bundles: a model in each compression
    # converts through the installed package to the same file.
    for tool, ext in (["gzip", ".gz"], ["bzip2", ".bz2"], ["xz", ".xz"], ["zstd", ".zst"]):
        packed = tmp_path / f"model.bin{ext}"
        with open(packed, "wb") as f:
            subprocess.run([tool, "-c", str(tmp_path / "model.bin")], check=True, stdout=f)
        out = tmp_path / f"from{ext}.lw"
        cli = subprocess.run([str(venv / "bin" / "varn"), "convert", "-q", str(packed), str(out)],
                             capture_output=True, text=True, env=env)
        assert cli.returncode == 0, cli.stderr
        emb = varn.load(out)
        np.testing.assert_array_equal(emb.lookup(words)[0], expected)

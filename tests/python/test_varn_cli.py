"""The varn command line, run as a user runs it: `python -m varn` and the
`varn` script in subprocesses, checking output, exit status and that expected
failures are one line on stderr, never a traceback."""

import io
import os
import pty
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import varn
from varn_files import SIMPLE_WORDS, write_simple


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "varn", *map(str, args)], capture_output=True,
                          text=True, cwd=cwd)


def assert_clean_failure(result, status=1, text=""):
    """A failure reported as one 'varn: error:' line, no traceback."""
    assert result.returncode == status
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("varn: error: ")
    assert text in lines[0]


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A small real fastText model."""
    pytest.importorskip("fasttext")
    import fasttext_models as fm

    directory = tmp_path_factory.mktemp("cli")
    corpus = directory / "corpus.txt"
    fm.write_corpus(corpus)
    path = directory / "model.bin"
    fm.train(corpus, path, dim=16, epoch=2)
    return path


@pytest.fixture
def simple(tmp_path):
    return write_simple(tmp_path / "simple.lw")


def test_convert_writes_the_file_and_a_summary(model, tmp_path):
    out = tmp_path / "out.lw"
    result = run("convert", model, out)
    assert result.returncode == 0, result.stderr
    emb = varn.load(out)
    summary = result.stdout.splitlines()
    assert len(summary) == 1 and "\r" not in result.stdout  # no bar when stdout is no terminal
    assert summary[0].startswith(f"converted {model} (")
    assert f"{len(emb):,} words, 16 dimensions" in summary[0]
    assert sorted(os.listdir(tmp_path)) == ["out.lw"]  # nothing partial left behind
    assert run("convert", "-q", model, tmp_path / "quiet.lw").stdout == ""


def test_convert_shows_a_bar_on_a_terminal(model, tmp_path):
    primary, secondary = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "varn", "convert", str(model),
                             str(tmp_path / "out.lw")], stdout=secondary, stderr=subprocess.PIPE)
    os.close(secondary)
    output = b""
    while True:
        try:
            chunk = os.read(primary, 4096)
        except OSError:  # the terminal closed
            break
        if not chunk:
            break
        output += chunk
    os.close(primary)
    assert proc.wait() == 0
    text = output.decode()
    assert "\r" in text and "converted" in text.splitlines()[-1]


@pytest.mark.parametrize("stage, done, total, tail", [
    ("Writing fasttext embeddings", 500_000_000, 1_000_000_000, "]  50% 250 MB/s"),
    ("Reading glove embeddings", 3_000, 3_000, "] 100% 1.5 kB/s"),
    ("Encoding 1,000 rows", 250, 1_000, "]  25% 125 rows/s"),
])
def test_the_bar_shows_the_share_and_the_rate_since_the_stage_began(monkeypatch, stage, done,
                                                                     total, tail):
    from varn._progress import ProgressBar

    bar = ProgressBar(io.StringIO())
    now = [100.0]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    bar(stage)  # the stage begins at 100 s
    now[0] = 101.0
    bar(stage, done, total)  # the same stage: its start is kept
    now[0] = 102.0
    text = bar.text()
    assert text.startswith(stage + " [") and text.endswith(tail) and len(text) <= bar.COLUMNS


@pytest.mark.parametrize("name, data, text", [
    ("missing.bin", None, "missing.bin: No such file or directory"),
    ("junk.bin", b"\0" * 200, "Cannot tell the format of the input"),
    ("empty.bin", b"", ""),
])
def test_convert_failures(tmp_path, name, data, text):
    if data is not None:
        (tmp_path / name).write_bytes(data)
    result = run("convert", tmp_path / name, tmp_path / "out.lw")
    assert_clean_failure(result, text=text)
    assert not (tmp_path / "out.lw").exists()
    assert sorted(os.listdir(tmp_path)) == ([name] if data is not None else [])


def test_commands_on_a_model_not_converted_say_to_convert_it(model):
    """It printed the model's magic bytes as they are ("got: \ufffdO/")."""
    for command in [("info", model), ("similar", model, "river"), ("vec", model, "river")]:
        result = run(*command)
        assert_clean_failure(result, text=f"{model}: not an embeddings file: it begins with the "
                             "bytes ba 16 4f 2f, not 'LxWv' (it looks like a fastText or floret "
                             f"model). Other tools' files (fastText, floret, word2vec, GloVe) are "
                             f"converted first: varn convert {model} OUT.lw")
        assert "\ufffd" not in result.stderr


def test_convert_names_or_detects_the_format(tmp_path):
    gensim_fasttext = pytest.importorskip("gensim.models.fasttext")
    data = os.path.join(os.path.dirname(gensim_fasttext.__file__), "..", "test", "test_data")
    classifier = os.path.join(data, "pang_lee_polarity_fasttext.bin")
    assert_clean_failure(run("convert", classifier, tmp_path / "out.lw"), text="--supervised")
    result = run("convert", "--supervised", classifier, tmp_path / "out.lw")
    assert result.returncode == 0, result.stderr
    assert varn.load(tmp_path / "out.lw").vocab_kind == "SimpleVocab"
    older = os.path.join(data, "lee_fasttext.bin")
    result = run("convert", "--format", "fasttext", "-q", older, tmp_path / "older.lw")
    assert (result.returncode, result.stdout) == (0, "")
    assert_clean_failure(run("convert", "--format", "floret", older, tmp_path / "x.lw"),
                         text="Expected 793712314 as magic, got: 10 (at byte 0)")
    usage = run("convert", "--format", "word3vec", older, tmp_path / "x.lw")
    assert usage.returncode == 2 and "invalid choice: 'word3vec'" in usage.stderr
    assert "floret-text" in run("convert", "--help").stdout


@pytest.mark.parametrize("out, text", [
    ("no/out.lw", "no/out.lw: No such file or directory"),
    ("sub", "sub: Is a directory"),
    ("hard-link.bin", "are the same file"),
])
def test_convert_output_failures_name_the_file(model, tmp_path, out, text):
    (tmp_path / "sub").mkdir()
    os.link(model, tmp_path / "hard-link.bin")
    assert_clean_failure(run("convert", model, tmp_path / out), text=text)
    assert sorted(os.listdir(tmp_path)) == ["hard-link.bin", "sub"]
    assert (tmp_path / "hard-link.bin").read_bytes() == model.read_bytes()


def test_info(simple):
    result = run("info", simple)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    for text in ["SimpleVocab, 6 words", "MmapArray, 6 x 4", "norms", "yes", "size on disk",
                 "in memory", "model = 'test'", "training.rate = 0.05"]:
        assert text in out


def test_vec_prints_exact_vectors(simple):
    words = ["wörld", "nope", "日本"]
    result = run("vec", simple, *words)
    assert result.returncode == 1  # one word has no vector
    assert_clean_failure(result, text="'nope' has no vector")
    emb = varn.load(simple)
    lines = result.stdout.splitlines()
    assert [line.split()[0] for line in lines] == ["wörld", "日本"]
    for line in lines:
        word, *values = line.split()
        # the printed text reads back as the same float32 values
        assert np.array_equal(np.array(values, dtype=np.float32), emb[word])
    assert run("vec", simple, "x").returncode == 0


def test_similar(simple):
    result = run("similar", simple, "x", "-k", "3")
    assert result.returncode == 0, result.stderr
    rows = [line.split("\t") for line in result.stdout.splitlines()]
    expected = varn.load(simple).most_similar("x", topn=3)
    assert [w for w, _ in rows] == [w for w, _ in expected]
    assert [float(s) for _, s in rows] == pytest.approx([s for _, s in expected], abs=1e-4)
    assert_clean_failure(run("similar", simple, "nope"), text="'nope' has no vector")


@pytest.mark.parametrize("command", ["info", "vec", "similar"])
def test_missing_and_damaged_files(tmp_path, simple, command):
    extra = [] if command == "info" else ["x"]
    assert_clean_failure(run(command, tmp_path / "missing.lw", *extra),
                         text="missing.lw: No such file or directory")
    damaged = tmp_path / "damaged.lw"
    damaged.write_bytes(open(simple, "rb").read()[:50])
    assert_clean_failure(run(command, damaged, *extra), text="damaged.lw: ")
    assert_clean_failure(run(command, tmp_path, *extra), text="Is a directory")


@pytest.mark.parametrize("args", [[], ["nope"], ["similar", "f", "w", "-k", "0"],
                                  ["similar", "f", "w", "-k", "x"], ["vec", "f"]])
def test_usage_errors_exit_with_status_2(args):
    result = run(*args)
    assert result.returncode == 2 and "usage:" in result.stderr and "Traceback" not in result.stderr


def test_console_script(simple):
    script = shutil.which("varn", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the varn script is not installed beside this interpreter")
    result = subprocess.run([script, "vec", simple, SIMPLE_WORDS[0]], capture_output=True,
                            text=True)
    assert result.returncode == 0 and result.stdout.startswith("hello 1 0 0 0")
    assert subprocess.run([script, "--version"], capture_output=True, text=True).stdout.strip() \
        == f"varn {varn.__version__}"

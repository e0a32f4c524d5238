"""A conversion never loses or tears a file: whatever stops it (a signal at
any moment, a full disk, a raising callback), the old output is left as it
was and nothing is left behind; it never follows a planted link, never
replaces its own input, and programs reading the old file keep reading it.
Every scenario runs the three ways of converting (_varn.build_model,
varn.convert_fasttext, the varn command) in child processes."""

import os
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

import _varn
import fasttext_models as fm
import varn
from children import TIMEOUT, finish, has_open, python, wait_until, write_model
from support import small_tmpfs

CONVERT = {
    "build_model": "import sys, _varn\n_varn.build_model(sys.argv[1], sys.argv[2])\n",
    "convert_fasttext": "import sys, varn\nvarn.convert_fasttext(sys.argv[1], sys.argv[2])\n",
    "varn convert": "import sys\nfrom varn.cli import main\n"
                    "sys.exit(main(['convert', '-q', sys.argv[1], sys.argv[2]]))\n",
}


@pytest.fixture
def files(tmp_path):
    """A model (in a directory of its own) and, in another directory, a good
    output converted from a different model: (model, output, old bytes)."""
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    model = write_model(tmp_path / "in" / "m.bin", buckets=5000)
    old_model = write_model(tmp_path / "in" / "old.bin", words=50, buckets=100, seed=9)
    out = tmp_path / "out" / "out.lw"
    varn.convert_fasttext(old_model, out)
    os.remove(old_model)
    return model, out, out.read_bytes()


def assert_untouched(out, old):
    assert out.read_bytes() == old
    assert os.listdir(out.parent) == [out.name]


def expected_status(api, sig):
    """How a child ends on `sig`: Ctrl-C is KeyboardInterrupt (the command
    turns it into status 130, Python re-raises SIGINT); the others kill."""
    if sig == signal.SIGINT and api == "varn convert":
        return 130
    return -sig


# (moment, signal): while the conversion waits for its FIFO input to be
# written; while it reads it (half of the model written, the writer still
# there); while it writes the output (the kernel kills it with SIGXFSZ at a
# file size limit below the output's size).
KILLS = [("waiting", signal.SIGINT), ("reading", signal.SIGINT), ("reading", signal.SIGTERM),
         ("reading", signal.SIGKILL), ("writing", signal.SIGXFSZ)]


@pytest.mark.parametrize("api", CONVERT)
@pytest.mark.parametrize("moment, sig", KILLS, ids=[f"{m}-{s.name}" for m, s in KILLS])
def test_a_signal_at_any_moment_leaves_the_old_output(api, moment, sig, files, tmp_path):
    model, out, old = files
    data = open(model, "rb").read()
    if moment == "writing":
        limit = len(old) + 4096
        assert limit < len(data)  # the new output is about as large as the model
        script = ("import resource, signal\n"
                  "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                  "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
                  f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n")
        code, _, err = finish(python(script + CONVERT[api], model, out))
    else:
        fifo = tmp_path / "in" / "fifo"
        os.mkfifo(fifo)
        proc = python(CONVERT[api], fifo, out)
        wait_until(lambda: has_open(proc.pid, fifo), "the child has opened the FIFO")
        writer = None
        if moment == "reading":
            # Opening does not wait (the reader is there); the write returns
            # once the child has read all but what the pipe holds.
            writer = open(fifo, "wb")
            writer.write(data[: len(data) // 2])
            writer.flush()
        proc.send_signal(sig)
        code, _, err = finish(proc)
        if writer is not None:
            try:
                writer.close()
            except BrokenPipeError:
                pass
    assert code == expected_status(api, sig), err
    if sig == signal.SIGINT:
        assert ("varn: error: interrupted" if api == "varn convert" else "KeyboardInterrupt") in err
    assert_untouched(out, old)


# "Done" too: the last progress line comes before the output is put in place.
@pytest.mark.parametrize("stage", ["Reading", "Writing", "Done"])
def test_ctrl_c_or_a_raising_callback_at_a_stage_stops_the_conversion(stage, files):
    model, out, old = files
    script = (
        "import os, signal, sys, varn\n"
        "def progress(line):\n"
        f"    if line.startswith({stage!r}):\n"
        "        if sys.argv[3] == 'raise':\n"
        "            raise LookupError('stop here')\n"
        "        os.kill(os.getpid(), signal.SIGINT)\n"
        "varn.convert_fasttext(sys.argv[1], sys.argv[2], progress=progress)\n"
    )
    code, _, err = finish(python(script, model, out, "interrupt"))
    assert code == -signal.SIGINT and "KeyboardInterrupt" in err
    assert_untouched(out, old)
    code, _, err = finish(python(script, model, out, "raise"))
    assert code == 1 and "LookupError: stop here" in err
    assert_untouched(out, old)


@pytest.mark.parametrize("api", CONVERT)
def test_a_fifo_input_is_read_when_its_writer_comes(api, files, tmp_path):
    model, out, _ = files
    reference = tmp_path / "ref.lw"
    varn.convert_fasttext(model, reference)
    fifo = tmp_path / "in" / "fifo"
    os.mkfifo(fifo)
    proc = python(CONVERT[api], fifo, out)
    wait_until(lambda: has_open(proc.pid, fifo), "the child has opened the FIFO")
    with open(fifo, "wb") as writer:
        writer.write(open(model, "rb").read())
    code, _, err = finish(proc)
    assert code == 0, err
    assert out.read_bytes() == reference.read_bytes()


@pytest.mark.parametrize("cut", ["at the matrix", "in its last rows"])
def test_a_model_cut_short_while_it_is_converted_is_a_clean_error(cut, files):
    """Another program truncates the model once the conversion has mapped it
    (when it starts writing). Reading the missing pages through the mapping
    would raise SIGBUS: the conversion must fail with an error naming the
    model instead, and leave the old output. faulthandler is on in the child,
    as under pytest, so a SIGBUS handler was there before the conversion's."""
    model, out, old = files
    layout = fm.Layout(open(model, "rb").read())
    size = layout.data if cut == "at the matrix" else layout.data_end - 4096 - 100
    script = (
        "import faulthandler, os, sys, varn\n"
        "faulthandler.enable()\n"
        "def progress(line):\n"
        "    if line.startswith('Writing'):\n"
        "        os.truncate(sys.argv[1], int(sys.argv[3]))\n"
        "try:\n"
        "    varn.convert_fasttext(sys.argv[1], sys.argv[2], progress=progress)\n"
        "except varn.VarnError as e:\n"
        "    print(e)\n"
    )
    code, stdout, err = finish(python(script, model, out, size))
    assert code == 0, err
    assert stdout == f"{model}: Cannot read embeddings: the file ends too early\n"
    assert_untouched(out, old)


@pytest.mark.parametrize("name", ["skipgram", "cbow"])
def test_a_model_from_a_pipe_converts_to_the_same_bytes(name, tmp_path):
    """A model from a pipe is read into memory whole; one from a file is
    mapped and its bucket rows copied in the kernel. Models trained by
    fastText come out the same both ways."""
    corpus = tmp_path / "corpus.txt"
    fm.write_corpus(corpus, tokens=4000)
    model = tmp_path / f"{name}.bin"
    fm.train(corpus, model, model=name, dim=8, bucket=3000, epoch=1)
    from_file = tmp_path / "file.lw"
    varn.convert_fasttext(model, from_file)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    from_pipe = tmp_path / "pipe.lw"
    writer = subprocess.Popen(["dd", f"if={model}", f"of={fifo}", "bs=64K"],
                              stderr=subprocess.DEVNULL)
    varn.convert_fasttext(fifo, from_pipe)
    assert writer.wait(timeout=TIMEOUT) == 0
    assert from_pipe.read_bytes() == from_file.read_bytes()


# Names a writer might use beside OUT, among them the command's former
# '.OUT.<pid>.part' (planted by the child for its own process id).
PLANTED = ["out.lw.tmp", ".out.lw.tmp", "out.lw.part", ".out.lw.part", "out.lw~", ".out.lw.swp",
           "out.lw.new", ".out.lw.{pid}.part"]


@pytest.mark.parametrize("api", CONVERT)
def test_planted_links_at_temporary_names_are_never_followed(api, files, tmp_path):
    model, out, _ = files
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"precious")
    plant = ("import os, sys\n"
             f"for name in {PLANTED!r}:\n"
             f"    os.symlink({str(victim)!r}, os.path.join({str(out.parent)!r}, "
             "name.format(pid=os.getpid())))\n")
    code, _, err = finish(python(plant + CONVERT[api], model, out))
    assert code == 0, err
    assert victim.read_bytes() == b"precious"
    names = sorted(os.listdir(out.parent))
    assert len(names) == len(PLANTED) + 1 and "out.lw" in names
    for name in names:
        assert (out.parent / name).is_symlink() == (name != "out.lw")
    assert len(varn.load(out)) == 300


def test_an_output_link_is_replaced_not_its_target(files, tmp_path):
    """The new file lands where the path was named: a link there is replaced
    (as rename and mv do) and what it pointed to is left as it was."""
    model, out, old = files
    link = tmp_path / "link.lw"
    link.symlink_to(out)
    varn.convert_fasttext(model, link)
    assert not link.is_symlink() and len(varn.load(link)) == 300
    assert_untouched(out, old)


@pytest.mark.parametrize("how", ["same path", "hard link", "link to input", "input is a link"])
def test_the_input_is_never_the_output(how, files, tmp_path, capfd):
    model, _, _ = files
    data = open(model, "rb").read()
    other = tmp_path / "in" / "other"
    if how == "hard link":
        os.link(model, other)
    elif how != "same path":
        os.symlink(model, other)
    source, target = {"same path": (model, model), "hard link": (model, other),
                      "link to input": (model, other), "input is a link": (other, model)}[how]
    with pytest.raises(OSError) as e:
        _varn.build_model(str(source), str(target))
    assert e.value.args == ("Input and output are the same file",)
    assert capfd.readouterr().out == "Reading fasttext embeddings\n"
    with pytest.raises(varn.VarnError, match="are the same file"):
        varn.convert_fasttext(source, target)
    assert open(model, "rb").read() == data


def test_readers_of_the_old_file_keep_reading_it(files, tmp_path):
    """A reader process loops over lookups while the file it loaded is
    converted onto six times, from two models in turn: it never crashes
    (the file used to be truncated under its mapping: SIGBUS) and keeps
    getting the old vectors."""
    model, out, _ = files
    other = write_model(tmp_path / "in" / "other.bin", buckets=5000, seed=4)
    reader = python(
        "import sys, numpy as np, _varn, varn\n"
        "emb = varn.load(sys.argv[1])\n"
        "model = _varn.LwModel(sys.argv[1])\n"
        "words = list(emb.vocab) + ['unknown', 'w1x']\n"
        "first, _ = emb.lookup(words)\n"
        "v = np.zeros(emb.dims, np.float32)\n"
        "print('ready', flush=True)\n"
        "rounds = 0\n"
        "while True:\n"
        "    again, _ = emb.lookup(words)\n"
        "    assert np.array_equal(again, first)\n"
        "    for i, w in enumerate(words):\n"
        "        model.load_embedding(w, v)\n"
        "        assert np.array_equal(v, first[i]), w\n"
        "    rounds += 1\n"
        "    if open(sys.argv[2]).read() == 'done' and rounds > 1:\n"
        "        break\n"
        "print('rounds', rounds)\n",
        out, tmp_path / "flag")
    (tmp_path / "flag").write_text("go")
    assert reader.stdout.readline() == "ready\n"
    for i in range(6):
        source = other if i % 2 == 0 else model
        if i < 3:
            varn.convert_fasttext(source, out)
        else:
            code, _, err = finish(python(CONVERT["build_model"], source, out))
            assert code == 0, err
    (tmp_path / "flag").write_text("done")
    code, stdout, err = finish(reader)
    assert code == 0, err
    assert os.listdir(out.parent) == ["out.lw"]


@pytest.fixture(scope="module")
def small_disk(tmp_path_factory):
    """A 1 MB tmpfs, mounted for these tests (root only)."""
    with small_tmpfs(tmp_path_factory.mktemp("disk"), "1m") as where:
        yield where


@pytest.mark.parametrize("api", CONVERT)
def test_a_full_disk_fails_cleanly_and_frees_its_space(api, files, small_disk):
    model, old_out, old = files
    out = small_disk / "out.lw"
    out.write_bytes(old)
    free = os.statvfs(small_disk).f_bfree
    big = write_model(old_out.parent.parent / "in" / "big.bin", words=2000, buckets=20000)
    code, _, err = finish(python(CONVERT[api] if api != "convert_fasttext" else (
        "import errno, sys, varn\n"
        "try:\n"
        "    varn.convert_fasttext(sys.argv[1], sys.argv[2])\n"
        "except OSError as e:\n"
        "    assert (e.errno, e.strerror, e.filename) == (errno.ENOSPC, 'No space left on device', "
        "sys.argv[2]), repr(e)\n"
        "    sys.exit(7)\n"), big, out))
    if api == "build_model":
        assert code == 1 and "OSError: Cannot write " in err
    elif api == "convert_fasttext":
        assert code == 7, err
    else:
        assert code == 1 and err == f"varn: error: {out}: No space left on device\n"
    assert out.read_bytes() == old
    assert os.listdir(small_disk) == ["out.lw"]
    assert os.statvfs(small_disk).f_bfree == free
    out.unlink()


def test_permission_errors_name_the_file(files):
    """Run as an unprivileged user, since root may read and write anywhere."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    model, _, _ = files
    public = tempfile.mkdtemp(prefix="varn-perm-")  # reachable by that user
    try:
        os.chmod(public, 0o755)
        shutil.copy(model, os.path.join(public, "m.bin"))
        secret = os.path.join(public, "secret.bin")
        shutil.copy(model, secret)
        os.chmod(secret, 0o600)
        os.mkdir(os.path.join(public, "locked"), 0o755)
        script = (
            "import os, sys, varn\n"
            "os.setgid(65534)\n"
            "os.setuid(65534)\n"
            "for call, concerned in [\n"
            "        (lambda: varn.convert_fasttext('secret.bin', 'x.lw'), 'secret.bin'),\n"
            "        (lambda: varn.convert_fasttext('m.bin', 'locked/x.lw'), 'locked/x.lw'),\n"
            "        (lambda: varn._native._check_output('locked/x.lw'), 'locked/x.lw')]:\n"
            "    try:\n"
            "        call()\n"
            "    except PermissionError as e:\n"
            "        print(e.filename == concerned, e.strerror)\n"
        )
        code, out, err = finish(python(script, cwd=public))
        assert code == 0, err
        assert out == "True Permission denied\n" * 3
        assert sorted(os.listdir(public)) == ["locked", "m.bin", "secret.bin"]
    finally:
        shutil.rmtree(public)


@pytest.mark.parametrize("target, error, text", [
    ("missing/out.lw", FileNotFoundError, "No such file or directory"),
    ("model.bin/out.lw", NotADirectoryError, "Not a directory"),
    ("subdir", IsADirectoryError, "Is a directory"),
    ("/dev/null", varn.VarnError, "/dev/null: not a regular file (a character device)"),
    ("fifo", varn.VarnError, "not a regular file (a FIFO)"),
], ids=["missing-directory", "file-as-directory", "directory", "device", "fifo"])
def test_an_output_that_cannot_be_written_is_refused_before_any_work(
        target, error, text, files, tmp_path, monkeypatch):
    """The check every writer makes, made first: by the native primitive the
    quantization calls, and by convert and export before they read. Their
    input here is a FIFO no one writes to, which they would wait for."""
    model, _, _ = files
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    shutil.copy(model, "model.bin")
    os.mkdir("subdir")
    os.mkfifo("fifo")
    os.mkfifo("input")
    varn.convert_fasttext("model.bin", "model.lw")
    with pytest.raises(error, match=re.escape(text)):
        varn._native._check_output(target)
    script = (
        "import sys, varn\n"
        "for call in (lambda: varn.convert(sys.argv[1], sys.argv[3]),\n"
        "             lambda: varn.export(sys.argv[2], sys.argv[3], 'word2vec-text')):\n"
        "    try:\n"
        "        call()\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, e)\n"
    )
    code, out, err = finish(python(script, "input", "model.lw", target, cwd=work))
    assert code == 0, err
    lines = out.splitlines()
    assert len(lines) == 2 and all(line.startswith(error.__name__ + " ") for line in lines)
    assert all(text in line for line in lines)
    assert sorted(os.listdir(work)) == ["fifo", "input", "model.bin", "model.lw", "subdir"]
    varn._native._check_output("new.lw")  # a new file in a directory that may be written
    varn._native._check_output("model.lw")  # a file to replace
    assert not os.path.exists("new.lw")

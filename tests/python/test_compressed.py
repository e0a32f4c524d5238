"""Compressed and archived inputs, as users download them: real files (gensim's
test data, a fastText model trained here) compressed by the real tools
(gzip, pigz, bgzip, bzip2, xz, zstd, zip, tar), converted as a stream into the
same file the plain input converts to; damaged streams and archives refused
with the file, the place and the decompressor's reason, the old output kept;
standard input and binary file objects."""

import io
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import fasttext_models as fm
import varn

gensim_models = pytest.importorskip("gensim.models")
TEST_DATA = pathlib.Path(gensim_models.__file__).parent.parent / "test" / "test_data"

# gensim's files: a fastText model of an older release, word2vec binary,
# fastText's .vec, GloVe text.
GENSIM_INPUTS = ["lee_fasttext.bin", "euclidean_vectors.bin", "crime-and-punishment.vec",
                 "test_glove.txt"]


def run(*command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def to_file(command, path, out):
    """`command` (a list) run on `path`, its standard output written to `out`."""
    with open(out, "wb") as f:
        subprocess.run([*command, str(path)], check=True, stdout=f)
    return out


# How each tool wraps a file: (id, the command's name, the wrapper).
def gzip_(src, d):
    return to_file(["gzip", "-c"], src, d / "in.gz")


def pigz_(src, d):
    # Small independent blocks, as pigz writes for parallel decompressors.
    return to_file(["pigz", "-c", "-b", "32", "-i"], src, d / "in.gz")


def bgzip_(src, d):
    return to_file(["bgzip", "-c"], src, d / "in.gz")


def bzip2_(src, d):
    return to_file(["bzip2", "-c"], src, d / "in.bz2")


def xz_(src, d):
    return to_file(["xz", "-c"], src, d / "in.xz")


def zstd_(src, d):
    return to_file(["zstd", "-q", "-c"], src, d / "in.zst")


def zip_(src, d):
    run("zip", "-q", "-j", str(d / "in.zip"), str(src))
    return d / "in.zip"


def zip_stream(src, d):
    # zip reading its standard input writes sizes after the data (a data
    # descriptor), as zips made by streaming tools have them.
    with open(src, "rb") as f, open(d / "in.zip", "wb") as out:
        subprocess.run(["zip", "-q", "-", "-"], stdin=f, stdout=out, check=True)
    return d / "in.zip"


def zip64(src, d):
    # zip64 fields, as zip writes them for members of 4 GB and more, and
    # sizes after the data, from a stream.
    with open(src, "rb") as f, open(d / "in.zip", "wb") as out:
        subprocess.run(["zip", "-q", "-fz", "-", "-"], stdin=f, stdout=out, check=True)
    return d / "in.zip"


def tar_(src, d):
    run("tar", "cf", str(d / "in.tar"), "-C", str(src.parent), src.name)
    return d / "in.tar"


def long_name_tar(src, d, fmt):
    # A name of more than 100 bytes: GNU's long-name header, or pax's path
    # record.
    long = d / ("n" * 120)
    long.mkdir(exist_ok=True)
    shutil.copy(src, long / src.name)
    run("tar", "cf", str(d / "in.tar"), f"--format={fmt}", "-C", str(d), f"{long.name}/{src.name}")
    return d / "in.tar"


def tar_gnu_long_name(src, d):
    return long_name_tar(src, d, "gnu")


def tar_pax_long_name(src, d):
    return long_name_tar(src, d, "pax")


def tar_gz(src, d):
    run("tar", "czf", str(d / "in.tgz"), "-C", str(src.parent), src.name)
    return d / "in.tgz"


def tar_xz(src, d):
    run("tar", "cJf", str(d / "in.txz"), "-C", str(src.parent), src.name)
    return d / "in.txz"


def gz_in_tar(src, d):
    # A compressed member: gzip inside a tar.
    inner = gzip_(src, d)
    run("tar", "cf", str(d / "in.tar"), "-C", str(d), inner.name)
    return d / "in.tar"


def gzip_of_several_members(src, d):
    # Three gzip members one after another, as `cat a.gz b.gz` gives them.
    data = pathlib.Path(src).read_bytes()
    third = len(data) // 3
    parts = [data[:third], data[third:2 * third], data[2 * third:]]
    out = d / "in.gz"
    with open(out, "wb") as f:
        for i, part in enumerate(parts):
            (d / f"part{i}").write_bytes(part)
            f.write(subprocess.run(["gzip", "-c", str(d / f"part{i}")], check=True,
                                   capture_output=True).stdout)
    return out


WRAPPERS = [gzip_, gzip_of_several_members, pigz_, bgzip_, bzip2_, xz_, zstd_, zip_, zip_stream,
            zip64, tar_, tar_gnu_long_name, tar_pax_long_name, tar_gz, tar_xz, gz_in_tar]


def plain_conversion(src, d):
    out = d / "plain.lw"
    varn.convert(src, out)
    return out.read_bytes()


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A fastText model trained here (its plain conversion is mapped)."""
    d = tmp_path_factory.mktemp("trained")
    fm.write_corpus(d / "corpus.txt", tokens=4000)
    fm.train(d / "corpus.txt", d / "model.bin", dim=8, epoch=1, bucket=2000)
    return d / "model.bin"


@pytest.mark.parametrize("wrap", WRAPPERS, ids=[w.__name__.strip("_") for w in WRAPPERS])
def test_a_wrapped_file_converts_to_the_plain_conversion(tmp_path, wrap):
    for name in GENSIM_INPUTS:
        d = tmp_path / name
        d.mkdir()
        src = d / name
        shutil.copy(TEST_DATA / name, src)
        wrapped = wrap(src, d)
        out = d / "wrapped.lw"
        varn.convert(wrapped, out)
        assert out.read_bytes() == plain_conversion(src, d), (name, wrapped.name)


@pytest.mark.parametrize("wrap", [gzip_, zstd_, zip_], ids=["gzip", "zstd", "zip"])
def test_a_wrapped_trained_model_has_the_vectors_of_its_mapped_conversion(tmp_path, trained, wrap):
    # The plain model is converted from a mapping of the file, the wrapped
    # one read as a stream: the files hold the same words and vectors.
    wrapped = wrap(trained, tmp_path)
    varn.convert(wrapped, tmp_path / "wrapped.lw")
    varn.convert(trained, tmp_path / "plain.lw")
    a, b = varn.load(tmp_path / "wrapped.lw"), varn.load(tmp_path / "plain.lw")
    assert list(a.vocab) == list(b.vocab)
    words = list(a.vocab) + ["unseenword", "zzqx"]
    np.testing.assert_array_equal(a.lookup(words)[0], b.lookup(words)[0])
    np.testing.assert_array_equal(a.norms, b.norms)


VEC = TEST_DATA / "crime-and-punishment.vec"


def damaged(kind, src=VEC):
    """A maker of a damaged input of `kind` from `src`, in directory d."""

    def flip(data, at):
        data = bytearray(data)
        data[at] ^= 0x55
        return bytes(data)

    def make(d):
        if kind == "cut short":
            data = src.read_bytes()
            return data[:len(data) * 3 // 4]
        gz = gzip_(src, d).read_bytes()
        if kind == "gzip truncated early":
            return gz[:len(gz) // 4]
        if kind == "gzip truncated late":
            return gz[:-3]
        if kind == "gzip bad CRC":
            return flip(gz, len(gz) - 6)
        if kind == "gzip flipped byte":
            return flip(gz, len(gz) // 2)
        if kind == "gzip trailing garbage":
            return gz + b"not gzip"
        if kind == "xz flipped byte":
            return flip(xz_(src, d).read_bytes(), 200)
        if kind == "zstd truncated":
            return zstd_(src, d).read_bytes()[:-10]
        if kind == "bzip2 flipped byte":
            return flip(bzip2_(src, d).read_bytes(), 500)
        if kind.startswith("tar"):
            t = tar_(src, d).read_bytes()
            return flip(t, 10) if kind == "tar bad checksum" else t[:5000]
        z = zip_(src, d).read_bytes()
        if kind == "zip bad CRC":
            return flip(z, 14)  # the local header's CRC-32
        if kind == "zip lying size":
            return flip(z, 18)  # the local header's compressed size
        if kind == "zip flipped byte":
            return flip(z, len(z) // 2)
        if kind == "zip truncated":
            return z[:len(z) // 2]
        raise AssertionError(kind)

    return make


# (kind of damage, what the message says besides the file's name; MEMBER
# the name of the damaged file in an archive)
DAMAGED = [
    ("cut short", r"(Cannot read embeddings: the file ends too early|Invalid file format at "
     r"line \d+)"),
    ("gzip truncated early", r"gzip data ends early, within a stream \(at compressed byte \d+\)"),
    ("gzip truncated late", r"gzip data ends early"),
    ("gzip bad CRC", r"gzip data is damaged at compressed byte \d+: incorrect checksum"),
    ("gzip flipped byte", r"gzip data is damaged at compressed byte \d+"),
    ("gzip trailing garbage", r"data after the end of the gzip stream"),
    ("xz flipped byte", r"xz data is damaged at compressed byte \d+"),
    ("zstd truncated", r"zstd data ends early"),
    ("bzip2 flipped byte", r"bzip2 data is damaged at compressed byte \d+"),
    ("zip bad CRC", r"zip archive is damaged at its byte \d+: member MEMBER's CRC-32 is "
     r"0x[0-9a-f]{8}, but its data's is 0x[0-9a-f]{8}"),
    ("zip lying size", r"zip archive is damaged at its byte \d+: member MEMBER's "
     r"(data runs past its stored compressed size|stored compressed size is \d+ bytes, but its "
     r"data takes \d+)|no member's header where one should begin \(after member "
     r"MEMBER: its stored size may be wrong\)"),
    ("zip flipped byte", r"zip archive is damaged at its byte \d+: member MEMBER"),
    ("zip truncated", r"zip archive is damaged at its byte \d+: it ends inside member MEMBER"),
    ("tar bad checksum", r"tar archive is damaged at its byte 0: a header's checksum does not "
     r"match it"),
    ("tar truncated", r"tar archive is damaged at its byte \d+: it ends inside member MEMBER"),
]


@pytest.mark.parametrize("source", ["vec", "fasttext"])
@pytest.mark.parametrize("kind, message", DAMAGED, ids=[k for k, _ in DAMAGED])
def test_a_damaged_stream_is_refused_and_the_old_output_kept(tmp_path, trained, kind, message,
                                                             source):
    # The .vec is read into memory before anything is written; the fastText
    # model's matrix goes into the new output as it arrives, the damage
    # found inside it or after it, at the stream's end.
    src = VEC if source == "vec" else trained
    message = message.replace("MEMBER", re.escape(src.name))
    bad = tmp_path / "bad.in"
    bad.write_bytes(damaged(kind, src)(tmp_path))
    out = tmp_path / "out.lw"
    out.write_bytes(b"old output")
    with pytest.raises(varn.VarnError, match=r"^" + str(bad) + ": .*" + message):
        varn.convert(bad, out)
    # Through a pipe too: the same error, without a size to go by.
    with open(bad, "rb") as f, pytest.raises(varn.VarnError, match=message):
        varn.convert(io.BufferedReader(io.BytesIO(f.read())), out)
    assert out.read_bytes() == b"old output"
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("in.")) == [
        "bad.in", "out.lw"]


def test_malformed_content_inside_a_stream_names_the_byte_of_the_data_inside(tmp_path):
    d = tmp_path
    src = d / "bad.bin"
    data = bytearray((TEST_DATA / "euclidean_vectors.bin").read_bytes())
    src.write_bytes(bytes(data[:len(data) // 2]))
    wrapped = gzip_(src, d)
    with pytest.raises(varn.VarnError, match=r"at byte \d+: .*\(in the gzip-decompressed data\)"):
        varn.convert(wrapped, d / "out.lw")
    with pytest.raises(varn.VarnError, match=r"of member bad.bin of the zip archive"):
        varn.convert(zip_(src, d), d / "out.lw", format="fasttext")


def test_archive_members_are_chosen_by_name_and_listed_when_they_cannot_be(tmp_path):
    d = tmp_path
    a, b = d / "a.vec", d / "b.txt"
    shutil.copy(VEC, a)
    shutil.copy(TEST_DATA / "test_glove.txt", b)
    (d / "empty").write_bytes(b"")
    run("zip", "-q", "-j", str(d / "two.zip"), str(a), str(b), str(d / "empty"))
    run("tar", "czf", str(d / "two.tgz"), "-C", str(d), "a.vec", "b.txt")
    out = d / "out.lw"
    listed = r"a.vec \(16.8 kB\), b.txt \(\d+(\.\d)? (bytes|kB)\)"
    for archive in ["two.zip", "two.tgz"]:
        out.write_bytes(b"old output")
        with pytest.raises(varn.VarnError, match=f"its files are {listed}.*--member NAME"):
            varn.convert(d / archive, out)
        with pytest.raises(varn.VarnError, match=f"the member 'c.vec' .*: its files are {listed}"):
            varn.convert(d / archive, out, member="c.vec")
        # A stream: the members are seen as they come.
        with open(d / archive, "rb") as f, pytest.raises(varn.VarnError, match=listed):
            varn.convert(io.BufferedReader(io.BytesIO(f.read())), out)
        assert out.read_bytes() == b"old output"
        varn.convert(d / archive, out, member="b.txt")
        assert out.read_bytes() == plain_conversion(b, d)

    run("zip", "-q", "-j", str(d / "one.zip"), str(a))
    run("zip", "-q", "-d", str(d / "one.zip"), "a.vec")  # zip leaves an empty archive
    with pytest.raises(varn.VarnError, match="empty: it holds no file"):
        varn.convert(d / "one.zip", out)
    run("zip", "-q", "-j", str(d / "nested.zip"), str(d / "two.zip"))
    with pytest.raises(varn.VarnError, match="zip archive inside an archive"):
        varn.convert(d / "nested.zip", out)
    assert out.read_bytes() == plain_conversion(b, d)


def test_standard_input_and_file_objects(tmp_path):
    d = tmp_path
    src = d / "in.vec"
    shutil.copy(VEC, src)
    plain = plain_conversion(src, d)
    gz = gzip_(src, d)
    out = d / "out.lw"
    with open(gz, "rb") as f:
        subprocess.run([sys.executable, "-m", "varn", "convert", "-", str(out), "-q"], stdin=f,
                       check=True)
    assert out.read_bytes() == plain
    # Text vectors without magic bytes: the format is told from the data.
    with open(src, "rb") as f:
        subprocess.run([sys.executable, "-m", "varn", "convert", "-", str(out), "-q",
                        "--format", "word2vec-text"], stdin=f, check=True)
    assert out.read_bytes() == plain
    for stream in [open(gz, "rb"), io.BytesIO(gz.read_bytes()), open(src, "rb")]:
        os.remove(out)
        with stream:
            varn.convert(stream, out)
        assert out.read_bytes() == plain

    class Failing(io.RawIOBase):
        def __init__(self):
            self.data = io.BytesIO(gz.read_bytes())

        def readable(self):
            return True

        def read(self, n=-1):
            got = self.data.read(min(n, 1000))
            if self.data.tell() > 3000:
                raise ConnectionResetError("the download broke")
            return got

    with pytest.raises(ConnectionResetError, match="the download broke"):
        varn.convert(Failing(), out)
    assert out.read_bytes() == plain
    with pytest.raises(TypeError, match="binary file object"):
        varn.convert(io.StringIO("text"), out)


def test_formats_lists_the_compressions_and_archives():
    listing = subprocess.run([sys.executable, "-m", "varn", "formats"], check=True,
                             capture_output=True, text=True).stdout
    for name, _ in varn.formats() + varn.containers():
        assert f"  {name} " in listing
    assert [name for name, _ in varn.containers()] == ["gzip", "bzip2", "xz", "zstd", "zip", "tar"]


def test_progress_counts_bytes_read_and_written_and_a_raising_callback_keeps_old_output(tmp_path):
    # Vectors of random digits, so that gzip leaves several megabytes (the
    # reads and writes are reported every 4 MB).
    rng = np.random.default_rng(5)
    rows = rng.random((50_000, 40))
    src = tmp_path / "big.vec"
    with open(src, "w") as f:
        f.write(f"{len(rows)} {rows.shape[1]}\n")
        for i, row in enumerate(rows):
            f.write(f"w{i} " + " ".join(f"{x:.7f}" for x in row) + "\n")
    gz = to_file(["gzip", "-1", "-c"], src, tmp_path / "big.vec.gz")
    out = tmp_path / "out.lw"
    seen = []
    varn._convert_observed(gz, out, None, lambda *a: seen.append(a), False, "strict", None,
                           units=True)
    # The compressed bytes read against the file's size, then the bytes of
    # the output written against its size, each up to its total.
    for stage, size in [("Reading", os.path.getsize(gz)), ("Writing", os.path.getsize(out))]:
        counts = [a[1:] for a in seen if len(a) == 3 and a[0].startswith(stage)]
        assert size > 8 << 20 and len(counts) >= 2
        assert all(total == size and 0 < done <= size for done, total in counts)
        assert [d for d, _ in counts] == sorted(d for d, _ in counts) and counts[-1][0] == size
    assert out.read_bytes() == plain_conversion(src, tmp_path)

    class Stop(Exception):
        pass

    for stage in ["Reading", "Writing", "Done"]:
        out.write_bytes(b"old output")

        def progress(line, stage=stage):
            if line.startswith(stage):
                raise Stop(line)

        with pytest.raises(Stop):
            varn.convert(gz, out, progress=progress)
        assert out.read_bytes() == b"old output"


def test_ctrl_c_while_a_compressed_stream_is_read_keeps_the_old_output(tmp_path):
    import signal

    from children import finish, has_open, python, wait_until, write_model

    model = write_model(tmp_path / "m.bin", buckets=20000)
    data = gzip_(pathlib.Path(model), tmp_path).read_bytes()
    out = tmp_path / "out.lw"
    out.write_bytes(b"old output")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = python("import sys\nfrom varn.cli import main\n"
                  "sys.exit(main(['convert', '-q', sys.argv[1], sys.argv[2]]))\n", fifo, out)
    wait_until(lambda: has_open(proc.pid, fifo), "the child has opened the FIFO")
    with open(fifo, "wb") as writer:
        writer.write(data[: len(data) // 2])
        writer.flush()
        proc.send_signal(signal.SIGINT)
        code, _, err = finish(proc)
        try:
            writer.close()
        except BrokenPipeError:
            pass
    assert code == 130 and "varn: error: interrupted" in err
    assert out.read_bytes() == b"old output"
    assert os.listdir(tmp_path).count("out.lw") == 1

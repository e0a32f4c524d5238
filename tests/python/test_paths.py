"""Paths that name something other than a file to load: a NUL character
that would cut the path short, FIFOs and devices. Whatever could block runs
in a child process with a timeout."""

import os

import pytest

import _varn
import varn
from children import finish, python, varn_cli, write_model


@pytest.mark.parametrize("call", [
    lambda model, bad, out: _varn.LwModel(bad),
    lambda model, bad, out: _varn.build_model(model, bad),
    lambda model, bad, out: _varn.build_model(bad, out),
    lambda model, bad, out: varn.load(bad),
    lambda model, bad, out: varn.convert_fasttext(model, bad),
    lambda model, bad, out: varn.convert_fasttext(bad, out),
], ids=["LwModel", "build_model output", "build_model input", "load", "convert_fasttext output",
        "convert_fasttext input"])
def test_a_nul_character_in_a_path_is_refused(call, tmp_path, capfd):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"keep")
    model = write_model(tmp_path / "m.bin")
    with pytest.raises(ValueError, match="embedded null byte"):
        call(model, str(victim) + "\0.lw", str(tmp_path / "out.lw"))
    assert victim.read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == ["m.bin", "victim.txt"]
    assert capfd.readouterr().out == ""


LOAD = {
    "varn.load": "import sys, varn\n"
                 "try:\n    varn.load(sys.argv[1])\n"
                 "except Exception as e:\n    print(type(e).__name__, e)",
    "_varn.LwModel": "import sys, _varn\n"
                     "try:\n    _varn.LwModel(sys.argv[1])\n"
                     "except BaseException as e:\n    print(type(e).__name__, e)",
}


@pytest.mark.parametrize("api", LOAD)
@pytest.mark.parametrize("kind", ["FIFO", "device"])
def test_loads_refuse_anything_but_a_regular_file_at_once(api, kind, tmp_path):
    """A FIFO without a writer used to block the load in open() for good."""
    if kind == "FIFO":
        path, what = tmp_path / "fifo", "a FIFO"
        os.mkfifo(path)
    else:
        path, what = "/dev/zero", "a character device"
    code, out, err = finish(python(LOAD[api], path))
    assert code == 0, err
    if api == "varn.load":
        assert out == f"VarnError {path}: not a regular file ({what})\n"
    else:
        assert out == ("InternalFault Embedding file missing, run fetch-data.sh: Custom { kind: "
                       f'InvalidInput, error: "not a regular file ({what})" }}\n')


def test_cli_refuses_a_fifo_in_one_line(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code, out, err = finish(varn_cli("info", fifo))
    assert code == 1
    assert err == f"varn: error: {fifo}: not a regular file (a FIFO)\n"

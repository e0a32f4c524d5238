"""The _varn module's face: loading, lookups, eval output, argument errors."""

import subprocess
import sys

import numpy as np
import pytest

import _varn
from lwfile import simple_file
from support import InternalFault


def test_module_attributes():
    assert _varn.__all__ == ["LwModel", "build_model"]
    assert _varn.build_model.__module__ == "_varn"
    assert _varn.build_model.__text_signature__ == "(input_path, output_path)"
    assert _varn.LwModel.__name__ == _varn.LwModel.__qualname__ == "LwModel"
    assert _varn.LwModel.load_embedding.__text_signature__ == "($self, sentence, a)"
    assert _varn.LwModel.eval.__text_signature__ == "($self, haystack)"
    assert _varn.LwModel.get_dims.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        type("Sub", (_varn.LwModel,), {})


@pytest.mark.parametrize("module", ["_varn", "varn._native"])
def test_only_the_initialiser_is_exported(module):
    """Every other symbol stays in the module: two extensions carrying
    different versions of one library (the TOML parser, the C++ library's
    inline code) must never bind to each other's."""
    import importlib
    import shutil

    if shutil.which("nm") is None:
        pytest.skip("nm (binutils) is not installed")
    path = importlib.import_module(module).__file__
    listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout
    names = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert names == ["PyInit_" + module.rsplit(".", 1)[-1]]


def test_internal_fault_is_not_an_exception():
    assert issubclass(InternalFault, BaseException)
    assert not issubclass(InternalFault, Exception)
    assert "BaseException" in InternalFault.__doc__


def test_known_and_unknown_words(simple_path):
    path, matrix = simple_path
    model = _varn.LwModel(path)
    assert model.get_dims() == 4
    for row, word in enumerate(["hello", "wörld", ""]):
        out = np.full(4, 7.0, dtype=np.float32)
        assert model.load_embedding(word, out) is True
        np.testing.assert_array_equal(out, matrix[row])
    out = np.full(4, 7.0, dtype=np.float32)
    assert model.load_embedding("Hello", out) is False
    np.testing.assert_array_equal(out, np.full(4, 7.0))


@pytest.mark.parametrize(
    "shape, make_view",
    [
        (8, lambda a: a[::2]),
        (4, lambda a: a[::-1]),
        ((4, 3), lambda a: a[:, 1]),
        (12, lambda a: a[11:0:-3]),
    ],
    ids=["step2", "reversed", "column", "negative-step3"],
)
def test_strided_targets_are_written_through_their_strides(simple_path, shape, make_view):
    path, matrix = simple_path
    model = _varn.LwModel(path)
    base = np.zeros(shape, dtype=np.float32)
    assert model.load_embedding("wörld", make_view(base))
    expected = np.zeros(shape, dtype=np.float32)
    make_view(expected)[:] = matrix[1]
    np.testing.assert_array_equal(base, expected)


def test_wrong_length_faults_even_for_unknown_words(simple_path):
    model = _varn.LwModel(simple_path[0])
    for word in ["hello", "no-such-word"]:
        with pytest.raises(InternalFault) as info:
            model.load_embedding(word, np.zeros(3, dtype=np.float32))
        msg = str(info.value)
        assert "Embeddings have 4 dimensions, whereas target array has 3" in msg
        assert msg.endswith("left: 3\n right: 4")


def test_read_only_target_is_refused(simple_path):
    model = _varn.LwModel(simple_path[0])
    frozen = np.frombuffer(bytes(16), dtype=np.float32)
    with pytest.raises(ValueError, match="argument 'a': array is not writeable"):
        model.load_embedding("hello", frozen)


@pytest.mark.parametrize(
    "array, message",
    [
        (np.zeros(4, dtype=np.float64), "argument 'a': type mismatch:\n from=float64, to=float32"),
        (np.zeros((2, 2), dtype=np.float32),
         "argument 'a': dimensionality mismatch:\n from=2, to=1"),
        (np.zeros(4, dtype=">f4"), "argument 'a': type mismatch:\n from=>f4, to=float32"),
        ([0.0] * 4, "argument 'a': 'list' object cannot be converted to 'numpy.ndarray'"),
    ],
)
def test_array_argument_errors(simple_path, array, message):
    model = _varn.LwModel(simple_path[0])
    with pytest.raises(TypeError) as info:
        model.load_embedding("hello", array)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.load_embedding("a"),
         "LwModel.load_embedding() missing 1 required positional argument: 'a'"),
        (lambda m: m.load_embedding(),
         "LwModel.load_embedding() missing 2 required positional arguments: 'sentence' and 'a'"),
        (lambda m: m.load_embedding("a", None, 3),
         "LwModel.load_embedding() takes 2 positional arguments but 3 were given"),
        (lambda m: m.eval("a", "b"),
         "LwModel.eval() takes 1 positional arguments but 2 were given"),
        (lambda m: m.eval(word="a"), "LwModel.eval() got an unexpected keyword argument 'word'"),
        (lambda m: m.load_embedding("a", sentence="b"),
         "LwModel.load_embedding() got multiple values for argument 'sentence'"),
        (lambda m: m.eval(b"hello"),
         "argument 'haystack': 'bytes' object cannot be converted to 'str'"),
        (lambda m: m.load_embedding(1, np.zeros(4, np.float32)),
         "argument 'sentence': 'int' object cannot be converted to 'str'"),
        (lambda m: _varn.LwModel(),
         "LwModel.__new__() missing 1 required positional argument: 'embeddings_path'"),
        (lambda m: _varn.LwModel("a", "b"),
         "LwModel.__new__() takes 1 positional arguments but 2 were given"),
        (lambda m: _varn.build_model("a"),
         "build_model() missing 1 required positional argument: 'output_path'"),
        (lambda m: _varn.build_model(b"in.bin", "out.bin"),
         "argument 'input_path': 'bytes' object cannot be converted to 'str'"),
    ],
)
def test_argument_errors(simple_path, call, message):
    model = _varn.LwModel(simple_path[0])
    with pytest.raises(TypeError) as info:
        call(model)
    assert str(info.value) == message


def test_get_dims_takes_no_arguments(simple_path):
    model = _varn.LwModel(simple_path[0])
    with pytest.raises(TypeError, match="takes no arguments"):
        model.get_dims(1)


def test_keywords_and_unicode(simple_path):
    model = _varn.LwModel(embeddings_path=simple_path[0])
    out = np.zeros(4, dtype=np.float32)
    assert model.load_embedding(a=out, sentence="wörld")
    with pytest.raises(UnicodeEncodeError):
        model.load_embedding("\ud800", out)


def test_path_objects_are_refused(simple_path, tmp_path):
    import pathlib

    with pytest.raises(TypeError) as info:
        _varn.LwModel(pathlib.Path(simple_path[0]))
    assert str(info.value).startswith("argument 'embeddings_path': ")


def test_missing_file_and_bad_magic(tmp_path):
    with pytest.raises(InternalFault) as info:
        _varn.LwModel(str(tmp_path / "missing"))
    assert str(info.value).startswith("Embedding file missing, run fetch-data.sh: ")
    assert "NotFound" in str(info.value)

    bad = tmp_path / "bad"
    bad.write_bytes(b"abcd" + bytes(20))
    with pytest.raises(InternalFault) as info:
        _varn.LwModel(str(bad))
    assert str(info.value).endswith("""Format("Expected 'LxWv' as magic, got: abcd")""")


def eval_output(capfd, model, word):
    capfd.readouterr()
    assert model.eval(word) is None
    return capfd.readouterr().out


def test_eval_prints_debug_form(tmp_path, capfd):
    matrix = np.array([[0.1, -0.25, 3.0], [1e-5, 2e16, -0.0]], dtype=np.float32)
    path = simple_file(["a", "b"], matrix).write(tmp_path / "f.lw")
    model = _varn.LwModel(path)
    assert eval_output(capfd, model, "a") == (
        "[0.1, -0.25, 3.0], shape=[3], strides=[1], layout=CFcf (0xf), const ndim=1\n"
    )
    assert eval_output(capfd, model, "b").startswith("[1e-5, 2e16, -0.0], shape=[3]")
    assert eval_output(capfd, model, "zzz") == ""


def test_eval_writes_to_fd_1_not_sys_stdout(tmp_path):
    path = simple_file(["a"], np.array([[1.0, 2.0]], dtype=np.float32)).write(tmp_path / "f.lw")
    code = (
        "import io, sys, _varn\n"
        "sys.stdout = io.StringIO()\n"
        f"_varn.LwModel({path!r}).eval('a')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "[1.0, 2.0], shape=[2], strides=[1], layout=CFcf (0xf), const ndim=1\n"


def test_second_initialisation_raises_import_error():
    code = (
        "import sys, importlib, _varn\n"
        "del sys.modules['_varn']\n"
        "try:\n"
        "    importlib.import_module('_varn')\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("ImportError")


def test_wrong_receiver():
    with pytest.raises(TypeError):
        _varn.LwModel.get_dims(5)


def test_no_warnings_on_import_and_first_array_use(simple_path):
    code = (
        "import numpy as np, _varn\n"
        f"m = _varn.LwModel({simple_path[0]!r})\n"
        "a = np.zeros(4, dtype=np.float32)\n"
        "assert m.load_embedding('hello', a)\n"
        "try:\n"
        "    m.load_embedding('hello', [1])\n"
        "except TypeError:\n"
        "    pass\n"
    )
    subprocess.run([sys.executable, "-W", "error", "-c", code], check=True)

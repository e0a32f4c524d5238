// varn.convert and varn.convert_fasttext: the conversions, run without the
// interpreter lock and stoppable from Python, the list of input formats,
// and the check of an output path that every writer makes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace varn::py::pkg {

// convert_fasttext(input_path, output_path, progress=None), a
// METH_FASTCALL | METH_KEYWORDS module function.
PyObject* convert_fasttext(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

// convert(input_path, output_path, format=None, progress=None,
// supervised=False), a METH_FASTCALL | METH_KEYWORDS module function.
PyObject* convert(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// formats(), a METH_NOARGS module function.
PyObject* formats(PyObject* module, PyObject* unused);
// _containers(), a METH_NOARGS module function.
PyObject* containers(PyObject* module, PyObject* unused);

// _check_output(path), a METH_O module function: None when a file could be
// written at `path` now, else the error its writer would raise (OSError
// with errno and the path, or VarnError for a path that names a directory,
// a device or a FIFO), without creating anything. Lets an operation refuse
// an output before any work.
PyObject* check_output(PyObject* module, PyObject* path);

// _same_file(input, output), a METH_FASTCALL module function: whether
// `output` names the file at `input`, by the check the conversions refuse
// their output with (compat's refuse_same_file); False when `input` cannot
// be opened as a regular file or `output` does not exist.
PyObject* same_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// _copy_file(input, output) and _write_file(path, data), METH_FASTCALL
// module functions: a copy of a file, and a file of the bytes given, both
// through the atomic output (compat/copy.h), the interpreter lock released.
PyObject* copy_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* write_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The docstrings, with the text signatures.
extern const char copy_file_doc[];
extern const char write_file_doc[];
extern const char convert_fasttext_doc[];
extern const char convert_doc[];
extern const char formats_doc[];
extern const char containers_doc[];
extern const char check_output_doc[];
extern const char same_file_doc[];

}  // namespace varn::py::pkg

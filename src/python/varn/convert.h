// varn.convert and varn.convert_fasttext: the conversions, run without the
// interpreter lock and stoppable from Python, and the list of input formats.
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

// The docstrings, with the text signatures.
extern const char convert_fasttext_doc[];
extern const char convert_doc[];
extern const char formats_doc[];

}  // namespace varn::py::pkg

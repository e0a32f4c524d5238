// varn.convert_fasttext: the fastText conversion, run without the
// interpreter lock and stoppable from Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace varn::py::pkg {

// convert_fasttext(input_path, output_path, progress=None), a
// METH_FASTCALL | METH_KEYWORDS module function.
PyObject* convert_fasttext(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

// Its docstring, with the text signature.
extern const char convert_fasttext_doc[];

}  // namespace varn::py::pkg

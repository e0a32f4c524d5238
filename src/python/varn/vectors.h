// The export of an embeddings file's known words to the word2vec formats:
// runs without the interpreter lock and stops on Ctrl-C or a raising
// progress callback. (Word vectors come in through convert(), convert.h.)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace varn::py::pkg {

// export(input_path, output_path, format, progress=None), with format
// "word2vec-binary" or "word2vec-text".
PyObject* export_vectors(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
extern const char export_vectors_doc[];

}  // namespace varn::py::pkg

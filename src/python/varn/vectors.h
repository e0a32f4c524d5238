// Word vectors in and out: the conversion of word2vec binary and text
// vectors (word2vec text, fastText .vec, GloVe) and the export of an
// embeddings file's known words to the word2vec formats. Both run without
// the interpreter lock and stop on Ctrl-C or a raising progress callback.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace varn::py::pkg {

// _convert_vectors(input_path, output_path, format, progress=None), with
// format "word2vec-binary", "word2vec-text" or "glove".
PyObject* convert_vectors(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
extern const char convert_vectors_doc[];

// export(input_path, output_path, format, progress=None), with format
// "word2vec-binary" or "word2vec-text".
PyObject* export_vectors(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
extern const char export_vectors_doc[];

}  // namespace varn::py::pkg

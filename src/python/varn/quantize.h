// The native primitives of varn.quantize (python/varn/_quantize.py): a view
// of a dense file's whole matrix, which the encoder reads in batches, the
// unit scaling of its rows, the writer of the quantized file, and the
// writer of the pruned file of varn.compress (python/varn/_compress.py).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace varn::py::pkg {

// _dense_rows(embeddings): the whole matrix of a dense file (word rows,
// then subword rows) as a read-only float32 array over the file's mapping,
// which keeps the instance alive; TypeError for a quantized file.
PyObject* dense_rows(PyObject* module, PyObject* arg);

// _normalize_rows(rows): scales the rows of a writable float32 2-D array to
// unit length in place, as the conversions scale rows; returns their norms.
PyObject* normalize_rows(PyObject* module, PyObject* arg);

// _write_quantized(embeddings, output, codebooks, codes, projection, norms,
// info, progress=None): writes the quantized file (see quantize.cc).
PyObject* write_quantized(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);

// _write_compressed(embeddings, output, words, ngrams, indices, storage,
// word_norms, info, progress=None): writes the pruned file of varn.compress
// (see quantize.cc).
PyObject* write_compressed(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

}  // namespace varn::py::pkg

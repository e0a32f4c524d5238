// The varn.Embeddings and varn.Vocab types.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace varn::py::pkg {

// Creates the types and adds Embeddings and Vocab to `module`; false with
// the Python error set on failure.
bool add_embeddings_types(PyObject* module);

}  // namespace varn::py::pkg

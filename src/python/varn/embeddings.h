// varn._native.Embeddings: the native base of varn.Embeddings.
//
// It holds the loaded file and answers the calls that need native speed or
// the file's memory: the single and batch lookups, `in`, similarity, the
// kinds, shape, norms, the metadata text and the words by row. The Python
// subclass (python/varn/_embeddings.py) adds everything else; the slots and
// methods it inherits are called straight from the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "embeddings/mmap/mmap_embeddings.h"
#include "index/graph.h"
#include "index/indexed_file.h"

namespace varn::py::pkg {

// Creates the type and adds it to `module` as Embeddings; false with the
// Python error set on failure.
bool add_embeddings_type(PyObject* module);

// The loaded file of `obj`, an instance of the type (or of a subclass such
// as varn.Embeddings); nullptr with TypeError set, naming the argument
// `param`, for any other object.
const LoadedEmbeddings* loaded_embeddings(PyObject* obj, const char* param);

// The graph index of `obj`, an instance loaded_embeddings() accepted: the
// graph, or none and why.
const GraphLookup& loaded_index(PyObject* obj);
// Whether the word table of `obj`'s file was used, or why not.
const WordTableStatus& loaded_word_table(PyObject* obj);

}  // namespace varn::py::pkg

// The primitives of varn.build_index and of the Index view: the graph index
// of a file (index/), its parameters, its check, and the writer of a file
// with a new graph.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace varn::py::pkg {

// _index_info(embeddings): None when the file has no index section; else a
// dict of the graph's parameters, or {"problem": why} when the section
// cannot be used.
PyObject* index_info(PyObject* module, PyObject* arg);
// _word_table_info(embeddings): None when the file has no word table; else
// {'words': count, 'bytes': section bytes} when its vocabulary is mapped
// from the table, or {'problem': why} when the table was not used.
PyObject* word_table_info(PyObject* module, PyObject* arg);

// _check_index(embeddings): checks every node of the graph (their layers,
// slots and neighbour ids); None, or VarnError naming the first fault.
PyObject* check_index(PyObject* module, PyObject* arg);

// _index_arrays(embeddings): (offsets, neighbours, layer_starts, levels) as
// read-only arrays over the mapped section (they keep `embeddings` alive).
PyObject* index_arrays(PyObject* module, PyObject* arg);

// _write_index(embeddings, output, offsets, neighbours, layer_starts,
// levels, entry_point, m, ef_construction, progress): writes the file of
// `embeddings` with the graph given at `output`.
PyObject* write_index(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace varn::py::pkg

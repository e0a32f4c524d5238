/*
 * Exposes the graph index and word table of a loaded file to Python, and writes a file with a
 * graph supplied as NumPy arrays. The reading functions first let loaded_embeddings check the
 * argument, because the lookups that follow accept only an object it has passed. They then report
 * the state, check the graph or wrap its memory without copying. write_index goes the other way:
 * it converts and checks its arguments, assembles a GraphView that borrows the arrays, and passes
 * it to the writer. All of them run inside guard with kFaults.
 */
#include "python/varn/index.h"

#include <optional>
#include <string>
#include <variant>

#include "index/graph.h"
#include "index/indexed_file.h"
#include "python/args.h"
#include "python/arrays.h"
#include "python/boundary.h"
#include "python/varn/embeddings.h"
#include "python/varn/errors.h"
#include "python/varn/writers.h"

namespace varn::py::pkg {

namespace {

// `arg` as a C-ordered one-dimensional array of `type` (a new reference);
// nullptr with the error set otherwise.
PyObject* vector_array(PyObject* arg, int type, const char* param) {
  // An array that already has the right type and layout is used as it is; anything else is
  // converted into a new one. FORCECAST makes NumPy cast other element types instead of refusing
  // them.
  PyObject* array = PyArray_FROM_OTF(arg, type, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST);
  if (!array) return nullptr;
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array)) != 1) {
    Py_DECREF(array);
    return PyErr_Format(PyExc_ValueError, "argument '%s': expected one dimension", param);
  }
  return array;
}

// The span borrows the array's memory, so `array` must outlive it. T has to match the NumPy type
// the array was made with, and reading dimension 0 relies on vector_array having checked that
// there is exactly one.
template <class T>
std::span<const T> span_of(const Owned& array) {
  return {static_cast<const T*>(PyArray_DATA(array.array())),
          static_cast<size_t>(PyArray_DIM(array.array(), 0))};
}

// Wraps `data` without copying. `owner` becomes the array's base object, so the memory stays valid
// while the array, or a view of it, is alive.
PyObject* read_only(PyObject* owner, int type, const void* data, size_t n) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  PyObject* array = PyArray_New(&PyArray_Type, 1, dims, type, nullptr, const_cast<void*>(data), 0,
                                NPY_ARRAY_C_CONTIGUOUS, nullptr);
  if (!array) return nullptr;
  PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array), NPY_ARRAY_WRITEABLE);
  // PyArray_SetBaseObject steals this reference even when it fails, so the error path below
  // releases only the array.
  Py_INCREF(owner);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) != 0) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

}  // namespace

PyObject* index_info(PyObject*, PyObject* arg) {
  return guard(kFaults, [&]() -> PyObject* {
    if (!loaded_embeddings(arg, "embeddings")) return nullptr;
    const GraphLookup& index = loaded_index(arg);
    // No graph has two meanings: an empty `problem` gives None, and a non-empty one says why the
    // section cannot be used.
    if (!index.graph) {
      if (index.problem.empty()) Py_RETURN_NONE;
      return Py_BuildValue("{s:s#}", "problem", index.problem.data(),
                           static_cast<Py_ssize_t>(index.problem.size()));
    }
    const GraphView& g = index.graph->view();
    return Py_BuildValue("{s:I,s:I,s:K,s:I,s:K,s:K,s:K}", "m", g.params.m, "ef_construction",
                         g.params.ef_construction, "nodes",
                         static_cast<unsigned long long>(g.nodes), "layers", g.top_layer + 1,
                         "entry_point", static_cast<unsigned long long>(g.entry_point), "slots",
                         static_cast<unsigned long long>(g.neighbours.size()), "bytes",
                         static_cast<unsigned long long>(index.graph->section_bytes()));
  });
}

PyObject* word_table_info(PyObject*, PyObject* arg) {
  return guard(kFaults, [&]() -> PyObject* {
    const LoadedEmbeddings* embeddings = loaded_embeddings(arg, "embeddings");
    if (!embeddings) return nullptr;
    const WordTableStatus& table = loaded_word_table(arg);
    // `found` is tested before `used`: a file without a table gives None, while a table that was
    // found but not used gives the reason.
    if (!table.found) Py_RETURN_NONE;
    if (!table.used) {
      return Py_BuildValue("{s:s#}", "problem", table.problem.data(),
                           static_cast<Py_ssize_t>(table.problem.size()));
    }
    return Py_BuildValue("{s:K,s:K}", "words",
                         static_cast<unsigned long long>(embeddings->vocab().words_len()), "bytes",
                         static_cast<unsigned long long>(table.section_bytes));
  });
}

PyObject* check_index(PyObject*, PyObject* arg) {
  return guard(kFaults, [&]() -> PyObject* {
    if (!loaded_embeddings(arg, "embeddings")) return nullptr;
    const GraphLookup& index = loaded_index(arg);
    if (!index.graph) return raise_varn_error("the file has no usable graph index");
    // Raising needs the interpreter lock, which is released during the check. The failure is kept
    // here and raised only after the inner block has ended and the lock is held again.
    std::optional<Error> failure;
    {
      WithoutGil nogil;
      if (auto checked = check_graph(index.graph->view()); !checked.ok()) {
        failure = std::move(checked).error();
      }
    }
    if (failure) return raise_varn_error(failure->display());
    Py_RETURN_NONE;
  });
}

PyObject* index_arrays(PyObject*, PyObject* arg) {
  return guard(kFaults, [&]() -> PyObject* {
    if (!loaded_embeddings(arg, "embeddings")) return nullptr;
    const GraphLookup& index = loaded_index(arg);
    if (!index.graph) return raise_varn_error("the file has no usable graph index");
    ensure_numpy();
    const GraphView& g = index.graph->view();
    // Each Owned drops its reference when the function returns, which covers the early exits.
    // PyTuple_Pack takes references of its own, so the arrays survive in the tuple.
    Owned offsets(read_only(arg, NPY_UINT64, g.offsets.data(), g.offsets.size()));
    if (!offsets) return nullptr;
    Owned neighbours(read_only(arg, NPY_INT32, g.neighbours.data(), g.neighbours.size()));
    if (!neighbours) return nullptr;
    Owned starts(read_only(arg, NPY_UINT32, g.layer_starts.data(), g.layer_starts.size()));
    if (!starts) return nullptr;
    Owned levels(read_only(arg, NPY_UINT8, g.levels.data(), g.levels.size()));
    if (!levels) return nullptr;
    return PyTuple_Pack(4, offsets.get(), neighbours.get(), starts.get(), levels.get());
  });
}

PyObject* write_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"embeddings",      "output",  "offsets",     "neighbours",
                                        "layer_starts",    "levels",  "entry_point", "m",
                                        "ef_construction", "progress"};
    // All ten arguments are required. Those at 2 to 8 are converted here; the embeddings, the
    // output and the progress callable are left to WriterArgs.
    static const Signature sig{"_write_index()", names, 10, 10};
    PyObject* argv[10];
    WriterArgs call;
    if (!call.parse(sig, args, nargs, kwnames, argv)) return nullptr;
    Owned offsets(vector_array(argv[2], NPY_UINT64, "offsets"));
    if (!offsets) return nullptr;
    Owned neighbours(vector_array(argv[3], NPY_INT32, "neighbours"));
    if (!neighbours) return nullptr;
    Owned starts(vector_array(argv[4], NPY_UINT32, "layer_starts"));
    if (!starts) return nullptr;
    Owned levels(vector_array(argv[5], NPY_UINT8, "levels"));
    if (!levels) return nullptr;
    size_t entry_point, m, ef_construction;
    if (!to_count(argv[6], "entry_point", entry_point) || !to_count(argv[7], "m", m) ||
        !to_count(argv[8], "ef_construction", ef_construction)) {
      return nullptr;
    }
    // Checked while the values are still size_t, since both are narrowed to uint32_t below and a
    // larger one would silently lose its high bits.
    if (m < 1 || m > kMaxGraphM || ef_construction > UINT32_MAX) {
      return PyErr_Format(PyExc_ValueError, "argument 'm': expected 1 to %u", kMaxGraphM);
    }
    if (!call.parse_progress()) return nullptr;

    // The view owns nothing: its spans point into the four Owned arrays above, which must stay in
    // scope until call.write returns.
    GraphView graph;
    graph.params = {static_cast<uint32_t>(m), static_cast<uint32_t>(ef_construction)};
    graph.offsets = span_of<uint64_t>(offsets);
    graph.neighbours = span_of<int32_t>(neighbours);
    graph.layer_starts = span_of<uint32_t>(starts);
    graph.levels = span_of<uint8_t>(levels);
    // The node count is not an argument of its own; it follows from `levels`, which has one entry
    // per node.
    graph.nodes = graph.levels.size();
    graph.entry_point = entry_point;
    const size_t layers = graph.layer_starts.size();
    // layer_starts has one more value than there are layers, so 4 values mean 3 layers and a
    // top_layer of 2, and the minimum of 2 values means a single layer with top_layer 0. Testing
    // for fewer than 2 first keeps the unsigned subtractions here and below from wrapping around.
    if (layers < 2 || layers - 1 > kMaxGraphLayers) {
      return PyErr_Format(PyExc_ValueError, "argument 'layer_starts': expected 2 to %u values",
                          kMaxGraphLayers + 1);
    }
    graph.top_layer = static_cast<uint32_t>(layers - 2);
    return call.write([&](Observer* observer) {
      return write_indexed_file(call.output, *call.embeddings, graph, observer, "Done\n");
    });
  });
}

}  // namespace varn::py::pkg

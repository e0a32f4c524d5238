// The `varn._native` extension module: the native base of varn.Embeddings,
// the exceptions of the varn package, the fastText conversion and the
// primitives of the quantization.
//
// Like `_varn`, the native part only converts arguments, results and
// failures, and only for the calls that need native speed or the loaded
// file's memory; the lookups, similarity queries and the conversion live in
// the core, the conveniences in the Python package (python/varn/). One file
// per type or purpose: embeddings.cc, convert.cc, vectors.cc, quantize.cc, index.cc,
// errors.cc, observer.cc; this one is the module itself.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/args.h"
#include "python/boundary.h"
#include "python/varn/convert.h"
#include "python/varn/embeddings.h"
#include "python/varn/errors.h"
#include "python/varn/index.h"
#include "python/varn/quantize.h"
#include "python/varn/vectors.h"

namespace varn::py::pkg {

namespace {

// The flags of an entry must match the C signature of its function by hand: VARN_FASTCALL casts
// the type away, so the compiler cannot notice a mismatch, and the interpreter would call with the
// wrong arguments. METH_FASTCALL alone passes no keyword names, so `_same_file(input=a, output=b)`
// is refused with TypeError before the function runs. A doc text that opens with the entry's own
// name and parameter list, closed by "--" and a blank line, is split by CPython into the signature
// and the help text; renaming an entry means renaming it there too. The null entry ends the table.
PyMethodDef module_functions[] = {
    {"convert_fasttext", VARN_FASTCALL(convert_fasttext), METH_FASTCALL | METH_KEYWORDS,
     convert_fasttext_doc},
    {"_dense_rows", dense_rows, METH_O,
     "_dense_rows(embeddings, /)\n--\n\n"
     "The whole matrix of a dense file (word rows, then subword rows) as a read-only\n"
     "float32 array over the file's mapping; TypeError for a quantized file."},
    {"_normalize_rows", normalize_rows, METH_O,
     "_normalize_rows(rows, /)\n--\n\n"
     "Scales each row of `rows` (a writable float32 2-D array) to unit length in place,\n"
     "as the conversions scale rows, whatever their scale; returns their norms as a new\n"
     "float32 array (0 for a zero row; not finite for a row holding NaN or infinity or\n"
     "too long for float32)."},
    {"_write_quantized", VARN_FASTCALL(write_quantized), METH_FASTCALL | METH_KEYWORDS,
     "_write_quantized(embeddings, output, codebooks, codes, projection, norms, info,\n"
     "                 progress=None)\n--\n\n"
     "Writes `embeddings` with the product-quantized matrix given (codebooks Q x K x d,\n"
     "codes N x Q, projection R x R or None, one norm per row) at `output`, its metadata\n"
     "with `info` added as the table 'quantization'; `progress` gets 'Done' before the\n"
     "file is put in place. Use varn.quantize."},
    {"_index_info", index_info, METH_O,
     "_index_info(embeddings, /)\n--\n\n"
     "None when the file has no graph index; else a dict of its parameters (m,\n"
     "ef_construction, nodes, layers, entry_point, slots, bytes), or {'problem': why}\n"
     "when the index cannot be used (damaged, stale, of another version)."},
    {"_word_table_info", word_table_info, METH_O,
     "_word_table_info(embeddings, /)\n--\n\n"
     "None when the file has no word table; else {'words': count, 'bytes': section bytes}\n"
     "when its vocabulary is mapped from the table, or {'problem': why} when the table\n"
     "is not used (damaged, of another version, not matching the vocabulary)."},
    {"_check_index", check_index, METH_O,
     "_check_index(embeddings, /)\n--\n\n"
     "Checks every node of the file's graph index; VarnError naming the first fault."},
    {"_index_arrays", index_arrays, METH_O,
     "_index_arrays(embeddings, /)\n--\n\n"
     "(offsets, neighbours, layer_starts, levels): read-only arrays over the mapped graph."},
    {"_write_index", VARN_FASTCALL(write_index), METH_FASTCALL | METH_KEYWORDS,
     "_write_index(embeddings, output, offsets, neighbours, layer_starts, levels,\n"
     "             entry_point, m, ef_construction, progress)\n--\n\n"
     "Writes the file of `embeddings` followed by the graph given at `output`; the graph\n"
     "is checked whole first. `progress` gets 'Done' before the file is put in place.\n"
     "Use varn.build_index."},
    {"_write_compressed", VARN_FASTCALL(write_compressed), METH_FASTCALL | METH_KEYWORDS,
     "_write_compressed(embeddings, output, words, ngrams, indices, storage, word_norms,\n"
     "                  info, progress=None)\n--\n\n"
     "Writes the kept `words` of `embeddings` and, unless `ngrams` is None, the n-grams\n"
     "with their rows `indices` as an explicit n-gram vocabulary, the matrix `storage`\n"
     "(a float32 array, or (codebooks, codes, projection, norms)), `word_norms` and the\n"
     "metadata with `info` as the table 'compression' at `output`. Use varn.compress."},
    {"convert", VARN_FASTCALL(convert), METH_FASTCALL | METH_KEYWORDS, convert_doc},
    {"formats", formats, METH_NOARGS, formats_doc},
    {"_containers", containers, METH_NOARGS, containers_doc},
    {"_check_output", check_output, METH_O, check_output_doc},
    {"_same_file", VARN_FASTCALL(same_file), METH_FASTCALL, same_file_doc},
    {"_copy_file", VARN_FASTCALL(copy_file), METH_FASTCALL, copy_file_doc},
    {"_write_file", VARN_FASTCALL(write_file), METH_FASTCALL, write_file_doc},
    {"export", VARN_FASTCALL(export_vectors), METH_FASTCALL | METH_KEYWORDS, export_vectors_doc},
    {nullptr, nullptr, 0, nullptr},
};

// CPython keeps pointers into this definition and the function table, so both must have static
// storage. The size -1 says that the module keeps its state in globals, and so is not to be set up
// separately for subinterpreters. The first null after the functions is the slot list, which
// PyModule_Create requires to be null; the other three are the garbage collector and free hooks,
// unused without per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "varn._native",
    "Native part of the varn package; use the varn package instead.",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Returns a new reference to the filled module, or nullptr when a step fails; a half-filled module
// is never returned.
PyObject* init_module() {
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  // The exceptions go in first, and the `||` skips the embeddings type when adding them fails, so
  // that no further Python call runs on top of the first error.
  if (!add_exception_types(module) || !add_embeddings_type(module)) {
    // This is the reference PyModule_Create gave; dropping it frees the module along with whatever
    // was already added to it.
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace

}  // namespace varn::py::pkg

// The import system looks this symbol up by name: `PyInit_` plus the last part of `varn._native`,
// which is `_native`, hence the two underscores. C linkage keeps the name unmangled, and the
// visibility attribute exports it even when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  // A C++ exception must not unwind into the interpreter's C code, so creation runs in the guard
  // as well. The fault exception may not exist at this point; raise_internal_fault then falls back
  // to SystemError with the same message.
  return varn::py::guard(varn::py::pkg::kFaults, [] { return varn::py::pkg::init_module(); });
}

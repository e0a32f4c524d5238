#include "python/varn/quantize.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chunks/metadata/metadata.h"
#include "chunks/storage/quantized/product_quantizer.h"
#include "chunks/storage/quantized/quantized_array.h"
#include "embeddings/write_file.h"
#include "python/args.h"
#include "python/arrays.h"
#include "python/boundary.h"
#include "python/varn/embeddings.h"
#include "python/varn/errors.h"
#include "python/varn/observer.h"
#include "util/normalize.h"
#include "util/toml.h"

namespace varn::py::pkg {

namespace {

// `arg` as a C-ordered array of `type` with `ndim` dimensions (a new
// reference; a copy only when it is not one already); nullptr with
// ValueError or TypeError set otherwise.
PyObject* c_array(PyObject* arg, int type, int ndim, const char* param) {
  PyObject* array = PyArray_FROM_OTF(arg, type, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST);
  if (!array) return nullptr;
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array)) != ndim) {
    Py_DECREF(array);
    return PyErr_Format(PyExc_ValueError, "argument '%s': expected %d dimensions", param, ndim);
  }
  return array;
}

uint64_t dim(const Owned& array, int i) {
  return static_cast<uint64_t>(PyArray_DIM(array.array(), i));
}

template <class T>
const T* values(const Owned& array) {
  return static_cast<const T*>(PyArray_DATA(array.array()));
}

// The `info` dict (str keys; int, float, bool or str values) as a TOML table.
bool info_table(PyObject* info, toml::table& out) {
  if (!PyDict_Check(info)) {
    PyErr_Format(PyExc_TypeError, "argument 'info': expected a dict, got '%s'",
                 type_name(info).c_str());
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(info, &pos, &key, &value)) {
    std::string_view name;
    if (!to_text(key, "info", name)) return false;
    if (PyBool_Check(value)) {
      out.insert_or_assign(name, value == Py_True);
    } else if (PyLong_Check(value)) {
      const long long n = PyLong_AsLongLong(value);
      if (n == -1 && PyErr_Occurred()) return false;
      out.insert_or_assign(name, static_cast<int64_t>(n));
    } else if (PyFloat_Check(value)) {
      out.insert_or_assign(name, PyFloat_AS_DOUBLE(value));
    } else if (PyUnicode_Check(value)) {
      std::string_view text;
      if (!to_text(value, "info", text)) return false;
      out.insert_or_assign(name, std::string(text));
    } else {
      PyErr_Format(PyExc_TypeError, "argument 'info': the value of '%s' is '%s'",
                   std::string(name).c_str(), type_name(value).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// The whole matrix of a dense file (word rows, then subword rows) as a
// read-only float32 array over the mapping, which keeps `embeddings` alive.
PyObject* dense_rows(PyObject*, PyObject* arg) {
  return guard(kFaults, [&]() -> PyObject* {
    const LoadedEmbeddings* e = loaded_embeddings(arg, "embeddings");
    if (!e) return nullptr;
    ensure_numpy();
    auto dense = e->storage().dense_rows();
    if (!dense) {
      const std::string kind(e->storage().kind_name());
      return PyErr_Format(PyExc_TypeError, "the matrix is %s, not dense", kind.c_str());
    }
    const Shape shape = dense->shape();
    const npy_intp dims[2] = {static_cast<npy_intp>(shape.rows), static_cast<npy_intp>(shape.dims)};
    return read_only_f32(arg, 2, dims, shape.rows && shape.dims ? dense->row(0) : nullptr);
  });
}

// Scales each row of `rows` (a writable float32 2-D array) to unit length in
// place, by the rule the conversions use (util/normalize.h: squares summed
// again in double when a float32 sum would overflow or vanish, so that no
// finite row is too large or too small to scale), and returns the norms as a
// new float32 array. A zero row stays zero with norm 0; a row holding NaN or
// infinity, or whose norm exceeds the float32 range, gets a norm that is not
// finite. Without the interpreter lock.
PyObject* normalize_rows(PyObject*, PyObject* arg) {
  return guard(kFaults, [&]() -> PyObject* {
    MatView rows{};
    if (!to_f32_matrix(arg, "rows", rows)) return nullptr;
    npy_intp shape[1] = {static_cast<npy_intp>(rows.rows)};
    PyObject* norms = PyArray_SimpleNew(1, shape, NPY_FLOAT32);
    if (!norms) return nullptr;
    float* out = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(norms)));
    {
      WithoutGil nogil;
      for (size_t i = 0; i < rows.rows; ++i) out[i] = l2_normalize(rows.row(i));
    }
    return norms;
  });
}

// Writes the file at `output`: the vocabulary and norms chunk of
// `embeddings` as they are, its metadata with the table `info` added under
// the key "quantization", and the product-quantized matrix of `codebooks`,
// `codes`, `projection` (or None) and the per-row `norms`. Through the
// atomic output path, without the interpreter lock; `progress` as for
// convert_fasttext, called with "Done" once the file is complete and on
// disk, before it is put in place (an exception from it leaves the old
// output).
PyObject* write_quantized(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"embeddings", "output",     "codebooks", "codes",
                                        "projection", "norms",      "info",      "progress"};
    static const Signature sig{"_write_quantized()", names, 8, 7};
    PyObject* argv[8];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    const LoadedEmbeddings* e = loaded_embeddings(argv[0], "embeddings");
    if (!e) return nullptr;
    std::string output;
    if (!to_path(argv[1], "output", output)) return nullptr;
    ensure_numpy();

    Owned codebooks(c_array(argv[2], NPY_FLOAT32, 3, "codebooks"));
    if (!codebooks) return nullptr;
    Owned codes(c_array(argv[3], NPY_UINT8, 2, "codes"));
    if (!codes) return nullptr;
    Owned norms(c_array(argv[5], NPY_FLOAT32, 1, "norms"));
    if (!norms) return nullptr;
    const uint64_t q = dim(codebooks, 0), k = dim(codebooks, 1), d = dim(codebooks, 2);
    const uint64_t rows = e->storage().shape().rows, r = q * d;
    if (q == 0 || k == 0 || k > 256 || d == 0) {
      return PyErr_Format(PyExc_ValueError,
                          "argument 'codebooks': expected (subquantizers, 1 to 256 centroids, "
                          "subvector length), none of them 0");
    }
    if (r != e->dims()) {
      return PyErr_Format(PyExc_ValueError, "argument 'codebooks': rebuilds %llu values, not %llu",
                          static_cast<unsigned long long>(r),
                          static_cast<unsigned long long>(e->dims()));
    }
    if (dim(codes, 0) != rows || dim(codes, 1) != q || dim(norms, 0) != rows) {
      return PyErr_Format(PyExc_ValueError,
                          "arguments 'codes' and 'norms': expected %llu rows of %llu codes and "
                          "%llu norms",
                          static_cast<unsigned long long>(rows), static_cast<unsigned long long>(q),
                          static_cast<unsigned long long>(rows));
    }
    std::optional<std::vector<float>> projection;
    if (argv[4] != Py_None) {
      Owned p(c_array(argv[4], NPY_FLOAT32, 2, "projection"));
      if (!p) return nullptr;
      if (dim(p, 0) != r || dim(p, 1) != r) {
        return PyErr_Format(PyExc_ValueError, "argument 'projection': expected %llu x %llu",
                            static_cast<unsigned long long>(r), static_cast<unsigned long long>(r));
      }
      projection.emplace(values<float>(p), values<float>(p) + r * r);
    }
    // Every code must choose a centroid: a reader faults on any other.
    const uint8_t* code_values = values<uint8_t>(codes);
    for (uint64_t i = 0; i < rows * q; ++i) {
      if (code_values[i] >= k) {
        return PyErr_Format(PyExc_ValueError, "argument 'codes': code %u of row %llu is not below %llu",
                            code_values[i], static_cast<unsigned long long>(i / q),
                            static_cast<unsigned long long>(k));
      }
    }

    toml::table table = e->metadata() ? e->metadata()->table() : toml::table();
    if (table.contains("quantization")) {
      return raise_varn_error("the metadata already has a 'quantization' key");
    }
    toml::table quantization;
    if (!info_table(argv[6], quantization)) return nullptr;
    table.insert("quantization", std::move(quantization));
    const Metadata metadata(std::move(table));

    PyObject* progress;
    if (!to_callable(argv[7], "progress", progress)) return nullptr;

    const float* codebook_values = values<float>(codebooks);
    ProductQuantizer quantizer(q, k, d,
                               std::vector<float>(codebook_values, codebook_values + q * k * d),
                               std::move(projection));
    const QuantizedRows storage(quantizer, code_values, rows, values<float>(norms));
    const FileParts parts{metadata, e->vocab(), storage, optional_part(e->norms())};
    return run_observed(progress, "", output,
                        [&](Observer* observer) -> std::optional<ConvertFailure> {
                          WriteOutcome written =
                              write_embeddings_file(output, parts, observer, "Done\n");
                          if (auto* err = std::get_if<IoError>(&written))
                            return ConvertFailure::output(*err);
                          if (auto* err = std::get_if<Error>(&written))
                            return ConvertFailure::output(*err);
                          return std::nullopt;
                        });
  });
}

}  // namespace varn::py::pkg

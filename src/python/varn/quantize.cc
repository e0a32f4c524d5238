#include "python/varn/quantize.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "chunks/metadata/metadata.h"
#include "chunks/norms/norms.h"
#include "chunks/storage/array/ndarray.h"
#include "chunks/storage/quantized/product_quantizer.h"
#include "chunks/storage/quantized/quantized_array.h"
#include "embeddings/write_file.h"
#include "python/args.h"
#include "python/arrays.h"
#include "python/boundary.h"
#include "python/varn/embeddings.h"
#include "python/varn/errors.h"
#include "python/varn/writers.h"
#include "util/normalize.h"
#include "util/toml.h"

namespace varn::py::pkg {

namespace {

// `arg` as a C-ordered array of `type` with `ndim` dimensions (a new
// reference; a copy only when it is not one already); nullptr with
// ValueError or TypeError set otherwise.
PyObject* c_array(PyObject* arg, int type, int ndim, const char* param) {
  // FORCECAST lets NumPy narrow the element type, float64 to float32 for instance, where it would
  // otherwise refuse.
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
    // Tested before int because Python's bool is a subclass of int: True would otherwise be stored
    // as the integer 1.
    if (PyBool_Check(value)) {
      out.insert_or_assign(name, value == Py_True);
    } else if (PyLong_Check(value)) {
      const long long n = PyLong_AsLongLong(value);
      // -1 is also a valid value, so only a pending error marks a failure, such as an int beyond
      // 64 bits.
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

// The arrays of a product-quantized matrix of `rows` rows of `dims` values,
// checked: codebooks Q x K x d (K at most 256, Q d = dims), codes rows x Q,
// each below K, projection dims x dims or None, one norm per row.
struct QuantizedParts {
  Owned codebooks, codes, norms;
  std::optional<std::vector<float>> projection;

  // False with ValueError or TypeError set when an array does not fit.
  bool parse(PyObject* codebooks_arg, PyObject* codes_arg, PyObject* projection_arg,
             PyObject* norms_arg, uint64_t rows, uint64_t dims) {
    codebooks.reset(c_array(codebooks_arg, NPY_FLOAT32, 3, "codebooks"));
    if (!codebooks) return false;
    codes.reset(c_array(codes_arg, NPY_UINT8, 2, "codes"));
    if (!codes) return false;
    norms.reset(c_array(norms_arg, NPY_FLOAT32, 1, "norms"));
    if (!norms) return false;
    const uint64_t q = dim(codebooks, 0), k = dim(codebooks, 1), d = dim(codebooks, 2);
    const uint64_t r = q * d;
    if (q == 0 || k == 0 || k > 256 || d == 0) {
      PyErr_Format(PyExc_ValueError,
                   "argument 'codebooks': expected (subquantizers, 1 to 256 centroids, "
                   "subvector length), none of them 0");
      return false;
    }
    if (r != dims) {
      PyErr_Format(PyExc_ValueError, "argument 'codebooks': rebuilds %llu values, not %llu",
                   static_cast<unsigned long long>(r), static_cast<unsigned long long>(dims));
      return false;
    }
    if (dim(codes, 0) != rows || dim(codes, 1) != q || dim(norms, 0) != rows) {
      PyErr_Format(PyExc_ValueError,
                   "arguments 'codes' and 'norms': expected %llu rows of %llu codes and "
                   "%llu norms",
                   static_cast<unsigned long long>(rows), static_cast<unsigned long long>(q),
                   static_cast<unsigned long long>(rows));
      return false;
    }
    if (projection_arg != Py_None) {
      Owned p(c_array(projection_arg, NPY_FLOAT32, 2, "projection"));
      if (!p) return false;
      if (dim(p, 0) != r || dim(p, 1) != r) {
        PyErr_Format(PyExc_ValueError, "argument 'projection': expected %llu x %llu",
                     static_cast<unsigned long long>(r), static_cast<unsigned long long>(r));
        return false;
      }
      projection.emplace(values<float>(p), values<float>(p) + r * r);
    }
    // Every code must choose a centroid: a reader faults on any other.
    const uint8_t* code_values = values<uint8_t>(codes);
    for (uint64_t i = 0; i < rows * q; ++i) {
      if (code_values[i] >= k) {
        PyErr_Format(PyExc_ValueError, "argument 'codes': code %u of row %llu is not below %llu",
                     code_values[i], static_cast<unsigned long long>(i / q),
                     static_cast<unsigned long long>(k));
        return false;
      }
    }
    return true;
  }

  // The quantizer (takes the projection) over the codes and norms.
  ProductQuantizer quantizer() {
    const uint64_t q = dim(codebooks, 0), k = dim(codebooks, 1), d = dim(codebooks, 2);
    const float* codebook_values = values<float>(codebooks);
    return ProductQuantizer(q, k, d,
                            std::vector<float>(codebook_values, codebook_values + q * k * d),
                            std::move(projection));
  }
  QuantizedRows rows(const ProductQuantizer& pq) const {
    return QuantizedRows(pq, values<uint8_t>(codes), dim(codes, 0), values<float>(norms));
  }
};

// The metadata of `e` with the table `info` added under `key`; false with
// the Python error set when the metadata has the key already or `info` is
// not a table of plain values.
bool metadata_with(const LoadedEmbeddings& e, const char* key, PyObject* info,
                   std::optional<Metadata>& out) {
  toml::table table = e.metadata() ? e.metadata()->table() : toml::table();
  if (table.contains(key)) {
    raise_varn_error(std::string("the metadata already has a '") + key + "' key");
    return false;
  }
  toml::table added;
  if (!info_table(info, added)) return false;
  table.insert(key, std::move(added));
  out.emplace(std::move(table));
  return true;
}

// Writes `parts` at the writer's output through the atomic output path, its
// progress told "Done" before the file is put in place.
PyObject* write_parts(const WriterArgs& call, const FileParts& parts) {
  return call.write([&](Observer* observer) {
    return write_embeddings_file(call.output, parts, observer, "Done\n");
  });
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
    static const char* const names[] = {"embeddings", "output", "codebooks", "codes",
                                        "projection", "norms",  "info",      "progress"};
    static const Signature sig{"_write_quantized()", names, 8, 7};
    PyObject* argv[8];
    WriterArgs call;
    if (!call.parse(sig, args, nargs, kwnames, argv)) return nullptr;
    const LoadedEmbeddings* e = call.embeddings;

    QuantizedParts quantized;
    if (!quantized.parse(argv[2], argv[3], argv[4], argv[5], e->storage().shape().rows,
                         e->dims())) {
      return nullptr;
    }
    std::optional<Metadata> metadata;
    if (!metadata_with(*e, "quantization", argv[6], metadata)) return nullptr;
    if (!call.parse_progress()) return nullptr;

    const ProductQuantizer quantizer = quantized.quantizer();
    const QuantizedRows storage = quantized.rows(quantizer);
    return write_parts(call, FileParts{*metadata, e->vocab(), storage, optional_part(e->norms())});
  });
}

namespace {

// `arg`, a sequence of str, as a word list; false with the error set.
bool to_word_list(PyObject* arg, const char* param, WordList& out) {
  Owned seq(PySequence_Fast(arg, "expected a sequence of str"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view text;
    if (!to_text(items[i], param, text)) return false;
    out.push_back(text);
  }
  return true;
}

// The n-gram lengths of the subword vocabulary of `e` with the markers "<"
// and ">", which an explicit n-gram vocabulary implies; nothing for any
// other vocabulary.
std::optional<std::pair<uint32_t, uint32_t>> ngram_lengths(const LoadedEmbeddings& e) {
  return std::visit(
      [](const auto& v) -> std::optional<std::pair<uint32_t, uint32_t>> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SimpleVocab>) {
          return std::nullopt;
        } else {
          if (v.bow() != "<" || v.eow() != ">") return std::nullopt;
          return std::pair{v.min_n(), v.max_n()};
        }
      },
      e.vocab().variant());
}

}  // namespace

// Writes the pruned copy of `embeddings` at `output`: the vocabulary of the
// kept `words` (in row order) and, unless `ngrams` is None, the n-grams
// `ngrams` with their rows `indices` (0, 1, 2, ... in order of first
// appearance, after the word rows) as an explicit n-gram vocabulary with the
// source's n-gram lengths; the matrix `storage`, a float32 array of the word
// rows then the n-gram rows, or a tuple (codebooks, codes, projection,
// norms) as for _write_quantized; `word_norms` (or None) as the norms chunk;
// the source's metadata with `info` added as the table "compression".
// Through the atomic output path, as _write_quantized.
PyObject* write_compressed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"embeddings", "output",     "words", "ngrams",  "indices",
                                        "storage",    "word_norms", "info",  "progress"};
    static const Signature sig{"_write_compressed()", names, 9, 8};
    PyObject* argv[9];
    WriterArgs call;
    if (!call.parse(sig, args, nargs, kwnames, argv)) return nullptr;
    const LoadedEmbeddings* e = call.embeddings;

    WordList words;
    if (!to_word_list(argv[2], "words", words)) return nullptr;
    const uint64_t word_count = words.size();
    std::optional<SimpleVocab> simple;
    std::optional<ExplicitSubwordVocab> explicit_vocab;
    if (argv[3] == Py_None) {
      simple.emplace(std::move(words));
    } else {
      auto lengths = ngram_lengths(*e);
      if (!lengths) {
        return raise_varn_error(
            "the vocabulary has no subword units with the markers '<' and '>' to keep n-grams of");
      }
      WordList ngrams;
      if (!to_word_list(argv[3], "ngrams", ngrams)) return nullptr;
      Owned indices(c_array(argv[4], NPY_UINT64, 1, "indices"));
      if (!indices) return nullptr;
      if (dim(indices, 0) != ngrams.size()) {
        return PyErr_Format(PyExc_ValueError, "arguments 'ngrams' and 'indices': %zu and %llu",
                            ngrams.size(), static_cast<unsigned long long>(dim(indices, 0)));
      }
      const uint64_t* stored = values<uint64_t>(indices);
      // A reader numbers the rows by first appearance: the stored indices
      // must be those numbers (each one seen before or the next), or the
      // n-grams would find other rows.
      uint64_t next = 0;
      for (uint64_t i = 0; i < dim(indices, 0); ++i) {
        if (stored[i] > next) {
          return PyErr_Format(PyExc_ValueError,
                              "argument 'indices': entry %llu is %llu, not the row number of its "
                              "first appearance (%llu)",
                              static_cast<unsigned long long>(i),
                              static_cast<unsigned long long>(stored[i]),
                              static_cast<unsigned long long>(next));
        }
        if (stored[i] == next) ++next;
      }
      ExplicitIndexer indexer(std::move(ngrams),
                              std::vector<uint64_t>(stored, stored + dim(indices, 0)));
      explicit_vocab.emplace(std::move(words), lengths->first, lengths->second, std::move(indexer),
                             "<", ">");
    }
    const uint64_t rows = simple ? simple->vocab_len() : explicit_vocab->vocab_len();

    std::optional<NdNorms> norms;
    if (argv[6] != Py_None) {
      Owned n(c_array(argv[6], NPY_FLOAT32, 1, "word_norms"));
      if (!n) return nullptr;
      if (dim(n, 0) != word_count) {
        return PyErr_Format(PyExc_ValueError, "argument 'word_norms': expected %llu norms",
                            static_cast<unsigned long long>(word_count));
      }
      norms.emplace(std::vector<float>(values<float>(n), values<float>(n) + word_count));
    }
    std::optional<Metadata> metadata;
    if (!metadata_with(*e, "compression", argv[7], metadata)) return nullptr;
    if (!call.parse_progress()) return nullptr;

    const ChunkRef vocab = simple ? ChunkRef(*simple) : ChunkRef(*explicit_vocab);
    if (PyTuple_Check(argv[5])) {
      PyObject *codebooks, *codes, *projection, *row_norms;
      if (!PyArg_ParseTuple(argv[5], "OOOO:storage", &codebooks, &codes, &projection, &row_norms))
        return nullptr;
      QuantizedParts quantized;
      if (!quantized.parse(codebooks, codes, projection, row_norms, rows, e->dims()))
        return nullptr;
      const ProductQuantizer quantizer = quantized.quantizer();
      const QuantizedRows storage = quantized.rows(quantizer);
      return write_parts(call, FileParts{*metadata, vocab, storage, optional_part(norms)});
    }
    Owned dense(c_array(argv[5], NPY_FLOAT32, 2, "storage"));
    if (!dense) return nullptr;
    if (dim(dense, 0) != rows || dim(dense, 1) != e->dims()) {
      return PyErr_Format(PyExc_ValueError, "argument 'storage': expected %llu x %llu",
                          static_cast<unsigned long long>(rows),
                          static_cast<unsigned long long>(e->dims()));
    }
    const DenseRows storage(values<float>(dense), rows, e->dims());
    return write_parts(call, FileParts{*metadata, vocab, storage, optional_part(norms)});
  });
}

}  // namespace varn::py::pkg

#include "python/varn/embeddings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "chunks/chunk.h"
#include "embeddings/batch.h"
#include "embeddings/load_file.h"
#include "embeddings/similarity.h"
#include "index/indexed_file.h"
#include "index/search.h"
#include "python/args.h"
#include "python/arrays.h"
#include "python/boundary.h"
#include "python/varn/errors.h"
#include "subword/ngrams.h"

#include <structmember.h>

namespace varn::py::pkg {

namespace {

struct EmbeddingsObject {
  PyObject_HEAD
  LoadedEmbeddings* embeddings;  // owned; immutable after construction
  GraphLookup* index;            // owned: the graph index after the chunks, or why there is none
  WordTableStatus* words;        // owned: whether the file's word table was used, or why not
  // Head of the list of weak references, kept by CPython, which finds the field through the offset
  // in embeddings_members. Null means there are none.
  PyObject* weakrefs;
};

// Checks nothing: `self` must be an instance of this type or a subclass. CPython ensures that for
// methods and slots, loaded_embeddings for other callers. The reference is good only while `self`
// is alive.
const LoadedEmbeddings& core(PyObject* self) {
  return *reinterpret_cast<EmbeddingsObject*>(self)->embeddings;
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so a list of words can always
// be shown. Such a text no longer has the bytes of the stored word, so looking it up does not find
// that word's row.
PyObject* word_text(std::string_view word) {
  return PyUnicode_DecodeUTF8(word.data(), static_cast<Py_ssize_t>(word.size()), "replace");
}

// KeyError(word), as a mapping reports a missing key.
PyObject* raise_no_vector(PyObject* word) {
  PyErr_SetObject(PyExc_KeyError, word);
  return nullptr;
}

// A new float32 vector holding the word's vector; Py_None (a new reference)
// when the word has none.
PyObject* vector_of(PyObject* self, std::string_view word) {
  const LoadedEmbeddings& e = core(self);
  // The array is made before it is known whether the word has a vector, so that the values go
  // straight into it with no copy in between.
  npy_intp dims[1] = {static_cast<npy_intp>(e.dims())};
  PyObject* array = PyArray_SimpleNew(1, dims, NPY_FLOAT32);
  if (!array) return nullptr;
  auto* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  // PyArray_SimpleNew leaves the values unset, so an array that was not filled must not get out:
  // it is dropped and None returned. embeddings_getitem turns this None into KeyError,
  // embeddings_vector passes it on.
  if (!e.embedding_into(word, VecView::contiguous(data, static_cast<size_t>(dims[0])))) {
    Py_DECREF(array);
    Py_RETURN_NONE;
  }
  return array;
}

// Loads the file at `path` (str, bytes or os.PathLike, used as given: the
// Python subclass keeps the absolute path) and returns the new instance.
// Failures name the path as given.
PyObject* embeddings_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"path"};
    static const Signature sig{"Embeddings()", names, 1};
    PyObject* argv[1];
    if (!parse_tuple(sig, args, kwargs, argv)) return nullptr;
    std::string path;
    if (!to_path(argv[0], "path", path)) return nullptr;
    ensure_numpy();

    Result<IndexedFile, FileError> loaded = [&] {
      WithoutGil nogil;
      return load_indexed_file(path, RowCheck::kOnLoad);
    }();
    if (!loaded.ok()) {
      const FileError& err = loaded.error();
      if (auto* io = std::get_if<IoError>(&err)) return raise_io_error(*io, path);
      return raise_load_error(std::get<Error>(err), path);
    }

    IndexedFile& file = loaded.value();
    auto embeddings = std::make_unique<LoadedEmbeddings>(std::move(file.embeddings));
    auto index = std::make_unique<GraphLookup>(std::move(file.index));
    auto words = std::make_unique<WordTableStatus>(std::move(file.words));
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* obj = reinterpret_cast<EmbeddingsObject*>(self);
    obj->embeddings = embeddings.release();
    obj->index = index.release();
    obj->words = words.release();
    obj->weakrefs = nullptr;
    return self;
  });
}

void embeddings_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<EmbeddingsObject*>(self);
  if (obj->weakrefs) PyObject_ClearWeakRefs(self);
  delete obj->index;  // unmaps the graph
  obj->index = nullptr;
  delete obj->words;
  obj->words = nullptr;
  delete obj->embeddings;  // unmaps the file
  obj->embeddings = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- single words ------------------------------------------------------------

Py_ssize_t embeddings_len(PyObject* self) {
  // Counts the words of the word list, not the matrix rows: `shape` can report more, as subword
  // rows are counted there.
  return static_cast<Py_ssize_t>(core(self).vocab().words_len());
}

PyObject* embeddings_getitem(PyObject* self, PyObject* key) {
  return guard(kFaults, [&]() -> PyObject* {
    // A key of the wrong type is a TypeError, not a missing key, so an integer index does not look
    // like an unknown word.
    if (!PyUnicode_Check(key)) {
      return PyErr_Format(PyExc_TypeError, "Embeddings keys are words (str), not '%s'",
                          type_name(key).c_str());
    }
    std::string_view word;
    if (!to_text(key, "word", word)) return nullptr;
    PyObject* vector = vector_of(self, word);
    // A failed call gives nullptr, which is not None, and so falls through to the return with its
    // exception still pending.
    if (vector == Py_None) {
      Py_DECREF(vector);
      return raise_no_vector(key);
    }
    return vector;
  });
}

int embeddings_contains(PyObject* self, PyObject* key) {
  if (!PyUnicode_Check(key)) return 0;
  std::string_view word;
  if (!to_text(key, "word", word)) return -1;
  PyObject* found = guard(kFaults, [&]() -> PyObject* {
    const LoadedEmbeddings& e = core(self);
    bool has = e.vocab().word_row(word).has_value() || e.vocab().has_subword_rows(word);
    return PyBool_FromLong(has);
  });
  if (!found) return -1;
  int result = found == Py_True;
  Py_DECREF(found);
  return result;
}

// _vector(word, out=None): the word's vector as a new array, or written into
// `out` (a writable 1-D float32 array of dims values), which is returned;
// None when the word has no vector.
PyObject* embeddings_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"word", "out"};
    static const Signature sig{"Embeddings._vector()", names, 2, 1};
    PyObject* argv[2];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string_view word;
    if (!to_text(argv[0], "word", word)) return nullptr;
    // Without an array to fill, the result is a new one, and None comes back for a word without a
    // vector.
    if (!argv[1] || argv[1] == Py_None) return vector_of(self, word);

    const LoadedEmbeddings& e = core(self);
    VecView target;
    if (!to_f32_vector(argv[1], "out", target)) return nullptr;
    // The length has to match exactly before anything is written: with 300 dimensions, an `out` of
    // 299 or 301 values is refused and left as it was.
    if (target.len != e.dims()) {
      return PyErr_Format(PyExc_ValueError, "argument 'out': expected %llu values, got %zu",
                          static_cast<unsigned long long>(e.dims()), target.len);
    }
    PyObject* result = e.embedding_into(word, target) ? argv[1] : Py_None;
    // argv holds borrowed references, so the array needs a new one to be returned; None is counted
    // the same way.
    Py_INCREF(result);
    return result;
  });
}

// ---- many words --------------------------------------------------------------

// The words of a `words` argument as a tuple (which keeps them alive and
// unchanged while the interpreter lock is released) and their UTF-8 texts.
PyObject* word_views(PyObject* words, const char* param, std::vector<std::string_view>& views) {
  // A str is itself a sequence, so "cat" would otherwise be looked up as the three words "c", "a"
  // and "t". Bytes would give integers.
  if (PyUnicode_Check(words) || PyBytes_Check(words)) {
    return PyErr_Format(PyExc_TypeError,
                        "argument '%s': expected a sequence of words, got a single '%s'", param,
                        type_name(words).c_str());
  }
  // Accepts any iterable, a generator included. A list is copied, so changes to it by other
  // threads cannot reach the words; the caller owns the returned reference and must release it.
  PyObject* tuple = PySequence_Tuple(words);
  if (!tuple) {
    // Only a TypeError is replaced by one that names the argument. Other exceptions, such as those
    // raised by a generator, pass through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of words, got '%s'", param,
                   type_name(words).c_str());
    }
    return nullptr;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  views.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': item %zd is '%s', not a word (str)", param, i,
                   type_name(item).c_str());
      Py_DECREF(tuple);
      return nullptr;
    }
    Py_ssize_t len;
    // The UTF-8 form is cached inside the str object, so each view lasts as long as the tuple
    // holds its item. It fails for text with no UTF-8 form, such as a lone surrogate.
    const char* data = PyUnicode_AsUTF8AndSize(item, &len);
    if (!data) {
      Py_DECREF(tuple);
      return nullptr;
    }
    views[static_cast<size_t>(i)] = std::string_view(data, static_cast<size_t>(len));
  }
  return tuple;
}

// Prepares everything that needs Python objects first, runs the batch without the lock, then packs
// the two arrays. The references are held as plain pointers, so each early return releases what
// has been gathered up to that point.
PyObject* embeddings_lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"words", "out"};
    static const Signature sig{"Embeddings.lookup()", names, 2, 1};
    PyObject* argv[2];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    const LoadedEmbeddings& e = core(self);
    std::vector<std::string_view> views;
    PyObject* keep = word_views(argv[0], "words", views);
    if (!keep) return nullptr;
    const npy_intp n = static_cast<npy_intp>(views.size());
    const npy_intp d = static_cast<npy_intp>(e.dims());

    PyObject* out = nullptr;
    MatView target{};
    if (argv[1] && argv[1] != Py_None) {
      if (!to_f32_matrix(argv[1], "out", target)) {
        Py_DECREF(keep);
        return nullptr;
      }
      // The array must have one row per word and one column per dimension: 3 words in 300
      // dimensions need (3, 300). The check comes before the lookup, so a refused array is not
      // written to.
      if (target.rows != static_cast<size_t>(n) || target.cols != static_cast<size_t>(d)) {
        Py_DECREF(keep);
        return PyErr_Format(
            PyExc_ValueError,
            "argument 'out': expected shape (%zd, %zd) for %zd words, got (%zu, %zu)", n, d, n,
            target.rows, target.cols);
      }
      // The tuple packed at the end must not use up the caller's reference, so an own one is taken
      // here. Both branches then leave `out` owned, and the clean-up below is the same for them.
      out = argv[1];
      Py_INCREF(out);
    } else {
      npy_intp shape[2] = {n, d};
      out = PyArray_SimpleNew(2, shape, NPY_FLOAT32);
      // The new array goes through the same conversion as a given one, so the lookup writes
      // through one kind of view in both cases.
      if (!out || !to_f32_matrix(out, "out", target)) {
        Py_XDECREF(out);
        Py_DECREF(keep);
        return nullptr;
      }
    }
    npy_intp mask_shape[1] = {n};
    PyObject* mask = PyArray_SimpleNew(1, mask_shape, NPY_BOOL);
    if (!mask) {
      Py_DECREF(out);
      Py_DECREF(keep);
      return nullptr;
    }
    // The lookup writes C++ bools straight into NumPy's boolean array, which works only if the two
    // have the same size.
    static_assert(sizeof(bool) == sizeof(npy_bool));
    bool* found = static_cast<bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask)));
    try {
      // Declared inside the try block, so that unwinding takes the lock back before the handler
      // runs; releasing the references there requires it.
      WithoutGil nogil;
      lookup_batch(e, views, target, found);
    } catch (...) {
      Py_DECREF(mask);
      Py_DECREF(out);
      Py_DECREF(keep);
      throw;
    }
    // The views point into the words of this tuple, so it may go only after the lookup has
    // finished.
    Py_DECREF(keep);
    // PyTuple_Pack takes references of its own. The local ones are released whether or not it
    // succeeds, and a failure returns nullptr.
    PyObject* result = PyTuple_Pack(2, out, mask);
    Py_DECREF(out);
    Py_DECREF(mask);
    return result;
  });
}

// ---- similarity --------------------------------------------------------------

// The answer of a similarity query as a list of (word, score) tuples.
PyObject* neighbours_list(const LoadedEmbeddings& e, const std::vector<Neighbour>& found) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(found.size()));
  if (!list) return nullptr;
  const WordList& words = e.vocab().words();
  for (size_t i = 0; i < found.size(); ++i) {
    // "N" hands the new word over to the tuple, so it is not released here. If the word could not
    // be made, Py_BuildValue fails too and the first error stays pending.
    PyObject* item = Py_BuildValue("(Nd)", word_text(words[static_cast<size_t>(found[i].row)]),
                                   static_cast<double>(found[i].score));
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the item. Slots not yet filled are null, which lets the failure path
    // above release a partly filled list.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The search works on C++ data alone, so it can run without the lock; the block ends before
// neighbours_list makes Python objects. The caller must keep the instance alive, as `e` is only a
// reference into it.
PyObject* run_query(const LoadedEmbeddings& e, const SimilarityQuery& query, size_t k) {
  std::vector<Neighbour> found;
  {
    WithoutGil nogil;
    found = most_similar(e, query, k);
  }
  return neighbours_list(e, found);
}

// Only an absent argument gets the default of 10. An explicit None goes to to_count like every
// other value.
bool query_k(PyObject* arg, size_t& k) {
  if (!arg) {
    k = 10;
    return true;
  }
  return to_count(arg, "k", k);
}

// The `queries` argument as a new C-ordered float32 array of shape (n, dims)
// whose values are all finite; nullptr with the exception set otherwise.
PyObject* query_matrix(PyObject* arg, const LoadedEmbeddings& e) {
  // NPY_ARRAY_FORCECAST allows casts that lose precision, such as float64 to float32. The result
  // is contiguous in row order, which the flat scan below relies on. An input that already fits
  // comes back as the same array with one more reference, so its values must not be changed here.
  Owned array(PyArray_FROM_OTF(arg, NPY_FLOAT32, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  if (!array) return nullptr;
  PyArrayObject* arr = array.array();
  // The number of axes is tested first, since a 1-D array has no second size to read. A single
  // query must therefore come as shape (1, dims).
  if (PyArray_NDIM(arr) != 2 || static_cast<uint64_t>(PyArray_DIM(arr, 1)) != e.dims()) {
    std::string shape;
    for (int i = 0; i < PyArray_NDIM(arr); ++i) {
      shape += (i ? ", " : "") + std::to_string(PyArray_DIM(arr, i));
    }
    return PyErr_Format(PyExc_ValueError,
                        "argument 'queries': expected an array of shape (n, %llu), got (%s)",
                        static_cast<unsigned long long>(e.dims()), shape.c_str());
  }
  const float* values = static_cast<const float*>(PyArray_DATA(arr));
  const size_t n = static_cast<size_t>(PyArray_DIM(arr, 0)), d = static_cast<size_t>(e.dims());
  // Runs after the cast, so a float64 such as 1e39, which becomes infinite as float32, is refused
  // as well. Dividing the flat index by `d` gives the row: with 300 dimensions, index 650 lies in
  // query 2. An empty array skips the loop and so the division.
  for (size_t i = 0; i < n * d; ++i) {
    if (!std::isfinite(values[i])) {
      return PyErr_Format(PyExc_ValueError,
                          "argument 'queries': query %zu holds a value that is not finite", i / d);
    }
  }
  return array.take();
}

// The rows [start, stop) of the `start` and `stop` arguments (absent: all).
bool row_range(PyObject* start, PyObject* stop, RowRange& range) {
  size_t value;
  if (start && start != Py_None) {
    if (!to_count(start, "start", value)) return false;
    range.begin = value;
  }
  if (stop && stop != Py_None) {
    if (!to_count(stop, "stop", value)) return false;
    range.end = value;
  }
  return true;
}

// VarnError: the file has no usable graph index (and why).
PyObject* raise_no_index(const GraphLookup& index) {
  if (index.problem.empty()) {
    return raise_varn_error(
        "the file has no graph index: build one with varn.build_index() or `varn index`");
  }
  return raise_varn_error("the file's graph index cannot be used: " + index.problem);
}

// _similar(queries, k, start=0, stop=None, skip=None, ef=None): for each row of
// `queries` (n x dims), the k word rows of [start, stop) most similar by
// cosine, as (rows, scores): int64 and float32 arrays of shape (n, k'), k'
// being k or the number of rows in the range if fewer; best first, ties in
// row order. skip[q] (an (n, s) integer array) lists the rows left out of
// query q's answer; negative entries are ignored. An answer with fewer than
// k' rows (rows left out, or scores that are not numbers) ends in rows -1
// scoring NaN.
PyObject* embeddings_similar(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"queries", "k", "start", "stop", "skip", "ef"};
    static const Signature sig{"Embeddings._similar()", names, 6, 2};
    PyObject* argv[6];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    const LoadedEmbeddings& e = core(self);
    Owned array(query_matrix(argv[0], e));
    if (!array) return nullptr;
    size_t k;
    RowRange range;
    if (!to_count(argv[1], "k", k) || !row_range(argv[2], argv[3], range)) return nullptr;
    const size_t n = static_cast<size_t>(PyArray_DIM(array.array(), 0));
    QueryBatch batch = vector_queries(e, static_cast<const float*>(PyArray_DATA(array.array())), n);

    if (argv[4] && argv[4] != Py_None) {
      Owned skip(PyArray_FROM_OTF(argv[4], NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
      if (!skip) return nullptr;
      PyArrayObject* arr = skip.array();
      if (PyArray_NDIM(arr) != 2 || static_cast<size_t>(PyArray_DIM(arr, 0)) != n) {
        return PyErr_Format(PyExc_ValueError,
                            "argument 'skip': expected an array of %zu rows of row numbers", n);
      }
      const size_t s = static_cast<size_t>(PyArray_DIM(arr, 1));
      const int64_t* rows = static_cast<const int64_t*>(PyArray_DATA(arr));
      batch.skip.resize(n);
      for (size_t q = 0; q < n; ++q) {
        for (size_t j = 0; j < s; ++j) {
          const int64_t row = rows[q * s + j];
          if (row >= 0) batch.skip[q].push_back(static_cast<uint64_t>(row));
        }
      }
    }

    const RowRange words = word_range(e, range);
    const size_t width = static_cast<size_t>(std::min<uint64_t>(k, words.end - words.begin));
    npy_intp shape[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(width)};
    Owned indices(PyArray_SimpleNew(2, shape, NPY_INT64));
    if (!indices) return nullptr;
    Owned scores(PyArray_SimpleNew(2, shape, NPY_FLOAT32));
    if (!scores) return nullptr;
    if (argv[5] && argv[5] != Py_None) {
      size_t ef;
      if (!to_count(argv[5], "ef", ef)) return nullptr;
      const GraphLookup& index = *reinterpret_cast<EmbeddingsObject*>(self)->index;
      if (!index.graph) return raise_no_index(index);
      auto* rows_out = static_cast<int64_t*>(PyArray_DATA(indices.array()));
      auto* scores_out = static_cast<float*>(PyArray_DATA(scores.array()));
      std::optional<Error> failure;
      {
        WithoutGil nogil;
        auto found = approximate_most_similar(e, index.graph->view(), batch, width, ef, range);
        if (found.ok()) {
          for (size_t q = 0; q < n; ++q) {
            const auto& answer = found.value()[q];
            for (size_t i = 0; i < width; ++i) {
              const bool has = i < answer.size();
              rows_out[q * width + i] = has ? static_cast<int64_t>(answer[i].row) : -1;
              scores_out[q * width + i] = has ? answer[i].score : NAN;
            }
          }
        } else {
          failure = std::move(found).error();
        }
      }
      if (failure) return raise_varn_error(failure->display());
      return PyTuple_Pack(2, indices.get(), scores.get());
    }
    {
      // Written straight into the new arrays: a large answer (200,000
      // queries keeping 500 rows each, 1.2 GB) is never held twice.
      WithoutGil nogil;
      most_similar_into(e, batch, width, range,
                        static_cast<int64_t*>(PyArray_DATA(indices.array())),
                        static_cast<float*>(PyArray_DATA(scores.array())));
    }
    return PyTuple_Pack(2, indices.get(), scores.get());
  });
}

// _cosines(queries, start=0, stop=None): the cosine similarity of each row
// of `queries` (n x dims) with each word row of [start, stop), as a new
// float32 array of shape (n, rows in the range).
PyObject* embeddings_cosines(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"queries", "start", "stop"};
    static const Signature sig{"Embeddings._cosines()", names, 3, 1};
    PyObject* argv[3];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    const LoadedEmbeddings& e = core(self);
    Owned array(query_matrix(argv[0], e));
    if (!array) return nullptr;
    RowRange range;
    if (!row_range(argv[1], argv[2], range)) return nullptr;
    const size_t n = static_cast<size_t>(PyArray_DIM(array.array(), 0));
    QueryBatch batch = vector_queries(e, static_cast<const float*>(PyArray_DATA(array.array())), n);
    // The range is replaced by the one word_range gives before the array is sized, so the columns
    // and the scores written below follow the same rows.
    range = word_range(e, range);
    npy_intp shape[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(range.end - range.begin)};
    Owned out(PyArray_SimpleNew(2, shape, NPY_FLOAT32));
    if (!out) return nullptr;
    {
      WithoutGil nogil;
      // Writes straight into the new array while the lock is released. No other code has a
      // reference to it yet, so nobody can see it half filled.
      cosine_scores(e, batch.vectors, range, static_cast<float*>(PyArray_DATA(out.array())));
    }
    return out.take();
  });
}

// _similar_to_words(positive, negative, k=10): the k words most similar to
// the sum of the unit vectors of `positive` minus those of `negative`,
// leaving these words out; KeyError for the first word without a vector.
PyObject* embeddings_similar_to_words(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"positive", "negative", "k"};
    static const Signature sig{"Embeddings._similar_to_words()", names, 3, 2};
    PyObject* argv[3];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    size_t k;
    // Read before the word tuples are made, so that a bad k returns with nothing to release.
    if (!query_k(argv[2], k)) return nullptr;
    std::vector<std::string_view> positive, negative;
    PyObject* keep_positive = word_views(argv[0], "positive", positive);
    if (!keep_positive) return nullptr;
    PyObject* keep_negative = word_views(argv[1], "negative", negative);
    if (!keep_negative) {
      Py_DECREF(keep_positive);
      return nullptr;
    }
    PyObject* result = nullptr;
    // One empty list is accepted, but with both empty there is no vector to compare with.
    if (positive.empty() && negative.empty()) {
      PyErr_SetString(PyExc_ValueError, "expected at least one positive or negative word");
    } else {
      const LoadedEmbeddings& e = core(self);
      auto query = words_query(e, positive, negative);
      // The index of the missing word counts through `positive` and then `negative`: with 2
      // positive words, index 3 is negative[1]. The tuples are still held, so the caller's own str
      // object becomes the key of the KeyError.
      if (auto* missing = std::get_if<size_t>(&query)) {
        const Py_ssize_t i = static_cast<Py_ssize_t>(*missing);
        const Py_ssize_t n = static_cast<Py_ssize_t>(positive.size());
        raise_no_vector(i < n ? PyTuple_GET_ITEM(keep_positive, i)
                              : PyTuple_GET_ITEM(keep_negative, i - n));
      } else {
        result = run_query(e, std::get<SimilarityQuery>(query), k);
      }
    }
    // Reached on success and on failure alike. A pending KeyError keeps its own reference to the
    // word, so the tuples can go.
    Py_DECREF(keep_positive);
    Py_DECREF(keep_negative);
    return result;
  });
}

// ---- the words by row ----------------------------------------------------------

// _word(i): the word of row i, counted from the end when negative, as a
// list counts; IndexError outside the word list.
PyObject* embeddings_word(PyObject* self, PyObject* index) {
  return guard(kFaults, [&]() -> PyObject* {
    // An integer too large for Py_ssize_t raises IndexError instead of being clipped. The value -1
    // is also a valid index, so only a pending exception tells a failure apart.
    Py_ssize_t i = PyNumber_AsSsize_t(index, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    const WordList& words = core(self).vocab().words();
    // With 5 words, -1 becomes 4, and -6 becomes -1, which the test below refuses. The sign is
    // tested before the cast to size_t, which would turn a negative number into a huge one.
    if (i < 0) i += static_cast<Py_ssize_t>(words.size());
    if (i < 0 || static_cast<size_t>(i) >= words.size()) {
      PyErr_SetString(PyExc_IndexError, "vocabulary index out of range");
      return nullptr;
    }
    return word_text(words[static_cast<size_t>(i)]);
  });
}

// _words(slice): the words of the rows a slice selects, as a new list.
PyObject* embeddings_words(PyObject* self, PyObject* key) {
  return guard(kFaults, [&]() -> PyObject* {
    if (!PySlice_Check(key)) {
      return PyErr_Format(PyExc_TypeError, "expected a slice, not '%s'", type_name(key).c_str());
    }
    const WordList& words = core(self).vocab().words();
    Py_ssize_t start, stop, step;
    // Reads the slice without knowing the length and refuses a step of 0. The next call fits the
    // bounds to the word list, so out-of-range slices become shorter instead of failing.
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    Py_ssize_t count =
        PySlice_AdjustIndices(static_cast<Py_ssize_t>(words.size()), &start, &stop, step);
    PyObject* list = PyList_New(count);
    if (!list) return nullptr;
    // Counts the results instead of comparing `i` with `stop`, so that it works for steps of
    // either sign. For 5 words and [::-2], start is 4 and count is 3, giving rows 4, 2 and 0.
    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step) {
      PyObject* word = word_text(words[static_cast<size_t>(i)]);
      if (!word) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, k, word);
    }
    return list;
  });
}

// _row(word): the row of `word` when it is in the word list, else None.
PyObject* embeddings_row(PyObject* self, PyObject* word) {
  return guard(kFaults, [&]() -> PyObject* {
    std::string_view text;
    if (!to_text(word, "word", text)) return nullptr;
    // Looks in the word list only, so a word whose vector would come from subwords alone gives
    // None here.
    auto row = core(self).vocab().word_row(text);
    if (!row) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*row);
  });
}

// _ngrams(words): the n-grams of each word of the sequence `words` as the
// file's vocabulary enumerates them (bracketed with its markers, by start
// position, longest first) and the row each is looked up in: (n-grams, a
// list of str; rows, uint64, words_len + the indexer's index; counts, int64,
// how many of them belong to each word). Known words are enumerated too. An
// n-gram that an explicit table does not list has no row and is left out.
// VarnError for a vocabulary without subword units and for floret's, whose
// n-grams have several rows each and whose whole word is hashed too.
PyObject* embeddings_ngrams(PyObject* self, PyObject* words) {
  return guard(kFaults, [&]() -> PyObject* {
    const LoadedEmbeddings& e = core(self);
    ensure_numpy();
    Owned seq(PySequence_Fast(words, "argument 'words': expected a sequence of str"));
    if (!seq) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    Owned ngrams(PyList_New(0));
    if (!ngrams) return nullptr;
    std::vector<uint64_t> rows;
    npy_intp count_shape[1] = {static_cast<npy_intp>(n)};
    Owned counts(PyArray_SimpleNew(1, count_shape, NPY_INT64));
    if (!counts) return nullptr;
    auto* count = static_cast<int64_t*>(PyArray_DATA(counts.array()));
    std::string scratch;
    const char* refusal = nullptr;
    const bool ok = std::visit(
        [&](const auto& v) -> bool {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, SimpleVocab>) {
            refusal = "the vocabulary has no subword units (SimpleVocab)";
            return false;
          } else if constexpr (std::is_same_v<V, FloretSubwordVocab>) {
            refusal =
                "floret's vocabulary hashes each n-gram to several rows and the whole word "
                "too (FloretSubwordVocab): its n-grams have no single row";
            return false;
          } else {
            for (Py_ssize_t i = 0; i < n; ++i) {
              std::string_view word;
              if (!to_text(items[i], "words", word)) return false;
              scratch.clear();
              scratch.append(v.bow()).append(word).append(v.eow());
              NGrams grams(scratch, v.min_n(), v.max_n());
              int64_t found = 0;
              while (std::optional<CharNGram> gram = grams.next()) {
                for (uint64_t index : v.indexer().index_ngram(*gram)) {
                  Owned text(word_text(gram->text));
                  if (!text || PyList_Append(ngrams.get(), text.get()) < 0) return false;
                  rows.push_back(v.words_len() + index);
                  ++found;
                }
              }
              count[i] = found;
            }
            return true;
          }
        },
        e.vocab().variant());
    if (refusal) return raise_varn_error(refusal);
    if (!ok) return nullptr;
    npy_intp row_shape[1] = {static_cast<npy_intp>(rows.size())};
    Owned row_array(PyArray_SimpleNew(1, row_shape, NPY_UINT64));
    if (!row_array) return nullptr;
    std::copy(rows.begin(), rows.end(), static_cast<uint64_t*>(PyArray_DATA(row_array.array())));
    return PyTuple_Pack(3, ngrams.get(), row_array.get(), counts.get());
  });
}

// _subword_rows(word): the storage rows of the subword units of `word`
// (its n-grams, bracketed, whether or not the word is known), in order,
// repetitions kept, as a list; empty for a vocabulary without subword units.
PyObject* embeddings_subword_rows(PyObject* self, PyObject* word) {
  return guard(kFaults, [&]() -> PyObject* {
    std::string_view text;
    if (!to_text(word, "word", text)) return nullptr;
    const auto rows = core(self).vocab().subword_indices(text);
    const size_t n = rows ? rows->size() : 0;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
      PyObject* row = PyLong_FromUnsignedLongLong((*rows)[i]);
      if (!row) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
    }
    return list;
  });
}

// ---- properties --------------------------------------------------------------

PyObject* kind_text(std::string_view kind) {
  // The length is passed because the view need not end in a NUL character.
  return PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size()));
}

PyObject* get_dims(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core(self).dims()); }

PyObject* get_shape(PyObject* self, void*) {
  Shape shape = core(self).storage().shape();
  // "K" reads an unsigned long long from the variable arguments, where no conversion takes place,
  // hence the casts.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(shape.rows),
                       static_cast<unsigned long long>(shape.dims));
}

PyObject* get_vocab_kind(PyObject* self, void*) {
  return kind_text(core(self).vocab().kind_name());
}

PyObject* get_storage_kind(PyObject* self, void*) {
  return kind_text(core(self).storage().kind_name());
}

// Whether the matrix is of a quantized storage kind, as the table of chunk
// kinds tells it.
PyObject* get_quantized(PyObject* self, void*) {
  return PyBool_FromLong(chunk_kind(core(self).storage().chunk_identifier()).quantized);
}

PyObject* get_norms(PyObject* self, void*) {
  return guard(kFaults, [&]() -> PyObject* {
    const auto& norms = core(self).norms();
    if (!norms) Py_RETURN_NONE;
    // A view of the container's norms, which keeps the instance alive.
    const npy_intp shape[1] = {static_cast<npy_intp>(norms->size())};
    return read_only_f32(self, 1, shape, norms->values().data());
  });
}

// The word rows of a dense matrix as a read-only float32 array over the
// mapping, which keeps the instance alive; TypeError for a kind whose rows
// are rebuilt on demand.
PyObject* get_vectors(PyObject* self, void*) {
  return guard(kFaults, [&]() -> PyObject* {
    const LoadedEmbeddings& e = core(self);
    auto dense = e.storage().dense_rows();
    if (!dense) {
      const std::string kind(e.storage().kind_name());
      return PyErr_Format(PyExc_TypeError,
                          "vectors: the matrix of this file is %s (product-quantized); its rows "
                          "are rebuilt on demand and cannot be viewed in place: use "
                          "lookup(words) or emb[word] for vectors",
                          kind.c_str());
    }
    const uint64_t rows = word_rows(e);
    const npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(e.dims())};
    return read_only_f32(self, 2, shape, rows ? dense->row(0) : nullptr);
  });
}

// _metadata_text(): the metadata as TOML text, or None when the file has
// none: the file's own text, so that Python's TOML reader parses what the
// file says. Metadata built in memory (no file behind it) is written out as
// the chunk writer writes it (Metadata::to_toml).
PyObject* embeddings_metadata_text(PyObject* self, PyObject*) {
  return guard(kFaults, [&]() -> PyObject* {
    const auto& metadata = core(self).metadata();
    if (!metadata) Py_RETURN_NONE;
    auto decode = [](const std::string& text) {
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    };
    if (const auto& source = metadata->source_text()) return decode(*source);
    return decode(metadata->to_toml());
  });
}

// ---- the type ----------------------------------------------------------------

PyMethodDef embeddings_methods[] = {
    {"lookup", VARN_FASTCALL(embeddings_lookup), METH_FASTCALL | METH_KEYWORDS,
     "lookup($self, words, out=None)\n--\n\n"
     "The vectors of many words in one call.\n\n"
     "Returns (vectors, found): a len(words) x dims float32 array whose row i holds the\n"
     "vector of words[i] (zeros when the word has none) and a boolean array telling\n"
     "which words had a vector. `out`, when given, is a writable float32 array of that\n"
     "shape that receives the vectors and is returned. The interpreter lock is released\n"
     "while the vectors are looked up."},
    {"_vector", VARN_FASTCALL(embeddings_vector), METH_FASTCALL | METH_KEYWORDS,
     "_vector($self, word, out=None)\n--\n\n"
     "The vector of `word` as a new float32 array, or written into `out` (a writable\n"
     "float32 array of dims values) and `out` returned; None when the word has none."},
    {"_similar_to_words", VARN_FASTCALL(embeddings_similar_to_words), METH_FASTCALL | METH_KEYWORDS,
     "_similar_to_words($self, positive, negative, k=10)\n--\n\n"
     "The k words most similar by cosine to the sum of the unit vectors of the words of\n"
     "`positive` minus those of `negative`, as (word, score) pairs, best first, leaving\n"
     "these words out. Raises KeyError for the first word without a vector."},
    {"_similar", VARN_FASTCALL(embeddings_similar), METH_FASTCALL | METH_KEYWORDS,
     "_similar($self, queries, k, start=0, stop=None, skip=None, ef=None)\n--\n\n"
     "For each row of `queries` (an (n, dims) array of finite values), the k word rows of\n"
     "[start, stop) most similar by cosine, best first, ties in row order, as (rows,\n"
     "scores): int64 and float32 arrays of shape (n, min(k, rows in the range)).\n"
     "skip[q] (an (n, s) integer array; negative entries ignored) lists rows left out of\n"
     "query q's answer; an answer short of rows ends in rows -1 scoring NaN. One pass\n"
     "over the rows, without the interpreter lock, on every core. With `ef`, the file's\n"
     "graph index is searched instead (a beam of max(ef, k) rows; VarnError when the\n"
     "file has no usable index), the queries spread over the cores."},
    {"_cosines", VARN_FASTCALL(embeddings_cosines), METH_FASTCALL | METH_KEYWORDS,
     "_cosines($self, queries, start=0, stop=None)\n--\n\n"
     "The cosine similarity of each row of `queries` (an (n, dims) array of finite\n"
     "values) with each word row of [start, stop), as a float32 array of shape\n"
     "(n, rows in the range)."},
    {"_word", embeddings_word, METH_O,
     "_word($self, index, /)\n--\n\n"
     "The word of row `index` (negative: counted from the end); IndexError outside\n"
     "the word list."},
    {"_words", embeddings_words, METH_O,
     "_words($self, rows, /)\n--\n\nThe words of the rows a slice selects, as a list."},
    {"_ngrams", embeddings_ngrams, METH_O,
     "_ngrams($self, words, /)\n--\n\n"
     "The n-grams of each of `words` as the vocabulary enumerates them, and their rows:\n"
     "(n-grams, a list of str; rows, uint64; counts, int64, the n-grams of each word).\n"
     "N-grams an explicit table does not list are left out. VarnError for a vocabulary\n"
     "without subword units or floret's."},
    {"_row", embeddings_row, METH_O,
     "_row($self, word, /)\n--\n\nThe row of `word` if it is in the word list, else None."},
    {"_subword_rows", embeddings_subword_rows, METH_O,
     "_subword_rows($self, word, /)\n--\n\n"
     "The storage rows of the subword units of `word`, in order, repetitions kept, as a\n"
     "list; empty without subword units."},
    {"_metadata_text", embeddings_metadata_text, METH_NOARGS,
     "_metadata_text($self, /)\n--\n\n"
     "The file's metadata as TOML text (keys in ascending order), or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef embeddings_getset[] = {
    {"dims", get_dims, nullptr, "Number of dimensions of the vectors.", nullptr},
    {"shape", get_shape, nullptr,
     "(rows, dims) of the stored matrix; rows counts subword rows too.", nullptr},
    {"vocab_kind", get_vocab_kind, nullptr,
     "Kind of vocabulary, named after its chunk: SimpleVocab (words only), or a subword "
     "vocabulary such as FastTextSubwordVocab or FloretSubwordVocab.",
     nullptr},
    {"storage_kind", get_storage_kind, nullptr,
     "Kind of storage, as loaded: MmapArray (dense) or MmapQuantizedArray.", nullptr},
    {"_quantized", get_quantized, nullptr,
     "Whether the matrix is product-quantized (its rows rebuilt from codes).", nullptr},
    {"vectors", get_vectors, nullptr,
     "The vectors of the words, row i that of vocab[i], as a read-only float32 array of "
     "shape (len(self), dims) over the file's mapping (nothing is copied; the array keeps "
     "the instance alive). Rows of converted fastText models are unit length (see norms). "
     "TypeError for a product-quantized matrix, whose rows are only to be had from lookup.",
     nullptr},
    {"norms", get_norms, nullptr,
     "The norms of the word vectors before unit scaling, as a read-only float32 array, "
     "or None when the file has none.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython reads this specially named member when it creates the type and takes the value as the
// place of the weak reference list. Without it, instances could not be weakly referenced.
PyMemberDef embeddings_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(EmbeddingsObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char embeddings_doc[] =
    "Embeddings(path)\n--\n\n"
    "The native base of varn.Embeddings: the loaded file (its matrix memory-mapped)\n"
    "and the calls that need native speed. Use varn.Embeddings.";

// Subscripts go through the mapping slot, so the key arrives as the object the caller wrote. The
// contains slot answers `in` directly, where Python would otherwise try to iterate over the
// instance.
PyType_Slot embeddings_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(embeddings_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(embeddings_dealloc)},
    {Py_tp_methods, embeddings_methods},
    {Py_tp_getset, embeddings_getset},
    {Py_tp_members, embeddings_members},
    {Py_tp_doc, const_cast<char*>(embeddings_doc)},
    {Py_mp_length, reinterpret_cast<void*>(embeddings_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(embeddings_getitem)},
    {Py_sq_contains, reinterpret_cast<void*>(embeddings_contains)},
    {0, nullptr},
};

// A base type: varn.Embeddings subclasses it in Python and inherits its
// slots and methods as they are.
PyType_Spec embeddings_spec = {
    "varn._native.Embeddings",
    sizeof(EmbeddingsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    embeddings_slots,
};

// The type, once created; kept for the life of the process (the module is
// never unloaded).
PyObject* embeddings_type = nullptr;

}  // namespace

// Creates the type, publishes it in the module and remembers it for loaded_embeddings.
bool add_embeddings_type(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &embeddings_spec, nullptr);
  if (!type) return false;
  bool ok = PyModule_AddObjectRef(module, "Embeddings", type) == 0;
  // PyModule_AddObjectRef adds its own reference, so the one from the creation is still ours: it
  // moves into the global the first time and is released otherwise. The first type stays the one
  // that loaded_embeddings checks against.
  if (ok && !embeddings_type) {
    embeddings_type = type;
  } else {
    Py_DECREF(type);
  }
  return ok;
}

// Lets other sources reach the core object behind a Python argument. The result is borrowed and
// valid only while `obj` is alive; on a mismatch it is nullptr with TypeError set. Subclasses pass
// the check, and before the type exists every object is refused.
const LoadedEmbeddings* loaded_embeddings(PyObject* obj, const char* param) {
  if (!embeddings_type ||
      !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(embeddings_type))) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected varn.Embeddings, got '%s'", param,
                 type_name(obj).c_str());
    return nullptr;
  }
  return &core(obj);
}

const GraphLookup& loaded_index(PyObject* obj) {
  return *reinterpret_cast<EmbeddingsObject*>(obj)->index;
}

const WordTableStatus& loaded_word_table(PyObject* obj) {
  return *reinterpret_cast<EmbeddingsObject*>(obj)->words;
}

}  // namespace varn::py::pkg

/*
 * Exposes a loaded embeddings file to Python as two heap types: one that looks up vectors and
 * answers similarity queries, and a read-only word sequence over it. The constructor loads the
 * file with the interpreter lock released; slots, methods and properties then read the loaded data
 * without changing it. Word arguments become UTF-8 views, and loading, batch lookup and scoring
 * run as pure C++ work without the lock. The norms array and the Vocab point into the loaded data,
 * so they hold a strong reference to the instance. add_embeddings_types must run first, since
 * get_vocab needs the type it creates.
 */
#include "python/varn/embeddings_type.h"

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "embeddings/batch.h"
#include "embeddings/load_file.h"
#include "embeddings/similarity.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/numpy_api.h"
#include "python/varn/errors.h"
#include "python/varn/metadata.h"

#include <structmember.h>

namespace varn::py::pkg {

namespace {

// ---- Embeddings --------------------------------------------------------------

struct EmbeddingsObject {
  // The header has to stay the first member: the interpreter passes a PyObject* and the functions
  // below cast it straight to this struct.
  PyObject_HEAD
  LoadedEmbeddings* embeddings;  // owned; immutable after construction
  // Owned reference, used by repr, by the path property and as the sole constructor argument when
  // pickling.
  PyObject* path;                // str: the absolute path it was loaded from
  // List head managed by the interpreter. It is found through the __weaklistoffset__ entry in
  // embeddings_members, so the field and that entry belong together.
  PyObject* weakrefs;
};

// A thin view that stores no words itself. Each access goes through owner to the loaded file, so
// creating one costs the same for ten words as for a million.
struct VocabObject {
  PyObject_HEAD
  EmbeddingsObject* owner;  // strong reference: the words live in its container
};

// Both are null until add_embeddings_types has run. They then keep a strong reference to their
// type that this code does not give up.
PyTypeObject* embeddings_type = nullptr;
PyTypeObject* vocab_type = nullptr;

// No type check is made: self must be an Embeddings instance or a subclass instance.
// embeddings_new returns an object only after setting the pointer, so it is not null here until
// deallocation.
const LoadedEmbeddings& core(PyObject* self) {
  return *reinterpret_cast<EmbeddingsObject*>(self)->embeddings;
}

// With "replace", bytes that are not valid UTF-8 turn into U+FFFD instead of raising, so one odd
// word cannot make a whole result list or slice fail.
PyObject* word_text(std::string_view word) {
  return PyUnicode_DecodeUTF8(word.data(), static_cast<Py_ssize_t>(word.size()), "replace");
}

// KeyError(word), as a mapping reports a missing key.
PyObject* raise_no_vector(PyObject* word) {
  // The str object itself becomes the exception's argument. The null return lets callers write
  // `return raise_no_vector(word)` in one step.
  PyErr_SetObject(PyExc_KeyError, word);
  return nullptr;
}

// A new float32 vector holding the word's vector; Py_None (a new reference)
// when the word has none.
PyObject* vector_of(PyObject* self, std::string_view word) {
  const LoadedEmbeddings& e = core(self);
  // dims is kept in an array because the NumPy call wants a pointer to the shape; the same value
  // later bounds the view written to.
  npy_intp dims[1] = {static_cast<npy_intp>(e.dims())};
  PyObject* array = PyArray_SimpleNew(1, dims, NPY_FLOAT32);
  if (!array) return nullptr;
  auto* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  // The vector is written straight into the new array's memory, with no buffer in between. On a
  // miss the array's contents are undefined, so it is dropped, and None tells the caller "no
  // vector" apart from nullptr, which means a Python error is set.
  if (!e.embedding_into(word, VecView::contiguous(data, static_cast<size_t>(dims[0])))) {
    Py_DECREF(array);
    Py_RETURN_NONE;
  }
  return array;
}

// Parses `path`, loads the file and returns the new instance.
PyObject* embeddings_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"path"};
    static const Signature sig{"Embeddings()", names, 1};
    PyObject* argv[1];
    if (!parse_tuple(sig, args, kwargs, argv)) return nullptr;
    std::string given;
    if (!to_path(argv[0], "path", given)) return nullptr;
    // Construction is the gate for NumPy: instances come from here, including unpickled ones, so
    // the methods that create arrays do not repeat this call.
    if (!ensure_numpy()) return nullptr;
    // Absolute, so that a pickled instance re-opens the same file from
    // another working directory.
    std::error_code ec;
    // The error_code overload reports failure without throwing, in which case the path is used as
    // given. Normalising is purely textual: from /data, "x/../vec.bin" becomes "/data/vec.bin".
    std::filesystem::path absolute = std::filesystem::absolute(given, ec);
    std::string path = ec ? given : absolute.lexically_normal().string();

    // The lambda limits the scope of nogil to the load itself. The lock has to be held again
    // before the error and object calls that follow.
    std::variant<LoadedEmbeddings, IoError, Error> loaded = [&] {
      WithoutGil nogil;
      return load_embeddings_file(path, RowCheck::kOnLoad);
    }();
    // Errors name the path as the caller wrote it, not the absolute form. Both branches set a
    // Python exception and return before any object has been created.
    if (auto* err = std::get_if<IoError>(&loaded)) return raise_io_error(*err, given);
    if (auto* err = std::get_if<Error>(&loaded)) return raise_load_error(*err, given);

    // Decodes with the filesystem encoding rather than strict UTF-8, so a file name with
    // undecodable bytes still gives a str that can be turned back into the same bytes.
    PyObject* path_text =
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!path_text) return nullptr;
    auto* embeddings = new LoadedEmbeddings(std::move(std::get<LoadedEmbeddings>(loaded)));
    // Allocates through the requested type, not embeddings_type, so that a subclass gets an object
    // of its own size and type.
    PyObject* self = type->tp_alloc(type, 0);
    // Until the fields are set nothing owns the two values, so both are released by hand here.
    // From then on embeddings_dealloc frees them.
    if (!self) {
      delete embeddings;
      Py_DECREF(path_text);
      return nullptr;
    }
    auto* obj = reinterpret_cast<EmbeddingsObject*>(self);
    obj->embeddings = embeddings;
    obj->path = path_text;
    obj->weakrefs = nullptr;
    return self;
  });
}

void embeddings_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<EmbeddingsObject*>(self);
  // Weak references are cleared first, while the object is still whole, because their callbacks
  // can run Python code.
  if (obj->weakrefs) PyObject_ClearWeakRefs(self);
  delete obj->embeddings;  // unmaps the file
  obj->embeddings = nullptr;
  Py_CLEAR(obj->path);
  // An instance of a heap type owns a reference to its type. The type is read before the memory is
  // freed and released last, since tp_free is reached through it.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Passes the length explicitly because a string_view need not end in a null byte.
PyObject* kind_text(std::string_view kind) {
  return PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size()));
}

PyObject* embeddings_repr(PyObject* self) {
  const LoadedEmbeddings& e = core(self);
  // Copied into std::string because the %s format below needs null-terminated text, which a
  // string_view does not promise.
  const std::string vocab_kind(e.vocab().kind_name()), storage_kind(e.storage().kind_name());
  return PyUnicode_FromFormat("<varn.Embeddings %R: %llu words, %llu dimensions, %s, %s>",
                              reinterpret_cast<EmbeddingsObject*>(self)->path,
                              static_cast<unsigned long long>(e.vocab().words_len()),
                              static_cast<unsigned long long>(e.dims()), vocab_kind.c_str(),
                              storage_kind.c_str());
}

// Counts words, not matrix rows: with subword rows, shape[0] can be larger. A file with no words
// gives 0, which also makes the instance false in a boolean test.
Py_ssize_t embeddings_len(PyObject* self) {
  return static_cast<Py_ssize_t>(core(self).vocab().words_len());
}

PyObject* embeddings_getitem(PyObject* self, PyObject* key) {
  return guard([&]() -> PyObject* {
    // Checked ahead of to_text so that emb[3] gives a message about keys, not about an argument.
    if (!PyUnicode_Check(key)) {
      return PyErr_Format(PyExc_TypeError, "Embeddings keys are words (str), not '%s'",
                          type_name(key).c_str());
    }
    std::string_view word;
    if (!to_text(key, "word", word)) return nullptr;
    PyObject* vector = vector_of(self, word);
    // None here is vector_of's sign for a miss and arrives as a new reference, so it is released
    // before the KeyError is set.
    if (vector == Py_None) {
      Py_DECREF(vector);
      return raise_no_vector(key);
    }
    return vector;
  });
}

int embeddings_contains(PyObject* self, PyObject* key) {
  // Anything but a str is simply absent: `3 in emb` is False, whereas emb[3] raises TypeError.
  if (!PyUnicode_Check(key)) return 0;
  std::string_view word;
  if (!to_text(key, "word", word)) return -1;
  PyObject* found = guard([&]() -> PyObject* {
    const LoadedEmbeddings& e = core(self);
    // Tests for a vector without computing one: the word has its own row or, failing that, the
    // vocabulary can give subword indices for it. The second test is skipped for words in the
    // list.
    bool has = e.vocab().word_row(word).has_value() || e.vocab().subword_indices(word).has_value();
    return PyBool_FromLong(has);
  });
  // guard deals in PyObject*, so the answer travels as a Python bool. Null means an exception was
  // set and becomes -1, the slot's error value; otherwise the result is 0 or 1.
  if (!found) return -1;
  int result = found == Py_True;
  Py_DECREF(found);
  return result;
}

PyObject* embeddings_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"word", "default"};
    static const Signature sig{"Embeddings.get()", names, 2, 1};
    PyObject* argv[2];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string_view word;
    if (!to_text(argv[0], "word", word)) return nullptr;
    PyObject* vector = vector_of(self, word);
    if (vector == Py_None) {
      Py_DECREF(vector);
      // argv[1] is null when no default was passed. The fallback is borrowed from the caller, so
      // it needs its own reference before it is returned.
      PyObject* fallback = argv[1] ? argv[1] : Py_None;
      Py_INCREF(fallback);
      return fallback;
    }
    return vector;
  });
}

// The words of a `words` argument as a tuple (which keeps them alive and
// unchanged while the interpreter lock is released) and their UTF-8 texts.
PyObject* word_views(PyObject* words, const char* param, std::vector<std::string_view>& views) {
  // A str is itself a sequence of str, so "cat" would otherwise be looked up as the three words c,
  // a and t. A bytes object would yield integers.
  if (PyUnicode_Check(words) || PyBytes_Check(words)) {
    return PyErr_Format(PyExc_TypeError,
                        "argument '%s': expected a sequence of words, got a single '%s'", param,
                        type_name(words).c_str());
  }
  // Accepts any iterable, generators included. The tuple fixes the number of words and their
  // identity, so a list changed by another thread during the lookup has no effect.
  PyObject* tuple = PySequence_Tuple(words);
  if (!tuple) {
    // A TypeError gets a message that names the argument. Other exceptions, such as a ValueError
    // raised by a generator, reach the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of words, got '%s'",
                   param, type_name(words).c_str());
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
    // The bytes belong to a buffer cached inside the str object and are not copied. The views
    // therefore hold just as long as the tuple does, which is why it is returned to the caller.
    // Text with a lone surrogate has no UTF-8 form and fails here.
    const char* data = PyUnicode_AsUTF8AndSize(item, &len);
    if (!data) {
      Py_DECREF(tuple);
      return nullptr;
    }
    views[static_cast<size_t>(i)] = std::string_view(data, static_cast<size_t>(len));
  }
  return tuple;
}

PyObject* embeddings_lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"words", "out"};
    static const Signature sig{"Embeddings.lookup()", names, 2, 1};
    PyObject* argv[2];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    const LoadedEmbeddings& e = core(self);
    std::vector<std::string_view> views;
    // keep owns the words behind views and must outlive lookup_batch. Each exit below has to
    // release it.
    PyObject* keep = word_views(argv[0], "words", views);
    if (!keep) return nullptr;
    const npy_intp n = static_cast<npy_intp>(views.size());
    const npy_intp d = static_cast<npy_intp>(e.dims());

    PyObject* out = nullptr;
    MatView target{};
    // An explicit None counts as omitted, in line with the documented default.
    if (argv[1] && argv[1] != Py_None) {
      if (!to_f32_matrix(argv[1], "out", target)) {
        Py_DECREF(keep);
        return nullptr;
      }
      // The shape must match exactly; a larger array is not filled in part. For 3 words and 300
      // dimensions only (3, 300) passes, and for no words only (0, 300).
      if (target.rows != static_cast<size_t>(n) || target.cols != static_cast<size_t>(d)) {
        Py_DECREF(keep);
        return PyErr_Format(PyExc_ValueError,
                            "argument 'out': expected shape (%zd, %zd) for %zd words, got (%zu, %zu)",
                            n, d, n, target.rows, target.cols);
      }
      // The extra reference puts a caller's array on the same footing as a new one: in both cases
      // this function owns one reference to out.
      out = argv[1];
      Py_INCREF(out);
    } else {
      npy_intp shape[2] = {n, d};
      // The memory is not initialised, so the result relies on lookup_batch writing each row,
      // including those of words without a vector. The same holds for the mask below.
      out = PyArray_SimpleNew(2, shape, NPY_FLOAT32);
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
    // lookup_batch writes C++ bools directly into the NumPy mask, which works only if both element
    // types have the same size.
    static_assert(sizeof(bool) == sizeof(npy_bool));
    bool* found = static_cast<bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask)));
    // The catch sits outside the block that holds nogil, so that object has been destroyed by
    // unwinding before the reference counts are touched. Rethrowing leaves the translation to a
    // Python error to guard.
    try {
      WithoutGil nogil;
      lookup_batch(e, views, target, found);
    } catch (...) {
      Py_DECREF(mask);
      Py_DECREF(out);
      Py_DECREF(keep);
      throw;
    }
    Py_DECREF(keep);
    // PyTuple_Pack takes its own references, so the local ones are dropped whether or not it
    // succeeded; on failure the null result is passed on.
    PyObject* result = PyTuple_Pack(2, out, mask);
    Py_DECREF(out);
    Py_DECREF(mask);
    return result;
  });
}

// The answer of a similarity query as a list of (word, score) tuples.
PyObject* neighbours_list(const LoadedEmbeddings& e, const std::vector<Neighbour>& found) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(found.size()));
  if (!list) return nullptr;
  const WordList& words = e.vocab().words();
  for (size_t i = 0; i < found.size(); ++i) {
    // The "N" format hands over the new reference from word_text. If that call failed,
    // Py_BuildValue fails too and the original error stays set.
    PyObject* item = Py_BuildValue("(Nd)", word_text(words[static_cast<size_t>(found[i].row)]),
                                   static_cast<double>(found[i].score));
    if (!item) {
      // Slots not yet filled are null, which list deallocation tolerates, so a partly built list
      // can be released like any other.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Shared tail of most_similar and analogy. The inner block ends the unlocked stretch before
// neighbours_list creates Python objects.
PyObject* run_query(const LoadedEmbeddings& e, const SimilarityQuery& query, size_t k) {
  std::vector<Neighbour> found;
  {
    WithoutGil nogil;
    found = most_similar(e, query, k);
  }
  return neighbours_list(e, found);
}

// Only an omitted k (null) takes the default. An explicit None goes to to_count like any other
// value.
bool query_k(PyObject* arg, size_t& k) {
  if (!arg) {
    k = 10;
    return true;
  }
  return to_count(arg, "k", k);
}

PyObject* embeddings_most_similar(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"query", "k"};
    static const Signature sig{"Embeddings.most_similar()", names, 2, 1};
    PyObject* argv[2];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    size_t k;
    if (!query_k(argv[1], k)) return nullptr;
    const LoadedEmbeddings& e = core(self);

    if (PyUnicode_Check(argv[0])) {
      std::string_view word;
      if (!to_text(argv[0], "query", word)) return nullptr;
      auto query = words_query(e, std::span<const std::string_view>(&word, 1), {});
      // With a single word there is just one that can be missing, so the index words_query may
      // return is not needed.
      if (!std::holds_alternative<SimilarityQuery>(query)) return raise_no_vector(argv[0]);
      return run_query(e, std::get<SimilarityQuery>(query), k);
    }

    // Anything NumPy can convert is accepted, such as a list or a float64 array. FORCECAST allows
    // the narrowing to float32, and IN_ARRAY gives contiguous, aligned data that can be read
    // through a plain pointer.
    PyObject* array = PyArray_FROM_OTF(argv[0], NPY_FLOAT32, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST);
    if (!array) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(array);
    if (PyArray_NDIM(arr) != 1 || static_cast<uint64_t>(PyArray_DIM(arr, 0)) != e.dims()) {
      Py_DECREF(array);
      return PyErr_Format(PyExc_ValueError,
                          "argument 'query': expected a word or a vector of %llu values",
                          static_cast<unsigned long long>(e.dims()));
    }
    const float* data = static_cast<const float*>(PyArray_DATA(arr));
    // A private copy, because the caller's array may be the one returned above and could be
    // changed by another thread while the scoring runs unlocked.
    std::vector<float> values(data, data + e.dims());
    Py_DECREF(array);
    // Runs after the cast to float32, so it also catches finite doubles that are too large: 1e300
    // becomes infinity and is refused.
    for (float v : values) {
      if (!std::isfinite(v)) {
        return PyErr_Format(PyExc_ValueError,
                            "argument 'query': the vector holds a value that is not finite");
      }
    }
    return run_query(e, vector_query(e, values), k);
  });
}

PyObject* embeddings_analogy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"a", "b", "c", "k"};
    static const Signature sig{"Embeddings.analogy()", names, 4, 3};
    PyObject* argv[4];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string_view a, b, c;
    if (!to_text(argv[0], "a", a) || !to_text(argv[1], "b", b) || !to_text(argv[2], "c", c)) {
      return nullptr;
    }
    size_t k;
    if (!query_k(argv[3], k)) return nullptr;
    const LoadedEmbeddings& e = core(self);
    // "a is to b as c is to ?": b - a + c.
    const std::string_view positive[] = {b, c};
    const std::string_view negative[] = {a};
    auto query = words_query(e, positive, negative);
    if (auto* missing = std::get_if<size_t>(&query)) {
      // words_query reports a missing word by its position, positives first and then negatives.
      // With {b, c} and {a}, 0 means b, 1 means c and 2 means a, so KeyError carries the word the
      // caller passed.
      PyObject* word = *missing == 0 ? argv[1] : *missing == 1 ? argv[2] : argv[0];
      return raise_no_vector(word);
    }
    return run_query(e, std::get<SimilarityQuery>(query), k);
  });
}

PyObject* embeddings_reduce(PyObject* self, PyObject*) {
  // Pickles as "load this path again": the data stays in the file, and
  // processes that unpickle it share the file's pages.
  return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                       reinterpret_cast<EmbeddingsObject*>(self)->path);
}

PyObject* get_dims(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core(self).dims()); }

PyObject* get_shape(PyObject* self, void*) {
  Shape shape = core(self).storage().shape();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(shape.rows),
                       static_cast<unsigned long long>(shape.dims));
}

PyObject* get_path(PyObject* self, void*) {
  PyObject* path = reinterpret_cast<EmbeddingsObject*>(self)->path;
  Py_INCREF(path);
  return path;
}

PyObject* get_vocab_kind(PyObject* self, void*) {
  return kind_text(core(self).vocab().kind_name());
}

PyObject* get_storage_kind(PyObject* self, void*) {
  return kind_text(core(self).storage().kind_name());
}

PyObject* get_metadata(PyObject* self, void*) {
  // The table is converted on each access, so code that reads several keys does better to keep the
  // dict.
  const auto& metadata = core(self).metadata();
  if (!metadata) Py_RETURN_NONE;
  return toml_to_python(metadata->table());
}

PyObject* get_norms(PyObject* self, void*) {
  const auto& norms = core(self).norms();
  if (!norms) Py_RETURN_NONE;
  // A read-only view of the container's norms, which keeps the instance alive.
  npy_intp shape[1] = {static_cast<npy_intp>(norms->size())};
  // The array borrows the memory and does not free it. NumPy takes a non-const pointer, hence the
  // cast; clearing the writeable flag below restores the read-only rule.
  PyObject* array = PyArray_SimpleNewFromData(1, shape, NPY_FLOAT32,
                                              const_cast<float*>(norms->values().data()));
  if (!array) return nullptr;
  auto* arr = reinterpret_cast<PyArrayObject*>(array);
  PyArray_CLEARFLAGS(arr, NPY_ARRAY_WRITEABLE);
  // PyArray_SetBaseObject takes over this reference even when it fails, so the error path releases
  // the array and not self.
  Py_INCREF(self);
  if (PyArray_SetBaseObject(arr, self) < 0) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

PyObject* get_vocab(PyObject* self, void*) {
  // Each access makes a new object, so `emb.vocab is emb.vocab` is False. PyObject_New leaves the
  // fields unset; owner is filled in before anything else can see or release the object.
  auto* vocab = PyObject_New(VocabObject, vocab_type);
  if (!vocab) return nullptr;
  Py_INCREF(self);
  vocab->owner = reinterpret_cast<EmbeddingsObject*>(self);
  return reinterpret_cast<PyObject*>(vocab);
}

// The interpreter picks the calling convention from the METH_ flags, not from the pointer type, so
// a function wrapped here must be listed with METH_FASTCALL | METH_KEYWORDS.
#define VARN_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Type creation keeps pointers into this table, so it has static lifetime. The "name(...)\n--\n\n"
// opening of a docstring is what inspect.signature reads and has to be kept in step with the names
// arrays above.
PyMethodDef embeddings_methods[] = {
    {"get", VARN_FASTCALL(embeddings_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, word, default=None)\n--\n\n"
     "The vector of `word` as a new float32 array, or `default` when the word has none."},
    {"lookup", VARN_FASTCALL(embeddings_lookup), METH_FASTCALL | METH_KEYWORDS,
     "lookup($self, words, out=None)\n--\n\n"
     "The vectors of many words in one call.\n\n"
     "Returns (vectors, found): a len(words) x dims float32 array whose row i holds the\n"
     "vector of words[i] (zeros when the word has none) and a boolean array telling\n"
     "which words had a vector. `out`, when given, is a writable float32 array of that\n"
     "shape that receives the vectors and is returned. The interpreter lock is released\n"
     "while the vectors are looked up."},
    {"most_similar", VARN_FASTCALL(embeddings_most_similar), METH_FASTCALL | METH_KEYWORDS,
     "most_similar($self, query, k=10)\n--\n\n"
     "The k words most similar to `query` (a word, or a vector of dims values) by\n"
     "cosine similarity, as (word, score) pairs, best first. Exact: every word row is\n"
     "scored. A query word is left out of its own answer. Raises KeyError when the query\n"
     "word has no vector. The interpreter lock is released while the rows are scored."},
    {"analogy", VARN_FASTCALL(embeddings_analogy), METH_FASTCALL | METH_KEYWORDS,
     "analogy($self, a, b, c, k=10)\n--\n\n"
     "Answers 'a is to b as c is to ?': the k words most similar by cosine to\n"
     "unit(b) - unit(a) + unit(c), as (word, score) pairs, best first, without a, b and c.\n"
     "Raises KeyError for a word without a vector."},
    {"__reduce__", embeddings_reduce, METH_NOARGS,
     "Pickles the instance as its path: unpickling loads the file again."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef embeddings_getset[] = {
    {"dims", get_dims, nullptr, "Number of dimensions of the vectors.", nullptr},
    {"shape", get_shape, nullptr,
     "(rows, dims) of the stored matrix; rows counts subword rows too.", nullptr},
    {"path", get_path, nullptr, "Absolute path of the file.", nullptr},
    {"vocab", get_vocab, nullptr,
     "The words, in row order, as a read-only sequence (varn.Vocab).", nullptr},
    {"vocab_kind", get_vocab_kind, nullptr,
     "Kind of vocabulary, named after its chunk: SimpleVocab, FastTextSubwordVocab, "
     "BucketSubwordVocab, ExplicitSubwordVocab or FloretSubwordVocab.",
     nullptr},
    {"storage_kind", get_storage_kind, nullptr,
     "Kind of storage: MmapArray (dense) or MmapQuantizedArray.", nullptr},
    {"metadata", get_metadata, nullptr,
     "The file's metadata as a new dict parsed from its TOML, or None.", nullptr},
    {"norms", get_norms, nullptr,
     "The norms of the word vectors before unit scaling, as a read-only float32 array, "
     "or None when the file has none.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises this special name and takes the offset from it. Without the entry,
// weakref.ref on an instance of this type raises TypeError.
PyMemberDef embeddings_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(EmbeddingsObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char embeddings_doc[] =
    "Embeddings(path)\n--\n\n"
    "Word embeddings of a lexiweave file, with the matrix memory-mapped.\n\n"
    "emb[word] gives a new float32 vector (KeyError when the word has none);\n"
    "`word in emb` tells whether it has one (with subword units, words outside the\n"
    "vocabulary have one too); len(emb) is the number of words. Raises OSError when the\n"
    "file cannot be opened and varn.VarnError when it is not a loadable embeddings file.\n"
    "Instances are read-only and safe to share between threads; pickling stores the\n"
    "path only.";

// There is no Py_sq_item, so the native type is not iterable by index, and emb[key] goes to
// embeddings_getitem for integers too, which rejects them.
PyType_Slot embeddings_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(embeddings_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(embeddings_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(embeddings_repr)},
    {Py_tp_methods, embeddings_methods},
    {Py_tp_getset, embeddings_getset},
    {Py_tp_members, embeddings_members},
    {Py_tp_doc, const_cast<char*>(embeddings_doc)},
    {Py_mp_length, reinterpret_cast<void*>(embeddings_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(embeddings_getitem)},
    {Py_sq_contains, reinterpret_cast<void*>(embeddings_contains)},
    {0, nullptr},
};

PyType_Spec embeddings_spec = {
    "varn.Embeddings",
    sizeof(EmbeddingsObject),
    0,
    Py_TPFLAGS_DEFAULT,
    embeddings_slots,
};

// ---- Vocab -------------------------------------------------------------------

const LoadedEmbeddings& vocab_core(PyObject* self) {
  return *reinterpret_cast<VocabObject*>(self)->owner->embeddings;
}

void vocab_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<VocabObject*>(self);
  // May drop the last reference to the Embeddings and so run embeddings_dealloc; no word may be
  // read through this object afterwards.
  Py_CLEAR(obj->owner);
  PyTypeObject* type = Py_TYPE(self);
  // Matches the PyObject_New in get_vocab. The type is fetched before the free because the header
  // goes with the object.
  PyObject_Free(self);
  Py_DECREF(type);
}

Py_ssize_t vocab_len(PyObject* self) {
  return static_cast<Py_ssize_t>(vocab_core(self).vocab().words().size());
}

PyObject* vocab_item(PyObject* self, Py_ssize_t i) {
  const WordList& words = vocab_core(self).vocab().words();
  // The sequence protocol adds the length to a negative index before calling this slot, so one
  // that is still negative is out of range. The IndexError is also what ends `for word in vocab`,
  // as the type defines no iterator of its own.
  if (i < 0 || static_cast<size_t>(i) >= words.size()) {
    PyErr_SetString(PyExc_IndexError, "vocabulary index out of range");
    return nullptr;
  }
  return word_text(words[static_cast<size_t>(i)]);
}

PyObject* vocab_subscript(PyObject* self, PyObject* key) {
  const Py_ssize_t n = vocab_len(self);
  if (PyIndex_Check(key)) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    // -1 is both a valid index and the error value, so the error indicator decides. An integer too
    // large for Py_ssize_t raises IndexError here instead of being clipped.
    if (i == -1 && PyErr_Occurred()) return nullptr;
    // With 5 words, -1 becomes 4, while -6 becomes -1 and is refused by vocab_item.
    if (i < 0) i += n;
    return vocab_item(self, i);
  }
  if (PySlice_Check(key)) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // Clips the bounds to the word count and returns how many items the slice selects. For 5
    // words, [::-2] gives start 4 and count 3, so rows 4, 2 and 0 are returned, as a plain list.
    Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
    PyObject* list = PyList_New(count);
    if (!list) return nullptr;
    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step) {
      PyObject* word = vocab_item(self, i);
      if (!word) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, k, word);
    }
    return list;
  }
  return PyErr_Format(PyExc_TypeError, "vocabulary indices must be integers or slices, not '%s'",
                      type_name(key).c_str());
}

// The row of `word` when it is in the word list.
std::optional<uint64_t> vocab_row(PyObject* self, PyObject* word, bool& failed) {
  // Two outcomes return nullopt: failed stays false when the word is absent or not a str, and is
  // true when encoding failed and a Python error is set. Callers must test failed first.
  failed = false;
  if (!PyUnicode_Check(word)) return std::nullopt;
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(word, &len);
  if (!data) {
    failed = true;
    return std::nullopt;
  }
  return vocab_core(self).vocab().word_row(std::string_view(data, static_cast<size_t>(len)));
}

int vocab_contains(PyObject* self, PyObject* word) {
  bool failed;
  auto row = vocab_row(self, word, failed);
  return failed ? -1 : row.has_value();
}

PyObject* vocab_index(PyObject* self, PyObject* word) {
  bool failed;
  auto row = vocab_row(self, word, failed);
  if (failed) return nullptr;
  // ValueError rather than KeyError, as list.index does for a missing item.
  if (!row) return PyErr_Format(PyExc_ValueError, "%R is not in the vocabulary", word);
  return PyLong_FromUnsignedLongLong(*row);
}

PyObject* vocab_count(PyObject* self, PyObject* word) {
  // Built on the membership test, so the result is 0 or 1, and a key that is not a str counts as
  // 0.
  int found = vocab_contains(self, word);
  if (found < 0) return nullptr;
  return PyLong_FromLong(found);
}

PyObject* vocab_repr(PyObject* self) {
  return PyUnicode_FromFormat("<varn.Vocab of %zd words>", vocab_len(self));
}

PyMethodDef vocab_methods[] = {
    {"index", vocab_index, METH_O,
     "index($self, word, /)\n--\n\nThe row of `word`; ValueError when it is not in the vocabulary."},
    {"count", vocab_count, METH_O,
     "count($self, word, /)\n--\n\n1 when `word` is in the vocabulary, else 0."},
    {nullptr, nullptr, 0, nullptr},
};

// Length and item access fill both protocols: vocab[i] and slices use the mapping slot, while
// iteration and PySequence_GetItem use the sequence slot, which takes no slices.
PyType_Slot vocab_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vocab_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(vocab_repr)},
    {Py_tp_methods, vocab_methods},
    {Py_tp_doc, const_cast<char*>(
                    "The words of an Embeddings instance in row order: a read-only sequence.\n\n"
                    "`word in vocab` is true for words of the word list only (unlike\n"
                    "`word in embeddings`, which counts words with subword vectors too).")},
    {Py_sq_length, reinterpret_cast<void*>(vocab_len)},
    {Py_sq_item, reinterpret_cast<void*>(vocab_item)},
    {Py_sq_contains, reinterpret_cast<void*>(vocab_contains)},
    {Py_mp_length, reinterpret_cast<void*>(vocab_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(vocab_subscript)},
    {0, nullptr},
};

// Where the Python headers define it, the sequence flag lets a match statement apply patterns such
// as `case [first, *rest]` to a Vocab.
PyType_Spec vocab_spec = {
    "varn.Vocab",
    sizeof(VocabObject),
    0,
#ifdef Py_TPFLAGS_SEQUENCE
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_SEQUENCE,
#else
    Py_TPFLAGS_DEFAULT,
#endif
    vocab_slots,
};

}  // namespace

bool add_embeddings_types(PyObject* module) {
  // The types are created once and reused if the function runs again, so instances made earlier
  // still belong to the type the module exposes.
  if (!embeddings_type) {
    embeddings_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&embeddings_spec));
    if (!embeddings_type) return false;
  }
  if (!vocab_type) {
    vocab_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&vocab_spec));
    if (!vocab_type) return false;
    // Only Embeddings.vocab makes instances: one made from Python would have
    // no words behind it.
    vocab_type->tp_new = nullptr;
    // Needed after changing a slot directly, so that the interpreter drops lookups it has cached
    // for the type.
    PyType_Modified(vocab_type);
  }
  // PyModule_AddObjectRef takes its own reference, leaving the ones in the static pointers intact.
  // If the first call fails, the second is skipped and the Python error stays set.
  return PyModule_AddObjectRef(module, "Embeddings", reinterpret_cast<PyObject*>(embeddings_type)) == 0 &&
         PyModule_AddObjectRef(module, "Vocab", reinterpret_cast<PyObject*>(vocab_type)) == 0;
}

}  // namespace varn::py::pkg

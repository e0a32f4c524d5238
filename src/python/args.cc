/*
 * Turns the arguments of a Python call into C++ values; what does not fit sets a Python exception
 * and returns false. The parsers clear one output slot per parameter, place positional and then
 * keyword arguments, and check that the required ones are there. The converters then each take one
 * object. Slots, text views and array views borrow from the caller's objects and hold no
 * references, so they must not outlive them. The array converters also need NumPy's function
 * table, which ensure_numpy loads on first use.
 */
#include "python/args.h"

#include <string>

#define VARN_NUMPY_DEFINE_API
#include "python/numpy_api.h"

#include "util/fault.h"

namespace varn::py {

namespace {

// Joins names as CPython does in its own messages: 'a' for one, 'a' and 'b' for two, 'a', 'b', and
// 'c' for three.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// A negative required count stands for "all of them": with count 2, required -1 gives 2, while
// required 1 leaves the second parameter optional.
Py_ssize_t required_count(const Signature& sig) {
  return sig.required < 0 ? sig.count : sig.required;
}

// Returns false in every case, so a parser can return its result directly. With two required
// parameters and three values the text reads "takes 2 positional arguments but 3 were given"; with
// one of the two optional it reads "takes from 1 to 2".
bool too_many(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (required_count(sig) == sig.count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                 sig.full_name, sig.count, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                 sig.full_name, required_count(sig), sig.count, given, verb);
  }
  return false;
}

// Places one keyword argument; false with the exception set on a bad name.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  Py_ssize_t len;
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (!k) {
    // A string that cannot be encoded as UTF-8 has already set its own exception, which is kept;
    // only a key that is no string needs this one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    return false;
  }
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    // Compares the full length, so a key with an embedded null character does not match a shorter
    // name.
    if (std::string_view(k, len) == sig.names[i]) {
      // A filled slot means that the parameter was already given by position. This works only
      // because the parsers place positional arguments first.
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name,
                     sig.names[i]);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name, key);
  return false;
}

// Required parameters are the leading ones, so only those slots are examined. Optional slots that
// were not given stay null, and the caller has to allow for that before using a converter that
// reads the object.
bool check_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < required_count(sig); ++i) {
    if (!out[i]) missing.push_back(sig.names[i]);
  }
  if (missing.empty()) return true;
  PyErr_Format(PyExc_TypeError, "%s missing %zd required positional argument%s: %s", sig.full_name,
               static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s",
               quoted_list(missing).c_str());
  return false;
}

// Raises TypeError("argument '<param>': <message>").
bool argument_error(const char* param, const std::string& message) {
  // Returns false so that converters can report and leave in one statement.
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", param, message.c_str());
  return false;
}

std::string cannot_convert(PyObject* obj, const char* expected) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the
  // same text built with operator+.
  std::string out = "'";
  out += type_name(obj);
  out += "' object cannot be converted to '";
  out += expected;
  out += "'";
  return out;
}

}  // namespace

// Has to run before any other use of the NumPy C API in this code, since those calls go through
// varn_ARRAY_API. Later calls return at once. Failures go to fault() instead of a Python
// exception, and the code after each one relies on fault() not returning.
void ensure_numpy() {
  if (varn_ARRAY_API) return;
  // NumPy 2 keeps its core in numpy._core; importing the old numpy.core path
  // there warns, so it is only the fallback for NumPy 1.
  PyObject* mod = PyImport_ImportModule("numpy._core._multiarray_umath");
  if (!mod) {
    PyErr_Clear();
    mod = PyImport_ImportModule("numpy.core.multiarray");
  }
  if (!mod) {
    PyErr_Clear();
    fault("Failed to import NumPy module");
  }
  PyObject* capsule = PyObject_GetAttrString(mod, "_ARRAY_API");
  Py_DECREF(mod);
  if (!capsule || !PyCapsule_CheckExact(capsule)) {
    Py_XDECREF(capsule);
    PyErr_Clear();
    fault("Failed to get NumPy API capsule");
  }
  // NumPy's capsule carries no name, so the name asked for must be null as well. The table belongs
  // to the NumPy module, which stays loaded, so the pointer outlives the capsule reference
  // released below.
  void** api = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
  Py_DECREF(capsule);
  if (!api) {
    PyErr_Clear();
    fault("Failed to get NumPy API capsule");
  }
  // Must be set before the next statement, which calls a function through this very table.
  varn_ARRAY_API = api;
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
}

// Never fails: a name that cannot be read gives a placeholder, and the error behind it is cleared
// so that it does not mix with the exception being built. The text is copied before name is
// released, because it points into that object.
std::string type_name(PyObject* obj) {
  PyObject* name =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
  const char* text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  std::string out = text ? text : "<failed to extract type name>";
  Py_XDECREF(name);
  if (!text) PyErr_Clear();
  return out;
}

// Handles the vectorcall layout, where args holds the positional values followed by the keyword
// values, and kwnames holds only the keyword names.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
  // Null marks a slot as not given, for both place_keyword and check_missing, so the caller's
  // uninitialised array is cleared first.
  for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  // Checked before copying, as out has room for only sig.count entries.
  if (nargs > sig.count) return too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // For f(x, b=y), nargs is 1 and kwnames is ("b",), so the value of b is args[1 + 0].
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_missing(sig, out);
}

// The same steps as parse_fastcall, for callers such as tp_new that receive a tuple and an
// optional dict. The references placed in out are borrowed from those two.
bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > sig.count) return too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, out)) return false;
    }
  }
  return check_missing(sig, out);
}

// The view points at UTF-8 data cached inside the str object, so it costs no copy of the text here
// but is valid only as long as that object lives. obj must not be null.
bool to_text(PyObject* obj, const char* param, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return argument_error(param, cannot_convert(obj, "str"));
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!data) return false;  // e.g. UnicodeEncodeError for lone surrogates, passed on as is
  out = std::string_view(data, static_cast<size_t>(len));
  return true;
}

bool to_path_text(PyObject* obj, const char* param, std::string_view& out) {
  if (!to_text(obj, param, out)) return false;
  // A C string ends at the first null byte, so "a\0b" would otherwise name the file "a" once it
  // reached a system call.
  if (out.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  return true;
}

// Accepts a writeable one-dimensional float32 array and describes its memory without copying. The
// checks run from array type to dimensions, element type and write access, and the first to fail
// decides the exception.
bool to_f32_vector(PyObject* obj, const char* param, VecView& out) {
  ensure_numpy();
  if (!PyArray_Check(obj)) return argument_error(param, cannot_convert(obj, "numpy.ndarray"));
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  int ndim = PyArray_NDIM(arr);
  if (ndim != 1) {
    return argument_error(param,
                          "dimensionality mismatch:\n from=" + std::to_string(ndim) + ", to=1");
  }
  // Created once and kept for the life of the process. It needs the function table, so
  // ensure_numpy has to come first.
  static PyArray_Descr* f32 = PyArray_DescrFromType(NPY_FLOAT32);
  PyArray_Descr* descr = PyArray_DESCR(arr);
  // Equivalence includes byte order, so a float32 array with swapped bytes is refused as well.
  if (!PyArray_EquivTypes(descr, f32)) {
    PyObject* from = PyObject_Str(reinterpret_cast<PyObject*>(descr));
    PyObject* to = PyObject_Str(reinterpret_cast<PyObject*>(f32));
    if (!from || !to) {
      Py_XDECREF(from);
      Py_XDECREF(to);
      return false;
    }
    std::string msg = std::string("type mismatch:\n from=") + PyUnicode_AsUTF8(from) +
                      ", to=" + PyUnicode_AsUTF8(to);
    Py_DECREF(from);
    Py_DECREF(to);
    return argument_error(param, msg);
  }
  // Writing into a read-only array could change memory its owner promised
  // never changes (a bytes object, a read-only mapping): refuse it.
  if (!PyArray_ISWRITEABLE(arr)) {
    PyErr_Format(PyExc_ValueError, "argument '%s': array is not writeable", param);
    return false;
  }
  out.base = static_cast<char*>(PyArray_DATA(arr));
  // Strides count bytes and need not equal the element size: for a float32 array, a[::2] gives 8
  // and a[::-1] gives -4, with base at the view's first element.
  out.byte_stride = static_cast<ptrdiff_t>(PyArray_STRIDES(arr)[0]);
  out.len = static_cast<size_t>(PyArray_DIMS(arr)[0]);
  return true;
}

// The two-dimensional counterpart of to_f32_vector, with its own messages; a wrong number of
// dimensions is a ValueError here, not a TypeError.
bool to_f32_matrix(PyObject* obj, const char* param, MatView& out) {
  ensure_numpy();
  if (!PyArray_Check(obj)) return argument_error(param, cannot_convert(obj, "numpy.ndarray"));
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 2) {
    PyErr_Format(PyExc_ValueError,
                 "argument '%s': expected a 2-dimensional array, got %d dimensions", param,
                 PyArray_NDIM(arr));
    return false;
  }
  // The type number is the same for both byte orders, so swapped data needs the second test.
  if (PyArray_TYPE(arr) != NPY_FLOAT32 || !PyArray_ISNOTSWAPPED(arr)) {
    PyObject* from = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
    const char* text = from ? PyUnicode_AsUTF8(from) : nullptr;
    if (!text) {
      Py_XDECREF(from);
      return false;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a float32 array, got %s", param, text);
    Py_DECREF(from);
    return false;
  }
  if (!PyArray_ISWRITEABLE(arr)) {
    PyErr_Format(PyExc_ValueError, "argument '%s': array is not writeable", param);
    return false;
  }
  out.base = static_cast<char*>(PyArray_DATA(arr));
  // A row-major 3 by 4 float32 array has row_stride 16 and col_stride 4. Its transpose has 4 rows,
  // 3 columns and the two strides exchanged, so code using the view must apply both.
  out.row_stride = static_cast<ptrdiff_t>(PyArray_STRIDES(arr)[0]);
  out.col_stride = static_cast<ptrdiff_t>(PyArray_STRIDES(arr)[1]);
  out.rows = static_cast<size_t>(PyArray_DIMS(arr)[0]);
  out.cols = static_cast<size_t>(PyArray_DIMS(arr)[1]);
  return true;
}

// Accepts what os.fspath accepts, str, bytes or a path object, encoded for the file system. Unlike
// to_text it copies, so out does not depend on obj afterwards.
bool to_path(PyObject* obj, const char* param, std::string& out) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(obj, &bytes)) {
    // Only a wrong type is reworded. Other errors, such as the ValueError for an embedded null,
    // pass on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return argument_error(param, cannot_convert(obj, "os.PathLike"));
    }
    return false;
  }
  out.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}

// For optional parameters: a slot not given and None both succeed with out set to null. Otherwise
// out is a borrowed reference, and a caller that keeps it longer must take its own.
bool to_callable(PyObject* obj, const char* param, PyObject*& out) {
  out = obj && obj != Py_None ? obj : nullptr;
  if (out && !PyCallable_Check(out)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not callable", param,
                 type_name(out).c_str());
    return false;
  }
  return true;
}

bool to_count(PyObject* obj, const char* param, size_t& out) {
  // Any integer type (NumPy's too) through __index__; not bool, nor floats.
  if (!PyIndex_Check(obj) || PyBool_Check(obj)) {
    return argument_error(param, cannot_convert(obj, "int"));
  }
  PyObject* number = PyNumber_Index(obj);
  if (!number) return false;
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  // -1 is a valid result as well as the error mark, so the pending exception decides. An overflow
  // also returns -1 but sets no exception, and falls through to the tests below.
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow > 0) {
    out = SIZE_MAX;  // more than anything can hold: "all of them"
    return true;
  }
  // Overflow is negative for numbers below the range of long long. So -3 and -2**70 are both
  // refused, while 5 gives 5 and 2**70 has already become SIZE_MAX above.
  if (overflow < 0 || value < 0) {
    PyErr_Format(PyExc_ValueError, "argument '%s' must be a non-negative integer, got %R", param,
                 obj);
    return false;
  }
  out = static_cast<size_t>(value);
  return true;
}

}  // namespace varn::py

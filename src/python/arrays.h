// NumPy arrays in the bindings: the owner of a new reference, and read-only
// arrays over memory that a Python object keeps alive (a loaded file's
// mapping, its norms).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "python/numpy_api.h"

namespace varn::py {

// A new reference (or nullptr), released when it goes out of scope unless
// taken.
class Owned {
 public:
  explicit Owned(PyObject* object = nullptr) : object_(object) {}
  ~Owned() { Py_XDECREF(object_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  PyObject* get() const { return object_; }
  // The object as an array: only for an object known to be one.
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(object_); }
  PyObject* take() { return std::exchange(object_, nullptr); }
  // Releases the reference held and holds `object` instead.
  void reset(PyObject* object) { Py_XDECREF(std::exchange(object_, object)); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// A read-only float32 array of `ndim` dimensions of `shape` over `data`,
// which stays valid while `owner` lives: the array holds a reference to
// `owner`, so that the memory outlives every view of it. An array with no
// element is a new empty one (read-only too), which needs no owner. Calls
// ensure_numpy() first. nullptr with the Python error set on failure.
PyObject* read_only_f32(PyObject* owner, int ndim, const npy_intp* shape, const float* data);

}  // namespace varn::py

// The observer of a native operation that runs without the interpreter
// lock (a conversion, an export), as the varn package's calls use it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "io/observer.h"
#include "python/boundary.h"

namespace varn::py::pkg {

// Observes a conversion that runs without the interpreter lock: passes each
// stage line to `progress` (a callable or nullptr) and stops the conversion
// when the callback raises or a signal handler does (Ctrl-C), taking the
// lock for each. The first such exception is kept for the caller to raise.
class ConvertObserver final : public Observer {
 public:
  explicit ConvertObserver(PyObject* progress) : progress_(progress) {}
  ~ConvertObserver() override {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }

  void stage(std::string_view line) override {
    if (!progress_ || stopped_) return;
    WithGil gil;
    if (!gil.held()) {
      stopped_ = true;
      return;
    }
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    PyObject* text =
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    PyObject* result = text ? PyObject_CallOneArg(progress_, text) : nullptr;
    Py_XDECREF(text);
    if (result) {
      Py_DECREF(result);
    } else {
      keep_exception();
    }
  }

  bool keep_going() override {
    if (stopped_) return false;
    WithGil gil;
    // At interpreter shutdown the conversion stops and cleans up; the
    // thread then waits for the end of the process (see WithoutGil).
    if (!gil.held()) {
      stopped_ = true;
    } else if (PyErr_CheckSignals() != 0) {
      keep_exception();
    }
    return !stopped_;
  }

  // Raises the kept exception, if any (with the lock held); true if it did.
  bool raise_kept() {
    if (!type_) return false;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    return true;
  }

 private:
  // Takes the pending exception (the lock is held) and stops.
  void keep_exception() {
    stopped_ = true;
    if (!type_) {
      PyErr_Fetch(&type_, &value_, &traceback_);
    } else {
      PyErr_Clear();
    }
  }

  PyObject* progress_;
  bool stopped_ = false;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace varn::py::pkg

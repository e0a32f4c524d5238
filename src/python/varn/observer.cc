/*
 * Carries progress and cancellation between a native operation running without the interpreter
 * lock and its Python caller. run_observed releases the lock and hands the operation an observer,
 * whose callbacks retake it only when they must touch Python. An exception raised there is stored
 * and sets the stop flag, which keep_going reports to the operation. Once the lock is back, the
 * stored exception is raised ahead of any failure returned.
 */
#include "python/varn/observer.h"

#include <chrono>

#include "python/boundary.h"
#include "python/varn/errors.h"

namespace varn::py::pkg {

CallbackObserver::~CallbackObserver() {
  Py_XDECREF(line_);
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

void CallbackObserver::stage(std::string_view line) {
  if (!progress_ || stopped_) return;
  WithGil gil;
  if (!gil.held()) {
    stopped_ = true;
    return;
  }
  // Lets the first count of the new stage through whatever the time since the last one.
  last_count_ = -1;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  PyObject* text =
      PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
  PyObject* result = text ? PyObject_CallOneArg(progress_, text) : nullptr;
  // Hands `text` over to line_; after a failed decode this leaves null, and progress() then makes
  // no call.
  Py_XSETREF(line_, text);
  if (result) {
    Py_DECREF(result);
  } else {
    keep_exception();
  }
}

void CallbackObserver::progress(uint64_t done, uint64_t total) {
  if (!progress_ || !units_ || stopped_) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t last = last_count_;
  // With counts at 0, 40 and 100 ms, the second is dropped before taking the lock; done == total
  // passes at any time.
  if (done < total && last >= 0 && now - last < kProgressInterval) return;
  last_count_ = now;
  WithGil gil;
  if (!gil.held()) {
    stopped_ = true;
    return;
  }
  if (!line_) return;
  PyObject* result =
      PyObject_CallFunction(progress_, "OKK", line_, static_cast<unsigned long long>(done),
                            static_cast<unsigned long long>(total));
  if (result) {
    Py_DECREF(result);
  } else {
    keep_exception();
  }
}

bool CallbackObserver::keep_going() {
  if (stopped_) return false;
  WithGil gil;
  // At interpreter shutdown the operation stops and cleans up; the thread
  // then waits for the end of the process (see WithoutGil).
  if (!gil.held()) {
    stopped_ = true;
  } else if (PyErr_CheckSignals() != 0) {
    keep_exception();
  }
  return !stopped_;
}

bool CallbackObserver::raise_kept() {
  if (!type_) return false;
  PyErr_Restore(type_, value_, traceback_);
  // PyErr_Restore took over the references, so the destructor must not release them again.
  type_ = value_ = traceback_ = nullptr;
  return true;
}

void CallbackObserver::keep_exception() {
  stopped_ = true;
  if (!type_) {
    PyErr_Fetch(&type_, &value_, &traceback_);
  } else {
    PyErr_Clear();
  }
}

PyObject* run_observed(PyObject* progress, const std::string& input, const std::string& output,
                       const ObservedRun& run, bool units) {
  // Declared outside the unlocked block so that its destructor drops references with the lock
  // held.
  CallbackObserver observer(progress, units);
  std::optional<ConvertFailure> failure;
  {
    WithoutGil nogil;
    failure = run(&observer);
  }
  if (observer.raise_kept()) return nullptr;
  if (failure) return raise_convert_error(*failure, input, output);
  Py_RETURN_NONE;
}

}  // namespace varn::py::pkg

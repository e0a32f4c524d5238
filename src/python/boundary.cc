#include "python/boundary.h"

#include <cstdio>
#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace varn::py {

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_varn.InternalFault",
        "Raised when native code fails an internal check.\n\n"
        "Like SystemExit, it derives from BaseException rather than Exception, so that it "
        "normally propagates to the top instead of being caught by `except Exception:`.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_internal_fault(const FaultPolicy& policy, const std::string& message) {
  PyObject* type = policy.type();
  if (!type) {
    // The type could not be made (its error is pending) or does not exist
    // yet (a fault while the module is being created).
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, message.c_str());
    return nullptr;
  }
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* handle_error(const std::string& message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) return nullptr;
  // One argument only, so errno and strerror stay None.
  PyObject* args = PyTuple_Pack(1, text);
  Py_DECREF(text);
  if (!args) return nullptr;
  PyErr_SetObject(PyExc_OSError, args);
  Py_DECREF(args);
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return nullptr;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

namespace {

// Waits until the process ends. The thread holds no lock and touches
// nothing; exit() ends it with the process.
[[noreturn]] void park_thread() {
  for (;;) ::pause();
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
  if (interpreter_finalizing()) park_thread();
  // Shutdown can still begin while this thread waits for the lock. CPython
  // before 3.14 then ends the thread with pthread_exit, which unwinds the
  // stack: the unwinding is caught here and the thread parked instead. (It
  // must never leave the handler: an unwinding that is not rethrown aborts.)
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

WithGil::WithGil() {
  if (interpreter_finalizing()) return;
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
  held_ = true;
}

WithGil::~WithGil() {
  if (held_) PyGILState_Release(state_);
}

void report_fault(const InternalFault& fault) {
  const auto& where = fault.where();
  std::fprintf(stderr, "thread %ld hit an internal fault at %s:%u:%u:\n%s\n",
               static_cast<long>(::syscall(SYS_gettid)), where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               fault.message().c_str());
  std::fflush(stderr);
}

}  // namespace varn::py

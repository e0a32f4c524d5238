// Where native failures become Python exceptions.
//
// Every entry point runs its body through `guard` with its module's
// FaultPolicy: an internal fault becomes the module's fault exception
// carrying the fault's message (for `_varn`, InternalFault, derived from
// BaseException, after a short diagnostic on standard error); running out of
// memory becomes MemoryError. Nothing native ever aborts the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>

#include "util/fault.h"

namespace varn::py {

// `_varn`'s InternalFault exception type, created on first use.
PyObject* internal_fault_type();

// What an internal fault becomes in one module. Each module defines its
// policy as a constant and hands it to every guard and raise_internal_fault
// call, so the two modules never share or overwrite each other's choice.
struct FaultPolicy {
  PyObject* (*type)();  // the exception type (a borrowed reference)
  bool report;          // write the diagnostic to standard error first
};

// Raises the policy's fault exception with `message`; returns nullptr for
// convenience.
PyObject* raise_internal_fault(const FaultPolicy& policy, const std::string& message);

// Turns an error text into OSError(message), set as the pending exception;
// returns nullptr.
PyObject* handle_error(const std::string& message);

// Writes the diagnostic of a fault to standard error.
void report_fault(const InternalFault& fault);

// Whether the interpreter is shutting down. A thread that gets here from
// native code must not take the interpreter lock any more.
bool interpreter_finalizing();

// Takes the interpreter lock back for a thread that released it, unless the
// interpreter is shutting down: then the thread never returns into Python
// and waits, idle, until the process ends. (CPython before 3.14 would end
// such a thread with pthread_exit, whose unwinding through native frames
// that may not throw aborts the process; 3.14 parks it too.) Never returns
// by unwinding.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for the life of the object, so that other
// Python threads run while native code works; taken back when it goes away,
// also when an exception passes through (see restore_thread). Touch no
// Python object meanwhile.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { restore_thread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock for the life of the object from native code
// that runs without it (a callback of a conversion). When the interpreter is
// shutting down it is not taken: held() is false, and the caller touches no
// Python object and stops its work.
class WithGil {
 public:
  WithGil();
  ~WithGil();
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

  bool held() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// Runs `body` (which returns a new reference, or nullptr with the Python
// error set) and turns what it throws into the policy's exceptions.
template <class F>
PyObject* guard(const FaultPolicy& policy, F&& body) {
  try {
    return body();
  } catch (const InternalFault& fault) {
    if (policy.report) report_fault(fault);
    return raise_internal_fault(policy, fault.message());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_fault(policy, e.what());
  }
}

}  // namespace varn::py

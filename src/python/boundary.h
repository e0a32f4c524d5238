// Where native failures become Python exceptions.
//
// Every entry point runs its body through `guard`: an internal fault becomes
// the module's fault exception carrying the fault's message (for `_varn`,
// InternalFault, derived from BaseException, after a short diagnostic on
// standard error); running out of memory becomes MemoryError. Nothing native
// ever aborts the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>

#include "util/fault.h"

namespace varn::py {

// The InternalFault exception type, created on first use.
PyObject* internal_fault_type();

// What an internal fault becomes in the module that links these helpers:
// by default InternalFault (derived from BaseException), after a diagnostic
// on standard error. A module with other needs installs its own policy once,
// in its initialiser; each extension module has its own copy of this state.
struct FaultPolicy {
  PyObject* (*type)();  // the exception type (a borrowed reference)
  bool report;          // write the diagnostic to standard error first
};
void set_fault_policy(FaultPolicy policy);

// Raises the fault exception with `message`; returns nullptr for convenience.
PyObject* raise_internal_fault(const std::string& message);

// Turns an error text into OSError(message), set as the pending exception;
// returns nullptr.
PyObject* handle_error(const std::string& message);

// Writes the diagnostic of a fault to standard error.
void report_fault(const InternalFault& fault);

// Whether faults are reported on standard error (see FaultPolicy).
bool reports_faults();

// Releases the interpreter lock for the life of the object, so that other
// Python threads run while native code works; taken back when it goes away,
// also when an exception passes through. Touch no Python object meanwhile.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
PyObject* guard(F&& body) {
  try {
    return body();
  } catch (const InternalFault& fault) {
    if (reports_faults()) report_fault(fault);
    return raise_internal_fault(fault.message());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  }
}

}  // namespace varn::py

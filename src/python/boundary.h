// Where native failures become Python exceptions.
//
// Every entry point runs its body through `guard`: an internal fault becomes
// the Python `InternalFault` exception (derived from BaseException) carrying
// the fault's message, after a short diagnostic on standard error; running out
// of memory becomes MemoryError. Nothing native ever aborts the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>

#include "util/fault.h"

namespace varn::py {

// The InternalFault exception type, created on first use.
PyObject* internal_fault_type();

// Raises InternalFault(message); returns nullptr for convenience.
PyObject* raise_internal_fault(const std::string& message);

// Turns an error text into OSError(message), set as the pending exception;
// returns nullptr.
PyObject* handle_error(const std::string& message);

// Writes the diagnostic of a fault to standard error.
void report_fault(const InternalFault& fault);

template <class F>
PyObject* guard(F&& body) {
  try {
    return body();
  } catch (const InternalFault& fault) {
    report_fault(fault);
    return raise_internal_fault(fault.message());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  }
}

}  // namespace varn::py

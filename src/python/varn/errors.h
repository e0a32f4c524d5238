// The exceptions of the varn package and the conversion of native failures
// into them.
//
// All are ordinary exceptions (derived from Exception): VarnError for a file
// that is not a loadable embeddings file or a failed conversion, InternalError
// (a VarnError) for an internal fault, and the standard OSError subclasses,
// with errno and file name, for files the operating system refuses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "compat/format.h"
#include "error/error.h"
#include "error/io_error.h"
#include "python/boundary.h"

namespace varn::py::pkg {

// Creates the exception types and adds them to `module`; false with the
// Python error set on failure.
bool add_exception_types(PyObject* module);

// varn.InternalError (a borrowed reference), once add_exception_types
// succeeded; nullptr before.
PyObject* internal_error_type();

// This module's internal faults become varn.InternalError, an ordinary
// exception; the message says all there is to say, so nothing goes to
// standard error. Every entry point of the module guards with it.
inline constexpr FaultPolicy kFaults{internal_error_type, false};

// Each sets the Python error and returns nullptr.
PyObject* raise_varn_error(const std::string& message);
// OSError(errno, strerror, path), which Python turns into the matching
// subclass (FileNotFoundError, PermissionError, ...).
PyObject* raise_io_error(const IoError& error, const std::string& path);
// A file that opened but did not load: an OSError when the operating system
// failed a read or a mapping, else VarnError("<path>: <what is wrong>").
PyObject* raise_load_error(const Error& error, const std::string& path);
// A failed conversion from `input` to `output`: OSError(errno, strerror,
// file concerned) when an operating-system call failed, else VarnError
// naming the file.
PyObject* raise_convert_error(const ConvertFailure& failure, const std::string& input,
                              const std::string& output);

}  // namespace varn::py::pkg

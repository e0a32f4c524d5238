/*
 * Turns native failures into pending Python exceptions and returns nullptr, so an entry point can
 * return the result directly. A failure that carries an operating-system code becomes an OSError
 * with errno and file name; the rest becomes one line of text raised as VarnError. Both exception
 * types live in pointers shared by the whole process, and add_exception_types has to succeed
 * before the raising functions are used.
 */
#include "python/varn/errors.h"

#include <cstring>

namespace varn::py::pkg {

namespace {

// Each pointer keeps its own reference for the life of the process. A second add_exception_types
// call therefore adds the same types again, and `except` clauses that hold them still match.
PyObject* varn_error = nullptr;
PyObject* internal_error = nullptr;

// Messages can quote bytes of a damaged file. "replace" turns malformed UTF-8 into U+FFFD, so the
// intended error is not displaced by a UnicodeDecodeError.
PyObject* decode(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* decode_path(const std::string& path) {
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyObject* raise_os_error(int code, const std::string& message, const std::string& path) {
  PyObject* filename = decode_path(path);
  if (!filename) return nullptr;
  PyObject* text = decode(message);
  if (!text) {
    Py_DECREF(filename);
    return nullptr;
  }
  // Calling OSError with an errno picks the subclass: ENOENT gives a FileNotFoundError. The error
  // is therefore set below with the type of the object made, not with PyExc_OSError.
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "iOO", code, text, filename);
  Py_DECREF(text);
  Py_DECREF(filename);
  if (!exc) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

}  // namespace

bool add_exception_types(PyObject* module) {
  if (!varn_error) {
    varn_error = PyErr_NewExceptionWithDoc(
        "varn.VarnError",
        "Raised when a file is not a loadable embeddings file, or a conversion fails.\n\n"
        "The message says what is wrong, e.g. 'model.lw: Invalid file format Expected "
        "'LxWv' as magic, got: abcd'.",
        PyExc_Exception, nullptr);
    if (!varn_error) return false;
  }
  // Derives from varn_error, so it can only be created after it.
  if (!internal_error) {
    internal_error = PyErr_NewExceptionWithDoc(
        "varn.InternalError",
        "Raised when native code fails an internal check: a fault in varn, or a file damaged "
        "in a way its loader does not notice. The message names the check.",
        varn_error, nullptr);
    if (!internal_error) return false;
  }
  // PyModule_AddObjectRef takes a new reference and leaves ours in place, on failure too.
  return PyModule_AddObjectRef(module, "VarnError", varn_error) == 0 &&
         PyModule_AddObjectRef(module, "InternalError", internal_error) == 0;
}

PyObject* internal_error_type() { return internal_error; }

PyObject* raise_varn_error(const std::string& message) {
  PyObject* text = decode(message);
  if (!text) return nullptr;
  PyErr_SetObject(varn_error, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_io_error(const IoError& error, const std::string& path) {
  if (auto code = error.os_code()) return raise_os_error(*code, std::strerror(*code), path);
  return raise_varn_error(path + ": " + error.display());
}

PyObject* raise_load_error(const Error& error, const std::string& path) {
  if (error.kind() != Error::Kind::Read) return raise_varn_error(path + ": " + error.display());
  const IoError& cause = error.io_error();
  if (auto code = cause.os_code()) {
    return raise_os_error(*code, error.display() + ": " + std::strerror(*code), path);
  }
  // Running out of bytes is no operating-system error and has no code, so it gets its own words
  // here.
  std::string why =
      cause.kind() == IoError::Kind::UnexpectedEof ? "the file ends too early" : cause.display();
  return raise_varn_error(path + ": " + error.display() + ": " + why);
}

PyObject* raise_convert_error(const ConvertFailure& failure, const std::string& input,
                              const std::string& output) {
  using Kind = ConvertFailure::Kind;
  switch (failure.kind) {
    case Kind::SameFile:
      return raise_varn_error(input + " and " + output +
                              " are the same file: the conversion would replace its input");
    case Kind::Cancelled: return raise_varn_error("the conversion of " + input + " was cancelled");
    case Kind::Input:
    case Kind::Output: break;
  }
  // The switch has already returned for SameFile and Cancelled, so whatever is not Input is
  // Output.
  const std::string& path = failure.kind == Kind::Input ? input : output;
  if (auto code = failure.os_code()) return raise_os_error(*code, std::strerror(*code), path);
  // Where in the input the malformed or missing item begins.
  std::string where;
  // With offset 120 and offset_of "x" this gives " (at byte 120 of x)", with the offset alone "
  // (at byte 120)", with offset_of alone " (in x)", and with neither an empty string.
  if (failure.offset) {
    where = " (at byte " + std::to_string(*failure.offset) +
            (failure.offset_of.empty() ? "" : " of " + failure.offset_of) + ")";
  } else if (!failure.offset_of.empty()) {
    where = " (in " + failure.offset_of + ")";
  }
  if (auto* err = std::get_if<IoError>(&failure.cause)) {
    return raise_varn_error(path + ": " + err->display() + where);
  }
  const Error& error = std::get<Error>(failure.cause);
  if (error.kind() == Error::Kind::MatrixShape) {
    // Its display is a fixed text; what does not fit is in its own.
    return raise_varn_error(path + ": " + error.display() + ": " + error.text() + where);
  }
  // Only Read and Write failures go on to io_error() for the underlying cause; other kinds are
  // described by their display text.
  if (error.kind() != Error::Kind::Read && error.kind() != Error::Kind::Write) {
    return raise_varn_error(path + ": " + error.display() + where);
  }
  const IoError& cause = error.io_error();
  std::string why =
      cause.kind() == IoError::Kind::UnexpectedEof ? "the file ends too early" : cause.display();
  return raise_varn_error(path + ": " + error.display() + ": " + why + where);
}

}  // namespace varn::py::pkg

// Argument parsing and conversion with the messages callers see.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "util/matrix.h"

// A METH_FASTCALL | METH_KEYWORDS function (see parse_fastcall) as the
// PyCFunction a method table holds. The cast goes through a function pointer
// without parameters, which the compiler accepts as a deliberate conversion.
#define VARN_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

namespace varn::py {

struct Signature {
  const char* full_name;     // e.g. "LwModel.load_embedding()"
  const char* const* names;  // parameter names, all positional-or-keyword
  Py_ssize_t count;
  // The first `required` parameters must be given; the others are optional
  // and left as nullptr when absent. -1: all are required.
  Py_ssize_t required = -1;
};

// Vectorcall form: `nargs` positional values in `args`, then one value per
// name in `kwnames`. Fills `out[0..count)` with borrowed references.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// Tuple-and-dict form (used by __new__).
bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// A `str` argument as UTF-8 (borrowed from the str object). On failure the
// exception is set and false returned.
bool to_text(PyObject* obj, const char* param, std::string_view& out);

// A `str` argument naming a file, as UTF-8 (as to_text). A NUL character,
// which would silently cut the path short, raises ValueError as Python's
// own file functions do.
bool to_path_text(PyObject* obj, const char* param, std::string_view& out);

// A writable 1-D float32 NumPy array, viewed through its strides.
bool to_f32_vector(PyObject* obj, const char* param, VecView& out);

// A writable 2-D float32 NumPy array, viewed through its strides.
bool to_f32_matrix(PyObject* obj, const char* param, MatView& out);

// A file system path: a `str`, `bytes` or os.PathLike, as its bytes.
bool to_path(PyObject* obj, const char* param, std::string& out);

// An optional callable (a progress callback): absent or None gives nullptr;
// anything else that cannot be called raises TypeError naming `param`.
bool to_callable(PyObject* obj, const char* param, PyObject*& out);

// A non-negative integer (an `int`, or any type with __index__ but bool), as a
// size_t; more than a size_t holds gives SIZE_MAX.
bool to_count(PyObject* obj, const char* param, size_t& out);

// Imports the NumPy C interface on first use (the table is cached for the
// process). Faults ("Failed to import NumPy module", "Failed to get NumPy API
// capsule") when NumPy is unusable: the caller's guard raises the fault as
// its module's exception.
void ensure_numpy();

// The receiver's type qualname, as error messages name types.
std::string type_name(PyObject* obj);

}  // namespace varn::py

// TOML metadata as Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "util/toml.h"

namespace varn::py::pkg {

// A new dict for `table`, converted as Python's tomllib converts TOML:
// tables to dict, arrays to list, strings, integers, floats and booleans to
// their Python types, dates and times to datetime objects. nullptr with the
// Python error set on failure.
PyObject* toml_to_python(const toml::table& table);

}  // namespace varn::py::pkg

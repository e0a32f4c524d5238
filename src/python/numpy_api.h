// The NumPy C interface, shared by the binding sources of one module.
//
// args.cc defines the interface table (it defines VARN_NUMPY_DEFINE_API
// first) and fills it in ensure_numpy(); every other source that uses NumPy
// includes this header and calls ensure_numpy() before its first NumPy call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL varn_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef VARN_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

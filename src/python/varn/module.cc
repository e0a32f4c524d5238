// The `varn._native` extension module: the Embeddings and Vocab types, the
// exceptions of the varn package and the fastText conversion.
//
// Like `_varn`, this file only converts arguments, results and failures; the
// lookups, similarity queries and the conversion live in the core. The
// argument parsing, NumPy access and failure boundary are the helpers both
// modules share (src/python/args.h, boundary.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "compat/fasttext/convert.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/varn/embeddings_type.h"
#include "python/varn/errors.h"

namespace varn::py::pkg {

namespace {

// Runs the conversion without the interpreter lock; `progress` (a callable
// or None) gets each progress line, called with the lock held.
PyObject* convert_fasttext(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"input_path", "output_path", "progress"};
    static const Signature sig{"convert_fasttext()", names, 3, 2};
    PyObject* argv[3];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string input, output;
    if (!to_path(argv[0], "input_path", input) || !to_path(argv[1], "output_path", output)) {
      return nullptr;
    }
    PyObject* progress = argv[2] && argv[2] != Py_None ? argv[2] : nullptr;
    if (progress && !PyCallable_Check(progress)) {
      return PyErr_Format(PyExc_TypeError, "argument 'progress': '%s' object is not callable",
                          type_name(progress).c_str());
    }

    // The first exception raised by `progress` (type, value, traceback);
    // later lines are not passed on.
    PyObject* callback_error = nullptr;
    PyObject* callback_value = nullptr;
    PyObject* callback_traceback = nullptr;
    auto report = [&](std::string_view line) {
      if (!progress) return;
      PyGILState_STATE gil = PyGILState_Ensure();
      if (!callback_error) {
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()),
                                              "replace");
        PyObject* result = text ? PyObject_CallOneArg(progress, text) : nullptr;
        Py_XDECREF(text);
        if (result) {
          Py_DECREF(result);
        } else {
          PyErr_Fetch(&callback_error, &callback_value, &callback_traceback);
        }
      }
      PyGILState_Release(gil);
    };
    std::optional<std::string> failure;
    {
      WithoutGil nogil;
      failure = convert_fasttext_file(input, output, report);
    }
    if (callback_error) {
      PyErr_Restore(callback_error, callback_value, callback_traceback);
      return nullptr;
    }
    if (failure) return raise_varn_error(*failure);
    Py_RETURN_NONE;
  });
}

PyMethodDef module_functions[] = {
    {"convert_fasttext",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert_fasttext)),
     METH_FASTCALL | METH_KEYWORDS,
     "convert_fasttext(input_path, output_path, progress=None)\n--\n\n"
     "Converts the fastText binary model at `input_path` into an embeddings file at\n"
     "`output_path`: whole-word vectors precomputed and scaled to unit length, norms and\n"
     "the training configuration kept. `progress`, when given, is called with each\n"
     "progress line. Raises varn.VarnError with a readable message when the model cannot\n"
     "be read or the output cannot be written. The interpreter lock is released while\n"
     "converting."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "varn._native",
    "Native part of the varn package; use the varn package instead.",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* init_module() {
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (!add_exception_types(module) || !add_embeddings_types(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  // Internal faults become varn.InternalError, an ordinary exception; the
  // message says all there is to say, so nothing goes to standard error.
  set_fault_policy(FaultPolicy{internal_error_type, false});
  return module;
}

}  // namespace

}  // namespace varn::py::pkg

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return varn::py::guard([] { return varn::py::pkg::init_module(); });
}

// The `_varn` extension module: the LwModel class and build_model.
//
// This file only parses arguments, calls the core and converts results and
// failures; the file format, lookups and conversion live in the core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <variant>

#include "compat/fasttext/convert.h"
#include "embeddings/load_file.h"
#include "io/observer.h"
#include "python/args.h"
#include "python/boundary.h"
#include "util/format.h"

namespace varn::py {

// Internal faults become InternalFault, derived from BaseException, after a
// diagnostic on standard error.
constexpr FaultPolicy kFaults{internal_fault_type, true};

namespace {

// Writes a whole line to file descriptor 1 (not through sys.stdout).
IoStatus print_line(std::string_view line) {
  // One write may take only part of the line, so the loop continues with what is left: if 4 of 10
  // bytes go out, remove_prefix leaves the other 6 for the next call. An interrupted write is
  // simply repeated; any other error ends the loop, and the part already written stays written.
  while (!line.empty()) {
    ssize_t put = ::write(1, line.data(), line.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    line.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

// ---- LwModel ---------------------------------------------------------------

struct LwModelObject {
  // The object header has to come first, because the methods cast between PyObject* and
  // LwModelObject*.
  PyObject_HEAD
  LoadedEmbeddings* embeddings;
  // 0 free, n > 0 shared borrows, -1 exclusively borrowed.
  Py_ssize_t borrow;
};

// Set by init_module and kept for the life of the process. receiver() compares against it, so it
// treats any object as foreign while this is still null.
PyTypeObject* lw_model_type = nullptr;

// Holds a shared borrow of the instance for the duration of a method call.
class SharedBorrow {
 public:
  // The counter is a plain integer, so it may change only while the interpreter lock is held.
  // Callers construct this after receiver() has refused -1; incrementing from -1 would turn an
  // exclusive borrow into a free one.
  explicit SharedBorrow(LwModelObject* self) : self_(self) { ++self_->borrow; }
  ~SharedBorrow() { --self_->borrow; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  LwModelObject* self_;
};

// The receiver as an LwModel, or nullptr with TypeError/RuntimeError set.
LwModelObject* receiver(PyObject* self) {
  // This check must come before the cast below, which would otherwise read the borrow field from
  // an object of another layout.
  if (!lw_model_type || !PyObject_TypeCheck(self, lw_model_type)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'LwModel'",
                 type_name(self).c_str());
    return nullptr;
  }
  auto* obj = reinterpret_cast<LwModelObject*>(self);
  // Only the exclusive state is refused. Shared borrows may overlap, for example when a method is
  // entered again while another call on the same instance is active.
  if (obj->borrow == -1) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return nullptr;
  }
  return obj;
}

// Loads the file before allocating the Python object, so no instance exists without its
// embeddings. argv holds borrowed references that the caller's args and kwargs keep alive, which
// is why nothing is released on the early returns.
PyObject* lw_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"embeddings_path"};
    static const Signature sig{"LwModel.__new__()", names, 1};
    PyObject* argv[1];
    if (!parse_tuple(sig, args, kwargs, argv)) return nullptr;
    std::string_view path;
    if (!to_path_text(argv[0], "embeddings_path", path)) return nullptr;

    // The descriptor is closed when this returns; the mapping stays valid.
    auto loaded = load_embeddings_file(std::string(path), RowCheck::kOnLookup);
    // The error is a variant: an IoError means that reading failed, and the other alternative,
    // Error, is reported with its own debug text. Both are raised as internal faults rather than
    // as ordinary Python exceptions.
    if (!loaded.ok()) {
      if (auto* err = std::get_if<IoError>(&loaded.error())) {
        return raise_internal_fault(kFaults,
                                    "Embedding file missing, run fetch-data.sh: " + err->debug());
      }
      return raise_internal_fault(kFaults, "called `Result::unwrap()` on an `Err` value: " +
                                               std::get<Error>(loaded.error()).debug());
    }
    // Until the pointer is stored in the object, this function owns the embeddings, so a failed
    // tp_alloc has to delete them here. Afterwards lw_model_dealloc owns them.
    auto* embeddings = new LoadedEmbeddings(std::move(loaded).value());
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
      delete embeddings;
      return nullptr;
    }
    auto* obj = reinterpret_cast<LwModelObject*>(self);
    obj->embeddings = embeddings;
    obj->borrow = 0;
    return self;
  });
}

// The type is read before tp_free, since self is gone after it. The type's reference is dropped
// last: tp_alloc took one for each instance of a heap type, and without this release the count
// would grow with every model created.
void lw_model_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<LwModelObject*>(self);
  delete obj->embeddings;
  obj->embeddings = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Follows the pattern of all the methods here: check the receiver, hold a shared borrow, then do
// the work inside guard. The borrow ends when the lambda returns, on whichever path.
PyObject* lw_model_get_dims(PyObject* self, PyObject*) {
  return guard(kFaults, [&]() -> PyObject* {
    LwModelObject* obj = receiver(self);
    if (!obj) return nullptr;
    SharedBorrow borrow(obj);
    return PyLong_FromUnsignedLongLong(obj->embeddings->dims());
  });
}

// Looks up a word and has embedding_into work directly on the caller's NumPy array, returning its
// result as True or False. The word and the target are views into the argument objects, which the
// caller keeps alive during the call.
PyObject* lw_model_load_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    LwModelObject* obj = receiver(self);
    if (!obj) return nullptr;
    SharedBorrow borrow(obj);
    static const char* const names[] = {"sentence", "a"};
    static const Signature sig{"LwModel.load_embedding()", names, 2};
    PyObject* argv[2];
    // PyVectorcall_NARGS masks off the flag bit that a vectorcall caller may set in nargs; the
    // plain count is what the parser needs.
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string_view word;
    if (!to_text(argv[0], "sentence", word)) return nullptr;
    VecView target;
    if (!to_f32_vector(argv[1], "a", target)) return nullptr;
    return PyBool_FromLong(obj->embeddings->embedding_into(word, target));
  });
}

// Prints the vector of a word as one line on file descriptor 1. A word without a vector prints
// nothing and is no error: the result is None either way.
PyObject* lw_model_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    LwModelObject* obj = receiver(self);
    if (!obj) return nullptr;
    SharedBorrow borrow(obj);
    static const char* const names[] = {"haystack"};
    static const Signature sig{"LwModel.eval()", names, 1};
    PyObject* argv[1];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string_view word;
    if (!to_text(argv[0], "haystack", word)) return nullptr;
    if (auto vector = obj->embeddings->embedding(word)) {
      std::string line = format_vector_debug(vector->span()) + "\n";
      // The newline is already part of the line, so text and line end go out together unless a
      // write is partial.
      if (auto printed = print_line(line); !printed.ok()) {
        return raise_internal_fault(kFaults,
                                    "failed printing to stdout: " + printed.error().display());
      }
    }
    Py_RETURN_NONE;
  });
}

// The "name(args)\n--\n\n" form lets CPython split the signature off the docstring and offer it as
// __text_signature__. The names there should match the Signature in each method, which is what the
// parser really accepts. The null entry ends the table.
PyMethodDef lw_model_methods[] = {
    {"get_dims", lw_model_get_dims, METH_NOARGS, "get_dims($self)\n--\n\n"},
    {"load_embedding", VARN_FASTCALL(lw_model_load_embedding), METH_FASTCALL | METH_KEYWORDS,
     "load_embedding($self, sentence, a)\n--\n\n"},
    {"eval", VARN_FASTCALL(lw_model_eval), METH_FASTCALL | METH_KEYWORDS,
     "eval($self, haystack)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Turned into a heap type by PyType_FromSpec in init_module. The spec sets no Py_TPFLAGS_BASETYPE,
// so Python code cannot subclass LwModel, and no garbage collector flag, as instances hold no
// Python references beyond their type.
PyType_Slot lw_model_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(lw_model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lw_model_dealloc)},
    {Py_tp_methods, lw_model_methods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// The type records its module: a type without one makes CPython warn on
// import, and fail under -W error.
PyType_Spec lw_model_spec = {
    "_varn.LwModel", sizeof(LwModelObject), 0, Py_TPFLAGS_DEFAULT, lw_model_slots,
};

// ---- build_model -----------------------------------------------------------

// Prints the stage lines on file descriptor 1 and stops the conversion
// when a signal handler raised (Ctrl-C). build_model holds the interpreter
// lock throughout, so both run directly.
class BuildObserver final : public Observer {
 public:
  // Once a line fails to print, later lines are skipped, but the conversion goes on; build_model
  // raises the stored failure after it ends.
  void stage(std::string_view line) override {
    if (print_failure.ok()) print_failure = print_line(line);
  }
  // PyErr_CheckSignals runs pending Python signal handlers and returns -1 with the exception set
  // if one raised. That exception stays pending while the conversion unwinds, and build_model
  // looks for it.
  bool keep_going() override { return PyErr_CheckSignals() == 0; }

  IoStatus print_failure;  // the first failure, if any
};

// Converts the input file to the output path, with the observer on the stack for the length of the
// call. A conversion failure takes precedence over a printing failure.
PyObject* build_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"input_path", "output_path"};
    static const Signature sig{"build_model()", names, 2};
    PyObject* argv[2];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string_view input, output;
    if (!to_path_text(argv[0], "input_path", input)) return nullptr;
    if (!to_path_text(argv[1], "output_path", output)) return nullptr;
    BuildObserver observer;
    auto failure = convert_fasttext_file(std::string(input), std::string(output), &observer);
    if (failure) {
      // Stopped by a signal handler's exception, which is pending.
      if (failure->kind == ConvertFailure::Kind::Cancelled && PyErr_Occurred()) return nullptr;
      // Also reached by a cancellation with no exception pending, since returning nullptr without
      // one would be an error to the interpreter.
      return handle_error(failure->display());
    }
    // By now the conversion has succeeded, so this fault reports only the lost stage lines; it
    // does not mean that the output is missing.
    if (!observer.print_failure.ok()) {
      return raise_internal_fault(
          kFaults, "failed printing to stdout: " + observer.print_failure.error().display());
    }
    Py_RETURN_NONE;
  });
}

// Not handed to module_def, whose method table is null: init_module makes the function object
// itself, so that it passes through add_exported and its name reaches __all__.
PyMethodDef module_functions[] = {
    {"build_model", VARN_FASTCALL(build_model), METH_FASTCALL | METH_KEYWORDS,
     "build_model(input_path, output_path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_varn",
    "",
    0,  // re-importing calls the initialiser again, which refuses
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds `value` as attribute `name` and appends the name to __all__.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  // The first call finds no __all__, clears the AttributeError and creates the list; later calls
  // append to it. After both exports it holds "LwModel" and "build_model", in that order.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  // PyModule_AddObjectRef does not take over the caller's reference, so text and all are released
  // below whatever the outcome, and value stays the caller's to release.
  bool ok =
      text && PyList_Append(all, text) == 0 && PyModule_AddObjectRef(module, name, value) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  return ok;
}

// Set only when init_module has completed, so an import that failed halfway can be tried again.
bool initialized = false;

PyObject* init_module() {
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (initialized) {
    Py_DECREF(module);
    PyErr_SetString(PyExc_ImportError,
                    "this module may only be initialized once per interpreter process");
    return nullptr;
  }
  // A type left by an earlier failed attempt is reused, which keeps a single LwModel type that
  // receiver() can check against.
  if (!lw_model_type) {
    lw_model_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&lw_model_spec));
    if (!lw_model_type) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  // Binds the function to the module as its self and gives it the module's name as __module__.
  PyObject* fn = PyCFunction_NewEx(&module_functions[0], module, PyModule_GetNameObject(module));
  bool ok = fn && add_exported(module, "LwModel", reinterpret_cast<PyObject*>(lw_model_type)) &&
            add_exported(module, "build_model", fn);
  // The module holds its own reference once the export succeeded; this one is released in both
  // cases, and fn may be null here.
  Py_XDECREF(fn);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  initialized = true;
  return module;
}

}  // namespace

}  // namespace varn::py

// The interpreter finds this function by name, PyInit_ plus the module's name, so it needs C
// linkage and must stay visible even when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__varn() {
  return varn::py::guard(varn::py::kFaults, [] { return varn::py::init_module(); });
}

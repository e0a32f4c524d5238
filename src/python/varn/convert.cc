#include "python/varn/convert.h"

#include <optional>
#include <string>
#include <string_view>

#include "compat/fasttext/convert.h"
#include "io/observer.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/varn/errors.h"

namespace varn::py::pkg {

namespace {

// Observes a conversion that runs without the interpreter lock: passes each
// stage line to `progress` (a callable or nullptr) and stops the conversion
// when the callback raises or a signal handler does (Ctrl-C), taking the
// lock for each. The first such exception is kept for the caller to raise.
class ConvertObserver final : public Observer {
 public:
  explicit ConvertObserver(PyObject* progress) : progress_(progress) {}
  ~ConvertObserver() override {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }

  void stage(std::string_view line) override {
    if (!progress_ || stopped_) return;
    WithGil gil;
    if (!gil.held()) {
      stopped_ = true;
      return;
    }
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    PyObject* text =
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    PyObject* result = text ? PyObject_CallOneArg(progress_, text) : nullptr;
    Py_XDECREF(text);
    if (result) {
      Py_DECREF(result);
    } else {
      keep_exception();
    }
  }

  bool keep_going() override {
    if (stopped_) return false;
    WithGil gil;
    // At interpreter shutdown the conversion stops and cleans up; the
    // thread then waits for the end of the process (see WithoutGil).
    if (!gil.held()) {
      stopped_ = true;
    } else if (PyErr_CheckSignals() != 0) {
      keep_exception();
    }
    return !stopped_;
  }

  // Raises the kept exception, if any (with the lock held); true if it did.
  bool raise_kept() {
    if (!type_) return false;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    return true;
  }

 private:
  // Takes the pending exception (the lock is held) and stops.
  void keep_exception() {
    stopped_ = true;
    if (!type_) {
      PyErr_Fetch(&type_, &value_, &traceback_);
    } else {
      PyErr_Clear();
    }
  }

  PyObject* progress_;
  bool stopped_ = false;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace

// Runs the conversion without the interpreter lock; `progress` (a callable
// or None) gets each progress line, called with the lock held.
PyObject* convert_fasttext(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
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

    ConvertObserver observer(progress);
    std::optional<ConvertFailure> failure;
    {
      WithoutGil nogil;
      failure = convert_fasttext_file(input, output, &observer);
    }
    // A raising callback or signal handler stopped the conversion: its
    // exception is the outcome, whatever the conversion reports.
    if (observer.raise_kept()) return nullptr;
    if (failure) return raise_convert_error(*failure, input, output);
    Py_RETURN_NONE;
  });
}

const char convert_fasttext_doc[] =
    "convert_fasttext(input_path, output_path, progress=None)\n--\n\n"
    "Converts the fastText binary model at `input_path` into an embeddings file at\n"
    "`output_path`: whole-word vectors precomputed and scaled to unit length, norms and\n"
    "the training configuration kept. `progress`, when given, is called with each\n"
    "progress line; an exception it raises stops the conversion and propagates.\n"
    "The output is replaced in one step when complete: on any failure or interruption\n"
    "(Ctrl-C raises KeyboardInterrupt) it is left as it was. Raises OSError (with errno\n"
    "and the file's name) when a file cannot be opened, read or written, and\n"
    "varn.VarnError when the model is malformed or is the output file. The interpreter\n"
    "lock is released while converting.";

}  // namespace varn::py::pkg

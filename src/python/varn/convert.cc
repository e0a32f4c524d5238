#include "python/varn/convert.h"

#include <optional>
#include <string>

#include "compat/fasttext/convert.h"
#include "io/observer.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/varn/errors.h"
#include "python/varn/observer.h"

namespace varn::py::pkg {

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

    CallbackObserver observer(progress);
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

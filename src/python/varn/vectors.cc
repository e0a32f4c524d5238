/*
 * Exports an embeddings file to one of two word2vec formats on a call from Python. The arguments
 * are first turned into C++ strings, a flag and a borrowed callback, then the format name is
 * matched to an enum value, so a bad argument raises before the export starts. The export itself
 * goes through run_observed, which releases the interpreter lock and turns the outcome into None
 * or an exception.
 */
#include "python/varn/vectors.h"

#include <optional>
#include <string>
#include <string_view>

#include "compat/word2vec/export.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/varn/errors.h"
#include "python/varn/observer.h"

namespace varn::py::pkg {

namespace {

// The arguments (input_path, output_path, format, progress=None,
// _units=False): the paths, the format's name, the callback (nullptr for
// None) and whether it is an observer of (stage, done, total), told the
// bytes of the vectors written too. False with the Python error set.
bool parse_args(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::string& input, std::string& output, std::string& format, PyObject*& progress,
                bool& units) {
  static const char* const names[] = {"input_path", "output_path", "format", "progress", "_units"};
  // Five names, of which the first three are required; not static, since `name` comes from the
  // caller.
  const Signature sig{name, names, 5, 3};
  PyObject* argv[5];
  // The count may carry the vectorcall offset flag in its top bit, which PyVectorcall_NARGS masks
  // off.
  if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return false;
  if (!to_path(argv[0], "input_path", input) || !to_path(argv[1], "output_path", output)) {
    return false;
  }
  if (!PyUnicode_Check(argv[2])) {
    PyErr_Format(PyExc_TypeError, "argument 'format' must be str, not %s",
                 type_name(argv[2]).c_str());
    return false;
  }
  Py_ssize_t len;
  const char* text = PyUnicode_AsUTF8AndSize(argv[2], &len);
  if (!text) return false;
  // Copied by length, so a name with an embedded null character keeps its tail and matches neither
  // format.
  format.assign(text, static_cast<size_t>(len));
  units = false;
  // Null when the argument was omitted, which leaves units false. The truth test can run Python
  // code, and a negative result means that it raised.
  if (argv[4]) {
    const int truth = PyObject_IsTrue(argv[4]);
    if (truth < 0) return false;
    units = truth != 0;
  }
  return to_callable(argv[3], "progress", progress);
}

}  // namespace

PyObject* export_vectors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    std::string input, output, format;
    PyObject* progress;
    bool units;
    if (!parse_args("export()", args, nargs, kwnames, input, output, format, progress, units)) {
      return nullptr;
    }
    ExportFormat kind;
    if (format == "word2vec-binary") {
      kind = ExportFormat::Word2VecBinary;
    } else if (format == "word2vec-text") {
      kind = ExportFormat::Word2VecText;
    } else {
      return PyErr_Format(PyExc_ValueError,
                          "unknown format '%s': expected 'word2vec-binary' or 'word2vec-text'",
                          format.c_str());
    }
    // Capturing by reference is sound because run_observed calls the function before it returns.
    // The captures are C++ values, so the export can read them without the lock.
    return run_observed(
        progress, input, output,
        [&](Observer* observer) { return export_word2vec_file(input, output, kind, observer); },
        units);
  });
}

// The "--" line ends the signature, which CPython splits off as __text_signature__ for inspect and
// help().
const char export_vectors_doc[] =
    "export(input_path, output_path, format, progress=None, _units=False)\n--\n\n"
    "Writes the known words of the embeddings file at `input_path` with their original\n"
    "vectors (rows times norms) at `output_path`, as 'word2vec-binary' or 'word2vec-text'.\n"
    "`_units`: `progress` is called as progress(line, done, total) too, with the bytes of\n"
    "the vectors written.";

}  // namespace varn::py::pkg

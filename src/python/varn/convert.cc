#include "python/varn/convert.h"

#include <optional>
#include <string>
#include <string_view>

#include "compat/convert.h"
#include "compat/detect.h"
#include "io/atomic_output.h"
#include "io/observer.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/varn/errors.h"
#include "python/varn/observer.h"

namespace varn::py::pkg {

PyObject* convert_fasttext(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"input_path", "output_path", "progress"};
    static const Signature sig{"convert_fasttext()", names, 3, 2};
    PyObject* argv[3];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string input, output;
    PyObject* progress;
    if (!to_path(argv[0], "input_path", input) || !to_path(argv[1], "output_path", output) ||
        !to_callable(argv[2], "progress", progress)) {
      return nullptr;
    }
    return run_observed(progress, input, output, [&](Observer* observer) {
      return convert_file(input, output, "fasttext", ConvertOptions{}, observer);
    });
  });
}

PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"input_path", "output_path", "format",
                                        "progress",   "supervised",  "unicode_errors"};
    static const Signature sig{"convert()", names, 6, 2};
    PyObject* argv[6];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string input, output;
    PyObject* progress;
    if (!to_path(argv[0], "input_path", input) || !to_path(argv[1], "output_path", output) ||
        !to_callable(argv[3], "progress", progress)) {
      return nullptr;
    }
    std::string_view format;
    if (argv[2] && argv[2] != Py_None) {
      if (!to_text(argv[2], "format", format)) return nullptr;
      if (!find_input_format(format)) {
        return PyErr_Format(PyExc_ValueError, "unknown format '%U'; the formats are %s", argv[2],
                            describe_input_formats().c_str());
      }
    }
    ConvertOptions options;
    if (argv[4]) {
      const int truth = PyObject_IsTrue(argv[4]);
      if (truth < 0) return nullptr;
      options.supervised = truth != 0;
    }
    if (argv[5] && argv[5] != Py_None) {
      std::string_view policy;
      if (!to_text(argv[5], "unicode_errors", policy)) return nullptr;
      if (policy == "strict") {
        options.unicode_errors = UnicodeErrors::Strict;
      } else if (policy == "replace") {
        options.unicode_errors = UnicodeErrors::Replace;
      } else if (policy == "ignore") {
        options.unicode_errors = UnicodeErrors::Ignore;
      } else {
        return PyErr_Format(PyExc_ValueError,
                            "unicode_errors must be 'strict', 'replace' or 'ignore', not '%U'",
                            argv[5]);
      }
    }
    return run_observed(progress, input, output, [&](Observer* observer) {
      return convert_file(input, output, format, options, observer);
    });
  });
}

PyObject* formats(PyObject*, PyObject*) {
  return guard(kFaults, [&]() -> PyObject* {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const InputFormat* format : input_formats()) {
      PyObject* item = Py_BuildValue(
          "(s#s#)", format->name.data(), static_cast<Py_ssize_t>(format->name.size()),
          format->description.data(), static_cast<Py_ssize_t>(format->description.size()));
      if (!item || PyList_Append(list, item) != 0) {
        Py_XDECREF(item);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(item);
    }
    return list;
  });
}

PyObject* check_output(PyObject*, PyObject* arg) {
  return guard(kFaults, [&]() -> PyObject* {
    std::string path;
    if (!to_path(arg, "path", path)) return nullptr;
    if (auto err = check_output_path(path)) {
      return raise_convert_error(ConvertFailure{ConvertFailure::Kind::Output, std::move(*err)}, "",
                                 path);
    }
    Py_RETURN_NONE;
  });
}

const char convert_fasttext_doc[] =
    "convert_fasttext(input_path, output_path, progress=None)\n--\n\n"
    "convert(input_path, output_path, format='fasttext', progress=progress).";

const char convert_doc[] =
    "convert(input_path, output_path, format=None, progress=None, supervised=False,\n"
    "        unicode_errors='strict')\n--\n\n"
    "Converts the file at `input_path`, of the format named `format` (one of formats(); None:\n"
    "told from its first bytes) into an embeddings file at `output_path`. `progress`, when\n"
    "given, is called with each progress line; an exception it raises stops the conversion\n"
    "and propagates. `supervised` takes the word vectors of a supervised fastText model.\n"
    "`unicode_errors` ('strict', 'replace', 'ignore') is what the readers of word2vec and\n"
    "GloVe files do with a word that is not UTF-8, as gensim's load_word2vec_format.\n"
    "The output is replaced in one step when complete: on any failure or interruption\n"
    "(Ctrl-C raises KeyboardInterrupt) it is left as it was. Raises OSError (with errno\n"
    "and the file's name) when a file cannot be opened, read or written, VarnError when\n"
    "the input is malformed, of no known format or is the output file, and ValueError for\n"
    "an unknown format name. The interpreter lock is released while converting.";

const char check_output_doc[] =
    "_check_output(path, /)\n--\n\n"
    "None when an output file could be written at `path` now; else raises what writing it\n"
    "would raise (OSError for a missing or unwritable directory, VarnError for a path that\n"
    "names a directory, a device or a FIFO). Creates nothing.";

const char formats_doc[] =
    "formats()\n--\n\n"
    "The input formats of convert(), in the order they are tried: (name, description) pairs.";

}  // namespace varn::py::pkg

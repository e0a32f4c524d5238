/*
 * Binds file conversion, copying and writing, and the checks around them, to Python. An entry
 * point runs inside `guard`, turns its arguments into C++ values first, and returns nullptr with
 * the Python error set as soon as one is unsuitable. The functions that write a file then pass a
 * lambda to run_observed, together with the progress callable and the paths, and the core does the
 * work inside that lambda. Since the interpreter lock is released while converting, such a lambda
 * may use only the C++ values prepared before it, not Python objects. The doc strings at the end
 * belong to the method table of the module.
 */
#include "python/varn/convert.h"

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "compat/convert.h"
#include "compat/copy.h"
#include "compat/detect.h"
#include "compat/unpack.h"
#include "io/atomic_output.h"
#include "io/file.h"
#include "io/observer.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/varn/errors.h"
#include "python/varn/observer.h"

namespace varn::py::pkg {

// The fixed-format form of convert(): it passes "fasttext" and default options, so the input's
// format is not detected and no option can be set from Python.
PyObject* convert_fasttext(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    static const char* const names[] = {"input_path", "output_path", "progress"};
    // Three parameters, the first two required: argv[2] is nullptr when `progress` is not given,
    // which to_callable accepts just like None.
    static const Signature sig{"convert_fasttext()", names, 3, 2};
    PyObject* argv[3];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string input, output;
    PyObject* progress;
    // The chain stops at the first argument that fails, leaving that argument's exception pending;
    // `progress` has a value only once all three have passed.
    if (!to_path(argv[0], "input_path", input) || !to_path(argv[1], "output_path", output) ||
        !to_callable(argv[2], "progress", progress)) {
      return nullptr;
    }
    // The lambda captures by reference, so it must finish before this frame ends.
    return run_observed(progress, input, output, [&](Observer* observer) {
      return convert_file(input, output, "fasttext", ConvertOptions{}, observer);
    });
  });
}

// Parses all the options before any file is touched, so a bad argument raises without the
// conversion having started.
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kFaults, [&]() -> PyObject* {
    // The position of a name here is its index in `argv` below: `progress` is argv[3], `input_fd`
    // argv[7]. A new parameter needs the list, the count in `sig`, the size of `argv` and the
    // signature in convert_doc changed together.
    static const char* const names[] = {"input_path", "output_path", "format",
                                        "progress",   "supervised",  "unicode_errors",
                                        "member",     "input_fd",    "_units"};
    static const Signature sig{"convert()", names, 9, 2};
    PyObject* argv[9];
    if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, argv)) return nullptr;
    std::string input, output;
    PyObject* progress;
    if (!to_path(argv[0], "input_path", input) || !to_path(argv[1], "output_path", output) ||
        !to_callable(argv[3], "progress", progress)) {
      return nullptr;
    }
    // A view into the UTF-8 text held by the str object, not a copy. It stays valid through the
    // conversion because the caller holds the arguments until this function returns.
    std::string_view format;
    if (argv[2] && argv[2] != Py_None) {
      if (!to_text(argv[2], "format", format)) return nullptr;
      // Looked up here so that an unknown name is a ValueError listing the choices, raised before
      // the input is opened. `%U` formats the Python string itself, while `%s` needs the C string,
      // whose temporary lives until the call ends.
      if (!find_input_format(format)) {
        return PyErr_Format(PyExc_ValueError, "unknown format '%U'; the formats are %s", argv[2],
                            describe_input_formats().c_str());
      }
    }
    ConvertOptions options;
    // None needs no test of its own, as its truth value is false. A negative result means that the
    // object's own truth test raised, and that exception is passed on.
    if (argv[4]) {
      const int truth = PyObject_IsTrue(argv[4]);
      if (truth < 0) return nullptr;
      options.supervised = truth != 0;
    }
    // Absent or None keeps the default of ConvertOptions. The match is exact, so 'Strict' is
    // refused with ValueError.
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
    if (argv[6] && argv[6] != Py_None) {
      std::string_view member;
      if (!to_text(argv[6], "member", member)) return nullptr;
      // Copied into the options, unlike `format`, which stays a view.
      options.member = std::string(member);
    }
    // An open descriptor to read instead of the file at input_path, which
    // then only names the input in errors.
    int fd = -1;
    if (argv[7] && argv[7] != Py_None) {
      const long value = PyLong_AsLong(argv[7]);
      // PyLong_AsLong returns -1 both on failure and for a real -1; only the pending error tells
      // them apart. A real -1 goes on to the range check and gets ValueError, while an integer too
      // large for a long has already raised OverflowError.
      if (value == -1 && PyErr_Occurred()) return nullptr;
      // Keeps the narrowing cast below exact: where long has 64 bits, 2147483648 fits it but not
      // an int, and would otherwise become a different descriptor number.
      if (value < 0 || value > INT_MAX) {
        return PyErr_Format(PyExc_ValueError, "input_fd must be a file descriptor");
      }
      fd = static_cast<int>(value);
    }
    // `_units`: progress is an observer of (stage, done, total), told the
    // bytes read too (the command line's bar).
    bool units = false;
    if (argv[8]) {
      const int truth = PyObject_IsTrue(argv[8]);
      if (truth < 0) return nullptr;
      units = truth != 0;
    }
    return run_observed(
        progress, input, output,
        [&](Observer* observer) {
          // Descriptor 0 is valid, so the test is `>= 0` and -1 stands for none given. With a
          // descriptor, `input` reaches only run_observed, not the conversion itself.
          if (fd >= 0) return convert_fd(fd, output, format, options, observer);
          return convert_file(input, output, format, options, observer);
        },
        units);
  });
}

// Builds a new list on each call, so a caller may change the result without affecting later calls.
PyObject* formats(PyObject*, PyObject*) {
  return guard(kFaults, [&]() -> PyObject* {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const InputFormat* format : input_formats()) {
      // `s#` takes a pointer and a Py_ssize_t length, so the names need no terminating NUL; the
      // casts matter because a variadic call converts nothing by itself.
      PyObject* item = Py_BuildValue(
          "(s#s#)", format->name.data(), static_cast<Py_ssize_t>(format->name.size()),
          format->description.data(), static_cast<Py_ssize_t>(format->description.size()));
      // PyList_Append takes a reference of its own, so `item` is released on both paths.
      // Py_XDECREF covers the case where building the pair failed and `item` is nullptr.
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

// Works as formats() does, with the same reference handling, over the table of compressions and
// archives.
PyObject* containers(PyObject*, PyObject*) {
  return guard(kFaults, [&]() -> PyObject* {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const InputContainer& c : input_containers()) {
      PyObject* item =
          Py_BuildValue("(s#s#)", c.name.data(), static_cast<Py_ssize_t>(c.name.size()),
                        c.description.data(), static_cast<Py_ssize_t>(c.description.size()));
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
    // `checked` stays in scope for the whole if statement, so its error can be moved out in the
    // body. The input name is left empty because only an output is involved.
    if (auto checked = check_output_path(path); !checked.ok()) {
      return raise_convert_error(ConvertFailure::output(std::move(checked).error()), "", path);
    }
    Py_RETURN_NONE;
  });
}

PyObject* same_file(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard(kFaults, [&]() -> PyObject* {
    // Without parse_fastcall the count is checked by hand, and it must come before args[0] and
    // args[1] are read.
    if (nargs != 2) {
      return PyErr_Format(PyExc_TypeError, "_same_file() takes 2 arguments (%zd given)", nargs);
    }
    std::string input, output;
    if (!to_path(args[0], "input", input) || !to_path(args[1], "output", output)) return nullptr;
    auto opened = File::open_regular(input);
    // A failed open gives False rather than an exception, and `&&` keeps value() from being called
    // on it. `opened` holds the descriptor open during the comparison; a returned refusal means
    // True, and its text is dropped.
    return PyBool_FromLong(opened.ok() &&
                           refuse_same_file(opened.value().fd(), output).has_value());
  });
}

PyObject* copy_file(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard(kFaults, [&]() -> PyObject* {
    if (nargs != 2) {
      return PyErr_Format(PyExc_TypeError, "_copy_file() takes 2 arguments (%zd given)", nargs);
    }
    std::string input, output;
    if (!to_path(args[0], "input", input) || !to_path(args[1], "output", output)) return nullptr;
    return run_observed(nullptr, input, output, [&](Observer* observer) {
      // `varn::` names the core's copy rather than this binding, which has the same name.
      return varn::copy_file(input, output, observer);
    });
  });
}

PyObject* write_file(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard(kFaults, [&]() -> PyObject* {
    if (nargs != 2) {
      return PyErr_Format(PyExc_TypeError, "_write_file() takes 2 arguments (%zd given)", nargs);
    }
    std::string output;
    if (!to_path(args[0], "path", output)) return nullptr;
    // Accepts subclasses of bytes but not bytearray or other buffers, whose content could change
    // while it is being written.
    if (!PyBytes_Check(args[1])) {
      return PyErr_Format(PyExc_TypeError, "argument 'data' must be bytes, not %s",
                          type_name(args[1]).c_str());
    }
    // The bytes object is immutable and the caller's argument keeps it alive.
    const std::string_view data(PyBytes_AS_STRING(args[1]),
                                static_cast<size_t>(PyBytes_GET_SIZE(args[1])));
    // There is no input file to name and no progress to report, so the lambda ignores its
    // observer. The length comes from the bytes object, so NUL bytes in `data` are written like
    // others.
    return run_observed(nullptr, "", output,
                        [&](Observer*) { return write_whole_file(output, data); });
  });
}

// A const array at namespace scope is local to its source file unless an earlier declaration makes
// it extern. The method table in _native.cc uses these texts, so they depend on being declared in
// a header included above.
const char copy_file_doc[] =
    "_copy_file(input, output, /)\n--\n\n"
    "Copies the file at `input` to `output` byte for byte, through the atomic output every\n"
    "file is written with: on any failure or interruption `output` is left as it was.\n"
    "Raises OSError naming the file, VarnError when both name one file.";

const char write_file_doc[] =
    "_write_file(path, data, /)\n--\n\n"
    "Writes the bytes `data` as the whole file at `path`, through the atomic output every\n"
    "file is written with. Raises OSError naming the file.";

const char convert_fasttext_doc[] =
    "convert_fasttext(input_path, output_path, progress=None)\n--\n\n"
    "convert(input_path, output_path, format='fasttext', progress=progress).";

// The defaults shown here are plain text for help() and inspect; the real ones are set in
// convert(), and the two must be kept in step by hand.
const char convert_doc[] =
    "convert(input_path, output_path, format=None, progress=None, supervised=False,\n"
    "        unicode_errors='strict', member=None, input_fd=None, _units=False)\n--\n\n"
    "Converts the file at `input_path`, of the format named `format` (one of formats(); None:\n"
    "told from its first bytes) into an embeddings file at `output_path`. `progress`, when\n"
    "given, is called with each progress line; an exception it raises stops the conversion\n"
    "and propagates. `supervised` takes the word vectors of a supervised fastText model.\n"
    "`unicode_errors` ('strict', 'replace', 'ignore') is what the readers of word2vec and\n"
    "GloVe files do with a word that is not UTF-8, as gensim's load_word2vec_format.\n"
    "A compressed input (gzip, bzip2, xz, zstd) or archive (zip, tar) is read as a stream;\n"
    "`member` names the archive member to read (None: its only file). `input_fd`, an open\n"
    "file descriptor, is read instead of the file (`input_path` then names it in errors).\n"
    "`_units`: `progress` is called as progress(line, done, total) too, with the bytes read.\n"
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

const char containers_doc[] =
    "_containers()\n--\n\n"
    "The compressions and archives convert() reads through: (name, description) pairs.";

const char same_file_doc[] =
    "_same_file(input, output, /)\n--\n\n"
    "Whether `output` names the file at `input` (through a link or another path), by the\n"
    "check convert() refuses its output with; False when either cannot be found.";

const char formats_doc[] =
    "formats()\n--\n\n"
    "The input formats of convert(), in the order they are tried: (name, description) pairs.";

}  // namespace varn::py::pkg

// What the native writers (_write_quantized, _write_compressed, _write_index)
// share: the arguments they all take, parsed once with the same messages,
// and the run that writes their file.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <string>

#include "embeddings/mmap/mmap_embeddings.h"
#include "io/atomic_output.h"
#include "io/observer.h"
#include "python/args.h"

namespace varn::py::pkg {

// A writer's arguments: `embeddings` (the source, first), `output` (the
// path written, second) and `progress` (the callback, last); the rest are
// its own, in `argv` between them.
struct WriterArgs {
  PyObject* const* argv = nullptr;
  const LoadedEmbeddings* embeddings = nullptr;
  std::string output;
  PyObject* progress = nullptr;

  // Parses the call into `argv` (sig.count entries) and takes the source
  // and the output from it, then imports NumPy's interface. False with the
  // error set.
  bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             PyObject** argv);
  // Takes the progress callback, the last argument: after the writer's own,
  // whose errors come first. False with the error set.
  bool parse_progress();

  // Writes the file at `output` through `write` (the atomic output path,
  // told its observer, "Done" its last stage) without the interpreter lock,
  // observed by `progress` (run_observed). None, or nullptr with the
  // exception set.
  PyObject* write(const std::function<WriteStatus(Observer*)>& write) const;

 private:
  Py_ssize_t count_ = 0;
};

}  // namespace varn::py::pkg

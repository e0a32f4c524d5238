/*
 * Takes a writer's arguments in two steps, then runs its write under an observer. parse() must
 * come first, since parse_progress() and write() use what it stores.
 */
#include "python/varn/writers.h"

#include <optional>
#include <utility>

#include "python/varn/embeddings.h"
#include "python/varn/observer.h"

namespace varn::py::pkg {

bool WriterArgs::parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** out) {
  if (!parse_fastcall(sig, args, PyVectorcall_NARGS(nargs), kwnames, out)) return false;
  // Kept as a pointer, not copied: the caller's array must outlive every later use of `argv`.
  argv = out;
  count_ = sig.count;
  embeddings = loaded_embeddings(argv[0], "embeddings");
  if (!embeddings) return false;
  if (!to_path(argv[1], "output", output)) return false;
  ensure_numpy();
  return true;
}

bool WriterArgs::parse_progress() { return to_callable(argv[count_ - 1], "progress", progress); }

PyObject* WriterArgs::write(const std::function<WriteStatus(Observer*)>& write) const {
  return run_observed(progress, "", output,
                      [&](Observer* observer) -> std::optional<ConvertFailure> {
                        WriteStatus written = write(observer);
                        // A failed write is handed on as an output failure; nullopt stands for
                        // success.
                        if (!written.ok())
                          return ConvertFailure::output(std::move(written).error());
                        return std::nullopt;
                      });
}

}  // namespace varn::py::pkg

// The observer of a long native operation (a conversion, an export, a file
// written) that runs without the interpreter lock, and the one way such an
// operation is run from Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "compat/format.h"
#include "io/observer.h"

namespace varn::py::pkg {

// Passes each stage line to `progress` (a callable or nullptr) and stops
// the operation when the callback raises or a signal handler does (Ctrl-C),
// taking the interpreter lock for each. The first such exception is kept
// for the caller to raise once it holds the lock again.
class CallbackObserver final : public Observer {
 public:
  // `units`: `progress` is an observer of (stage, done, total), also
  // called with the units done (Observer::progress), at most once every
  // kProgressInterval but for the first count of a stage and its end;
  // else it is called with the stage lines only.
  explicit CallbackObserver(PyObject* progress, bool units = false)
      : progress_(progress), units_(units) {}
  ~CallbackObserver() override;
  CallbackObserver(const CallbackObserver&) = delete;
  CallbackObserver& operator=(const CallbackObserver&) = delete;

  void stage(std::string_view line) override;
  void progress(uint64_t done, uint64_t total) override;
  bool keep_going() override;

  // Raises the kept exception, if any (with the lock held); true if it did.
  bool raise_kept();

 private:
  // Takes the pending exception (the lock is held) and stops.
  void keep_exception();

  // Enough for a bar drawn ten times a second; fewer calls cost the
  // operation the interpreter lock less often.
  static constexpr int64_t kProgressInterval = 100'000'000;  // nanoseconds

  PyObject* progress_;
  bool units_;
  // When the last count was passed on (steady clock, nanoseconds), -1 for
  // none since the stage began; counts come from the thread reading a
  // compressed file ahead too.
  std::atomic<int64_t> last_count_ = -1;
  PyObject* line_ = nullptr;  // the current stage line, for progress()
  // Read outside the interpreter lock, from the thread reading a
  // compressed file ahead too.
  std::atomic<bool> stopped_ = false;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// An operation that reads `input` and writes `output` (a conversion, an
// export, a file written), observed by the observer it is handed.
using ObservedRun = std::function<std::optional<ConvertFailure>(Observer*)>;

// Runs `run` without the interpreter lock, its stage lines passed to
// `progress` (a callable or nullptr) and stopped by Ctrl-C or by an
// exception `progress` raises, which is then the outcome, whatever the
// operation reports. Returns None, or nullptr with the exception set: that
// exception, or the failure as raise_convert_error raises it. `units`: as
// for CallbackObserver.
PyObject* run_observed(PyObject* progress, const std::string& input, const std::string& output,
                       const ObservedRun& run, bool units = false);

}  // namespace varn::py::pkg

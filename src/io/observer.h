// What a long operation (a conversion, a file being read or written) tells
// its caller while it runs, and how the caller stops it.
//
// The core never sees Python: the bindings implement an Observer that
// prints or forwards the stage lines and, in keep_going(), checks for a
// pending Ctrl-C or a failed callback. The core asks between steps, every
// kPollBytes of data read, written or computed over, and while it waits for
// input, so a stop is seen within a fraction of a second without costing
// the inner loops anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error/io_error.h"

namespace varn {

class Observer {
 public:
  virtual ~Observer() = default;

  // A stage of the operation begins; `line` ends with a newline, e.g.
  // "Writing fasttext embeddings\n".
  virtual void stage(std::string_view line) { (void)line; }

  // How far the current stage is: `done` of `total` bytes, never falling
  // within a stage. A conversion's reading stage counts the bytes of the
  // input read against its size (compressed bytes for a compressed input),
  // and ends at the size when the format has read what it needs; its
  // writing stage counts the bytes of the output written against the
  // output's size (a conversion that read the whole input into memory: a
  // pipe, a compressed input, a text format), except for a fastText model
  // converted from a mapping, which reads the model's matrix as it writes
  // it and counts the bytes of the matrix written (its bucket rows copied
  // in the kernel included) against the matrix's size, nearly all of the
  // output, and a fastText model read as a stream, whose matrix went into
  // the output while it was read, which counts the same (the bucket rows
  // in place from the start). An export to word2vec counts the bytes of
  // the vectors it writes, 4 a value, against those of all of them. Told
  // every few megabytes or tenths of a second, and at the end; never for a
  // stage that cannot tell (reading a pipe).
  virtual void progress(uint64_t done, uint64_t total) {
    (void)done;
    (void)total;
  }

  // Whether to go on. Once it returns false the operation stops as soon as
  // it can, undoes what it wrote, and fails with a cancelled() error.
  virtual bool keep_going() { return true; }
};

// How much data an operation moves or computes over between two questions
// to its observer; also the largest single read or write it makes.
inline constexpr size_t kPollBytes = size_t{64} << 20;

// The I/O error of an operation its observer stopped.
inline IoError cancelled() {
  return IoError::custom(IoError::Kind::Interrupted, "operation cancelled");
}

// Observes an operation on behalf of another observer (or none), and
// remembers whether it was told to stop: a failure that follows was then
// caused by the stop.
class StopRecorder final : public Observer {
 public:
  explicit StopRecorder(Observer* inner) : inner_(inner) {}

  void stage(std::string_view line) override {
    if (inner_) inner_->stage(line);
  }
  void progress(uint64_t done, uint64_t total) override {
    if (inner_ && !stopped_) inner_->progress(done, total);
  }
  bool keep_going() override {
    if (stopped_) return false;
    if (inner_ && !inner_->keep_going()) stopped_ = true;
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  Observer* inner_;
  // Set and read from the thread that reads a compressed file ahead too.
  std::atomic<bool> stopped_ = false;
};

}  // namespace varn

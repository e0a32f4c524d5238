// Buffered writing to a file that knows its absolute position.
//
// Large writes go out in pieces of at most kPollBytes; with an observer
// (io/observer.h) the writer asks it after every kPollBytes written and when
// a write is interrupted by a signal, and fails with cancelled() when told
// to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "io/observer.h"
#include "io/reader.h"

namespace varn {

class BufWriter {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  // Writes through `fd` (not owned); -1 (kCounting) writes nothing and
  // only counts the bytes, position() being their count: the size of what
  // a writer would write, padding included, before it is written.
  explicit BufWriter(int fd, size_t capacity = kDefaultCapacity);
  static constexpr int kCounting = -1;
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;
  // Writes out what is still buffered; a failure here is lost, so callers
  // that must know call flush() first.
  ~BufWriter();

  // Asks `observer` (not owned; nullptr for none) from now on.
  void set_observer(Observer* observer) { observer_ = observer; }
  Observer* observer() const { return observer_; }

  // From now on, hands what has been written to the disk every kPollBytes
  // (asks the kernel to start writing the file's dirty pages; never waits),
  // so that flushing the file to disk at the end has little left to do.
  void set_writeback(bool on) { writeback_ = on; }

  // From now on, tells the observer every kProgressBytes written, and at
  // every flush, the bytes written since the writer was made (at the start
  // of the file) against `total`, the size the whole file will have
  // (Observer::progress).
  void report_progress(uint64_t total) {
    report_total_ = total;
    report_ = true;
  }
  static constexpr uint64_t kProgressBytes = uint64_t{4} << 20;

  // The descriptor written through. Whoever writes to it directly (copying
  // a file range in the kernel) flushes first, and the writer then goes on
  // at the descriptor's new offset.
  int fd() const { return fd_; }
  // Counts `n` bytes that were written directly through fd() at the
  // writer's place (after a flush) as if written through the writer: the
  // progress it tells and its questions to the observer go on from there.
  IoStatus wrote_directly(uint64_t n);

  IoStatus write_all(const void* data, size_t n);
  IoStatus flush();
  // Flushes, then asks the file for its offset.
  IoResult<uint64_t> position();

 private:
  IoStatus write_through(const char* data, size_t n);
  bool keep_going() { return !observer_ || observer_->keep_going(); }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t len_ = 0;
  Observer* observer_ = nullptr;
  uint64_t unobserved_ = 0;  // bytes written since the observer was last asked
  bool writeback_ = false;
  uint64_t unsubmitted_ = 0;  // bytes written since writeback was last started
  uint64_t written_ = 0;      // bytes written (counted) through write_through
  bool report_ = false;       // see report_progress()
  uint64_t report_total_ = 0;
  uint64_t unreported_ = 0;  // bytes written since the last report
};

}  // namespace varn

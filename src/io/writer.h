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

  // Writes through `fd` (not owned).
  explicit BufWriter(int fd, size_t capacity = kDefaultCapacity);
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

  // The descriptor written through. Whoever writes to it directly (copying
  // a file range in the kernel) flushes first, and the writer then goes on
  // at the descriptor's new offset.
  int fd() const { return fd_; }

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
};

}  // namespace varn

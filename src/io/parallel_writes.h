// Writes of buffers at their offsets in a file, made by a few threads of
// their own while the caller goes on: the kernel's part of a large write
// (allocating the file's pages and copying into them) then runs on several
// cores instead of the one that produces the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "error/io_error.h"
#include "util/condition.h"

namespace varn {

class ParallelWrites {
 public:
  // Writes into `fd` (not owned, open for writing while the object lives)
  // on `threads` threads; none: each write is made at once by write(), on
  // the caller's thread (a machine of few cores, whose caller and reader
  // threads keep them busy).
  ParallelWrites(int fd, size_t threads);
  ParallelWrites(const ParallelWrites&) = delete;
  ParallelWrites& operator=(const ParallelWrites&) = delete;
  // Lets the writes under way end (the queued ones are dropped), then the
  // threads.
  ~ParallelWrites();

  // Queues the write of the `n` bytes at `data` (which must stay as they
  // are until the write is done: done() or finish()) at `offset` of the
  // file; its number, from 0 in the order of the calls. After a failure,
  // writes are no longer made.
  uint64_t write(const char* data, size_t n, uint64_t offset);

  // Waits until write `ticket` is done (made, failed or dropped after
  // another's failure).
  void wait(uint64_t ticket);

  // Whether a write failed so far (the caller may stop producing).
  bool failed();

  // Waits until every queued write is done; the first failure, if any.
  IoStatus finish();

 private:
  struct Job {
    const char* data;
    size_t n;
    uint64_t offset;
    uint64_t ticket;
  };

  void run();
  IoStatus write_one(const Job& job) const;

  const int fd_;
  std::mutex mutex_;
  Condition changed_;
  std::deque<Job> queue_;           // under mutex_
  std::vector<char> done_;          // per ticket, under mutex_
  uint64_t pending_ = 0;            // queued or under way, under mutex_
  std::optional<IoError> failure_;  // the first, under mutex_
  bool quit_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest is made
};

}  // namespace varn

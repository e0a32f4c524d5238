/*
 * Spreads positioned writes over worker threads that share one queue. write() hands out a ticket,
 * which is also the index of its flag in done_; run() takes the jobs in order, writes them
 * unlocked and sets the flags. One mutex guards this state, and one condition announces new jobs,
 * finished jobs and the end alike, so every waiter checks its own predicate again. The first
 * failure is kept and makes later jobs be skipped.
 */
#include "io/parallel_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varn {

ParallelWrites::ParallelWrites(int fd, size_t threads) : fd_(fd) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ParallelWrites::~ParallelWrites() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

uint64_t ParallelWrites::write(const char* data, size_t n, uint64_t offset) {
  uint64_t ticket;
  if (threads_.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket = done_.size();
    // Marked done before the write is made, which nobody can observe, as the lock is held until
    // the write ends.
    done_.push_back(1);
    if (!failure_) {
      IoStatus outcome = write_one(Job{data, n, offset, ticket});
      if (!outcome.ok()) failure_ = std::move(outcome).error();
    }
    return ticket;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket = done_.size();
    done_.push_back(0);
    ++pending_;
    queue_.push_back(Job{data, n, offset, ticket});
  }
  // Wakes all, because callers of wait() and finish() sleep on the same condition and a single
  // wake-up could go to one of them instead of a worker.
  changed_.notify_all();
  return ticket;
}

void ParallelWrites::wait(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return ticket >= done_.size() || done_[ticket]; });
}

bool ParallelWrites::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_.has_value();
}

IoStatus ParallelWrites::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return pending_ == 0; });
  if (failure_) return *failure_;
  return {};
}

IoStatus ParallelWrites::write_one(const Job& job) const {
  const char* data = job.data;
  size_t n = job.n;
  uint64_t offset = job.offset;
  // pwrite may take only part: if 60 of 100 bytes at offset 1000 are written, the next round
  // writes 40 at 1060.
  while (n > 0) {
    const ssize_t put = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (put == 0) return IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer");
    data += put;
    n -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  // Starts writing the pages to disk, so that flushing the file at the end
  // has little left to do; only asks, never waits.
  (void)::sync_file_range(fd_, static_cast<off_t>(job.offset), static_cast<off_t>(job.n),
                          SYNC_FILE_RANGE_WRITE);
  return {};
}

void ParallelWrites::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    if (quit_) return;
    const Job job = queue_.front();
    queue_.pop_front();
    // After a failure a job is still taken and marked done, only not written; otherwise wait() and
    // finish() would sleep forever.
    const bool skip = failure_.has_value();
    lock.unlock();
    IoStatus outcome = skip ? IoStatus{} : write_one(job);
    lock.lock();
    if (!outcome.ok() && !failure_) failure_ = std::move(outcome).error();
    done_[job.ticket] = 1;
    --pending_;
    changed_.notify_all();
  }
}

}  // namespace varn

#include "util/parallel.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "util/condition.h"

namespace varn {

namespace {

// One call of share_chunks: its chunks, its takers and its failures.
struct SharedWork {
  SharedWork(uint64_t n, size_t max_slots, const std::function<void(size_t, uint64_t)>& f)
      : chunks(n), slots_wanted(max_slots), part(f) {}

  const uint64_t chunks;
  const size_t slots_wanted;
  const std::function<void(size_t, uint64_t)>& part;  // lives until every chunk is done
  std::atomic<uint64_t> next{0};                      // the first chunk not taken yet
  std::atomic<size_t> slots{1};                       // slot 0 is the calling thread's
  std::mutex m;
  Condition all_done;
  uint64_t done = 0;  // under m
  uint64_t failed_chunk = 0;
  std::exception_ptr failure;  // of the lowest chunk that failed, under m

  // Takes chunks as `slot` until none is left.
  void take(size_t slot) {
    for (uint64_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      std::exception_ptr failed;
      try {
        part(slot, c);
      } catch (...) {
        failed = std::current_exception();
      }
      std::lock_guard lock(m);
      if (failed && (!failure || c < failed_chunk)) {
        failure = failed;
        failed_chunk = c;
      }
      if (++done == chunks) all_done.notify_all();
    }
  }
};

// Threads waiting for shared work; made on first use, never stopped (they
// sleep while there is none). A child process made by fork() has none of
// its parent's threads: it makes a pool of its own.
class Pool {
 public:
  static Pool& get() {
    static std::mutex m;
    static Pool* pool = nullptr;
    std::lock_guard lock(m);
    if (!pool || pool->pid_ != getpid()) pool = new Pool();  // a forked parent's pool is left
    return *pool;
  }

  // Offers `work` to up to `helpers` threads.
  void offer(const std::shared_ptr<SharedWork>& work, size_t helpers) {
    {
      std::lock_guard lock(m_);
      while (threads_ < helpers && threads_ + 1 < kMaxThreads) start_thread();
      for (size_t i = 0; i < helpers; ++i) queue_.push_back(work);
    }
    if (helpers == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }

 private:
  static constexpr size_t kMaxThreads = 256;

  Pool() : pid_(getpid()) {}

  void start_thread() {
    ++threads_;
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      std::shared_ptr<SharedWork> work;
      {
        std::unique_lock lock(m_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      if (work->next.load() >= work->chunks) continue;  // done without this thread
      const size_t slot = work->slots.fetch_add(1);
      if (slot < work->slots_wanted) work->take(slot);
    }
  }

  const pid_t pid_;
  std::mutex m_;
  Condition wake_;
  std::deque<std::shared_ptr<SharedWork>> queue_;  // one entry per thread asked for
  size_t threads_ = 0;
};

}  // namespace

void share_chunks(uint64_t chunks, size_t workers,
                  const std::function<void(size_t slot, uint64_t chunk)>& part) {
  if (chunks == 0) return;
  workers = static_cast<size_t>(std::clamp<uint64_t>(workers, 1, chunks));
  auto work = std::make_shared<SharedWork>(chunks, workers, part);
  if (workers > 1) Pool::get().offer(work, workers - 1);
  work->take(0);
  std::unique_lock lock(work->m);
  work->all_done.wait(lock, [&] { return work->done == chunks; });
  if (work->failure) std::rethrow_exception(work->failure);
}

}  // namespace varn

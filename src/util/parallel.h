// Work split across threads: one contiguous range per worker
// (split_across_threads), or chunks shared by the calling thread and the
// threads of a pool kept for the process (share_chunks).
//
// Used by the calls that run without the interpreter lock on large inputs
// (batch lookups, similarity scans); everything else runs on the calling
// thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include <sched.h>

namespace varn {

// The number of cores this process may run on, asked once per process (the
// C library reads them from files at each call, which cost more than a
// whole small query): the processors of its affinity mask, so that a
// process confined to a few cores (taskset, a container's cpuset) starts no
// more workers than it has cores; every online processor when the mask
// cannot be read.
inline uint64_t core_count() {
  static const uint64_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
      return static_cast<uint64_t>(CPU_COUNT(&set));
    }
    return static_cast<uint64_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

// The number of workers for `work` units when each worker should get at
// least `min_per_worker` of them (starting a thread for less costs more than
// it saves): from 1 up to the number of cores.
inline size_t worker_count(uint64_t work, uint64_t min_per_worker) {
  const uint64_t cores = core_count();
  return static_cast<size_t>(std::clamp<uint64_t>(work / min_per_worker, 1, cores));
}

// Splits [0, n) into `workers` contiguous ranges, range w being
// [n * w / workers, n * (w + 1) / workers), and calls part(w, begin, end)
// for each, every range on a thread of its own; a single range runs on the
// calling thread. Returns once every range is done; if any failed, the
// failure of the first of them (in range order) is then rethrown.
template <class F>
void split_across_threads(uint64_t n, size_t workers, F&& part) {
  if (workers <= 1) {
    part(size_t{0}, uint64_t{0}, n);
    return;
  }
  std::vector<std::exception_ptr> failures(workers);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      const uint64_t begin = n * w / workers, end = n * (w + 1) / workers;
      threads.emplace_back([&part, &failures, w, begin, end] {
        try {
          part(w, begin, end);
        } catch (...) {
          failures[w] = std::current_exception();
        }
      });
    }
  }  // joined here
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Calls part(slot, chunk) once for every chunk of [0, chunks), on the
// calling thread and on up to `workers` - 1 threads of a pool kept for the
// process; returns once every chunk is done. Each taker of chunks (the
// calling thread is slot 0) gets a slot of its own below `workers`, and
// takes chunks in increasing order, one at a time, until none is left: a
// pool thread that is slow to start (on a busy machine) finds the work done
// and is not waited for, so a scan never takes much longer than on the
// calling thread alone. Several calls may share the pool at once. If a chunk
// failed, the failure of the lowest such chunk is rethrown once all are done.
void share_chunks(uint64_t chunks, size_t workers,
                  const std::function<void(size_t slot, uint64_t chunk)>& part);

}  // namespace varn

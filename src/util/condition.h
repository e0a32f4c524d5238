// A condition variable over a std::mutex, through glibc's. The wait of
// std::condition_variable is a symbol of GCC 12's libstdc++
// (GLIBCXX_3.4.30), which would raise the wheel's manylinux tag above the
// glibc it is built on.
#pragma once

#include <pthread.h>

#include <mutex>

namespace varn {

class Condition {
 public:
  Condition() { pthread_cond_init(&cond_, nullptr); }
  ~Condition() { pthread_cond_destroy(&cond_); }
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void notify_one() { pthread_cond_signal(&cond_); }
  void notify_all() { pthread_cond_broadcast(&cond_); }
  // Waits, `lock` held, until `ready()` is true.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) pthread_cond_wait(&cond_, lock.mutex()->native_handle());
  }

 private:
  pthread_cond_t cond_;
};

}  // namespace varn

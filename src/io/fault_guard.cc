#include "io/fault_guard.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace varn {

namespace {

// One running guard: the range it covers and where to go back to. Guards
// nest; the innermost of a thread is the one its faults are checked against.
struct Frame {
  const char* begin;
  const char* end;
  Frame* outer;
  sigjmp_buf resume;
};

thread_local Frame* t_innermost = nullptr;

std::mutex g_install_mutex;
int g_guards = 0;                  // guards running, in all threads
struct sigaction g_previous = {};  // the handler found when ours was installed

// Hands a SIGBUS that is not ours to the handler that was there before.
void chain(int sig, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous;
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;  // by kill(), not by a fault
  if (previous.sa_handler == SIG_IGN) {
    if (sent) return;
    // A fault cannot be ignored: the kernel would kill the process; so does
    // the default action below.
  } else if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: once this handler returns, the faulting access runs
  // again and the default action ends the process, as it would have without
  // a guard. A signal sent by a process is raised again for that.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  if (sent) raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const Frame* frame = t_innermost;
  if (frame && info && info->si_code > 0) {
    const char* at = static_cast<const char*>(info->si_addr);
    if (at >= frame->begin && at < frame->end) siglongjmp(const_cast<Frame*>(frame)->resume, 1);
  }
  chain(sig, info, context);
}

// Our handler, installed while any guard runs.
class Installed {
 public:
  Installed() {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    if (g_guards++ == 0) {
      struct sigaction ours = {};
      ours.sa_sigaction = on_sigbus;
      ours.sa_flags = SA_SIGINFO;
      sigemptyset(&ours.sa_mask);
      sigaction(SIGBUS, &ours, &g_previous);
    }
  }
  ~Installed() {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    if (--g_guards == 0) {
      // Put back what was there, unless someone else has taken over since.
      struct sigaction current = {};
      sigaction(SIGBUS, nullptr, &current);
      if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigbus) {
        sigaction(SIGBUS, &g_previous, nullptr);
      }
    }
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

}  // namespace

bool guard_mapped_reads(const void* begin, size_t len, void (*body)(void*), void* context) {
  Installed installed;
  Frame frame;
  frame.begin = static_cast<const char*>(begin);
  frame.end = frame.begin + len;
  frame.outer = t_innermost;
  // The signal mask is saved and restored: SIGBUS is blocked while its
  // handler runs, and must not stay blocked once the handler jumped back.
  if (sigsetjmp(frame.resume, 1) != 0) {
    t_innermost = frame.outer;
    return false;
  }
  t_innermost = &frame;
  body(context);
  t_innermost = frame.outer;
  return true;
}

}  // namespace varn

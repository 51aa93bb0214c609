// The signal thread that ends the agent (see signal_exit.h).
#include "runtime/signal_exit.h"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "runtime/startup.h"

namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int signal_exit_block() {
  const sigset_t set = exit_signals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

int signal_exit_start(void (*on_signal)(int signo)) {
  if (on_signal == nullptr) return -1;
  try {
    // Detached because the loop never ends, so a join would wait forever. The lambda copies the
    // pointer and needs nothing from this call's stack.
    std::thread([on_signal] {
      thread_set_name("signal_exit");
      const sigset_t set = exit_signals();
      for (;;) {
        int signo = 0;
        // sigwait relies on both signals being blocked here, a mask inherited from the creating
        // thread. A failed wait is simply retried.
        if (sigwait(&set, &signo) == 0) on_signal(signo);
      }
    }).detach();
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

// Ending a server process a test started (POSIX): by its own process id only.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace torvane::testing {

// Sends `sig` (after SIGCONT, in case the test had stopped it), waits up to
// 5 s for the child to end, then kills it; the child is reaped either way.
inline void StopChild(pid_t pid, int sig) {
  ::kill(pid, SIGCONT);
  ::kill(pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace torvane::testing

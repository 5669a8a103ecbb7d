// A server process a test started (POSIX): waiting until it serves, and
// ending it by its own process id only.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

namespace torvane::testing {

// Waits up to 10 s for `serving()`; false (the child reaped and `*pid` set
// to -1) when the child ended first, false when the time ran out.
inline bool WaitUntilServing(pid_t* pid, const std::function<bool()>& serving) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (serving()) return true;
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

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

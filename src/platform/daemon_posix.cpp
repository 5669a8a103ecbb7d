#include "platform/daemon.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace torvane::platform {

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, len);
  // A name that begins with "@" is in the abstract namespace.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), size);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::chrono::microseconds WatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || usec[0] == '\0') return std::chrono::microseconds(0);
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && pid[0] != '\0') {
    if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) {
      return std::chrono::microseconds(0);
    }
  }
  char* end = nullptr;
  const long long v = std::strtoll(usec, &end, 10);
  if (end == usec || *end != '\0' || v <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(v);
}

namespace {

// The signals of the stop and the reload, blocked in the calling thread (and
// so in every thread it starts afterwards) before either waiting task is
// started: a thread started by one of them must not take the other's signal
// (a SIGHUP's default action ends the process).
void BlockServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void OnStopRequest(std::function<void()> onStop) {
  BlockServiceSignals();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Only the waiting task below ever takes these signals.
  std::thread([set, onStop = std::move(onStop)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onStop();
  }).detach();
}

void OnReloadRequest(std::function<void(const char*)> onReload) {
  BlockServiceSignals();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  std::thread([set, onReload = std::move(onReload)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) onReload("SIGHUP");
    }
  }).detach();
}

void RequestReload() {
  ::kill(::getpid(), SIGHUP);
}

}  // namespace torvane::platform

// Sockets on POSIX systems.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/net.h"

namespace torvane::platform {

bool MqttTlsAvailable() {
  return true;
}

void InitSockets() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string NumericHost(const std::string& host) {
  for (int family : {AF_INET, AF_INET6}) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    const bool ok = inet_ntop(family, addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    if (ok) return text;
  }
  return host;
}

int WaitReadable(std::uintptr_t sock, int timeout_ms) {
  pollfd pfd{static_cast<int>(sock), POLLIN, 0};
  int n = ::poll(&pfd, 1, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

}  // namespace torvane::platform

// Sockets on POSIX systems.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/net.h"

namespace torvane::platform {

// Wraps POSIX socket calls, turning errno into small results: an interrupted wait reads as a
// timeout, an interrupted transfer is retried. Apart from the once flag here, which guards a
// process-wide signal setting, no state is kept; callers own the descriptors. A kept reply passes
// through MemoryFile once, then SendFromFile with an offset the caller advances, then
// CloseMemoryFile. On the receive side PollReadable only marks sockets worth reading, and
// ReceiveSome then tells data, close and failure apart.
void InitSockets() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string NumericHost(const std::string& host) {
  // One lookup per family fixes the order whatever the resolver prefers; "::1" fails the first
  // pass and is answered by the second.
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
    // addr points into this list, so it is freed only after inet_ntop has copied the text.
    freeaddrinfo(found);
    if (ok) return text;
  }
  return host;
}

bool HostResolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  freeaddrinfo(found);
  return true;
}

std::string ListenFailureText(int error, const std::string& addr, const std::string& system_text) {
  std::string cause;
  if (error == EACCES || error == EPERM) {
    // The last colon is used so that "[::1]:80" gives "80"; without a colon, npos + 1 wraps to 0
    // and the whole text is shown.
    cause = "没有监听端口" + addr.substr(addr.rfind(':') + 1) +
            "的权限（1024以下的端口需要权限）：作为服务运行时由单元授予（AmbientCapabilities=CAP_NET_BIND_SERVICE）；"
            "手动启动时请用 -httpd 改用1024以上的端口，如 -httpd=:8080/gl";
  } else if (error == EADDRINUSE) {
    cause = "端口已被占用：程序是否已经启动？或用 -httpd 改用其他端口，如 -httpd=:8080/gl";
  } else if (error == EADDRNOTAVAIL) {
    cause = "地址不是本机的地址：检查 -httpd 中的IP地址，或省略它以监听本机所有地址，如 -httpd=:80/gl";
  } else {
    return system_text;
  }
  return cause + " (" + system_text + ")";
}

int WaitReadable(std::uintptr_t sock, int timeout_ms) {
  pollfd pfd{static_cast<int>(sock), POLLIN, 0};
  int n = ::poll(&pfd, 1, timeout_ms);
  // An interrupted wait is not resumed, so 0 can come before the time is up.
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

int MemoryFile(std::string_view bytes) {
  // Without MFD_ALLOW_SEALING the seals added below would be refused.
  const int fd = ::memfd_create("torvane-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  // A write may take only part of the bytes, so done advances until the rest is in; empty input
  // skips the loop and yields a valid empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Pages in flight to a socket are never written again.
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

void CloseMemoryFile(int file) {
  if (file >= 0) ::close(file);
}

long long SendFromFile(std::uintptr_t sock, int file, std::uint64_t offset, std::size_t len) {
  for (;;) {
    // sendfile reads from and advances this copy, not the file's own position, so one file can
    // serve several sockets at once.
    off_t at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(static_cast<int>(sock), file, &at, len);
    if (n > 0) return n;
    // A len of 0 also ends here, so ask for at least one byte.
    if (n == 0) return -1;  // the file ended early: never for a memory file
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int PollReadable(std::vector<SocketWait>& socks, int timeout_ms) {
  std::vector<pollfd> fds(socks.size());
  for (size_t i = 0; i < socks.size(); ++i) {
    fds[i].fd = static_cast<int>(socks[i].sock);
    fds[i].events = POLLIN;
  }
  const int n = poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  // Hang-up and error bits count as ready too. After a timeout the flags are false; after -1 or an
  // interruption they keep their old values.
  for (size_t i = 0; i < socks.size(); ++i) socks[i].ready = fds[i].revents != 0;
  return n;
}

bool SetNonBlocking(std::uintptr_t sock) {
  const int fd = static_cast<int>(sock);
  const int flags = fcntl(fd, F_GETFL, 0);
  // The existing flags are read first so that setting O_NONBLOCK does not clear the others.
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long long ReceiveSome(std::uintptr_t sock, void* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = recv(static_cast<int>(sock), buf, len, 0);
    // A len of 0 would also return 0 and look like a close, so buf must have room.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

void CloseSocket(std::uintptr_t sock) { close(static_cast<int>(sock)); }

std::string PeerAddress(std::uintptr_t sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  // Zero-filled, so an address family other than these two gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace torvane::platform

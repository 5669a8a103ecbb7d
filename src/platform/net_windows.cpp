// Sockets on Windows: Winsock 2.2, started once for the whole process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/net.h"

namespace torvane::platform {

// Does the socket work through Winsock, where failures show as SOCKET_ERROR or through
// WSAGetLastError instead of errno. The once flag is the only state here, and call_once makes
// concurrent first callers wait until the start has finished. Both name lookups call this function
// themselves, because Winsock refuses calls made before WSAStartup; the functions taking a socket
// do not, since a socket can exist only after a start. The memory-file functions are stubs whose
// -1 tells a caller that sending by reference is unavailable.
void InitSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);  // kept for the life of the process
  });
}

std::string NumericHost(const std::string& host) {
  InitSockets();
  // Trying one family at a time puts IPv4 first; a name with only an IPv6 address fails the first
  // pass and is found in the second.
  for (int family : {AF_INET, AF_INET6}) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    void* addr = family == AF_INET6
                     ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                     : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    const bool ok = inet_ntop(family, addr, text, sizeof text) != nullptr;
    // The text is already copied out, so the list that addr points into can go.
    freeaddrinfo(found);
    if (ok) return text;
  }
  return host;
}

bool HostResolves(const std::string& host) {
  InitSockets();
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
  if (error == WSAEACCES) {
    cause = "没有监听端口" + addr.substr(addr.rfind(':') + 1) +
            "的权限（端口被系统保留或被其他程序独占）：请用 -httpd 改用其他端口，如 -httpd=:8080/gl";
  } else if (error == WSAEADDRINUSE) {
    cause = "端口已被占用：程序是否已经启动？或用 -httpd 改用其他端口，如 -httpd=:8080/gl";
  } else if (error == WSAEADDRNOTAVAIL) {
    cause = "地址不是本机的地址：检查 -httpd 中的IP地址，或省略它以监听本机所有地址，如 -httpd=:80/gl";
  } else {
    return system_text;
  }
  return cause + " (" + system_text + ")";
}

int WaitReadable(std::uintptr_t sock, int timeout_ms) {
  WSAPOLLFD pfd{};
  pfd.fd = static_cast<SOCKET>(sock);
  pfd.events = POLLRDNORM;
  int n = WSAPoll(&pfd, 1, timeout_ms);
  if (n == SOCKET_ERROR) return -1;
  // A closed or failed connection also counts as an event and gives 1; the next read tells which.
  return n > 0 ? 1 : 0;
}

// No memory files here: replies are written from the process's memory.
int MemoryFile(std::string_view) {
  return -1;
}

// Nothing to release, as MemoryFile never hands out a file here.
void CloseMemoryFile(int) {}

long long SendFromFile(std::uintptr_t, int, std::uint64_t, std::size_t) {
  return -1;
}

int PollReadable(std::vector<SocketWait>& socks, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(socks.size());
  for (size_t i = 0; i < socks.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(socks[i].sock);
    fds[i].events = POLLRDNORM;
  }
  // WSAPoll rejects an empty set, whereas poll on POSIX simply waits; sleeping keeps a caller's
  // loop from spinning when it has no sockets.
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n == SOCKET_ERROR) return -1;
  // fds and socks share indexes. This line is reached on a timeout too, which clears the flags,
  // but not after a failure.
  for (size_t i = 0; i < socks.size(); ++i) socks[i].ready = fds[i].revents != 0;
  return n;
}

bool SetNonBlocking(std::uintptr_t sock) {
  u_long on = 1;
  return ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &on) == 0;
}

long long ReceiveSome(std::uintptr_t sock, void* buf, std::size_t len) {
  // Winsock takes the length as an int, so len must fit one.
  const int n = recv(static_cast<SOCKET>(sock), static_cast<char*>(buf), static_cast<int>(len), 0);
  if (n >= 0) return n;
  // The error code is read straight after recv, before another Winsock call can replace it.
  return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

void CloseSocket(std::uintptr_t sock) { closesocket(static_cast<SOCKET>(sock)); }

std::string PeerAddress(std::uintptr_t sock) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  // Stays empty for a family other than IPv4 or IPv6, which the caller sees as unknown.
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace torvane::platform

/*
 * Relays loopback TCP connections to a target port on a single thread. Each accepted client is
 * paired with its own connection to the target, and the loop copies whatever one side sends to the
 * other. Freeze only marks pairs under the mutex; the loop then leaves them out of its poll set,
 * so their sockets stay open but silent.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace torvane::testing {

namespace {

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default end the
    // test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  ::listen(listen_fd_, 16);
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  // Joined first, because the loop uses these descriptors.
  thread_.join();
  for (auto& p : pairs_) {
    ::close(p.a);
    ::close(p.b);
  }
  ::close(listen_fd_);
}

void TcpProxy::Freeze() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& p : pairs_) p.frozen = true;
}

void TcpProxy::Loop() {
  while (!stop_) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    // Runs parallel to fds, slot 0 being the listener. With pairs 0 and 2 live it holds 0, 0, 0,
    // 2, 2. Pairs are never erased, so the indexes stay valid.
    std::vector<size_t> owner{0};
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].frozen || pairs_[i].a < 0) continue;
        fds.push_back({pairs_[i].a, POLLIN, 0});
        owner.push_back(i);
        fds.push_back({pairs_[i].b, POLLIN, 0});
        owner.push_back(i);
      }
    }
    // Polls without the lock, so Freeze need not wait for traffic.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int a = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a >= 0) {
        int b = ConnectLoopback(target_port_);
        if (b < 0) {
          ::close(a);
        } else {
          std::lock_guard<std::mutex> lock(mu_);
          pairs_.push_back({a, b});
          accepted_++;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t k = 1; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Pair& p = pairs_[owner[k]];
      // Checked again: Freeze may have run during the poll, or the pair's other slot may just have
      // closed it.
      if (p.frozen || p.a < 0) continue;
      const int from = fds[k].fd;
      const int to = from == p.a ? p.b : p.a;
      char buf[16384];
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // End of stream, a receive error or a failed send closes both sides together.
      if (n <= 0 || !WriteAll(to, buf, static_cast<size_t>(n))) {
        ::close(p.a);
        ::close(p.b);
        p.a = p.b = -1;
      }
    }
  }
}

}  // namespace torvane::testing

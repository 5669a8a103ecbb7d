/*
 * Runs a small HTTP or HTTPS server on loopback for tests, and makes the certificates for it. The
 * constructor binds a port and starts the accept thread, which gives each connection a thread of
 * its own to read one request, note its target, ask the handler and write the reply. mu_ guards
 * the handler, the targets and the open sockets, while stop_ and cv_ release connections that
 * stall on purpose. The destructor relies on its order: set stop_, shut the sockets down, wake the
 * waiters, then join.
 */
#include "weather_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "test_util.h"

namespace torvane::testing {

namespace {

// RunProcess uses execv, which does not search PATH, so the search happens here. The result is
// empty when no entry holds an executable of that name.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

SSL_CTX* Ctx(void* p) {
  return static_cast<SSL_CTX*>(p);
}

}  // namespace

TestCert MakeSelfSignedCert(const std::string& dir, const std::string& name,
                            const std::string& san) {
  TestCert c;
  c.cert = dir + "/" + name + ".crt";
  c.key = dir + "/" + name + ".key";
  const std::string openssl = FindProgram("openssl");
  if (openssl.empty()) {
    c.error = "openssl not found (scripts/install-deps)";
    return c;
  }
  ProcessResult r = RunProcess(
      openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj",
                "/CN=torvane test", "-addext", "subjectAltName=" + san});
  if (r.status != 0) c.error = "openssl req: " + r.err;
  return c;
}

WeatherService::WeatherService(Handler handler, const std::string& cert, const std::string& key)
    : handler_(std::move(handler)) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-reply
  if (!cert.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      // listen_fd_ is still -1 here, so ok() returns false.
      return;
    }
    ctx_ = ctx;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into sa.
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(sa.sin_port);
  // Started last, because AcceptLoop reads listen_fd_ without a lock.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

WeatherService::~WeatherService() {
  // Set before mu_ is taken: a thread in WaitForStop then either sees the flag or is already
  // asleep when notify_all comes.
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // unblocks reads and writes
  }
  cv_.notify_all();
  // The accept thread adds to conns_, so it must end before that list is walked.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : conns_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(Ctx(ctx_));
}

std::string WeatherService::url() const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void WeatherService::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<std::string> WeatherService::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void WeatherService::WaitForStop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stop_.load(); });
}

void WeatherService::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void WeatherService::Serve(int fd) {
  if (stall_all_) {
    WaitForStop();
    ::close(fd);
    return;
  }
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(Ctx(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  auto read_some = [&](char* buf, int n) -> int {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
  };
  auto write_all = [&](const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // SSL_write takes an int length, so large bodies go out in pieces of at most 65536 bytes.
      const int n = static_cast<int>(std::min<size_t>(s.size() - done, 1 << 16));
      const int w = ssl ? SSL_write(ssl, s.data() + done, n)
                        : static_cast<int>(::send(fd, s.data() + done, n, MSG_NOSIGNAL));
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  };

  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string target;
  // "GET /a?b=1 HTTP/1.1" has spaces at 3 and 10, so the target is the 6 characters from 4.
  // Without two spaces it stays empty.
  if (size_t sp1 = request.find(' '); sp1 != std::string::npos) {
    size_t sp2 = request.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    targets_.push_back(target);
    // The copy lets the handler run without mu_, so it may be slow or call targets() without a
    // deadlock.
    handler = handler_;
  }
  Reply reply = handler ? handler(target) : Reply{404, "", true, false};
  if (reply.stall) {
    WaitForStop();
  } else {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n" +
                       "Content-Type: application/json;charset=UTF-8\r\nConnection: close\r\n";
    if (reply.content_length)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    write_all(head + "\r\n" + reply.body);
    if (ssl) SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Removed before close, since the kernel may give the same number to the next connection.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace torvane::testing

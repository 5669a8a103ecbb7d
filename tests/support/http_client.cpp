/*
 * Speaks HTTP/1.1 over plain sockets. The constructor opens the connection, Send writes raw bytes,
 * and Read cuts one reply out of buf_, which Fill tops up from the socket. Bytes past that reply
 * stay in buf_ for the next Read or for WaitClosed. Connection and reply failures show as state:
 * fd_ is -1 without a connection, and status is 0 without a complete reply.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace torvane::testing {

// An absent header and an empty one both give ""; Has tells them apart.
std::string HttpReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

RawHttpConn::RawHttpConn(int port, const std::string& local_ip) {
  if (local_ip.find(':') != std::string::npos) {
    // IPv6: from `local_ip` to [::1]:port.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    // The chain stops at the first step that fails. Resetting fd_ after the close makes
    // connected() false and keeps the destructor from closing the number twice.
    if (::inet_pton(AF_INET6, local_ip.c_str(), &local.sin6_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!local_ip.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr);
    // Binding before the connect fixes the source address; port 0 in `local` leaves the source
    // port to the kernel.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawHttpConn::~RawHttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpConn::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the bytes, so `done` moves on by what was taken. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool RawHttpConn::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A remainder below 1 ms rounds to 0 and counts as expired. A negative value must not reach
  // poll, which would wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // 0 is the peer's close, a negative value an error. Both set eof_, so later calls return at
  // once, while bytes already in buf_ stay readable.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

HttpReply RawHttpConn::Read(std::chrono::milliseconds timeout, bool headRequest) {
  HttpReply r;
  // One deadline covers headers and body together, however many Fill calls they take.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return r;
  }
  std::string head = buf_.substr(0, end);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return r;
  // In "HTTP/1.1 200 OK" the space is at 8, so atoi reads from 9 and stops after 200. The value
  // goes into r only once the body is complete, which keeps status 0 for a reply cut short.
  int status = std::atoi(status_line.c_str() + sp + 1);
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    // line_end has already moved on, so skipping a line without a colon cannot loop forever.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t v = line.find_first_not_of(' ', colon + 1);
    // "Content-Length: 12" is stored as "content-length" with "12"; a repeated name keeps its last
    // value.
    r.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  size_t length = r.Has("content-length") ? std::stoul(r.Header("content-length")) : 0;
  // These replies may announce a length but carry no body; waiting for one would use up the
  // timeout.
  if (status == 304 || status == 204 || headRequest) length = 0;
  // The 4 is the blank-line mark "\r\n\r\n": with end 40 and length 5, 49 bytes are needed.
  while (buf_.size() < end + 4 + length) {
    if (!Fill(deadline)) return r;
  }
  r.body = buf_.substr(end + 4, length);
  buf_.erase(0, end + 4 + length);
  r.status = status;
  return r;
}

bool RawHttpConn::WaitClosed(std::chrono::milliseconds timeout, std::string* received) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) Fill(deadline);
  // This is a copy of the whole buffer, including what an earlier Read left there.
  if (received) *received = buf_;
  return eof_;
}

HttpReply HttpRequestOnce(int port, const std::string& method, const std::string& target,
                          const std::string& head_extra, const std::string& body,
                          const std::string& local_ip, const std::string& host) {
  RawHttpConn c(port, local_ip);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\n" + head_extra;
  // A POST with an empty body still sends "Content-Length: 0"; a GET without a body sends no
  // length.
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (!c.Send(req)) return {};
  return c.Read(std::chrono::milliseconds(10000), method == "HEAD");
}

}  // namespace torvane::testing

// A raw HTTP/1.1 client for tests: plain sockets on loopback, optionally
// bound to a chosen local address (127.0.0.2 is a loopback address but not
// "127.0.0.1"; "::1" connects over IPv6), so requests and their timing are
// exactly what the test sends.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace torvane::testing {

struct HttpReply {
  int status = 0;                              // 0: no complete reply
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
  bool Has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

class RawHttpConn {
 public:
  // Connects to 127.0.0.1:port from `local_ip` (any loopback address when
  // empty); an IPv6 `local_ip` ("::1") connects to [::1]:port.
  explicit RawHttpConn(int port, const std::string& local_ip = "");
  ~RawHttpConn();
  RawHttpConn(const RawHttpConn&) = delete;
  RawHttpConn& operator=(const RawHttpConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one reply (headers, then Content-Length bytes of body; none for
  // the reply to a HEAD request, `headRequest`).
  HttpReply Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                 bool headRequest = false);
  // Waits until the server closes the connection; false when it is still open
  // after `timeout`. Bytes that arrive meanwhile are kept in `received`.
  bool WaitClosed(std::chrono::milliseconds timeout, std::string* received = nullptr);

 private:
  // Appends what arrives within `timeout` to buf_; false on close or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection with "Connection: close".
// `head_extra`: further header lines, each ending in "\r\n".
HttpReply HttpRequestOnce(int port, const std::string& method, const std::string& target,
                          const std::string& head_extra = "", const std::string& body = "",
                          const std::string& local_ip = "", const std::string& host = "127.0.0.1");
inline HttpReply HttpGet(int port, const std::string& target, const std::string& head_extra = "") {
  return HttpRequestOnce(port, "GET", target, head_extra);
}

}  // namespace torvane::testing

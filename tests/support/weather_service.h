// A fake web weather service on loopback: HTTPS with a certificate made at
// test time (or plain HTTP), one request per connection, answers chosen by a
// handler per request target. It can also stall: accept connections and never
// answer. Everything it starts, it stops in its destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvane::testing {

// A self-signed certificate (its own CA) and its key, PEM files in `dir`,
// made with the openssl command line; `san` is the subjectAltName, such as
// "IP:127.0.0.1,DNS:localhost". Empty error on success.
struct TestCert {
  std::string cert;
  std::string key;
  std::string error;
};
TestCert MakeSelfSignedCert(const std::string& dir, const std::string& name,
                            const std::string& san);

class WeatherService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool content_length = true;  // false: the body ends where the connection closes
    bool stall = false;          // read the request, then never answer
  };
  using Handler = std::function<Reply(const std::string& target)>;

  // HTTPS with the given certificate; plain HTTP when `cert` is empty.
  explicit WeatherService(Handler handler, const std::string& cert = {},
                          const std::string& key = {});
  ~WeatherService();
  WeatherService(const WeatherService&) = delete;
  WeatherService& operator=(const WeatherService&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http://).
  std::string url() const;
  // Accept connections and hold them without a handshake or an answer.
  void StallConnections(bool on) { stall_all_ = on; }
  void SetHandler(Handler handler);

  int accepted() const { return accepted_.load(); }
  // Request targets (path and query) in the order they arrived.
  std::vector<std::string> targets() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void WaitForStop();

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX, null for plain HTTP
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stall_all_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> open_fds_;
  std::vector<std::string> targets_;
  std::vector<std::thread> conns_;
  std::thread accept_thread_;
};

}  // namespace torvane::testing

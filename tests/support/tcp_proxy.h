// A loopback TCP relay for tests that need a connection to go silent: it
// forwards every accepted connection to a target port until Freeze(), after
// which the connections open at that moment pass nothing in either direction
// but stay open. Connections accepted later are forwarded normally.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace torvane::testing {

class TcpProxy {
 public:
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void Freeze();
  int accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int a;  // client side
    int b;  // target side
    bool frozen = false;
  };
  void Loop();

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace torvane::testing

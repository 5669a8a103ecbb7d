// A real redis-server for tests: loopback only, a free port, a password, no
// persistence, in a temporary folder; stopped by its own process id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace torvane::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();

class RedisServer {
 public:
  explicit RedisServer(std::string password = "pw-Redis#7");
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (again, on the same port) and waits until it answers.
  bool Start();
  // SIGTERM, then SIGKILL after 5 s; waits for the process.
  void Stop();
  bool running() const { return pid_ > 0; }
  // A silent cut: SIGSTOP freezes the server with its connections open (no
  // reset, no answer); SIGCONT with `frozen` false lets it go on.
  void Freeze(bool frozen = true) const;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& password() const { return password_; }

  // Runs one command on a fresh connection (AUTH, SELECT db). The reply as
  // text: strings and status as they are, integers in decimal, nil as
  // "(nil)", errors as "ERR: ...", arrays joined with '\n'.
  std::string Command(const std::vector<std::string>& argv, int db = 3) const;
  // A numeric field of INFO, such as ("stats", "total_reads_processed");
  // -1 when absent.
  long long Info(const std::string& section, const std::string& field) const;

 private:
  std::string password_;
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace torvane::testing

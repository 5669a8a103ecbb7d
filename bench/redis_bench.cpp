// The Redis mirror as the polling loop pays for it: 30 entries of a fixed
// read pipelined in one round trip against one SET per round trip, on a local
// redis-server the benchmark starts (and stops by its process id); and the
// cost of a mirror call while the server is down (a refused port).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/services_rig.h"
#include "tx485/logs.h"
#include "updata/redis_link.h"

extern char** environ;

namespace torvane {
namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

const char* kPass = "bench-pw";

// The clients' clock (real intervals) and logs (discarding), made once.
const Services& Quiet() {
  static auto* rig = [] {
    auto* r = new testing::ServicesRig("/tmp", testing::ServicesRig::kQuiet);
    r->clock.UseRealIntervals();
    return r;
  }();
  return rig->services;
}

// One redis-server for the whole run.
class Server {
 public:
  Server() : port_(FreePort()) {
    char tmpl[] = "/tmp/torvane-redis-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--requirepass",
                                     kPass,
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_,
                                     "--logfile",
                                     dir_ + "/redis.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Ready when a SET goes through.
    RedisClient probe(Settings(), Quiet());
    for (int i = 0; i < 200 && probe.SetNoExpiry("ready", 1) != nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  RedisSettings Settings() const {
    RedisSettings s;
    s.addr = "127.0.0.1:" + std::to_string(port_);
    s.db = 3;
    s.password = kPass;
    s.min_pause = std::chrono::milliseconds(1);  // only for the readiness probe
    return s;
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string dir_;
};

Server& TheServer() {
  static Server server;
  return server;
}

std::map<std::string, RtdValue> ThirtyEntries() {
  std::map<std::string, RtdValue> m;
  for (int i = 0; i < 26; ++i) m["l1_d" + std::to_string(i)] = 100 + i;
  m["l1_rdo"] = 652;
  m["l1_rdo:0"] = 3310;
  m["l1_yl"] = std::string("-X-");
  m["l1_sb1_stoped"] = true;
  return m;
}

void BM_UpdateGlRtd_Pipelined30(benchmark::State& state) {
  RedisSettings s = TheServer().Settings();
  s.min_pause = std::chrono::milliseconds(1000);
  RedisClient client(s, Quiet());
  const auto rtd = ThirtyEntries();
  for (auto _ : state) {
    if (client.UpdateGlRtd(rtd) != nullptr) state.SkipWithError("redis write failed");
  }
}
BENCHMARK(BM_UpdateGlRtd_Pipelined30)->Unit(benchmark::kMicrosecond);

void BM_SetEx60_OneRoundTripEach30(benchmark::State& state) {
  RedisClient client(TheServer().Settings(), Quiet());
  const auto rtd = ThirtyEntries();
  for (auto _ : state) {
    for (const auto& [k, v] : rtd) {
      if (client.SetEx60(k, v) != nullptr) state.SkipWithError("redis write failed");
    }
  }
}
BENCHMARK(BM_SetEx60_OneRoundTripEach30)->Unit(benchmark::kMicrosecond);

// Server down: after the first refused attempt the calls are skipped until the
// pause (1 s, 2 s, 4 s ...) has passed; the timed loop includes those retries.
void BM_UpdateGlRtd_ServerDown(benchmark::State& state) {
  RedisSettings s;
  s.addr = "127.0.0.1:" + std::to_string(FreePort());
  s.db = 3;
  s.password = kPass;
  RedisClient client(s, Quiet());
  const auto rtd = ThirtyEntries();
  client.UpdateGlRtd(rtd);  // the first failure
  for (auto _ : state) benchmark::DoNotOptimize(client.UpdateGlRtd(rtd));
}
BENCHMARK(BM_UpdateGlRtd_ServerDown)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

// For comparison: every call tries to connect (no pause), i.e. the cost of one
// refused attempt, paid once per pause while the server is down.
void BM_UpdateGlRtd_RefusedAttempt(benchmark::State& state) {
  RedisSettings s;
  s.addr = "127.0.0.1:" + std::to_string(FreePort());
  s.min_pause = s.max_pause = std::chrono::milliseconds(0);
  RedisClient client(s, Quiet());
  const auto rtd = ThirtyEntries();
  for (auto _ : state) benchmark::DoNotOptimize(client.UpdateGlRtd(rtd));
}
BENCHMARK(BM_UpdateGlRtd_RefusedAttempt)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

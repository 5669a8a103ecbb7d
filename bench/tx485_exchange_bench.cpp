// Exchange rate of the bus master's fixed read against the real board
// simulator over a pseudo-terminal pair: a board that sends no CRC (argument
// 0) and one that ends its replies with their CRC and repeats the code, which
// the master learns and then checks on every reply (argument 1). The master
// keeps 250 ms between writes, so 4.0 exchanges per second is the ceiling;
// the figure reported is the rate and the rate / 4.0.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "funcs/frames.h"
#include "tx485/rtd.h"
#include "tx485/tx485_server.h"

namespace {

using namespace torvane;
using std::chrono::steady_clock;

// At 4 exchanges a second this is 22 s of exchanges (2 s with BENCH_QUICK,
// the short form in make test).
const int kExchanges = std::getenv("BENCH_QUICK") ? 8 : 88;

// One pseudo-terminal pair per side, and a thread that copies bytes between
// the two master ends: the simulator opens one slave, the bus master the
// other, as if a null-modem cable joined two serial ports.
struct PtyCable {
  int m[2] = {-1, -1};
  int s[2] = {-1, -1};
  std::string path[2];
  std::atomic<bool> stop{false};
  std::thread pump;

  bool Start() {
    for (int i = 0; i < 2; ++i) {
      char name[256];
      termios tio;
      cfmakeraw(&tio);
      if (openpty(&m[i], &s[i], name, &tio, nullptr) != 0) return false;
      fcntl(m[i], F_SETFD, FD_CLOEXEC);
      fcntl(s[i], F_SETFD, FD_CLOEXEC);
      path[i] = name;
    }
    pump = std::thread([this] {
      pollfd p[2] = {{m[0], POLLIN, 0}, {m[1], POLLIN, 0}};
      uint8_t buf[256];
      while (!stop) {
        if (poll(p, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          if (!(p[i].revents & POLLIN)) continue;
          ssize_t n = read(m[i], buf, sizeof buf);
          if (n > 0) (void)!write(m[1 - i], buf, static_cast<size_t>(n));
        }
      }
    });
    return true;
  }
  ~PtyCable() {
    stop = true;
    if (pump.joinable()) pump.join();
    for (int i = 0; i < 2; ++i) {
      if (m[i] >= 0) close(m[i]);
      if (s[i] >= 0) close(s[i]);
    }
  }
};

struct Simulator {
  pid_t pid = -1;
  bool Start(const std::string& device, bool crc) {
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("TORVANE_COM9", device.c_str(), 1);
      execl(TORVANE_BIN, TORVANE_BIN, "--start-kzb=COM9:1", crc ? "--kzb-crc" : "--kzb-crc=false",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    return true;
  }
  ~Simulator() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Two readings of the block, as a boiler's header would name them.
class BenchDecoding : public ReadDecoding {
 public:
  const DatHeader& Header(uint8_t) const override { return hdr_; }
  DatErrTimes& FaultCounts() const override { return counts_; }
  int64_t FaultLimit() const override { return 5; }
  const std::string* Formula(const std::string&) const override { return nullptr; }
  std::optional<int32_t> Thermocouple(const std::string&, int32_t) const override {
    return std::nullopt;
  }

 private:
  DatHeader hdr_ = ParseDatHeader("3-, b_a:2U, b_b:2U");
  mutable DatErrTimes counts_;
};

void BM_Tx485FixedReadVsSimulator(benchmark::State& state) {
  const bool crc = state.range(0) != 0;
  PtyCable cable;
  Simulator sim;
  if (!cable.Start() || !sim.Start(cable.path[0], crc)) {
    state.SkipWithError("cannot start the simulator on a pty");
    return;
  }
  char tmpl[] = "/tmp/torvane-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  {
    MyFileLog log(dir + "/tx.log", Clock::Real(), WriteFn());
    DebugLog debug(Clock::Real(), WriteFn());
    setenv("TORVANE_COM1", cable.path[1].c_str(), 1);
    Tx485Server srv(SerialConfig{"COM1", 9600, std::chrono::milliseconds(40)}, log, Clock::Real(),
                    debug);
    Bytes req = FixReadFrame(1, 0x40, 0);
    Bytes res(kFixReadReplyLen);
    BenchDecoding decoding;
    Rtd rtd;

    // Warm-up (outside the timing): opens the port and waits until the
    // simulator answers.
    bool answered = false;
    for (int i = 0; i < 40 && !answered; ++i) {
      answered = srv.SendAndRecv(req, res) == res.size() && JudgeFixReadReply(1, res) == nullptr;
    }
    if (!answered) {
      state.SkipWithError("the simulator does not answer");
      std::filesystem::remove_all(dir);
      return;
    }

    int64_t ok = 0, failed = 0;
    uint8_t code = 0x40;
    auto t0 = steady_clock::now();
    for (auto _ : state) {
      if (srv.tx_FixRead(1, code, 0, &decoding, rtd).second == nullptr) {
        ++ok;
      } else {
        ++failed;
      }
      code = static_cast<uint8_t>(code == 0x47 ? 0x40 : code + 1);
    }
    const auto checks = srv.ReplyChecks();
    const bool learned = !checks.empty() && checks[0].carriesCrc && checks[0].repeatsCode;
    if (crc != learned) state.SkipWithError("the board's replies were not learned as they are");
    double secs = std::chrono::duration<double>(steady_clock::now() - t0).count();
    double rate = static_cast<double>(ok) / secs;
    state.counters["seconds"] = secs;
    state.counters["exchanges"] = static_cast<double>(ok);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["exchanges_per_s"] = rate;
    state.counters["ratio_to_4"] = rate / 4.0;
    std::printf("%s board: %lld ok, %lld failed in %.2f s: %.3f exchanges/s, %.4f of 4.0\n",
                crc ? "CRC" : "plain", static_cast<long long>(ok), static_cast<long long>(failed),
                secs, rate, rate / 4.0);
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Tx485FixedReadVsSimulator)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kExchanges)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

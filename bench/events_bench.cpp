// The operator page asks for the last 50 events every 2 s: `/gl/events`'s
// read, limit 50, on a month file of 400 MB (about 3.7 million lines), made
// in a temporary folder and removed at the end. The read goes backwards from
// the file's end and stops at the limit.
// Goals, checked after the runs (the program fails when one is missed): one
// read within 50 ms (median of 20), and four reads at once adding at most
// 5 MB to the resident memory.
#include <cstdlib>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "funcs/clock.h"
#include "funcs/log_writers.h"
#include "support/fake_clock.h"
#include "updata/event_log.h"

namespace torvane {
namespace {

// BENCH_QUICK (the short form in make test): a tenth of it.
const uint64_t kFileBytes = (std::getenv("BENCH_QUICK") ? 40ull : 400ull) * 1000 * 1000;
const Clock::WallTime kStart = MakeLocalTime(2026, 12, 1, 0, 0, 0);
const Clock::WallTime kEnd = MakeLocalTime(2026, 12, 31, 23, 59, 59);

const std::string& Dir() {
  static const std::string dir = [] {
    const std::string d = (std::filesystem::temp_directory_path() /
                           ("torvane-events-bench-" + std::to_string(::getpid())))
                              .string();
    std::filesystem::create_directories(d);
    const std::string path = d + "/" + EventFileName(kStart);
    std::ofstream out(path, std::ios::binary);
    std::string buf;
    uint64_t size = 0, lines = 0;
    // Commands and alarms over the month's first 26 days, a line every 0.4 s.
    for (int64_t n = 0; size < kFileBytes; ++n) {
      const std::string time = FormatRfc3339(kStart + std::chrono::milliseconds(n * 400));
      const EventRecord r =
          n % 4 ? EventRecord{time, "cmd", "192.168.1." + std::to_string(n % 200),
                                "l1_xhb" + std::to_string(n % 3 + 1), "sdpl",
                                std::to_string(3000 + n % 2000), "accepted"}
                  : EventRecord{time, "alarm", "", "l1_lt_wd", "raise", std::to_string(n % 2000),
                                "高于上限 160 ℃"};
      buf += EventLine(r);
      ++lines;
      if (buf.size() >= (1 << 20)) {
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        size += buf.size();
        buf.clear();
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::fprintf(stderr, "events file: %llu bytes, %llu lines\n",
                 static_cast<unsigned long long>(size + buf.size()),
                 static_cast<unsigned long long>(lines));
    return d;
  }();
  return dir;
}

// What /gl/events?limit=50 does: the read and the JSON of the reply.
size_t LastFifty(EventLog& log) {
  std::string json = EventsJson(log.Read(kStart, kEnd, 50));
  benchmark::DoNotOptimize(json);
  return json.size();
}

struct Log {
  testing::FakeClock clock{kEnd};
  ErrLog err{&clock};
  EventLog log{Dir(), &clock, err};
};

void BM_EventsLimit50(benchmark::State& state) {
  Log l;
  size_t bytes = 0;
  for (auto _ : state) bytes = LastFifty(l.log);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EventsLimit50)->Unit(benchmark::kMillisecond);

// "VmRSS" or "VmHWM" of this process, in KiB.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

bool CheckGoals() {
  Log l;
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    LastFifty(l.log);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];

  // Four pages at once; the peak of resident memory set back to now first.
  const long before = StatusKiB("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { LastFifty(l.log); });
  for (auto& t : readers) t.join();
  const long growth = StatusKiB("VmHWM:") - before;

  const bool ok = median <= 50 && growth <= 5 * 1024;
  std::printf("events limit=50 on %llu MB: median %.2f ms (goal <= 50), "
              "resident growth with 4 at once %ld KiB (goal <= 5120): %s\n",
              static_cast<unsigned long long>(kFileBytes / 1000000), median, growth,
              ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  torvane::Dir();  // the file is made before anything is measured
  benchmark::RunSpecifiedBenchmarks();
  const bool ok = torvane::CheckGoals();
  std::filesystem::remove_all(torvane::Dir());
  return ok ? 0 : 1;
}

// Trends from a 30-day snapshot file of an 85-key table (43,200 lines): a
// 24-hour and a 30-day window of two keys, on a store that has indexed the
// file already (warm) and on a fresh one that indexes it first (cold).
// Goals: 24 hours within 100 ms, 30 days within 1 s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "funcs/clock.h"
#include "tx485/rtd.h"
#include "updata/history.h"

namespace torvane {
namespace {

constexpr int kDays = 30;
const Clock::WallTime kStart = MakeLocalTime(2026, 11, 1, 0, 0, 0);

int64_t Unix(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One boiler's table as the service keeps it: readings, drive frequencies and
// flags, the times and raw bytes of the eight blocks; 85 keys.
void FillTable(Rtd& t, int minute) {
  int n = 0;
  for (int i = 0; i < 37; ++i, ++n) t.Set("l1_d" + std::to_string(i), (minute * 7 + i * 37) % 2000);
  t.Set("l1_lt_wd", 1500 + (minute % 120));
  ++n;
  for (int sb = 1; sb <= 4; ++sb) {
    const std::string p = "l1_sb" + std::to_string(sb);
    t.Set(p + "_sdpl", 4500);
    t.Set(p + "_sxpl", 5000);
    t.Set(p + "_xxpl", 1000);
    t.Set(p + "_stoped", sb % 2 == 0);
    t.Set(p + "_runing", sb % 2 == 1);
    t.Set(p + "_warning", false);
    n += 6;
  }
  for (int fc = 0x40; fc <= 0x47; ++fc, n += 3) {
    const std::string p = "l1_f" + std::to_string(fc);
    t.Set(p + "_rtime", "2026-11-26T08:30:05+08:00");
    t.Set(p + "_res", "012c01029e5a029a011027400300881313880000ab0102030405");
    t.Set("l1_m" + std::to_string(fc), 12345);
  }
}

const std::string& File() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("torvane-history-bench-" + std::to_string(::getpid()) + ".dat"))
                              .string();
    std::ofstream out(p, std::ios::binary);
    Rtd t;
    for (int m = 0; m < kDays * 1440; ++m) {
      FillTable(t, m);
      out << FormatRfc3339(kStart + std::chrono::minutes(m)) << ' ' << t.StringJson() << '\n';
    }
    std::fprintf(stderr, "snapshot file: %lld bytes, %d lines\n",
                 static_cast<long long>(out.tellp()), kDays * 1440);
    return p;
  }();
  return path;
}

void Query(benchmark::State& state, bool cold, int hours) {
  const std::vector<std::string> files = {File()};
  const int64_t to = Unix(kStart + std::chrono::hours(kDays * 24));
  const int64_t from = to - hours * 3600;
  HistoryStore warm;
  warm.Query(files, {"l1_lt_wd"}, from, to, 60);
  size_t buckets = 0;
  for (auto _ : state) {
    HistoryStore fresh;
    HistoryStore& store = cold ? fresh : warm;
    HistoryResult r = store.Query(files, {"l1_lt_wd", "l1_sb1_sdpl"}, from, to, 60);
    buckets = r.series[0].second.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["buckets"] = static_cast<double>(buckets);
}

void BM_History24hWarm(benchmark::State& s) { Query(s, false, 24); }
void BM_History24hCold(benchmark::State& s) { Query(s, true, 24); }
void BM_History30dWarm(benchmark::State& s) { Query(s, false, kDays * 24); }
void BM_History30dCold(benchmark::State& s) { Query(s, true, kDays * 24); }
BENCHMARK(BM_History24hWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History24hCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History30dWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History30dCold)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::remove(torvane::File().c_str());
  return 0;
}

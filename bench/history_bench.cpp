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
#include "snapshot_file.h"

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
  for (int i = 0; i < 37; ++i) t.Set("l1_d" + std::to_string(i), (minute * 7 + i * 37) % 2000);
  t.Set("l1_lt_wd", 1500 + (minute % 120));
  bench::FillDrivesAndBlocks(t);
}

const std::string& File() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("torvane-history-bench-" + std::to_string(::getpid()) + ".dat"))
                              .string();
    bench::WriteSnapshotFile(p, kStart, kDays * 1440, FillTable);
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

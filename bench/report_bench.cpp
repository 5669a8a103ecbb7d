// The shift log sheet over 30 days: a 30-day snapshot file of an 85-key table
// (43,200 lines), 12 labelled items and the power, a month of event lines
// (one command and one alarm an hour); the report built as the route builds
// it (the rows, the events) and written as JSON and as CSV, on a store that
// has indexed the file already (warm) and on a fresh one (cold).
// Goal: a 30-day report within 1 s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "config/labels.h"
#include "funcs/clock.h"
#include "support/fake_clock.h"
#include "tx485/rtd.h"
#include "updata/event_log.h"
#include "updata/history.h"
#include "updata/report.h"
#include "snapshot_file.h"

namespace torvane {
namespace {

constexpr int kDays = 30;
const Clock::WallTime kStart = MakeLocalTime(2026, 11, 1, 0, 0, 0);

int64_t Unix(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const char* const kItems[] = {"lt_wd", "glgs_wd", "glhs_wd", "gls_ll", "yl", "yw",
                              "ckwd",  "fy",      "pyl",     "sc_nl",  "d1", "d2"};

// One boiler's table as the service keeps it: readings, drive frequencies and
// flags, the times and raw bytes of the eight blocks; 85 keys.
void FillTable(Rtd& t, int minute) {
  for (int i = 0; i < 12; ++i) t.Set(std::string("l1_") + kItems[i], (minute * 7 + i * 37) % 2000);
  for (int i = 0; i < 26; ++i) t.Set("l1_x" + std::to_string(i), (minute * 3 + i) % 900);
  t.Set("l1_sc_gl", 1000 + minute % 200);
  bench::FillDrivesAndBlocks(t);
}

const std::filesystem::path& Dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d = std::filesystem::temp_directory_path() /
                                    ("torvane-report-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    bench::WriteSnapshotFile((d / "gl12-ls.dat").string(), kStart, kDays * 1440, FillTable);
    testing::FakeClock clock(kStart);
    ErrLog err(&clock);
    EventLog events(d.string(), &clock, err);
    for (int h = 0; h < kDays * 24; ++h) {
      events.Append({"", "cmd", "192.0.2.7", "l1_sb1", "sdpl", "3000", kEventAccepted});
      events.Append({"", "alarm", "", "l1_lt_wd", "raise", "1750", "高于上限 160 ℃"});
      clock.Advance(std::chrono::hours(1));
    }
    return d;
  }();
  return dir;
}

void Report(benchmark::State& state, bool cold) {
  const std::string dir = Dir().string();
  const std::vector<std::string> files = SnapshotFiles(dir, "gl12-ls.dat");
  LabelTable labels;
  for (const char* item : kItems)
    labels[std::string("l1_") + item] = ParseLabelLine(std::string(item) + ", ℃, 0.1");
  labels["l1_sc_gl"] = ParseLabelLine("输出功率, kW");
  testing::FakeClock clock(kStart);
  ErrLog err(&clock);
  const EventLog events(dir, &clock, err);
  const ReportPeriod period{Unix(kStart), Unix(kStart + std::chrono::hours(kDays * 24)), "30 days"};
  HistoryStore warm;
  BuildReport(warm, files, labels, {{"l1", 1, {"sb1", "sb2", "sb3", "sb4"}}}, period, &events);
  size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    HistoryStore fresh;
    const ShiftReport r = BuildReport(cold ? fresh : warm, files, labels,
                                      {{"l1", 1, {"sb1", "sb2", "sb3", "sb4"}}}, period, &events);
    const std::string json = ReportJson(r, labels);
    const std::string csv = ReportCsv(r, labels);
    rows = r.hours.size();
    bytes = json.size() + csv.size();
    benchmark::DoNotOptimize(json);
    benchmark::DoNotOptimize(csv);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Report30dWarm(benchmark::State& s) {
  Report(s, false);
}
void BM_Report30dCold(benchmark::State& s) {
  Report(s, true);
}
BENCHMARK(BM_Report30dWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report30dCold)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(torvane::Dir());
  return 0;
}

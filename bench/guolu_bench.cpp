// Replaying the drive-control log at start: a pl.csv of 100,000 lines (years
// of commands for four boilers) read by one boiler's InitLoadSettingDat.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/ini_file.h"
#include "support/gl_rig.h"
#include "gl/guolu.h"
#include "tx485/logs.h"
#include "tx485/rtd.h"

namespace torvane {
namespace {

// Times how long one boiler takes to replay a large command log. A synthetic log goes into a fresh
// temporary directory, a boiler with eight drives is set up on it, and each timed pass replays the
// whole file into that same boiler object. Writing the log and loading the configuration stay
// outside the timing.
constexpr int kLines = 100000;

std::string WritePlCsv(const std::filesystem::path& dir) {
  static const char* const kOps[] = {"sdpl", "stop", "start", "sxpl", "xxpl", "sdpl"};
  std::string text;
  text.reserve(kLines * 48);
  for (int i = 0; i < kLines; ++i) {
    const int boiler = 1 + i % 4;
    // Any 36 lines in a row cover each boiler and drive pair once; i / 36 then moves all of them
    // to the next operation.
    const int drive = 1 + (i / 4) % 9;  // xhb9 is no drive of the boiler
    const char* op = kOps[(i / 36) % 6];
    text += fmt::format("2019-{:02}-{:02} {:02}:{:02}:{:02},l{},xhb{},{}", 1 + i % 12, 1 + i % 28,
                        i % 24, i % 60, (i * 7) % 60, boiler, drive, op);
    if (std::string_view(op) != "stop" && std::string_view(op) != "start")
      text += fmt::format(",{}", 1000 + i % 4000);
    text += '\n';
  }
  const std::string path = (dir / "pl.csv").string();
  // The unnamed stream closes at the end of this statement, so the log is complete before the path
  // is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void BM_ReplayPlCsv(benchmark::State& state) {
  char tmpl[] = "/tmp/torvane-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string path = WritePlCsv(dir);

  testing::GlRig rig(dir.string(), testing::GlRig::kQuiet);
  std::string drives;
  for (int n = 1; n <= 8; ++n) {
    // Drive 1 becomes "xhb1:40-30-0148-0150,".
    drives += fmt::format("xhb{}:{:02x}-{:02x}-{:04x}-{:04x},", n, 0x3f + n, 0x2f + n, 0x147 + n,
                          0x14f + n);
  }
  (void)rig.ini.LoadText("[kzb:1]\nbpqFc = " + drives + "\n", "formular.ini");
  const Services services{*Clock::Real(), rig.tx, rig.err, rig.debug, rig.rtd, rig.bus, rig.mirror};
  GlContext ctx = rig.Context(services);
  ctx.filePl = path;
  GuoLu gl(1, ctx);
  gl.code = "l1";
  gl.InitLoadMetaConfig();

  for (auto _ : state) gl.InitLoadSettingDat();
  benchmark::DoNotOptimize(gl.GetBpq("xhb1")->sdpl.load());
  state.counters["lines"] = kLines;
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplayPlCsv)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvane

BENCHMARK_MAIN();

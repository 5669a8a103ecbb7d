// Serialising the real-time table the way every HTTP reply and every minute
// snapshot does, for a plant-sized table of 2,000 keys; and the cost of one
// store from the polling loop.
#include <benchmark/benchmark.h>

#include <string>

#include "snapshot_file.h"
#include "tx485/rtd.h"

namespace torvane {
namespace {

// 2,000 keys shaped like the real ones: readings, raw values, flags, times,
// raw reply bytes and frequencies of several boilers and drives.
void Fill(Rtd& t, int keys) {
  int n = 0;
  for (int gl = 1; n < keys; ++gl) {
    const std::string code = "l" + std::to_string(gl);
    for (int i = 0; i < 60 && n < keys; ++i, ++n) t.Set(code + "_d" + std::to_string(i), i * 37);
    for (int sb = 1; sb <= 8 && n < keys; ++sb) {
      bench::SetDriveKeys(t, code + "_sb" + std::to_string(sb), sb);
      n += 6;
    }
    for (int fc = 0x40; fc <= 0x47 && n < keys; ++fc, n += 3) {
      const std::string p = code + "_f" + std::to_string(fc);
      t.Set(p + "_rtime", "2019-10-26T08:30:05+08:00");
      t.Set(p + "_res", "012c01029e5a029a011027400300881313880000ab");
      t.Set(code + "_m" + std::to_string(fc), "-X-");
    }
  }
}

void BM_StringJson(benchmark::State& state) {
  Rtd t;
  Fill(t, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = t.StringJson();
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["keys"] = static_cast<double>(t.Size());
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StringJson)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_SetOverwrite(benchmark::State& state) {
  Rtd t;
  Fill(t, 2000);
  int v = 0;
  for (auto _ : state) t.Set("l1_d17", ++v);
}
BENCHMARK(BM_SetOverwrite);

}  // namespace
}  // namespace torvane

BENCHMARK_MAIN();

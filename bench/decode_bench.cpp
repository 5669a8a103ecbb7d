// Decoding one fixed-read reply the way the fixed read does: a 12-item header
// over the 23 bytes, correction formulas on three values and one
// thermocouple conversion.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "funcs/clock.h"
#include "funcs/crc.h"
#include "funcs/decode.h"
#include "funcs/frames.h"
#include "funcs/log_writers.h"
#include "rdoReader/rdo.h"
#include "tx485/reply_check.h"

namespace torvane {
namespace {

const char* kHeader =
    "1-, l1_gls_ll:2, l1_glgs_wd:2A, l1_glhs_wd:2a, l1_rdo:2, l1_yl:2, l1_yw:1u, "
    "l1_yx_ztw:1, l1_bj_ztw:1, l1_xhb1_pl:2, l1_xhb2_pl:2A, 5-";
const Bytes kReply = {0x01, 0x2C, 0x01, 0x02, 0x9E, 0x5A, 0x02, 0x9A, 0x01, 0x10, 0x27, 0x40,
                      0x03, 0x00, 0x88, 0x13, 0x13, 0x88, 0x00, 0x00, 0x00, 0xAB, 0xCD};
const std::map<std::string, std::string> kFormulas = {
    {"l1_gls_ll", "*10,/3"}, {"l1_glgs_wd", "+-5"}, {"l1_rdo", "*10,+0x10"}};

// The thermocouple table and the logs of master mode: debug lines off, so
// each decoding pays only the check that they are.
struct Setting {
  ErrLog err{Clock::Real(), WriteFn()};
  DebugLog debug{Clock::Real(), WriteFn()};
  std::vector<int32_t> rdo;
};

Setting& Setup() {
  static Setting* s = [] {
    auto* made = new Setting;  // for the whole run
    loadRdoCsv_str(RdoTableText(), made->rdo, made->err, made->debug);
    return made;
  }();
  return *s;
}

// Decode, correct and convert as the fixed read does; returns the entries.
size_t DecodeOnce(const DatHeader& hdr, DatErrTimes& counters, DatMap& out) {
  Setting& s = Setup();
  DecodeDat(kReply, hdr, out, counters, 5, &s.debug);
  for (auto& [name, formula] : kFormulas) {
    auto it = out.find(name);
    if (it == out.end()) continue;
    const int32_t* raw = std::get_if<int32_t>(&it->second);
    if (!raw) continue;
    int32_t corrected = calc(*raw, formula);
    int32_t rawv = *raw;
    out.insert_or_assign(name + ":0", rawv);
    if (name == "l1_rdo") {
      out.insert_or_assign(name + ":1", corrected);
      out.insert_or_assign(name, CalcRdoWd(s.rdo, corrected, &s.debug));
    } else {
      out.insert_or_assign(name, corrected);
    }
  }
  return out.size();
}

void BM_DecodeFixedRead_ParsedHeader(benchmark::State& state) {
  Setup();
  const DatHeader hdr = ParseDatHeader(kHeader);
  DatErrTimes counters;
  DatMap out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeOnce(hdr, counters, out));
  }
  if (std::get<int32_t>(out.at("l1_rdo")) != 1004) state.SkipWithError("wrong temperature");
}
BENCHMARK(BM_DecodeFixedRead_ParsedHeader);

// The same with the header parsed from its text on every reply.
void BM_DecodeFixedRead_HeaderText(benchmark::State& state) {
  Setup();
  DatErrTimes counters;
  DatMap out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeOnce(ParseDatHeader(kHeader), counters, out));
  }
}
BENCHMARK(BM_DecodeFixedRead_HeaderText);

void BM_CalcRdoWd(benchmark::State& state) {
  Setting& s = Setup();
  int32_t uv = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CalcRdoWd(s.rdo, uv, &s.debug));
    uv = (uv + 7919) % 54887;
  }
}
BENCHMARK(BM_CalcRdoWd);

// The master's judgement of one fixed-read reply of a board it holds to its
// CRC and code: the cost every reply of such a board adds to an exchange.
void BM_ReplyJudge(benchmark::State& state) {
  Bytes r(kFixReadReplyLen);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7);
  r[0] = 1;
  r[1] = 0x40;
  SetCrc16(r);
  ReplyLearner learner;
  std::string change;
  for (auto _ : state) {
    benchmark::DoNotOptimize(learner.Judge(r, 0x40, ReplyCheckMode::kAuto, &change));
  }
}
BENCHMARK(BM_ReplyJudge);

}  // namespace
}  // namespace torvane


BENCHMARK_MAIN();

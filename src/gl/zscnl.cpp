// Output energy: power from flow and the supply/return temperatures,
// integrated into a total that survives restarts through the per-boiler file
// <dirData>/<code>-zscnl.csv ("<RFC 3339 time>,<total kJ>" lines).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "funcs/append_file.h"
#include "funcs/csv.h"
#include "funcs/text.h"
#include "funcs/ticker.h"
#include "gl/guolu.h"
#include "tx485/mirror.h"

namespace torvane {

namespace {

// What the file holds for a total that has no time yet.
constexpr std::string_view kNoTime = "0001-01-01T00:00:00Z";

std::string TimeText(const std::optional<Clock::WallTime>& t) {
  return t ? FormatRfc3339(*t) : std::string(kNoTime);
}

// A reading of the table as an integer; none when absent or a marker text.
std::optional<int32_t> IntReading(const Rtd& rtd, const std::string& key) {
  std::optional<RtdValue> v = rtd.Get(key);
  if (!v || !std::holds_alternative<int32_t>(*v)) return std::nullopt;
  return std::get<int32_t>(*v);
}

// Shortest exact form, with an exponent below 1e-4 and from 1e6 up
// (2042351.2 prints as 2.0423512e+06, 1900000 as 1.9e+06, 142351 as 142351).
std::string ShortestFloat(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  if (e == std::string::npos) return sci;  // inf, nan
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    // Exponent with at least two digits.
    std::string mant = sci.substr(0, e);
    return fmt::format("{}e{}{:02}", mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A total read from a file may be anything: no conversion of it may leave
// the integer range.
int64_t TruncInt64(double v) {
  if (!(v == v)) return 0;  // nan
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(v));
}

int32_t ClampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A decimal number, finite; none otherwise.
std::optional<double> FiniteNumber(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::chrono::nanoseconds EnergyStepLimit(size_t boilers) {
  return std::max<std::chrono::nanoseconds>(std::chrono::seconds(30),
                                            std::chrono::seconds(6) * boilers);
}

std::string GuoLu::ZscnlPath() const {
  return JoinPath(ctx_.dirData, code + "-zscnl.csv");
}

std::pair<double, std::optional<Clock::WallTime>> GuoLu::Zscnl() const {
  MutexLock lock(zscMu_);
  return {zsc_nl, zsc_nl_time};
}

void GuoLu::InitLoadZscnl() {
  const std::string path = ZscnlPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    if (e != ENOENT) Console(fmt::format("{} 读取文件错误： {}\n", path, std::strerror(e)));
    Console(fmt::format("读取总输出能量失败，文件不存在 {}\n", path));
    return;
  }
  Console(fmt::format("Init.Zscnl= {}\n", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // A last line without its line end was torn by a crash in mid-write.
  if (!text.empty() && text.back() != '\n') text.resize(text.rfind('\n') + 1);

  double total = 0;
  std::optional<Clock::WallTime> time;
  // The total is a counter: it never goes back, so the largest total in the
  // file is the start, also when its record is dated after now (written while
  // the clock ran ahead, then set back). Such a record is named, and the
  // total is taken as of now; the span between it and now counts nothing (the
  // first step of a run only sets its start).
  const Clock::WallTime now = ctx_.services.clock.Now();
  size_t future = 0;
  std::string firstFuture, lastFuture;
  CsvReader reader(text);
  std::vector<std::string> f;
  for (;;) {
    CsvReader::Result r = reader.Next(f);
    if (r == CsvReader::Result::kEnd) break;
    if (r == CsvReader::Result::kBad || f.size() < 2) continue;
    std::optional<Clock::WallTime> t;
    Clock::WallTime parsed;
    if (ParseRfc3339(f[0], &parsed)) t = parsed;
    const double v = FiniteNumber(f[1]).value_or(0);
    if (t && *t > now) {
      const std::string record = fmt::format("{},{}", f[0], f[1]);
      if (future++ == 0) firstFuture = record;
      lastFuture = record;
      t = now;
    }
    if (v > total) {
      Console(fmt::format("Init.Zscnl: {} {:.0f} -> {:.0f}", TimeText(t), total, v));
      total = v;
      time = t;
    }
  }
  if (future > 0) {
    const std::string note = fmt::format(
        "{} 中 {} 条记录时间晚于当前时间 {}（第一条 {}，最后一条 {}），总输出能量取文件中的最大值 "
        "{:.0f}，其间不计入能量",
        path, future, FormatRfc3339(now), firstFuture, lastFuture, total);
    Console(note + "\n");
    ctx_.services.err.Println(note);
  }
  MutexLock lock(zscMu_);
  zsc_nl = total;
  zsc_nl_time = time;
}

void GuoLu::SaveZscnl(std::stop_token stop) {
  const std::string path = ZscnlPath();
  Console(fmt::format("start SaveZscnl:  {}\n", path));
  RunTicks(ctx_.services.clock, ctx_.saveInterval, stop, [&] { SaveZscnlOnce(); });
}

void GuoLu::SaveZscnlOnce() {
  auto [total, time] = Zscnl();
  AppendFile(ZscnlPath(), fmt::format("{},{}\n", TimeText(time), TruncInt64(total)), ctx_.services.err);
}

int64_t GuoLu::Calc_zsc_nl() {
  Rtd& rtd = ctx_.services.rtd;
  std::optional<int32_t> ll = IntReading(rtd, code + "_gls_ll");
  std::optional<int32_t> gs = IntReading(rtd, code + "_glgs_wd");
  std::optional<int32_t> hs = IntReading(rtd, code + "_glhs_wd");
  // A missing input, or a marker in its place: nothing is measured.
  if (!ll || !gs || !hs) return 0;

  const double p =
      1.163 * static_cast<double>(*ll) * (static_cast<double>(*gs) - static_cast<double>(*hs)) / 10;
  const Clock::WallTime now = ctx_.services.clock.Now();
  const Clock::MonoTime mono = ctx_.services.clock.Mono();
  std::chrono::nanoseconds limit = ctx_.energyStepLimit;
  if (limit <= std::chrono::nanoseconds::zero()) limit = EnergyStepLimit(1);
  double old, total, e = 0;
  std::optional<double> skipped;  // span of a step that counted nothing
  {
    MutexLock lock(zscMu_);
    old = zsc_nl;
    // Only a span measured by this run on the monotonic clock counts: the
    // first step after a start, and a step after a gap longer than the limit
    // (the board was silent, the process stood still), only set the start of
    // the next one. A change of the wall clock is never taken for time.
    if (zsc_nl_mono) {
      const auto span = mono - *zsc_nl_mono;
      if (span >= Clock::MonoTime::duration::zero() && span <= limit) {
        // The total is a counter of heat given: a return warmer than the
        // supply (negative power) adds nothing and takes nothing away.
        if (p > 0) e = p * std::chrono::duration<double>(span).count();
      } else {
        skipped = std::chrono::duration<double>(span).count();
      }
    }
    total = old + e;
    zsc_nl = total;
    zsc_nl_time = now;
    zsc_nl_mono = mono;
  }
  if (skipped) {
    Console(fmt::format("GL:{} 能量步长{:.0f}s超出范围，不计入\n", code, *skipped));
  }
  Console(fmt::format("GL:{} Ll:{} Wd:{}-{} KW:{:.0f} KJ:{:.0f} {:.0f}->{:.0f}{}\n", code, *ll, *gs,
                      *hs, p, e, old, total,
                      p < 0 ? " 功率为负（回水温度高于供水温度），不计入总输出能量" : ""));
  const std::string stamp = FormatRfc3339(now);  // 2019-10-26T08:30:05+08:00
  const std::string mmdd = stamp.substr(5, 2) + stamp.substr(8, 2) + "T" + stamp.substr(11, 8);
  const int64_t kw = TruncInt64(p);
  const int64_t gj = TruncInt64(total / 1000000);
  Console(fmt::format("sc_nl--sum/kw/gj {} {} {} {}\n", mmdd, ShortestFloat(old), kw, gj));
  const DatMap computed{{code + "_sc_gl", ClampInt32(kw)}, {code + "_sc_nl", ClampInt32(gj)}};
  for (const auto& [name, value] : computed) rtd.Set(name, value);
  // Mirrored and published like the readings they come from.
  ctx_.services.mirror.UpdateGlRtd(computed);
  if (GlWatcher* w = ctx_.watcher) w->OnReadings(code, now, computed);
  return TruncInt64(e);
}

}  // namespace torvane

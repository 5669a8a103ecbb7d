// Output energy: the accumulation step, the loader of the energy file and the
// minute saver, on a clock the test moves.
#include <chrono>
#include <condition_variable>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "funcs/text.h"
#include "gl/guolu.h"
#include "support/gl_rig.h"
#include "support/pty_board.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::GlRig;
using testing::FakeClock;

Clock::WallTime At(const char* rfc3339) {
  Clock::WallTime t;
  EXPECT_TRUE(ParseRfc3339(rfc3339, &t)) << rfc3339;
  return t;
}

// A boiler l1 whose energy file holds `file` (none: no file) and whose
// readings are flow, supply and return.
struct EnergyRig : GlRig {
  explicit EnergyRig(const char* file) {
    if (file) testing::WriteFileText(dir.File("l1-zscnl.csv"), file);
    GlContext c = Context();
    c.energyStepLimit = 300s;
    gl = std::make_unique<GuoLu>(1, c);
    gl->code = "l1";
    gl->InitLoadZscnl();
    console.clear();
  }
  // Writes the pair as the saver does and checks the file's last total.
  void SaveAndExpectTotal(int64_t total) {
    gl->SaveZscnlOnce();
    const std::string text = testing::ReadFileText(dir.File("l1-zscnl.csv"));
    EXPECT_TRUE(EndsWith(text, "," + std::to_string(total) + "\n")) << text;
  }
  void Inputs(RtdValue ll, RtdValue gs, RtdValue hs) {
    rtd.Set("l1_gls_ll", ll);
    rtd.Set("l1_glgs_wd", gs);
    rtd.Set("l1_glhs_wd", hs);
  }
  std::unique_ptr<GuoLu> gl;
};

// A file whose one record is `total` kJ at `secondsBefore` before the rig's now.
std::string Record(double secondsBefore, const char* total) {
  const auto t =
      MakeLocalTime(2019, 10, 26, 8, 30, 5) - std::chrono::duration_cast<Clock::WallTime::duration>(
                                                  std::chrono::duration<double>(secondsBefore));
  return FormatRfc3339(t) + "," + total + "\n";
}

TEST(CalcZscnl, WorkedExample) {
  const std::string file = Record(60, "1900000");
  EnergyRig rig(file.c_str());
  rig.Inputs(300, 670, 602);
  // The first step of a run only starts the span: the time the service was
  // down is not counted at the power of now.
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0);
  EXPECT_DOUBLE_EQ(rig.gl->Zscnl().first, 1900000);
  rig.console.clear();
  rig.clock.Advance(60s);
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 142351);
  EXPECT_EQ(rig.console.text(),
            "GL:l1 Ll:300 Wd:670-602 KW:2373 KJ:142351 1900000->2042351\n"
            "sc_nl--sum/kw/gj 1026T08:31:05 1.9e+06 2372 2\n");
  EXPECT_EQ(rig.rtd.Get("l1_sc_gl"), RtdValue(2372));
  EXPECT_EQ(rig.rtd.Get("l1_sc_nl"), RtdValue(2));
  auto [total, time] = rig.gl->Zscnl();
  EXPECT_DOUBLE_EQ(total, 2042351.2);
  EXPECT_EQ(time, rig.clock.Now());

  // The next step starts where this one ended.
  rig.console.clear();
  rig.clock.Advance(30s);
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 71175);
  EXPECT_EQ(rig.console.text(),
            "GL:l1 Ll:300 Wd:670-602 KW:2373 KJ:71176 2042351->2113527\n"
            "sc_nl--sum/kw/gj 1026T08:31:35 2.0423512e+06 2372 2\n");
}

// Spans are measured on the monotonic clock: a wall clock set back or
// forward changes no energy, a gap longer than the limit counts nothing, and
// the file keeps wall-clock times.
TEST(CalcZscnl, ClockJumpsAndGapsCountNoEnergy) {
  const std::string file = Record(60, "1900000");
  EnergyRig rig(file.c_str());
  rig.Inputs(300, 670, 602);  // 2372.52 kW
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0);
  struct Step {
    const char* name;
    std::chrono::seconds wallJump;  // the clock is set by this much first
    std::chrono::seconds span;      // then this much time really passes
    int64_t energy;
  } steps[] = {
      {"normal", 0s, 10s, 23725},
      {"clock set back an hour", -3600s, 10s, 23725},
      {"clock set forward a day", 86400s, 10s, 23725},
      {"gap beyond the limit", 0s, 301s, 0},
      {"after the gap", 0s, 10s, 23725},
  };
  double total = 1900000;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    rig.clock.Set(rig.clock.Now() + st.wallJump);
    rig.clock.Advance(st.span);
    EXPECT_EQ(rig.gl->Calc_zsc_nl(), st.energy);
    total += static_cast<double>(st.energy);
    EXPECT_NEAR(rig.gl->Zscnl().first, total, 1.0);
    EXPECT_EQ(rig.gl->Zscnl().second, std::optional(rig.clock.Now()));
  }
  EXPECT_NE(rig.console.text().find("GL:l1 能量步长301s超出范围，不计入"), std::string::npos)
      << rig.console.text();
}

TEST(CalcZscnl, FirstStepWithoutALoadedTotalCountsNothing) {
  EnergyRig rig(nullptr);
  rig.Inputs(300, 670, 602);
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0);
  EXPECT_EQ(rig.console.text(),
            "GL:l1 Ll:300 Wd:670-602 KW:2373 KJ:0 0->0\n"
            "sc_nl--sum/kw/gj 1026T08:30:05 0 2372 0\n");
  EXPECT_EQ(rig.gl->Zscnl(), std::make_pair(0.0, std::optional(rig.clock.Now())));
  EXPECT_EQ(rig.rtd.Get("l1_sc_gl"), RtdValue(2372));
  rig.clock.Advance(60s);
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 142351);
  EXPECT_DOUBLE_EQ(rig.gl->Zscnl().first, 142351.2);
}

// A return warmer than the supply: the power shows as it is, negative, and
// the total, a counter, neither falls nor grows; it grows again with the
// first positive step.
TEST(CalcZscnl, NegativePowerLeavesTheTotal) {
  const std::string file = Record(10, "1000000");
  EnergyRig rig(file.c_str());
  rig.Inputs(100, 600, 650);
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0);
  rig.console.clear();
  rig.clock.Advance(10s);
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0);
  EXPECT_EQ(rig.console.text(),
            "GL:l1 Ll:100 Wd:600-650 KW:-582 KJ:0 1000000->1000000 "
            "功率为负（回水温度高于供水温度），不计入总输出能量\n"
            "sc_nl--sum/kw/gj 1026T08:30:15 1e+06 -581 1\n");
  EXPECT_EQ(rig.rtd.Get("l1_sc_gl"), RtdValue(-581));
  EXPECT_EQ(rig.rtd.Get("l1_sc_nl"), RtdValue(1));
  EXPECT_DOUBLE_EQ(rig.gl->Zscnl().first, 1000000);
  rig.SaveAndExpectTotal(1000000);
  rig.Inputs(100, 650, 600);
  rig.clock.Advance(10s);
  EXPECT_EQ(rig.gl->Calc_zsc_nl(), 5815);
  EXPECT_DOUBLE_EQ(rig.gl->Zscnl().first, 1005815);
}

// No power: the total stays and only the time moves; GJ are truncated.
TEST(CalcZscnl, GigajoulesAreTruncated) {
  struct Case {
    const char* total;
    int32_t gj;
  } cases[] = {{"999999.9", 0}, {"1000000", 1}, {"1999999", 1}};
  for (const Case& c : cases) {
    const std::string file = Record(60, c.total);
    EnergyRig rig(file.c_str());
    const double loaded = rig.gl->Zscnl().first;
    rig.Inputs(300, 650, 650);
    EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0) << c.total;
    EXPECT_EQ(rig.gl->Zscnl(), std::make_pair(loaded, std::optional(rig.clock.Now()))) << c.total;
    EXPECT_EQ(rig.rtd.Get("l1_sc_nl"), RtdValue(c.gj)) << c.total;
    EXPECT_EQ(rig.rtd.Get("l1_sc_gl"), RtdValue(0)) << c.total;
  }
}

// A missing input or a marker in its place: nothing moves, and the next
// complete step covers the whole gap.
TEST(CalcZscnl, MissingInputsAndMarkersChangeNothing) {
  const RtdValue marked_x = std::string("-X-");
  const RtdValue marked_h = std::string("-#-");
  struct Case {
    const char* name;
    std::optional<RtdValue> ll, gs, hs;
  } cases[] = {
      {"no flow", std::nullopt, 670, 602},
      {"supply disconnected", 300, marked_x, 602},
      {"return marked", 300, 670, marked_h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Record(60, "1900000");
    EnergyRig rig(file.c_str());
    const auto before = rig.gl->Zscnl();
    if (c.ll) rig.rtd.Set("l1_gls_ll", *c.ll);
    if (c.gs) rig.rtd.Set("l1_glgs_wd", *c.gs);
    if (c.hs) rig.rtd.Set("l1_glhs_wd", *c.hs);
    EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0);
    EXPECT_EQ(rig.gl->Zscnl(), before);
    EXPECT_EQ(rig.console.text(), "");
    EXPECT_FALSE(rig.rtd.Get("l1_sc_gl").has_value());

    // A complete step starts the span; a gap of missing inputs within the
    // limit is then covered whole.
    rig.Inputs(300, 670, 602);
    EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0);
    // (An absent reading cannot come back as absent: a marker stands in.)
    rig.rtd.Set("l1_gls_ll", c.ll.value_or(marked_x));
    rig.rtd.Set("l1_glgs_wd", c.gs.value_or(marked_x));
    rig.rtd.Set("l1_glhs_wd", c.hs.value_or(marked_x));
    rig.clock.Advance(60s);
    EXPECT_EQ(rig.gl->Calc_zsc_nl(), 0);
    rig.clock.Advance(60s);
    rig.Inputs(300, 670, 602);
    EXPECT_EQ(rig.gl->Calc_zsc_nl(), 284702);  // 120 s at 2372.52 kW
  }
}

TEST(InitLoadZscnl, LargestPositiveTotalWins) {
  struct Case {
    const char* name;
    const char* file;
    double total;
    const char* time;  // null: unset
  } cases[] = {
      {"three records",
       "2019-10-01T00:00:00+08:00,500\n2019-10-02T00:00:00+08:00,900\n"
       "2019-10-03T00:00:00+08:00,700\n",
       900, "2019-10-02T00:00:00+08:00"},
      {"zeros only", "2019-10-01T00:00:00+08:00,0\n2019-10-02T00:00:00+08:00,0\n", 0, nullptr},
      {"negative", "2019-10-01T00:00:00+08:00,-5\n", 0, nullptr},
      {"first of equals", "2019-10-01T00:00:00+08:00,900\n2019-10-02T00:00:00+08:00,900\n", 900,
       "2019-10-01T00:00:00+08:00"},
      {"torn last line", "2019-10-01T00:00:00+08:00,500\n2019-10-02T00:00:00+08:00,9000", 500,
       "2019-10-01T00:00:00+08:00"},
      {"bad records",
       "2019-10-01T00:00:00+08:00,500\ngarbage\n\"bad\"x,9000\n"
       "2019-10-03T00:00:00+08:00,abc\n2019-10-04T00:00:00+08:00,nan\n",
       500, "2019-10-01T00:00:00+08:00"},
      // A time that does not parse leaves the total without a time.
      {"bad time", "2019-10-01T00:00:00+08:00,500\nyesterday,700\n", 700, nullptr},
      // Written while the clock ran ahead (the rig's now is 2019-10-26
      // 08:30:05): the counter keeps its largest total, as of now.
      {"future record", "2019-10-01T00:00:00+08:00,500\n2019-10-27T00:00:00+08:00,900\n", 900,
       "now"},
      {"future record smaller", "2019-10-01T00:00:00+08:00,500\n2019-10-27T00:00:00+08:00,400\n",
       500, "2019-10-01T00:00:00+08:00"},
      {"beyond 64 bits", "2019-10-01T00:00:00+08:00,1e30\n", 1e30, "2019-10-01T00:00:00+08:00"},
      {"empty", "", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnergyRig rig(c.file);
    auto [total, time] = rig.gl->Zscnl();
    EXPECT_DOUBLE_EQ(total, c.total);
    if (c.time && std::string(c.time) == "now") {
      EXPECT_EQ(time, std::optional(rig.clock.Now()));
    } else if (c.time) {
      EXPECT_EQ(time, std::optional(At(c.time)));
    } else {
      EXPECT_FALSE(time.has_value());
    }
  }
}

TEST(InitLoadZscnl, ConsoleNotes) {
  GlRig rig;
  testing::WriteFileText(rig.dir.File("l1-zscnl.csv"),
                         "2019-10-01T00:00:00+08:00,500\n2019-10-02T00:00:00+08:00,900\n");
  GuoLu gl(1, rig.Context());
  gl.code = "l1";
  gl.InitLoadZscnl();
  const std::string path = rig.dir.File("l1-zscnl.csv");
  EXPECT_EQ(rig.console.text(),
            "Init.Zscnl= " + path + "\n" +
                "Init.Zscnl: " + FormatRfc3339(At("2019-10-01T00:00:00+08:00")) + " 0 -> 500" +
                "Init.Zscnl: " + FormatRfc3339(At("2019-10-02T00:00:00+08:00")) + " 500 -> 900");

  GlRig none;
  GuoLu gl2(2, none.Context());
  gl2.code = "l2";
  gl2.InitLoadZscnl();
  EXPECT_EQ(none.console.text(),
            "读取总输出能量失败，文件不存在 " + none.dir.File("l2-zscnl.csv") + "\n");
  EXPECT_EQ(gl2.Zscnl(), std::make_pair(0.0, std::optional<Clock::WallTime>()));
}

// A clock that ran an hour ahead and was set back: the file's total never
// drops, the hour between counts nothing, and the future record is named.
TEST(InitLoadZscnl, TotalNeverDropsAfterAClockCorrection) {
  GlRig rig;
  FakeClock clock(MakeLocalTime(2019, 10, 26, 8, 30, 5));
  clock.LimitSleeps();
  const Services services{clock, rig.tx, rig.err, rig.debug, rig.rtd, rig.bus, rig.mirror};
  GlContext ctx = rig.Context(services);
  ctx.energyStepLimit = 300s;
  const std::string path = rig.dir.File("l1-zscnl.csv");
  const std::string future = FormatRfc3339(clock.Now() + 1h) + ",3000000";
  testing::WriteFileText(path, FormatRfc3339(clock.Now() - 10min) + ",1000000\n" + future + "\n");
  GuoLu gl(1, ctx);
  gl.code = "l1";
  gl.InitLoadZscnl();
  EXPECT_NE(rig.console.text().find(future), std::string::npos) << rig.console.text();
  EXPECT_NE(rig.errText.text().find(future), std::string::npos) << rig.errText.text();

  rig.rtd.Set("l1_gls_ll", 300).Set("l1_glgs_wd", 670).Set("l1_glhs_wd", 602);
  gl.Calc_zsc_nl();  // the first step of the run: counts nothing
  EXPECT_DOUBLE_EQ(gl.Zscnl().first, 3000000);
  std::jthread saver([&gl](std::stop_token stop) { gl.SaveZscnl(stop); });
  clock.Allow(60s);
  ASSERT_TRUE(testing::WaitFor([&] { return Split(testing::ReadFileText(path), '\n').size() == 4; },
                               5000ms));
  const std::vector<std::string> lines = Split(testing::ReadFileText(path), '\n');
  const std::vector<std::string> last = Split(lines[2], ',');
  ASSERT_EQ(last.size(), 2u) << lines[2];
  EXPECT_GE(std::stoll(last[1]), 3000000) << lines[2];
  saver.request_stop();
  saver.join();
}

TEST(SaveZscnl, OneWellFormedRecordPerTick) {
  GlRig rig;
  FakeClock clock(MakeLocalTime(2019, 10, 26, 8, 30, 5));
  clock.LimitSleeps();  // time moves only as far as the test allows
  const Services services{clock, rig.tx, rig.err, rig.debug, rig.rtd, rig.bus, rig.mirror};
  GlContext ctx = rig.Context(services);
  ctx.energyStepLimit = 300s;
  GuoLu gl(1, ctx);
  gl.code = "l1";
  gl.InitLoadZscnl();  // no file: total 0, no time
  const std::string path = rig.dir.File("l1-zscnl.csv");
  const auto lines = [&] { return Split(testing::ReadFileText(path), '\n'); };
  const auto waitLines = [&](size_t n) {
    return testing::WaitFor([&] { return lines().size() == n + 1; }, 5000ms);
  };

  std::jthread saver([&gl](std::stop_token stop) { gl.SaveZscnl(stop); });
  clock.Allow(60s);
  ASSERT_TRUE(waitLines(1));
  rig.rtd.Set("l1_gls_ll", 300).Set("l1_glgs_wd", 670).Set("l1_glhs_wd", 602);
  gl.Calc_zsc_nl();  // sets the time only
  const auto t1 = clock.Now();
  clock.Allow(60s);
  ASSERT_TRUE(waitLines(2));
  gl.Calc_zsc_nl();  // 60 s at 2372.52 kW
  const auto t2 = clock.Now();
  clock.Allow(60s);
  ASSERT_TRUE(waitLines(3));
  saver.request_stop();
  saver.join();

  auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], "");  // every record ends with its line feed
  const std::regex record(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d),-?\d+)");
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::regex_match(got[i], record)) << got[i];
  EXPECT_TRUE(EndsWith(got[0], ",0")) << got[0];
  EXPECT_EQ(got[1], FormatRfc3339(t1) + ",0");
  EXPECT_EQ(got[2], FormatRfc3339(t2) + ",142351");
  EXPECT_NE(rig.console.text().find("start SaveZscnl:  " + path + "\n"), std::string::npos)
      << rig.console.text();

  // What was saved is what the next start loads.
  GuoLu again(1, ctx);
  again.code = "l1";
  again.InitLoadZscnl();
  EXPECT_EQ(again.Zscnl(), std::make_pair(142351.0, std::optional(t2)));
}

}  // namespace
}  // namespace torvane

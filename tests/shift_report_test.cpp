// The shift log sheet: periods of a day and of shifts in the local zone, the
// hour rows, statistics and energy from the minute snapshots, the period's
// alarms and commands with their values as the operator reads them, and the
// CSV a spreadsheet opens.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/ini_file.h"
#include "config/labels.h"
#include "funcs/clock.h"
#include "support/fake_clock.h"
#include "support/test_util.h"
#include "updata/event_log.h"
#include "updata/history.h"
#include "updata/report.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;
using testing::WriteFileText;

// The zone of the site for one test: UTC+8 without summer time.
class InZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

using ReportPeriods = InZone;

TEST_F(ReportPeriods, DaysAndShiftsInLocalTime) {
  // 2026-12-15 00:00 +08:00 is 2026-12-14 16:00 UTC.
  const int64_t day = 1797264000;
  const std::vector<int> shifts = {8 * 60, 16 * 60, 0};
  struct Case {
    const char* date;
    int shift, days;
    int64_t from, to;
    const char* title;
  } cases[] = {
      {"2026-12-15", 0, 1, day, day + 86400, "2026-12-15"},
      {"2026-12-15", 0, 30, day, day + 30 * 86400, "2026-12-15 起 30 天"},
      {"2026-12-15", 1, 1, day + 8 * 3600, day + 16 * 3600, "2026-12-15 第1班 08:00–16:00"},
      {"2026-12-15", 2, 1, day + 16 * 3600, day + 24 * 3600, "2026-12-15 第2班 16:00–00:00"},
      // A start not after the one before it is on the next day.
      {"2026-12-15", 3, 1, day + 24 * 3600, day + 32 * 3600, "2026-12-15 第3班 00:00–08:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} shift {} days {}", c.date, c.shift, c.days));
    std::string problem;
    std::optional<ReportPeriod> p = ReportPeriodOf(c.date, c.shift, c.days, shifts, &problem);
    ASSERT_TRUE(p) << problem;
    EXPECT_EQ(p->from, c.from);
    EXPECT_EQ(p->to, c.to);
    EXPECT_EQ(p->title, c.title);
  }
  // Two shifts across midnight: 20:00 to 08:00 of the next day.
  std::optional<ReportPeriod> night =
      ReportPeriodOf("2026-12-15", 2, 1, {8 * 60, 20 * 60}, nullptr);
  ASSERT_TRUE(night);
  EXPECT_EQ(night->from, day + 20 * 3600);
  EXPECT_EQ(night->to, day + 32 * 3600);

  for (const auto& [date, shift, days] :
       {std::tuple{"2026-02-30", 0, 1}, std::tuple{"2026-13-01", 0, 1},
        std::tuple{"15.12.2026", 0, 1}, std::tuple{"2026-12-15", 4, 1},
        std::tuple{"2026-12-15", -1, 1}, std::tuple{"2026-12-15", 0, 32},
        std::tuple{"2026-12-15", 0, 0}}) {
    SCOPED_TRACE(fmt::format("{} shift {} days {}", date, shift, days));
    std::string problem;
    EXPECT_FALSE(ReportPeriodOf(date, shift, days, shifts, &problem));
    EXPECT_FALSE(problem.empty());
  }
}

TEST(ReportShifts, TheIniKey) {
  struct Case {
    const char* ini;
    std::vector<int> shifts;
    bool problem;
  } cases[] = {
      {"", {8 * 60, 16 * 60, 0}, false},
      {"shifts = 07:30, 19:30\n", {7 * 60 + 30, 19 * 60 + 30}, false},
      {"shifts = 8:00,20:00,\n", {8 * 60, 16 * 60, 0}, true},
      {"shifts = 08:00, 24:00\n", {8 * 60, 16 * 60, 0}, true},
      {"shifts = 08:00, 08:00\n", {8 * 60, 16 * 60, 0}, true},
      {"shifts = 0800\n", {8 * 60, 16 * 60, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    IniFile ini;
    ASSERT_EQ(ini.LoadText(std::string("[common]\n") + c.ini, "t"), nullptr);
    std::vector<std::string> problems;
    EXPECT_EQ(ShiftsFromIni(ini, &problems), c.shifts);
    EXPECT_EQ(!problems.empty(), c.problem);
    if (c.problem) {
      EXPECT_EQ(problems[0].rfind("shifts ", 0), 0u) << problems[0];
    }
  }
}

TEST(ReportValues, DecimalsAndEventValuesAsTheOperatorReadsThem) {
  for (const auto& [scale, decimals] :
       {std::pair{1.0, 0}, std::pair{0.1, 1}, std::pair{0.25, 2}, std::pair{10.0, 0},
        std::pair{0.001, 3}, std::pair{1e-5, 5}}) {
    EXPECT_EQ(LabelDecimals(scale), decimals) << scale;
  }
  LabelTable labels;
  labels["l1_lt_wd"] = ParseLabelLine("1#炉膛温度, ℃, 0.1");
  labels["l1_xhb1"] = ParseLabelLine("1#循环泵");
  struct Case {
    EventRecord e;
    const char* text;
  } cases[] = {
      {{"", "cmd", "127.0.0.1", "l1_xhb1", "sdpl", "3000", "accepted"}, "30.00 Hz"},
      {{"", "cmd", "redis", "l1_xhb1", "xxpl", "2555", "accepted"}, "25.55 Hz"},
      {{"", "alarm", "", "l1_lt_wd", "raise", "1560", "高于上限 155 ℃"}, "156.0 ℃"},
      {{"", "alarm", "", "l1_xhb1_warning", "raise", "1", "变频器报警"}, "报警"},
      {{"", "alarm", "", "l1_xhb1_warning", "clear", "0", "变频器报警"}, "正常"},
      {{"", "alarm", "", "l1_yw", "raise", "77", "高于上限"}, "77"},  // no label: as stored
      {{"", "cmd", "1.2.3.4", "l1_xhb1", "sdpl", "x", "频率值错误"}, "x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EventValueText(c.e, labels), c.text) << c.e.target << " " << c.e.value;
}

class ShiftReportFiles : public InZone {
 protected:
  // A snapshot line at `t`.
  static std::string Line(int64_t t, const std::string& json) {
    return FormatRfc3339(Clock::WallTime(std::chrono::seconds(t))) + " " + json + "\n";
  }
};

TEST_F(ShiftReportFiles, HourRowsStatisticsEnergyAndEvents) {
  TempDir dir;
  // A three-hour period from 2026-12-15 08:00 (local).
  const int64_t from = 1797264000 + 8 * 3600;
  // Hour 1: a snapshot each minute, power 600 kW (10 kWh an hour), the
  // temperature 800 + minute; hour 2: the service down; hour 3: five
  // minutes, one with the board lost ("-X-"), power 1200 kW; a line at the
  // period's end belongs to the next one.
  std::string lines;
  for (int m = 0; m < 60; ++m) {
    lines += Line(from + m * 60,
                  fmt::format(R"({{"l1_lt_wd":{},"l1_sc_gl":600,"l1_xhb1_pl":9}})", 800 + m));
  }
  for (int m = 0; m < 5; ++m) {
    const std::string t = m == 2 ? R"("-X-")" : std::to_string(1000 + m);
    lines += Line(from + 7200 + m * 60, fmt::format(R"({{"l1_lt_wd":{},"l1_sc_gl":1200}})", t));
  }
  lines += Line(from + 3 * 3600, R"({"l1_lt_wd":5000,"l1_sc_gl":99999})");
  WriteFileText(dir.File("gl12-ls.dat"), lines);

  FakeClock clock(Clock::WallTime(std::chrono::seconds(from + 30)));
  ErrLog err(&clock);
  EventLog events(dir.path(), &clock, err);
  events.Append({"", "cmd", "127.0.0.1", "l1_xhb1", "sdpl", "3000", kEventAccepted});
  clock.Advance(2h);
  events.Append({"", "alarm", "", "l1_lt_wd", "raise", "1004", "高于上限 100 ℃"});
  clock.Advance(1h);  // at the period's end: the next one's
  events.Append({"", "cmd", "127.0.0.1", "l1_xhb1", "start", "", kEventAccepted});

  LabelTable labels;
  labels["l1_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1");
  labels["l1_sc_gl"] = ParseLabelLine("输出功率, kW");
  labels["l1_xhb1"] = ParseLabelLine("1#循环泵");             // a drive: no reading
  labels["l2_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1");  // another boiler
  HistoryStore history;
  const ReportPeriod period{from, from + 3 * 3600, "t"};
  const ShiftReport r = BuildReport(history, SnapshotFiles(dir.path(), "gl12-ls.dat"), labels,
                                    {{"l1", 1, {"xhb1"}}}, period, &events);

  ASSERT_EQ(r.hours, (std::vector<int64_t>{from, from + 3600, from + 7200}));
  ASSERT_EQ(r.boilers.size(), 1u);
  const BoilerReport& b = r.boilers[0];
  ASSERT_EQ(b.items.size(), 2u);  // l1_lt_wd, l1_sc_gl; not the drive, not boiler 2
  const ReportItem& t = b.items[0];
  EXPECT_EQ(t.key, "l1_lt_wd");
  EXPECT_EQ(t.decimals, 1);
  ASSERT_EQ(t.hours.size(), 3u);
  EXPECT_DOUBLE_EQ(*t.hours[0], 85.9);  // the hour's last snapshot
  EXPECT_FALSE(t.hours[1]);             // a gap stays a gap
  EXPECT_DOUBLE_EQ(*t.hours[2], 100.4);
  EXPECT_DOUBLE_EQ(*t.min, 80.0);
  EXPECT_DOUBLE_EQ(*t.max, 100.4);
  // The mean of the 64 values read: (800+…+859 + 1000+1001+1003+1004) / 64, scaled.
  const double sum = (800 + 859) * 30 + 1000 + 1001 + 1003 + 1004;
  EXPECT_NEAR(*t.mean, sum / 64 * 0.1, 1e-9);
  ASSERT_EQ(b.energy.size(), 3u);
  EXPECT_DOUBLE_EQ(*b.energy[0], 600.0);  // 60 minutes at 600 kW: 600 kWh
  EXPECT_FALSE(b.energy[1]);
  EXPECT_DOUBLE_EQ(*b.energy[2], 100.0);  // 5 minutes at 1200 kW
  EXPECT_DOUBLE_EQ(b.energyTotal, 700.0);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].action, "sdpl");
  EXPECT_EQ(r.events[1].action, "raise");

  // JSON: the label's decimals on every number, gaps as null.
  const nlohmann::json j = nlohmann::json::parse(ReportJson(r, labels));
  EXPECT_EQ(j["boilers"][0]["items"][0]["hours"].dump(), "[85.9,null,100.4]");
  EXPECT_EQ(j["boilers"][0]["energyTotal"], 700.0);
  EXPECT_EQ(j["events"][0]["valueText"], "30.00 Hz");
  EXPECT_EQ(j["events"][1]["valueText"], "100.4 ℃");
  EXPECT_EQ(j["events"][1]["targetText"], "1#锅炉 炉膛温度");  // whose it is
  EXPECT_EQ(j["events"][0]["targetText"], "1#锅炉 1#循环泵");
  EXPECT_EQ(j["events"][1]["actionText"], "报警");
  const std::string json = ReportJson(r, labels);
  EXPECT_NE(json.find("\"min\":80.0,"), std::string::npos) << json;

  // CSV: a byte order mark, the header, one row per hour, the statistics and
  // the energy total, then the events.
  const std::string csv = ReportCsv(r, labels);
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(csv.find("时间,炉膛温度 (℃),输出功率 (kW),能量 (kWh)\r\n"
                     "08:00,85.9,600,600.0\r\n"
                     "09:00,,,\r\n"
                     "10:00,100.4,1200,100.0\r\n"
                     "最小,80.0,600,\r\n"
                     "最大,100.4,1200,\r\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("合计,,,700.0\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",1#锅炉,127.0.0.1,1#锅炉 1#循环泵,设定频率,30.00 Hz,已执行\r\n"), std::string::npos)
      << csv;
}

}  // namespace
}  // namespace torvane

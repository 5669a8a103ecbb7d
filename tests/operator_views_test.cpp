// What the operator page reads besides the table: labels from formular.ini,
// the monthly event log, alarm states and trends from the snapshot files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/ini_file.h"
#include "config/labels.h"
#include "funcs/append_file.h"
#include "funcs/csv.h"
#include "funcs/clock.h"
#include "support/fake_clock.h"
#include "support/test_util.h"
#include "tx485/rtd.h"
#include "updata/alarms.h"
#include "updata/event_console.h"
#include "updata/event_log.h"
#include "updata/history.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

TEST(Labels, LinesOfTheSection) {
  IniFile ini;
  ASSERT_EQ(ini.LoadText("[labels]\n"
                         "l1_lt_wd = 炉膛温度, ℃, 0.1, low=20, high=160\n"
                         "L1_YL = 压力, MPa, 0.01\n"
                         "l1_ll = 流量\n"
                         "l1_bad = 坏, m, x, high=abc, mid=3\n"
                         "l1_neg = 负, , , low=-5.5\n",
                         "formular.ini"),
            nullptr);
  std::vector<std::string> problems;
  LabelTable t = ParseLabels(ini, &problems);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t["l1_lt_wd"].label, "炉膛温度");
  EXPECT_EQ(t["l1_lt_wd"].unit, "℃");
  EXPECT_DOUBLE_EQ(t["l1_lt_wd"].scale, 0.1);
  EXPECT_EQ(t["l1_lt_wd"].low, 20);
  EXPECT_EQ(t["l1_lt_wd"].high, 160);
  EXPECT_DOUBLE_EQ(t["l1_yl"].scale, 0.01);  // keys in lower case
  EXPECT_FALSE(t["l1_yl"].low || t["l1_yl"].high);
  EXPECT_EQ(t["l1_ll"].unit, "");
  EXPECT_DOUBLE_EQ(t["l1_ll"].scale, 1);
  // What does not read is left out and named; the rest of the line counts.
  EXPECT_EQ(t["l1_bad"].unit, "m");
  EXPECT_DOUBLE_EQ(t["l1_bad"].scale, 1);
  EXPECT_FALSE(t["l1_bad"].high);
  EXPECT_EQ(problems.size(), 3u);
  EXPECT_EQ(t["l1_neg"].low, -5.5);
  EXPECT_DOUBLE_EQ(t["l1_neg"].scale, 1);
  EXPECT_EQ(LabelsJson({{"a", t["l1_lt_wd"]}, {"b", t["l1_ll"]}}),
            R"({"a":{"high":160.0,"label":"炉膛温度","low":20.0,"order":0,"scale":0.1,"unit":"℃"},)"
            R"("b":{"label":"流量","order":2,"scale":1.0,"unit":""}})");  // order: the line's place
  EXPECT_EQ(LabelsJson({}), "{}");
}

Clock::WallTime At(int y, int mo, int d, int h, int mi, int s = 0) {
  return MakeLocalTime(y, mo, d, h, mi, s);
}

TEST(EventLogTest, MonthlyFilesReadAcrossMonthsWithTornLinesSkipped) {
  TempDir dir;
  FakeClock clock(At(2026, 11, 30, 23, 59, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  LogDriveCommand(log, "192.0.2.7", "l1", "sb1", "start", "", ErrorRef{});
  clock.Advance(2min);  // into December
  LogDriveCommand(log, "redis", "l1", "sb1", "sdpl", "3000", MakeError("无此设备:sb1"));
  log.Append({"", "alarm", "", "l1_lt_wd", "raise", "1750", "高于上限 160 ℃, \"注意\""});
  EXPECT_EQ(ReadFileText(dir.File("events-2026-11.csv")),
            FormatRfc3339(At(2026, 11, 30, 23, 59, 0)) + ",cmd,192.0.2.7,l1_sb1,start,,accepted\n");
  // A torn last line in December's file: skipped when read, and cut off
  // before the next record is appended.
  const std::string dec = dir.File("events-2026-12.csv");
  WriteFileText(dec, ReadFileText(dec) + FormatRfc3339(clock.Now()) + ",cmd,redis,l1_s");
  auto all = log.Read(At(2026, 11, 1, 0, 0), At(2026, 12, 31, 0, 0));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].source, "192.0.2.7");
  EXPECT_EQ(all[1].result, "无此设备:sb1");
  EXPECT_EQ(all[1].value, "3000");
  EXPECT_EQ(all[2].result, "高于上限 160 ℃, \"注意\"");
  log.Append({"", "alarm", "", "l1_lt_wd", "clear", "1500", ""});
  all = log.Read(At(2026, 11, 1, 0, 0), At(2026, 12, 31, 0, 0));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].action, "clear");
  // The window and the limit.
  EXPECT_EQ(log.Read(At(2026, 12, 1, 0, 0), At(2026, 12, 31, 0, 0)).size(), 3u);
  EXPECT_EQ(log.Read(At(2026, 11, 1, 0, 0), At(2026, 12, 31, 0, 0), 1)[0].action, "clear");
  EXPECT_TRUE(log.Read(At(2025, 1, 1, 0, 0), At(2025, 3, 1, 0, 0)).empty());  // no files
  EXPECT_EQ(EventsJson({all[0]}),
            fmt::format(R"([{{"time":"{}","event":"cmd","source":"192.0.2.7","target":"l1_sb1",)"
                        R"("action":"start","value":"","result":"accepted"}}])",
                        all[0].time));
}

// Lines a stop kept in side files of any month: read while they wait, merged
// at start into their months (a stop on Jan 31 and a start on Feb 1), each
// once, in order after what the month file already held.
TEST(EventLogTest, SideFilesOfEveryMonthAreReadAndMergedAtStart) {
  TempDir dir;
  FakeClock clock(At(2027, 2, 1, 8, 0, 0));
  ErrLog err(&clock);
  const std::string jan = dir.File("events-2027-01.csv");
  const std::string dec = dir.File("events-2026-12.csv");
  const std::string line1 = FormatRfc3339(At(2027, 1, 31, 23, 50)) + ",cmd,127.0.0.1,l1_gfj,stop,,accepted\n";
  const std::string line2 = FormatRfc3339(At(2027, 1, 31, 23, 58)) + ",cmd,redis,l1_gfj,sdpl,3000,accepted\n";
  const std::string line0 = FormatRfc3339(At(2027, 1, 31, 23, 40)) + ",cmd,redis,l1_gfj,start,,accepted\n";
  const std::string lineDec = FormatRfc3339(At(2026, 12, 31, 23, 0)) + ",cmd,redis,l2_gfj,start,,accepted\n";
  WriteFileText(jan, line0);
  WriteFileText(HeldSideFile(jan), line1 + line2);
  WriteFileText(HeldSideFile(dec), lineDec);
  EventLog log(dir.path(), &clock, err);
  // Not merged yet: read all the same, the side file after its month file.
  const auto actions = [&] {
    std::vector<std::string> got;
    for (const EventRecord& r : log.Read(At(2026, 12, 1, 0, 0), clock.Now())) got.push_back(r.action + r.value);
    return got;
  };
  const std::vector<std::string> expected{"start", "start", "stop", "sdpl3000"};
  EXPECT_EQ(actions(), expected);
  EXPECT_EQ(log.Read(At(2026, 12, 1, 0, 0), clock.Now(), 2).back().action, "sdpl");
  EXPECT_EQ(log.Recover(), 0u);
  EXPECT_EQ(ReadFileText(jan), line0 + line1 + line2);
  EXPECT_EQ(ReadFileText(dec), lineDec);
  EXPECT_FALSE(std::filesystem::exists(HeldSideFile(jan)));
  EXPECT_FALSE(std::filesystem::exists(HeldSideFile(dec)));
  EXPECT_EQ(actions(), expected);  // each line once
  log.Append({"", "alarm", "", "l1_lt_wd", "raise", "1750", ""});
  EXPECT_EQ(actions().size(), 5u);

  // A month file that cannot take its side file: the side file stays and
  // is still read; the start goes on.
  WriteFileText(HeldSideFile(dec), lineDec);
  std::filesystem::remove(dec);
  std::filesystem::create_directory(dec);
  EXPECT_EQ(log.Recover(), 1u);
  EXPECT_TRUE(std::filesystem::exists(HeldSideFile(dec)));
  EXPECT_EQ(actions().size(), 5u);
}

TEST(EventLogTest, KilledWhileAppendingLeavesAtMostATornLine) {
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeClock clock(At(2026, 12, 15, 10, 0, 0));
    ErrLog err(&clock);
    EventLog log(dir.path(), &clock, err);
    const std::string longText(kEventFieldMax, 'x');
    for (int i = 0;; ++i) {
      log.Append({"", "cmd", "redis", "l1_sb1", "sdpl", std::to_string(i), longText});
    }
  }
  ::usleep(300 * 1000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  FakeClock clock(At(2026, 12, 15, 10, 0, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  auto recs = log.Read(At(2026, 12, 1, 0, 0), At(2026, 12, 31, 0, 0));
  ASSERT_GT(recs.size(), 10u);
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(recs[i].value, std::to_string(i));
    ASSERT_EQ(recs[i].result.size(), kEventFieldMax);
  }
  log.Append({"", "cmd", "redis", "l1_sb1", "stop", "", "accepted"});
  recs = log.Read(At(2026, 12, 1, 0, 0), At(2026, 12, 31, 0, 0));
  EXPECT_EQ(recs.back().action, "stop");
}

// No field of a line is longer than kEventFieldMax bytes, cut where a
// character ends; what the watcher (the MQTT link) sees is what was written.
TEST(EventLogTest, LongFieldsAreCutAtACharacterBoundary) {
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 10, 0, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  struct Seen : EventWatcher {
    std::vector<EventRecord> got;
    void OnEvent(const EventRecord& r) override { got.push_back(r); }
  } seen;
  log.SetWatcher(&seen);
  const std::string exact(kEventFieldMax, 'a');
  const struct {
    std::string text, want;
  } cases[] = {
      {"a\nb\r\nc", "a b  c"},  // a line end is a blank: one line, one record
      {exact, exact},             // at the limit: whole
      {exact + "b", std::string(kEventFieldMax - 3, 'a') + "…"},        // one over
      {std::string(65536, 'x'), std::string(kEventFieldMax - 3, 'x') + "…"},
      {"a" + [] { std::string s; for (int i = 0; i < 100; ++i) s += "锅"; return s; }(),
       "a" + [] { std::string s; for (int i = 0; i < 84; ++i) s += "锅"; return s; }() + "…"},
      {"ab" + [] { std::string s; for (int i = 0; i < 80; ++i) s += "😀"; return s; }(),
       "ab" + [] { std::string s; for (int i = 0; i < 62; ++i) s += "😀"; return s; }() + "…"},
  };
  for (const auto& c : cases) {
    log.Append({"", "cmd", c.text, c.text, "start", c.text, c.text});
    auto recs = log.Read(At(2026, 12, 1, 0, 0), At(2026, 12, 31, 0, 0), 1);
    ASSERT_EQ(recs.size(), 1u);
    for (const std::string* f : {&recs[0].source, &recs[0].target, &recs[0].value, &recs[0].result})
      EXPECT_EQ(*f, c.want) << c.text.size();
    EXPECT_EQ(seen.got.back().result, c.want);
  }
}

// Refusals at the door: the first of a source and reason is written at
// once, the rest counted; a period after the last line one more line says
// how many came since; a quiet period starts afresh. Sources beyond the
// table's bound count together under "*".
TEST(EventLogTest, RefusalsAreCountedNotEachWritten) {
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 10, 0, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  const std::string big(65536, 'g');
  auto refuse = [&](const char* reason, const std::string& source, const std::string& text) {
    log.Refused(reason, {"", "cmd", source, big + "_sb1", "start", "", text});
  };
  auto lines = [&] { return log.Read(At(2026, 12, 1, 0, 0), At(2026, 12, 31, 0, 0)); };
  for (int i = 0; i < 1000; ++i) {
    refuse("cross-site", "192.0.2.7", "未授权");
    refuse("allow-list", "192.0.2.7", "未授权");
    refuse("cross-site", "192.0.2.8", "未授权");
  }
  auto recs = lines();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].result, "未授权");
  EXPECT_EQ(recs[0].source, "192.0.2.7");
  EXPECT_EQ(recs[0].target.size(), kRefusalFieldMax);
  log.FlushRefusals();
  clock.Advance(59s);
  log.FlushRefusals();
  EXPECT_EQ(lines().size(), 3u);
  clock.Advance(1s);
  refuse("cross-site", "192.0.2.7", "未授权 最后");  // due: written with its count
  log.FlushRefusals();                               // the other two
  recs = lines();
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[3].result, "未授权 最后（1000 次）");
  EXPECT_EQ(recs[4].result, "未授权（999 次）");
  EXPECT_EQ(recs[5].result, "未授权（999 次）");
  // A period without a refusal: the next one is written at once, on its own.
  clock.Advance(60s);
  log.FlushRefusals();
  refuse("cross-site", "192.0.2.7", "又一次");
  recs = lines();
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[6].result, "又一次");

  // Many sources: at most one line each up to the bound, then "*".
  clock.Advance(120s);
  log.FlushRefusals();
  for (int i = 0; i < 2000; ++i) refuse("allow-list", "198.51.100." + std::to_string(i), "x");
  recs = lines();
  EXPECT_EQ(recs.size(), 7u + kRefusalSourcesMax + 1);
  EXPECT_EQ(recs.back().source, "*");
  clock.Advance(60s);
  log.FlushRefusals();
  EXPECT_EQ(lines().back().result,
            fmt::format("x（{} 次）", 2000 - kRefusalSourcesMax - 1));
  EXPECT_LT(ReadFileText(dir.File("events-2026-12.csv")).size(), 400u * (kRefusalSourcesMax + 10));
}

// The files are read backwards, from the newest month: whatever the limit
// and the window, the records are those a reading of the whole files from
// the start gives. The files are as older versions wrote them too: fields
// holding line ends, quotes and commas; CR LF ends, lines that do not read,
// a torn last line.
TEST(EventLogTest, BackwardReadingGivesWhatAForwardReadingGives) {
  TempDir dir;
  FakeClock clock(At(2026, 11, 30, 23, 0, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  const std::vector<std::string> texts = {"plain", "a,b", "line\nend", "\"q\"\n,\"", "", "\r\n"};
  std::map<std::string, std::string> files;
  for (int i = 0; i < 200; ++i) {
    clock.Advance(std::chrono::seconds(37 * (i % 3)));
    std::string& f = files[EventFileName(clock.Now())];
    f += EventLine({FormatRfc3339(clock.Now()), i % 5 ? "cmd" : "alarm", "s" + std::to_string(i),
                    texts[i % texts.size()], "start", std::to_string(i),
                    texts[(i + 1) % texts.size()]});
    if (i == 120) {  // lines that do not read, amid the records
      f += "x,\"y\"z\n\r\n,,,\n" + FormatRfc3339(clock.Now()) + ",cmd,crlf,t,stop,1,ok\r\n";
    }
  }
  files.rbegin()->second += FormatRfc3339(clock.Now()) + ",cmd,torn,\"a,b";
  for (const auto& [name, text] : files) WriteFileText(dir.File(name), text);
  // The reading of whole files, oldest month first.
  auto forward = [&](Clock::WallTime from, Clock::WallTime to) {
    std::vector<EventRecord> out;
    for (const char* name : {"events-2026-11.csv", "events-2026-12.csv"}) {
      std::string text = ReadFileText(dir.File(name));
      text.resize(text.rfind('\n') + 1);
      CsvReader reader(text);
      std::vector<std::string> f;
      for (CsvReader::Result res; (res = reader.Next(f)) != CsvReader::Result::kEnd;) {
        Clock::WallTime t;
        if (res != CsvReader::Result::kRecord || f.size() != 7 || !ParseRfc3339(f[0], &t) ||
            t < from || t > to)
          continue;
        out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
      }
    }
    return out;
  };
  auto key = [](const std::vector<EventRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(EventLine(r));
    return out;
  };
  const Clock::WallTime start = At(2026, 11, 30, 23, 0, 0), end = clock.Now();
  const std::pair<Clock::WallTime, Clock::WallTime> windows[] = {
      {start, end}, {start, start + 1h}, {At(2026, 12, 1, 0, 0), end}, {end + 1s, end + 2s}};
  for (const auto& [from, to] : windows) {
    const auto all = forward(from, to);
    EXPECT_EQ(key(log.Read(from, to)), key(all));
    for (size_t limit : {size_t{0}, size_t{1}, size_t{7}, size_t{50}, all.size(), all.size() + 5}) {
      const auto want = std::vector<EventRecord>(
          all.end() - static_cast<long>(std::min(limit, all.size())), all.end());
      EXPECT_EQ(key(log.Read(from, to, limit)), key(want)) << limit;
    }
  }
  EXPECT_GT(forward(start, end).size(), 150u);
}

// The keys of the monitor's active (not cleared) alarms, in key order.
std::vector<std::string> ActiveKeys(const AlarmMonitor& m) {
  std::vector<std::string> keys;
  for (const auto& a : m.Active()) {
    if (!a.cleared) keys.push_back(a.key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// December's event records as "hh:mm target action value result".
std::vector<std::string> DecemberLines(const EventLog& log) {
  std::vector<std::string> lines;
  for (const auto& r : log.Read(At(2026, 12, 1, 0, 0), At(2026, 12, 31, 0, 0)))
    lines.push_back(fmt::format("{} {} {} {} {}", r.time.substr(11, 5), r.target, r.action, r.value,
                                r.result));
  return lines;
}

TEST(Alarms, DriveBitsAndLimitsRaiseAndClear) {
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 10, 0, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  AlarmMonitor m(&log, &clock);
  Rtd rtd;
  LabelTable labels;
  labels["l1_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1, low=20, high=160");
  labels["l1_yl"] = ParseLabelLine("压力, MPa, 0.01");  // no limits: never an alarm
  const std::vector<WatchedDrive> drives = {{"l1", "sb1"}, {"l1", "sb2"}};

  const struct {
    const char* what;
    RtdValue temp;           // l1_lt_wd
    std::optional<bool> w1;  // l1_sb1_warning
    std::vector<std::string> active;
  } steps[] = {
      {"in range", 1566, false, {}},
      {"at the high limit", 1600, false, {}},
      {"over", 1601, false, {"l1_lt_wd"}},
      {"still over, drive alarm", 1700, true, {"l1_lt_wd", "l1_sb1_warning"}},
      {"board gone: unchanged", std::string("-X-"), true, {"l1_lt_wd", "l1_sb1_warning"}},
      {"under the low limit", 199, true, {"l1_lt_wd", "l1_sb1_warning"}},
      {"all back", 200, false, {}},
  };
  for (const auto& s : steps) {
    rtd.Set("l1_lt_wd", s.temp);
    rtd.Set("l1_yl", 99999);
    if (s.w1) rtd.Set("l1_sb1_warning", *s.w1);
    m.Evaluate(rtd, drives, labels);
    EXPECT_EQ(ActiveKeys(m), s.active) << s.what;
    clock.Advance(1min);
  }
  EXPECT_EQ(DecemberLines(log), (std::vector<std::string>{
                       "10:02 l1_lt_wd raise 1601 高于上限 160 ℃，当前 160.1 ℃",
                       "10:03 l1_sb1_warning raise 1 变频器报警",
                       "10:05 l1_lt_wd clear 199 高于上限 160 ℃，当前 19.9 ℃",
                       "10:05 l1_lt_wd raise 199 低于下限 20 ℃，当前 19.9 ℃",
                       "10:06 l1_sb1_warning clear 0 变频器报警",
                       "10:06 l1_lt_wd clear 200 低于下限 20 ℃，当前 20.0 ℃",
                   }));
  // Cleared but never acknowledged: listed until an operator has seen them.
  EXPECT_EQ(m.Active().size(), 2u);
  EXPECT_EQ(m.Acknowledge({"all"}, "127.0.0.1").size(), 2u);
  EXPECT_EQ(m.ActiveJson(), "[]");
}

// A reload that removes a limit, or the whole label, clears the alarm it
// held at once, through the same path as any clear; values everywhere in
// the label's decimals (1570 at 0.1 is "157.0 ℃", never "157 ℃").
TEST(Alarms, RemovedLimitsClearTheirAlarms) {
  const struct {
    const char* what;
    const char* after;  // the label's line after the reload; nullptr: no line
    std::string cleared;
  } cases[] = {
      {"limit removed", "炉膛温度, ℃, 0.1, low=20", "高于上限 150 ℃，当前 157.0 ℃，限值已删除"},
      {"label removed", nullptr, "高于上限 150 ℃，当前 1570，限值已删除"},
      {"limit kept", "炉膛温度, ℃, 0.1, high=150", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeClock clock(At(2026, 12, 15, 10, 0, 0));
    ErrLog err(&clock);
    EventLog log(dir.path(), &clock, err);
    AlarmMonitor m(&log, &clock);
    Rtd rtd;
    LabelTable labels;
    labels["l1_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1, high=150");
    rtd.Set("l1_lt_wd", 1570);
    m.Evaluate(rtd, {}, labels);
    ASSERT_EQ(m.Active().size(), 1u);
    EXPECT_EQ(m.Active()[0].shown, "157.0 ℃");
    labels["l1_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1, high=160");
    clock.Advance(1min);
    m.Evaluate(rtd, {}, labels);  // under the new limit: clears as usual
    labels["l1_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1, high=150");
    clock.Advance(1min);
    m.Evaluate(rtd, {}, labels);  // raised again
    labels.erase("l1_lt_wd");
    if (c.after) labels["l1_lt_wd"] = ParseLabelLine(c.after);
    clock.Advance(1min);
    m.Evaluate(rtd, {}, labels);
    const std::vector<EventRecord> lines = log.Read(At(2026, 12, 1, 0, 0), At(2026, 12, 31, 0, 0));
    ASSERT_EQ(lines.size(), c.cleared.empty() ? 3u : 4u);
    EXPECT_EQ(lines[1].result, "高于上限 150 ℃，当前 157.0 ℃");
    if (!c.cleared.empty()) {
      EXPECT_EQ(lines[3].action, "clear");
      EXPECT_EQ(lines[3].value, "1570");
      EXPECT_EQ(lines[3].result, c.cleared);
    }
    EXPECT_EQ(m.Active().front().cleared.has_value(), !c.cleared.empty());
  }
}

// The state an operator owns, for each order of raise, acknowledgement and
// clearing: 'R' the reading goes over its limit, 'C' it comes back, 'A' the
// operator acknowledges it. After each step the alarm's state ("-": no
// longer listed), and at the end the event log's actions.
TEST(Alarms, StatesOfRaiseAcknowledgeAndClear) {
  const struct {
    const char* steps;
    std::vector<std::string> states;
    std::vector<std::string> actions;
  } cases[] = {
      {"RAC", {kAlarmActiveUnacked, kAlarmActiveAcked, "-"}, {"raise", "ack", "clear"}},
      {"RCA", {kAlarmActiveUnacked, kAlarmClearedUnacked, "-"}, {"raise", "clear", "ack"}},
      {"RCR",
       {kAlarmActiveUnacked, kAlarmClearedUnacked, kAlarmActiveUnacked},
       {"raise", "clear", "raise"}},
      {"RACR",
       {kAlarmActiveUnacked, kAlarmActiveAcked, "-", kAlarmActiveUnacked},
       {"raise", "ack", "clear", "raise"}},
      {"RAA", {kAlarmActiveUnacked, kAlarmActiveAcked, kAlarmActiveAcked}, {"raise", "ack"}},
      {"RCRA",
       {kAlarmActiveUnacked, kAlarmClearedUnacked, kAlarmActiveUnacked, kAlarmActiveAcked},
       {"raise", "clear", "raise", "ack"}},
      {"A", {"-"}, {}},
  };
  LabelTable labels;
  labels["l1_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1, high=160");
  for (const auto& c : cases) {
    TempDir dir;
    FakeClock clock(At(2026, 12, 15, 10, 0, 0));
    ErrLog err(&clock);
    EventLog log(dir.path(), &clock, err);
    AlarmMonitor m(&log, &clock);
    Rtd rtd;
    std::vector<std::string> states;
    for (const char* p = c.steps; *p; ++p) {
      if (*p == 'A') {
        std::vector<std::string> unknown;
        m.Acknowledge({"l1_lt_wd"}, "192.0.2.7", &unknown);
      } else {
        rtd.Set("l1_lt_wd", *p == 'R' ? 1750 : 1500);
        m.Evaluate(rtd, {}, labels);
      }
      const auto listed = m.Active();
      states.push_back(listed.empty() ? "-" : listed.front().State());
      clock.Advance(1min);
    }
    EXPECT_EQ(states, c.states) << c.steps;
    std::vector<std::string> actions;
    for (const auto& r : log.Read(At(2026, 12, 1, 0, 0), At(2026, 12, 31, 0, 0))) {
      actions.push_back(r.action);
      if (r.action == "ack") {
        EXPECT_EQ(r.source, "192.0.2.7") << c.steps;
      }
    }
    EXPECT_EQ(actions, c.actions) << c.steps;
  }
}

// What "/alarms" says of an alarm besides its text: state, times, the value
// at the raise and now in displayed units beside the limit, who acknowledged
// it; and the keys that acknowledge several at once.
TEST(Alarms, JsonFieldsAndAcknowledgingMany) {
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 10, 0, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  std::string console;
  EventConsole echo([&](std::string_view t) { console += t; }, nullptr);
  log.SetWatcher(&echo);
  AlarmMonitor m(&log, &clock);
  Rtd rtd;
  LabelTable labels;
  labels["l1_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1, high=160");
  labels["l2_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1, high=160");
  labels["l2_ll"] = ParseLabelLine(", , , low=5");
  rtd.Set("l1_lt_wd", 1750);
  rtd.Set("l2_lt_wd", 1650);
  rtd.Set("l2_ll", 3);
  m.Evaluate(rtd, {}, labels);
  clock.Advance(1min);
  rtd.Set("l1_lt_wd", 1812);
  m.Evaluate(rtd, {}, labels);
  EXPECT_EQ(m.Acknowledge({"l1_lt_wd"}, "192.0.2.7"), std::vector<std::string>{"l1_lt_wd"});
  clock.Advance(1min);
  rtd.Set("l1_lt_wd", 1500);
  rtd.Set("l2_lt_wd", 1500);
  m.Evaluate(rtd, {}, labels);

  // l1_lt_wd was acknowledged, then cleared: gone. l2_lt_wd cleared unseen.
  const auto j = nlohmann::json::parse(m.ActiveJson());
  ASSERT_EQ(j.size(), 2u) << j.dump();
  std::map<std::string, nlohmann::json> by;
  for (const auto& a : j) by[a["key"]] = a;
  const std::string t0 = FormatRfc3339(At(2026, 12, 15, 10, 0, 0));
  const std::string t2 = FormatRfc3339(At(2026, 12, 15, 10, 2, 0));
  const nlohmann::json& w = by["l2_lt_wd"];
  EXPECT_EQ(w["state"], kAlarmClearedUnacked);
  EXPECT_EQ(w["since"], t0);  // the key readers already know
  EXPECT_EQ(w["raised"], t0);
  EXPECT_EQ(w["cleared"], t2);
  EXPECT_EQ(w["acknowledged"], "");
  EXPECT_EQ(w["raisedValue"], "1650");
  EXPECT_EQ(w["raisedShown"], "165.0 ℃");
  EXPECT_EQ(w["value"], "1500");
  EXPECT_EQ(w["shown"], "150.0 ℃");
  EXPECT_EQ(w["limit"], "160 ℃");
  const nlohmann::json& f = by["l2_ll"];  // no label, no unit: the key and bare numbers
  EXPECT_EQ(f["state"], kAlarmActiveUnacked);
  EXPECT_EQ(f["label"], "l2_ll");
  EXPECT_EQ(f["shown"], "3");
  EXPECT_EQ(f["limit"], "5");

  // The boiler's "all" takes its listed alarms and no other boiler's.
  rtd.Set("l1_lt_wd", 1700);
  m.Evaluate(rtd, {}, labels);
  std::vector<std::string> unknown;
  auto done = m.Acknowledge({"l2_all", "l9_x"}, "192.0.2.8", &unknown);
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"l2_ll", "l2_lt_wd"}));
  EXPECT_EQ(unknown, std::vector<std::string>{"l9_x"});
  EXPECT_EQ(ActiveKeys(m), (std::vector<std::string>{"l1_lt_wd", "l2_ll"}));
  const auto after = nlohmann::json::parse(m.ActiveJson());
  for (const auto& a : after) {
    if (a["key"] == "l2_ll") {
      EXPECT_EQ(a["state"], kAlarmActiveAcked);
      EXPECT_EQ(a["acknowledgedBy"], "192.0.2.8");
      EXPECT_EQ(a["acknowledged"], t2);
    }
  }
  EXPECT_NE(console.find(t2 + " 报警确认 l2_lt_wd 高于上限 160 ℃ (1500) 192.0.2.8\n"),
            std::string::npos)
      << console;
}

// The data folder's disk: raised below minFreeMB with the free space,
// cleared a tenth above it, not watched at 0 or while the space is unknown.
TEST(Alarms, FreeSpaceOfTheDataDisk) {
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 10, 0, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  AlarmMonitor m(&log, &clock);
  Rtd rtd;
  const struct {
    std::optional<uint64_t> freeMB;
    uint64_t minFreeMB;
    bool active;
  } steps[] = {
      {500, 200, false}, {150, 0, false},   {199, 200, true}, {std::nullopt, 200, true},
      {210, 200, true},  {220, 200, false}, {150, 200, true},
  };
  for (const auto& s : steps) {
    CommState comm;
    comm.freeMB = s.freeMB;
    comm.minFreeMB = s.minFreeMB;
    m.Evaluate(rtd, {}, {}, &comm);
    EXPECT_EQ(ActiveKeys(m),
              s.active ? std::vector<std::string>{"disk"} : std::vector<std::string>{})
        << (s.freeMB ? *s.freeMB : 0) << "/" << s.minFreeMB;
    clock.Advance(1min);
  }
  EXPECT_EQ(DecemberLines(log), (std::vector<std::string>{
                                    "10:02 disk raise 199 MB 磁盘空间不足",
                                    "10:05 disk clear 220 MB 磁盘空间不足",
                                    "10:06 disk raise 150 MB 磁盘空间不足",
                                }));
}

// The line's and the boilers' communication: raised with the reason, a
// boiler's loss not raised while the line is down (the line's alarm says it),
// cleared by themselves; each change one event record and one console line.
TEST(Alarms, CommunicationRaisesAndClearsByItself) {
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 10, 0, 0));
  ErrLog err(&clock);
  EventLog log(dir.path(), &clock, err);
  std::string console;
  EventConsole echo([&](std::string_view t) { console += t; }, nullptr);
  log.SetWatcher(&echo);
  AlarmMonitor m(&log, &clock);
  Rtd rtd;
  const struct {
    const char* what;
    const char* reason;  // of the line
    bool lost;           // l1
    std::vector<std::string> active;
  } steps[] = {
      {"up", "", false, {}},
      {"port in use", "端口被占用", false, {"line"}},
      {"the same, repeated", "端口被占用", true, {"line"}},
      {"another reason", "无控制板应答", true, {"line"}},
      {"line up, boiler still silent", "", true, {"l1_comm"}},
      {"silent, repeated", "", true, {"l1_comm"}},
      {"answers again", "", false, {}},
  };
  for (const auto& s : steps) {
    CommState comm;
    comm.lineReason = s.reason;
    comm.lineDetail = *s.reason ? "COM3" : "";
    comm.boilers.push_back({"l1", "1#锅炉", s.lost, s.lost ? 6 : 0});
    m.Evaluate(rtd, {}, {}, &comm);
    EXPECT_EQ(ActiveKeys(m), s.active) << s.what;
    clock.Advance(1min);
  }
  EXPECT_EQ(DecemberLines(log), (std::vector<std::string>{
                       "10:01 line raise COM3 总线未连接：端口被占用",
                       "10:03 line clear  总线未连接：端口被占用",
                       "10:03 line raise COM3 总线未连接：无控制板应答",
                       "10:04 line clear  总线未连接：无控制板应答",
                       "10:04 l1_comm raise 6 通讯中断",
                       "10:06 l1_comm clear 0 通讯中断",
                   }));
  const std::string t = FormatRfc3339(At(2026, 12, 15, 10, 4, 0));
  EXPECT_NE(console.find(t + " 报警 l1_comm 通讯中断 (6)\n"), std::string::npos) << console;
  EXPECT_NE(console.find(" 报警解除 l1_comm 通讯中断 (0)\n"), std::string::npos) << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 6) << console;
}

// Drive commands on the console: source, target, action, value and result.
TEST(EventConsoleTest, CommandLines) {
  EXPECT_EQ(EventConsoleLine({"T", "cmd", "192.0.2.7", "l1_xhb1", "start", "", "accepted"}),
            "T 命令 192.0.2.7 l1_xhb1 start: accepted\n");
  EXPECT_EQ(EventConsoleLine({"T", "cmd", "mqtt", "l1_xhb1", "sdpl", "3000", "无此设备:xhb9"}),
            "T 命令 mqtt l1_xhb1 sdpl 3000: 无此设备:xhb9\n");
  EXPECT_EQ(EventConsoleLine({"T", "other", "", "", "", "", ""}), "");
}

// --- trends ---

std::string Line(Clock::WallTime t, const std::string& json) {
  return FormatRfc3339(t) + " " + json + "\n";
}

int64_t Unix(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Dump(const std::vector<std::optional<HistoryBucket>>& b) {
  std::string out;
  for (const auto& x : b) out += x ? fmt::format("[{},{},{}]", x->min, x->max, x->last) : "_";
  return out;
}

TEST(History, WindowsGapsTornLinesAndOlderFiles) {
  TempDir dir;
  const auto t0 = At(2026, 12, 14, 23, 57);
  // An older file kept beside the current one, then the current one: 23:57
  // to 00:03 across the day change, the service down at 00:00 and 00:01, a
  // board gone at 00:02 ("-X-"), a torn last line.
  WriteFileText(dir.File("gl12-ls-2026-12-14.dat"),
                Line(t0, R"({"a":5,"b":true,"xa":99})") +
                    Line(t0 + 1min, R"({"a":7,"b":false,"s":"\"a\":1"})"));
  WriteFileText(dir.File("gl12-ls.dat"),
                Line(t0 + 2min, R"({"a":-3,"b":true})") + "garbage line\n" +
                    Line(t0 + 5min, R"({"a":"-X-"})") + Line(t0 + 6min, R"({"a":4})") +
                    FormatRfc3339(t0 + 7min) + R"( {"a":100)");
  EXPECT_EQ(SnapshotFiles(dir.path(), "gl12-ls.dat"),
            (std::vector<std::string>{dir.File("gl12-ls-2026-12-14.dat"), dir.File("gl12-ls.dat")}));
  HistoryStore store;
  const auto files = SnapshotFiles(dir.path(), "gl12-ls.dat");
  HistoryResult r = store.Query(files, {"a", "b", "none"}, Unix(t0), Unix(t0 + 8min), 60);
  EXPECT_EQ(r.step, 60);
  ASSERT_EQ(r.series.size(), 3u);
  EXPECT_EQ(Dump(r.series[0].second), "[5,5,5][7,7,7][-3,-3,-3]___[4,4,4]_");
  EXPECT_EQ(Dump(r.series[1].second), "[1,1,1][0,0,0][1,1,1]_____");
  EXPECT_EQ(Dump(r.series[2].second), "________");
  // Two-minute buckets keep the min, the max and the last of each.
  r = store.Query(files, {"a"}, Unix(t0), Unix(t0 + 8min), 120);
  EXPECT_EQ(Dump(r.series[0].second), "[5,7,7][-3,-3,-3]_[4,4,4]");
  EXPECT_EQ(HistoryJson(r), fmt::format(R"({{"from":{},"to":{},"step":120,"series":{{"a":)"
                                        R"([[5,7,7],[-3,-3,-3],null,[4,4,4]]}}}})",
                                        Unix(t0), Unix(t0 + 8min)));
  // The torn line, once completed, is read; the file grew, the index follows.
  WriteFileText(dir.File("gl12-ls.dat"),
                ReadFileText(dir.File("gl12-ls.dat")) + "}\n" + Line(t0 + 8min, R"({"a":1})"));
  r = store.Query(files, {"a"}, Unix(t0 + 6min), Unix(t0 + 9min), 60);
  EXPECT_EQ(Dump(r.series[0].second), "[4,4,4][100,100,100][1,1,1]");
  // The file moved away and a new one, larger already, put in its place: it
  // is indexed afresh, not read from the old offsets.
  std::string fresh;
  for (int i = 0; i < 20; ++i) fresh += Line(t0 + std::chrono::minutes(i), R"({"zz":0,"a":)" + std::to_string(i) + "}");
  WriteFileText(dir.File("gl12-ls.dat"), fresh);
  r = store.Query({dir.File("gl12-ls.dat")}, {"a"}, Unix(t0), Unix(t0 + 3min), 60);
  EXPECT_EQ(Dump(r.series[0].second), "[0,0,0][1,1,1][2,2,2]");
  // A missing file is no data.
  r = store.Query({dir.File("none.dat")}, {"a"}, Unix(t0), Unix(t0 + 2min), 60);
  EXPECT_EQ(Dump(r.series[0].second), "__");
}

TEST(History, StepsStayWithinTheBucketLimit) {
  EXPECT_EQ(HistoryStep(0, 3600, 60), 60);
  EXPECT_EQ(HistoryStep(0, 3600, 1), 60);
  EXPECT_EQ(HistoryStep(0, 86400, 60), 120);       // 720 buckets
  EXPECT_EQ(HistoryStep(0, 7 * 86400, 60), 660);   // 917 buckets
  EXPECT_EQ(HistoryStep(0, 30 * 86400, 60), 2640);  // 982 buckets
  EXPECT_EQ(HistoryStep(0, 3600, 900), 900);
}

TEST(History, DownsamplingKeepsASpike) {
  TempDir dir;
  const auto t0 = At(2026, 12, 1, 0, 0);
  std::string text;
  for (int i = 0; i < 3 * 1440; ++i) {
    const int v = i == 2000 ? 9999 : i == 3000 ? -9999 : 10;
    text += Line(t0 + std::chrono::minutes(i), fmt::format(R"({{"a":{},"z":1}})", v));
  }
  WriteFileText(dir.File("gl45-ls.dat"), text);
  HistoryStore store;
  HistoryResult r = store.Query({dir.File("gl45-ls.dat")}, {"a"}, Unix(t0), Unix(t0 + 72h), 60);
  ASSERT_LE(r.series[0].second.size(), size_t(kMaxBuckets));
  double hi = 0, lo = 0;
  for (const auto& b : r.series[0].second) {
    ASSERT_TRUE(b);
    hi = std::max(hi, b->max);
    lo = std::min(lo, b->min);
  }
  EXPECT_EQ(hi, 9999);
  EXPECT_EQ(lo, -9999);
}

}  // namespace
}  // namespace torvane

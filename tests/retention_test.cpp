// Old logs and yearly files go after the days and years the settings keep;
// the files being written and the site's records never do.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "funcs/clock.h"
#include "funcs/append_file.h"
#include "support/services_rig.h"
#include "support/test_util.h"
#include "updata/auto_save.h"
#include "updata/retention.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(Retention, RemovesOnlyWhatIsOlderThanKept) {
  testing::TempDir dir;
  const std::string logs = dir.File("logs"), data = dir.File("data");
  fs::create_directories(logs);
  fs::create_directories(data);
  const Clock::WallTime now = MakeLocalTime(2026, 12, 15, 10, 0, 0);
  const std::string errNow = logs + "/torvane.log.20260301";  // this start's, long ago
  for (const char* f : {"tx.log", "tx.log-20261214", "tx.log-20260917", "tx.log-20260916",
                        "tx.log-20260916.1", "tx.log-20250101", "tx.log-notadate", "torvane.log.20261215",
                        "torvane.log.20261115", "torvane.log.20261114", "torvane.log.20260301", "other.txt"}) {
    testing::WriteFileText(logs + "/" + f, "x\n");
  }
  for (const char* f : {"pl.csv", "l1-zscnl.csv", "gl12-ls.dat", "tq-2024.csv", "tq-2025.csv",
                        "tq-2026.csv", "events-2025-12.csv", "events-2026-01.csv", "events-2026-12.csv",
                        "pl.csv.held"}) {
    testing::WriteFileText(data + "/" + f, "x\n");
  }
  RetentionSettings s;
  s.txLogDays = 90;     // 2026-09-17 is the 90th day back
  s.errLogDays = 31;    // 2026-11-15 is the 31st day back
  s.weatherYears = 2;   // 2025 and 2026
  s.eventYears = 1;     // 2026
  std::vector<std::string> failed;
  std::vector<std::string> removed = PruneOldFiles(s, now, logs, data, errNow, &failed);
  EXPECT_TRUE(failed.empty());
  std::set<std::string> got;
  for (const std::string& p : removed) got.insert(fs::path(p).filename().string());
  EXPECT_EQ(got, (std::set<std::string>{"tx.log-20260916", "tx.log-20260916.1", "tx.log-20250101",
                                        "torvane.log.20261114", "tq-2024.csv", "events-2025-12.csv"}));
  EXPECT_EQ(Names(logs), (std::set<std::string>{"tx.log", "tx.log-20261214", "tx.log-20260917",
                                                "tx.log-notadate", "torvane.log.20261215",
                                                "torvane.log.20261115", "torvane.log.20260301",
                                                "other.txt"}));
  EXPECT_TRUE(fs::exists(data + "/pl.csv"));
  EXPECT_TRUE(fs::exists(data + "/gl12-ls.dat"));
  EXPECT_TRUE(fs::exists(data + "/l1-zscnl.csv"));

  // Nothing set: nothing removed.
  EXPECT_TRUE(PruneOldFiles(RetentionSettings{}, now, logs, data, errNow, &failed).empty());
}

// A year of days, one pass a day as the task makes them: the rolled logs
// never pile up beyond the days kept, today's file is never touched.
TEST(Retention, AYearOfDays) {
  testing::TempDir dir;
  const std::string logs = dir.File("logs"), data = dir.File("data");
  fs::create_directories(logs);
  fs::create_directories(data);
  RetentionSettings s;
  s.txLogDays = 30;
  Clock::WallTime day = MakeLocalTime(2026, 1, 1, 12, 0, 0);
  size_t most = 0;
  for (int n = 0; n < 365; ++n, day += std::chrono::hours(24)) {
    testing::WriteFileText(logs + "/tx.log", "today\n");
    testing::WriteFileText(logs + "/tx.log-" + FormatYmd(day - std::chrono::hours(24)), "yesterday\n");
    PruneOldFiles(s, day, logs, data, logs + "/torvane.log.20260101", nullptr);
    most = std::max(most, Names(logs).size());
    ASSERT_TRUE(fs::exists(logs + "/tx.log"));
    ASSERT_TRUE(fs::exists(logs + "/tx.log-" + FormatYmd(day - std::chrono::hours(24))));
  }
  EXPECT_EQ(Names(logs).size(), 30u);  // tx.log and the 29 days before today
  EXPECT_LE(most, 30u);
}

// One snapshot line of `t`.
std::string SnapshotLine(Clock::WallTime t, int n) {
  return FormatRfc3339(t) + " {\"n\":" + std::to_string(n) + "}\n";
}

// The oldest lines of a snapshot file go, from the front only: the cut is at
// the first line that is recent or does not read, and an unfinished last
// line stays as it was.
TEST(SnapshotTrim, CutsOnlyTheOldFront) {
  testing::TempDir dir;
  const std::string path = dir.File("gl12-ls.dat");
  const Clock::WallTime keepFrom = MakeLocalTime(2026, 1, 1, 0, 0, 0);
  const std::string y2024 = SnapshotLine(MakeLocalTime(2024, 6, 1, 0, 0, 0), 1);
  const std::string y2025 = SnapshotLine(MakeLocalTime(2025, 12, 31, 23, 59, 0), 2);
  const std::string y2026 = SnapshotLine(keepFrom, 3);
  const std::string back = SnapshotLine(MakeLocalTime(2025, 3, 1, 0, 0, 0), 4);  // clock set back
  struct Case {
    std::string before, after;
    int64_t removed;
  };
  const Case cases[] = {
      {y2024 + y2025 + y2026 + back + "2026-12-15T10:0", y2026 + back + "2026-12-15T10:0", 2},
      {y2026 + y2024, y2026 + y2024, 0},
      {"not a snapshot\n" + y2024 + y2026, "not a snapshot\n" + y2024 + y2026, 0},
      {y2024 + y2025, "", 2},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    testing::WriteFileText(path, c.before);
    std::string why;
    EXPECT_EQ(TrimSnapshotFile(path, keepFrom, &why), c.removed) << c.before << why;
    EXPECT_EQ(testing::ReadFileText(path), c.after) << c.before;
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  std::string why;
  EXPECT_EQ(TrimSnapshotFile(dir.File("none.dat"), keepFrom, &why), 0);
  EXPECT_FALSE(fs::exists(dir.File("none.dat")));
}

// The snapshot task goes on appending while a long front is cut: every line
// it appended is in the new file, in order, after the lines kept.
TEST(SnapshotTrim, NoAppendedLineIsLost) {
  testing::TempDir dir;
  const std::string path = dir.File("gl12-ls.dat");
  std::string old;
  Clock::WallTime t = MakeLocalTime(2025, 1, 1, 0, 0, 0);
  for (int n = 0; n < 200000; ++n, t += std::chrono::seconds(60)) old += SnapshotLine(t, n);
  const std::string kept = SnapshotLine(MakeLocalTime(2026, 1, 1, 0, 0, 0), -1);
  testing::WriteFileText(path, old + kept);

  testing::ServicesRig rig(dir.path(), testing::ServicesRig::kQuiet);
  std::atomic<bool> done{false};
  std::string appended;
  std::thread writer([&] {
    const Clock::WallTime now = MakeLocalTime(2026, 12, 15, 10, 0, 0);
    for (int n = 0; !done || n < 50; ++n) {
      const std::string line = SnapshotLine(now, n);
      {
        MutexLock lock(SnapshotFilesMutex());
        ASSERT_TRUE(AppendFile(path, line, rig.err));
      }
      appended += line;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string why;
  EXPECT_EQ(TrimSnapshotFile(path, MakeLocalTime(2026, 1, 1, 0, 0, 0), &why), 200000) << why;
  done = true;
  writer.join();
  EXPECT_EQ(testing::ReadFileText(path), kept + appended);
}

// A line left unfinished by a crash is cut by the snapshot task's next
// append; when that append comes while the front is being cut, the new file
// holds the new line whole and nothing of the unfinished one.
TEST(SnapshotTrim, AnUnfinishedLastLineCutMeanwhile) {
  testing::TempDir dir;
  const std::string path = dir.File("gl12-ls.dat");
  const std::string old = SnapshotLine(MakeLocalTime(2025, 1, 1, 0, 0, 0), 1);
  const std::string kept = SnapshotLine(MakeLocalTime(2026, 1, 1, 0, 0, 0), 2);
  testing::WriteFileText(path, old + kept + "2026-12-15T10:00:00+08:00 {\"n\":");
  const std::string next = SnapshotLine(MakeLocalTime(2026, 12, 15, 10, 1, 0), 3);
  testing::ServicesRig rig(dir.path(), testing::ServicesRig::kQuiet);
  std::string why;
  int64_t removed = 0;
  std::thread trim;
  {
    // The task's append comes after the unlocked part of the copy and
    // before the rest is taken under the lock.
    MutexLock lock(SnapshotFilesMutex());
    trim = std::thread([&] { removed = TrimSnapshotFile(path, MakeLocalTime(2026, 1, 1, 0, 0, 0), &why); });
    auto copied = [&] {
      std::error_code ec;
      return fs::file_size(path + ".tmp", ec) == kept.size() && !ec;
    };
    for (int i = 0; i < 1000 && !copied(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(copied());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(AppendFile(path, next, rig.err));
  }
  trim.join();
  EXPECT_EQ(removed, 1) << why;
  EXPECT_EQ(testing::ReadFileText(path), kept + next);
}

// The task's pass: both snapshot names of the data folder, this year and the
// years kept before it; what went is said on the console and in the error log.
TEST(SnapshotTrim, TheRetentionPassSaysWhatWent) {
  testing::TempDir dir;
  testing::ServicesRig rig(dir.path());
  rig.clock.Set(MakeLocalTime(2026, 12, 15, 10, 0, 0));
  const std::string y2024 = SnapshotLine(MakeLocalTime(2024, 12, 31, 0, 0, 0), 1);
  const std::string y2025 = SnapshotLine(MakeLocalTime(2025, 1, 1, 0, 0, 0), 2);
  testing::WriteFileText(dir.File("gl12-ls.dat"), y2024 + y2025);
  testing::WriteFileText(dir.File("gl45-ls.dat"), y2024 + y2024 + y2025);
  testing::TextSink console;
  TrimSnapshots(2, rig.services, dir.path(), console.Writer());
  EXPECT_EQ(testing::ReadFileText(dir.File("gl12-ls.dat")), y2025);
  EXPECT_EQ(testing::ReadFileText(dir.File("gl45-ls.dat")), y2025);
  EXPECT_NE(console.text().find("清理旧快照: " + dir.File("gl12-ls.dat") + " 删除了 2025 年以前的 1 行"),
            std::string::npos)
      << console.text();
  EXPECT_NE(console.text().find(dir.File("gl45-ls.dat") + " 删除了 2025 年以前的 2 行"), std::string::npos);
  EXPECT_NE(rig.errText.text().find("清理旧快照"), std::string::npos);
}

TEST(Retention, Settings) {
  IniFile ini;
  ASSERT_EQ(ini.LoadText("[common]\nkeepTxLogDays = 90\nkeepErrLogDays = x\nkeepEventYears = -1\n"
                         "keepSnapshotYears = 3\n", "t"),
            nullptr);
  std::vector<std::string> problems;
  const RetentionSettings s = RetentionFromIni(ini, &problems);
  EXPECT_EQ(s.txLogDays, 90);
  EXPECT_EQ(s.errLogDays, 0);
  EXPECT_EQ(s.eventYears, 0);
  EXPECT_EQ(s.snapshotYears, 3);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "keepErrLogDays 应为0到100000的整数（0：全部保留）：x");
}

}  // namespace
}  // namespace torvane

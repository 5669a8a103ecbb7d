// Old logs and yearly files go after the days and years the settings keep;
// the files being written and the site's records never do.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "funcs/clock.h"
#include "support/test_util.h"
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

TEST(Retention, Settings) {
  IniFile ini;
  ASSERT_EQ(ini.LoadText("[common]\nkeepTxLogDays = 90\nkeepErrLogDays = x\nkeepEventYears = -1\n", "t"),
            nullptr);
  std::vector<std::string> problems;
  const RetentionSettings s = RetentionFromIni(ini, &problems);
  EXPECT_EQ(s.txLogDays, 90);
  EXPECT_EQ(s.errLogDays, 0);
  EXPECT_EQ(s.eventYears, 0);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "keepErrLogDays 应为0到100000的整数（0：全部保留）：x");
}

}  // namespace
}  // namespace torvane

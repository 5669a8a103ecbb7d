// The whole service with its wall clock changed under it, as an operator or a
// time service does: libfaketime moves the time of day of the master (and
// leaves the monotonic clock alone, as a real clock change does) across
// midnight, back and forward, back an hour, forward a day, then corrected,
// and the master is restarted after the correction. No energy step may be
// negative beyond the power measured or longer than the step limit, no day's
// tx.log may be overwritten, and a record dated in the future is named at
// the next start while the total, a counter, goes on from the largest one.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/master_plant.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

const char* const kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Sets the master's time of day to `y-mo-d h:mi:s` UTC from now on.
void SetFakeTime(const std::string& file, int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const auto target = static_cast<long long>(timegm(&tm));
  const auto now = static_cast<long long>(std::time(nullptr));
  std::ofstream(file + ".new") << fmt::format("{:+d}s\n", target - now);
  std::filesystem::rename(file + ".new", file);
}

struct EnergyStep {
  double kw, kj;
};

std::vector<EnergyStep> EnergySteps(const std::string& out) {
  static const std::regex line(
      R"(GL:l\d+ Ll:-?\d+ Wd:-?\d+--?\d+ KW:(-?\d+) KJ:(-?\d+) -?\d+->-?\d+)");
  std::vector<EnergyStep> steps;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    steps.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  }
  return steps;
}

TEST(ClockJumps, NoAbsurdEnergyNoOverwrittenLogNoFutureTotal) {
  ASSERT_TRUE(std::filesystem::exists(kFaketime)) << "faketime is missing (scripts/install-deps)";
  testing::TempDir clockDir;
  const std::string stamp = clockDir.File("faketime");
  SetFakeTime(stamp, 2030, 1, 1, 23, 0, 0);
  testing::MasterPlant plant("", "",
                             {{"LD_PRELOAD", kFaketime},
                              {"FAKETIME_TIMESTAMP_FILE", stamp},
                              {"FAKETIME_NO_CACHE", "1"},
                              {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                              {"TZ", "UTC"}});
  ASSERT_TRUE(plant.WaitReady({"l1_sc_gl", "l2_sc_gl"})) << plant.Diagnostics();

  struct Jump {
    int d, h, mi, s;
  } jumps[] = {
      {1, 23, 59, 57},  // just before midnight
      {2, 0, 0, 5},     // across it
      {1, 23, 59, 50},  // set back across midnight
      {2, 0, 0, 10},    // and forward again: the 2nd's file exists
      {1, 23, 0, 10},   // back one hour: the 1st's file exists
      {3, 0, 0, 0},     // forward one day
      {2, 0, 1, 0},     // corrected
  };
  for (const Jump& j : jumps) {
    SetFakeTime(stamp, 2030, 1, j.d, j.h, j.mi, j.s);
    std::this_thread::sleep_for(3s);
  }

  // Every roll of tx.log made a file of its own: none was overwritten.
  const std::string out = plant.MasterOut();
  size_t renames = 0;
  for (size_t at = 0; (at = out.find("Rename log: ", at)) != std::string::npos; ++at) ++renames;
  size_t rolled = 0;
  for (const auto& e : std::filesystem::directory_iterator(plant.dir().File("logs"))) {
    if (e.path().filename().string().rfind("tx.log-", 0) == 0) ++rolled;
  }
  EXPECT_GE(renames, 6u) << out;
  EXPECT_EQ(rolled, renames) << out;
  EXPECT_TRUE(std::filesystem::exists(plant.dir().File("logs/tx.log-20300101.1"))) << out;

  // A total written while the clock ran ahead, then a start on the right day.
  {
    std::ofstream f(plant.dir().File("data/l1-zscnl.csv"), std::ios::app);
    f << "2030-01-05T00:00:00+00:00,999999999999\n";
  }
  plant.RestartMaster("master2.out");
  ASSERT_TRUE(plant.WaitReady({"l1_sc_gl", "l2_sc_gl"})) << plant.Diagnostics();
  std::this_thread::sleep_for(4s);
  const std::string out2 = testing::ReadFileText(plant.dir().File("master2.out"));
  EXPECT_NE(out2.find("条记录时间晚于当前时间"), std::string::npos) << out2;
  EXPECT_NE(out2.find("总输出能量取文件中的最大值 999999999999"), std::string::npos) << out2;

  // No step counts more than its power over the step limit (30 s), whatever
  // the clock did; the first step of each run counts nothing.
  for (const std::string& text : {out, out2}) {
    std::vector<EnergyStep> steps = EnergySteps(text);
    ASSERT_GE(steps.size(), 2u) << text;
    EXPECT_EQ(steps[0].kj, 0) << text;
    for (const EnergyStep& st : steps) {
      EXPECT_LE(std::fabs(st.kj), std::fabs(st.kw) * 30 + 1) << st.kw << " kW " << st.kj << " kJ";
    }
  }
  // The total never goes back: the table's energy (GJ) goes on from it.
  testing::HttpReply rtd = plant.Get("/gl/rtd");
  const size_t at = rtd.body.find("\"l1_sc_nl\":");
  ASSERT_NE(at, std::string::npos) << rtd.body;
  EXPECT_GE(std::atoll(rtd.body.c_str() + at + 11), 999999) << rtd.body;
}

}  // namespace
}  // namespace torvane

// Master mode end to end: the real binary polls the real simulator over a
// socat pty pair and mirrors to a real redis-server, with the demo's INI
// files. Pulling the line (ending socat) and bringing it back makes the loop
// scan again and poll on.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "funcs/clock.h"
#include "funcs/log_writers.h"
#include "rdoReader/rdo.h"
#include "support/pty_board.h"
#include "support/redis_server.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ReadFileText;
using testing::WaitFor;

class Line {
 public:
  Line(const testing::TempDir& dir) : dir_(dir) { Plug(); }
  // Links <dir>/board and <dir>/master to a fresh pty pair.
  void Plug() {
    proc_ = std::make_unique<ChildProcess>(
        "/usr/bin/socat",
        std::vector<std::string>{"pty,raw,echo=0,link=" + dir_.File("board"),
                                 "pty,raw,echo=0,link=" + dir_.File("master")},
        std::map<std::string, std::string>{}, dir_.File("socat.out"), dir_.File("socat.err"));
    WaitFor([&] { return std::filesystem::exists(dir_.File("master")); }, 5000ms);
  }
  void Pull() {
    proc_.reset();
    std::filesystem::remove(dir_.File("board"));
    std::filesystem::remove(dir_.File("master"));
  }

 private:
  const testing::TempDir& dir_;
  std::unique_ptr<ChildProcess> proc_;
};

// Fixed reads of board 1 answered in full, as the communication log shows them.
size_t AnsweredReads(const std::string& txlog) {
  static const std::regex re("COM3:014[0-7][0-9a-f]{8}=01[0-9a-f]{44}\n");
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(txlog.begin(), txlog.end(), re), std::sregex_iterator()));
}

TEST(MasterMode, PollsTheSimulatorMirrorsToRedisAndRescansAfterAPulledLine) {
  testing::TempDir dir;
  for (const char* f : {"torvane.ini", "formular.ini"}) {
    std::filesystem::copy_file(testing::SourceDir() + "/demo/" + f, dir.File(f));
  }
  testing::RedisServer redis;
  ASSERT_TRUE(redis.Start());
  Line line(dir);

  std::map<std::string, std::string> env;
  for (int n = 1; n <= 9; ++n) {
    env["TORVANE_COM" + std::to_string(n)] = dir.File("no-port-" + std::to_string(n));
  }
  auto sim_env = env;
  sim_env["TORVANE_COM2"] = dir.File("board");
  ChildProcess sim(testing::TorvaneBin(), {"--start-kzb=COM2:1"}, sim_env, dir.File("sim.out"),
                   dir.File("sim.err"));
  auto master_env = env;
  master_env["TORVANE_COM3"] = dir.File("master");
  ChildProcess master(
      testing::TorvaneBin(),
      {"--redis=" + redis.addr(), "--redis-pass=" + redis.password(), "--redis-db=3"}, master_env,
      dir.File("master.out"), dir.File("master.err"), dir.path());

  auto get = [&](const std::string& key) { return redis.Command({"GET", key}); };
  auto ttl = [&](const std::string& key) { return std::stoll(redis.Command({"TTL", key})); };

  // Blocks 0x40/0x44 of board 1: l1_yl is bytes 03 40 (832) or 03 44 (836),
  // corrected by *10,/16.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string both = redis.Command({"MGET", "l1_yl", "l1_yl:0"});
        return both == "520\n832" || both == "522\n836";
      },
      15000ms))
      << redis.Command({"MGET", "l1_yl", "l1_yl:0"}) << "\n"
      << ReadFileText(dir.File("master.out")) << ReadFileText(dir.File("master.err"));
  EXPECT_GT(ttl("l1_yl"), 0);
  EXPECT_LE(ttl("l1_yl"), 60);

  // The thermocouple value: raw, corrected (*4), then converted.
  ASSERT_TRUE(WaitFor([&] { return get("l1_lt_wd:1") != "(nil)"; }, 10000ms));
  std::vector<int32_t> rdo;
  ErrLog rdoErr(Clock::Real());
  DebugLog rdoDebug(Clock::Real(), WriteFn());
  loadRdoCsv_str(RdoTableText(), rdo, rdoErr, rdoDebug);
  const int32_t raw = std::stoi(get("l1_lt_wd:0"));
  const int32_t corrected = std::stoi(get("l1_lt_wd:1"));
  EXPECT_EQ(corrected, raw * 4);
  EXPECT_EQ(std::stoi(get("l1_lt_wd")), CalcRdoWd(rdo, corrected));

  // Limit registers read back without expiry.
  ASSERT_TRUE(WaitFor([&] { return get("l2_gfj_xxpl") == "2550"; }, 15000ms));
  for (const char* key : {"l1_xhb1_sxpl", "l2_xhb2_sxpl", "l1_gfj_sxpl"}) {
    EXPECT_EQ(get(key), "5000") << key;
    EXPECT_EQ(ttl(key), -1) << key;
  }
  EXPECT_EQ(ttl("l2_gfj_xxpl"), -1);
  // State flags from the 0x43/0x47 blocks, expiring.
  EXPECT_EQ(get("l1_xhb1_runing"), "0");
  EXPECT_GT(ttl("l1_xhb1_runing"), 0);

  // Pull the line: the loop loses its port and scans without finding one.
  const std::string txlog = dir.File("logs/tx.log");
  line.Pull();
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFileText(txlog).find("COM9 Err:OpenCom") != std::string::npos; }, 10000ms));
  std::this_thread::sleep_for(1s);
  const size_t before = AnsweredReads(ReadFileText(txlog));

  // Back again: polling resumes within 10 s.
  line.Plug();
  EXPECT_TRUE(WaitFor([&] { return AnsweredReads(ReadFileText(txlog)) > before; }, 10000ms))
      << ReadFileText(txlog).substr(
             ReadFileText(txlog).size() > 3000 ? ReadFileText(txlog).size() - 3000 : 0);
}

}  // namespace
}  // namespace torvane

// The simulator start mode, run as the real binary on the slave end of a pty
// pair; the test plays the bus master on the master end.
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "funcs/crc.h"

#include "funcs/text.h"
#include "kzbSimulator/kzb_simulator.h"
#include "support/pty_board.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::ByteVec;
using testing::ChildProcess;
using testing::FromHex;
using testing::PtyPair;

class Simulator {
 public:
  // Plays `option` (the start-kzb value) with `com` mapped to `device`,
  // injecting `faults` (the -kzb-faults value) when given.
  Simulator(const std::string& option, const std::string& com, const std::string& device,
            const std::string& faults = "", const std::vector<std::string>& more = {})
      : proc_(testing::TorvaneBin(), Args(option, faults, more), {{"TORVANE_" + com, device}},
              dir_.File("out"), dir_.File("err")) {}

  std::string Out() { return testing::ReadFileText(dir_.File("out")); }
  bool WaitOut(const std::string& text, std::chrono::milliseconds timeout = 3000ms) {
    return testing::WaitFor([&] { return Out().find(text) != std::string::npos; }, timeout);
  }
  int Stop() { return proc_.Stop(); }

 private:
  static std::vector<std::string> Args(const std::string& option, const std::string& faults,
                                       const std::vector<std::string>& more) {
    std::vector<std::string> args{"--start-kzb=" + option};
    if (!faults.empty()) args.push_back("--kzb-faults=" + faults);
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  testing::TempDir dir_;
  ChildProcess proc_;
};

// Sends a request; returns the reply, or what came within 150 ms of quiet.
std::string Ask(PtyPair& pty, const std::string& req, size_t reply_len) {
  pty.Write(req);
  if (reply_len == 0) return ToHex(pty.ReadUntilQuiet(150ms));
  return ToHex(pty.Read(reply_len, 2000ms));
}

TEST(KzbSimulator, AnswersTheRequestTable) {
  PtyPair pty;
  Simulator sim("COM2:1", "COM2", pty.slave_path());
  ASSERT_TRUE(sim.WaitOut("启动控制板模拟器，连接[COM2]口模拟1#控制板...\n")) << sim.Out();

  struct Case {
    const char* req;
    size_t len;
    const char* reply;
  } cases[] = {
      {"01800180", 3, "014f4b"},
      {"02800170", 0, ""},  // link check of another board: no reply
      {"054000000000", 23, "050740084009400a400b400c400d400e400f4010401140"},
      {"0146ffff0000", 23, "0103460446054606460746084609460a460b460c460d46"},
      {"0137a0000000", 3, "014f4b"},
      // 0x43: counting pattern up to byte 14, then yxzt, bjzt, three frequencies
      {"014300000000", 23, "010343044305430643074308430943a000000000000000"},
      {"015148020000", 4, "015100f4"},
      {"015150020000", 4, "015100ff"},
      {"015157020000", 4, "01510000"},  // absent register reads 0
      {"016148c80000", 3, "014f4b"},
      {"015148020000", 4, "015100c8"},
      {"03614fab0000", 3, "034f4b"},  // any address is answered
      {"01514f020000", 4, "015100ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(pty, c.req, c.len), c.reply) << c.req;

  // Code 0x52 is not simulated: only its first two bytes are taken, the rest
  // is read as the start of the next requests.
  EXPECT_EQ(Ask(pty, "01524802e7c8", 0), "");
  ASSERT_TRUE(sim.WaitOut("<-2/2:e7c8\n"));
  sim.Stop();

  std::string out = sim.Out();
  for (const char* line :
       {"<-4/4:01800180\n", "->3:014f4b\n", "<-4/4:02800170\n", "启停:00000000 -> 10100000\n",
        "频率变更:sxxpl:48  244 -> 200\n", "频率变更:sxxpl:4f  0 -> 171\n", "<-6/6:016148c80000\n",
        "->4:015100c8\n", "<-2/2:0152\n", "<-2/2:4802\n", "<-2/2:e7c8\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The request of another board gets no "->" line after its "<-" line.
  EXPECT_TRUE(std::regex_search(out, std::regex("<-4/4:02800170\n[0-9:.]+ <-6/6:054000000000")));
  // Every console line starts with the time of day in microseconds.
  std::regex line_re("^\\d{2}:\\d{2}:\\d{2}\\.\\d{6} \\S.*$");
  for (const std::string& line : Split(out, '\n')) {
    if (line.empty()) continue;
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
  }
}

TEST(KzbSimulator, ReportedFrequenciesFollowTheSetFrequencyRequests) {
  PtyPair pty;
  Simulator sim("COM2:7", "COM2", pty.slave_path());
  ASSERT_TRUE(sim.WaitOut("模拟7#控制板"));
  EXPECT_EQ(Ask(pty, "0730f4010000", 3), "074f4b");  // 500
  EXPECT_EQ(Ask(pty, "0731f9010000", 3), "074f4b");  // 505: kept as 50
  EXPECT_EQ(Ask(pty, "073288130000", 3), "074f4b");  // 5000
  EXPECT_EQ(Ask(pty, "0736e8030000", 3), "074f4b");  // 1000, not reported
  std::string r = Ask(pty, "074700000000", 23);
  ASSERT_EQ(r.size(), 46u);
  EXPECT_EQ(r.substr(30, 4), "0000");                // yxzt, bjzt
  EXPECT_EQ(r.substr(34), "f401f4018813");           // 500, 500, 5000
  EXPECT_EQ(Ask(pty, "073058020000", 3), "074f4b");  // 600 replaces 500
  EXPECT_EQ(Ask(pty, "074300000000", 23).substr(34), "5802f4018813");
  sim.Stop();
  std::string out = sim.Out();
  EXPECT_NE(out.find("频率变更:sdpl:30  0 -> 50\n"), std::string::npos) << out;
  EXPECT_NE(out.find("频率变更:sdpl:31  0 -> 50\n"), std::string::npos) << out;
  EXPECT_NE(out.find("频率变更:sdpl:32  0 -> 500\n"), std::string::npos) << out;
  EXPECT_NE(out.find("频率变更:sdpl:30  50 -> 60\n"), std::string::npos) << out;
}

TEST(KzbSimulator, ShortAndSplitRequestsAreDropped) {
  PtyPair pty;
  Simulator sim("COM2:1", "COM2", pty.slave_path());
  ASSERT_TRUE(sim.WaitOut("模拟1#控制板"));
  // A request that stops short gets no reply, and changes nothing.
  EXPECT_EQ(Ask(pty, "01614880", 0), "");
  ASSERT_TRUE(sim.WaitOut("<-4/6:016148800000\n")) << sim.Out();
  EXPECT_EQ(Ask(pty, "015148020000", 4), "015100f4");
  // The first byte alone, then the rest after the 100 ms read: the lone byte
  // is logged and dropped, and the rest is not understood.
  pty.Write("01");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(Ask(pty, "800180", 0), "");
  ASSERT_TRUE(sim.WaitOut("<-1/2:8000\n")) << sim.Out();
  sim.Stop();
  std::string out = sim.Out();
  EXPECT_NE(out.find("<-1/2:0100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<-2/2:8001\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("频率变更"), std::string::npos) << out;
  EXPECT_EQ(testing::CountOf(out, "->"), 1u) << out;
}

TEST(KzbSimulator, OptionValues) {
  struct Bad {
    const char* value;
  } bad[] = {{"COM3"},   {"COM3:x"}, {"com3:"},    {"COM:1"},           {"COM3:1:2"}, {"LPT1:1"},
             {"COM0:1"}, {"com0:1"}, {"COM256:1"}, {"COM4294967297:1"}, {"COM01:1"},  {"COM-1:1"}};
  testing::ProcessOptions opts;
  opts.timeout = 10000ms;
  for (const auto& b : bad) {
    auto r =
        testing::RunProcess(testing::TorvaneBin(), {std::string("--start-kzb=") + b.value}, opts);
    EXPECT_EQ(r.status, 1) << b.value;
    EXPECT_EQ(r.out, std::string("无效参数:start-kzb=") + b.value + "\n") << b.value;
    EXPECT_NE(r.err.find("start-kzb"), std::string::npos) << r.err;  // the usage listing
  }

  std::string port;
  uint8_t addr = 0;
  ASSERT_TRUE(ParseKzbArgs("com3:1", &port, &addr));
  EXPECT_EQ(port, "COM3");
  EXPECT_EQ(addr, 1);
  ASSERT_TRUE(ParseKzbArgs("COM12:257", &port, &addr));
  EXPECT_EQ(port, "COM12");
  EXPECT_EQ(addr, 1);  // low 8 bits
  ASSERT_TRUE(ParseKzbArgs("COM2:99999999999999999999", &port, &addr));
  EXPECT_EQ(addr, 255);  // (10^20 - 1) mod 256
  ASSERT_TRUE(ParseKzbArgs("com255:1", &port, &addr));
  EXPECT_EQ(port, "COM255");

  // The accepted lower-case form really plays the board, on the mapped port.
  PtyPair pty;
  Simulator sim("com3:257", "COM3", pty.slave_path());
  ASSERT_TRUE(sim.WaitOut("启动控制板模拟器，连接[COM3]口模拟1#控制板...\n")) << sim.Out();
  EXPECT_EQ(Ask(pty, "01800180", 3), "014f4b");
}

TEST(KzbSimulator, ReopensThePortAfterAHangUp) {
  testing::TempDir dir;
  std::string link = dir.File("com5");
  PtyPair first;
  ASSERT_EQ(::symlink(first.slave_path().c_str(), link.c_str()), 0);
  Simulator sim("COM5:2", "COM5", link);
  EXPECT_EQ(Ask(first, "02800170", 3), "024f4b");

  // The cable is pulled: the read fails, the port is closed, and the open
  // fails until a port is there again, with 2 s between attempts.
  ::unlink(link.c_str());
  first.CloseMaster();
  ASSERT_TRUE(sim.WaitOut("打开串口失败:")) << sim.Out();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(testing::CountOf(sim.Out(), "打开串口失败:"), 1u);
  EXPECT_TRUE(
      std::regex_search(sim.Out(), std::regex("(^|\n)打开串口失败: open [^\n]*com5: No such file")))
      << sim.Out();

  PtyPair second;
  ASSERT_EQ(::symlink(second.slave_path().c_str(), link.c_str()), 0);
  EXPECT_EQ(Ask(second, "02800170", 3), "024f4b");  // answered once reopened
  // The state survives the reconnection.
  EXPECT_EQ(Ask(second, "025148020000", 4), "025100f4");
  sim.Stop();
}

// Faults on purpose, each one certain here so that the bytes are known; each
// injected fault is a console line with the request it hit.
TEST(KzbSimulator, InjectsFaultsOnPurpose) {
  const std::string read40 = "014000000000";
  const std::string reply40 = "010340044005400640074008400940" "0a400b400c400d40";
  struct Case {
    const char* faults;
    const char* note;
    std::string bytes;  // what the master reads, within 150 ms of quiet
  } cases[] = {
      {"echo=1", "故障:echo <-014000000000", read40 + reply40},
      {"before=1", "故障:before <-014000000000", "01" + reply40},
      {"repeat=1", "故障:repeat <-014000000000", reply40 + reply40},
      {"silent=1", "故障:silent <-014000000000", ""},
      {"late=1@400ms", "故障:late 400ms <-014000000000", reply40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    PtyPair pty;
    Simulator sim("COM2:1", "COM2", pty.slave_path(), std::string(c.faults) + ",seed=3");
    ASSERT_TRUE(sim.WaitOut("模拟1#控制板"));
    pty.Write(FromHex(read40));
    if (std::string(c.faults).rfind("late", 0) == 0) {
      EXPECT_EQ(ToHex(pty.ReadUntilQuiet(250ms)), "") << "the reply came before its delay";
    }
    EXPECT_EQ(ToHex(pty.ReadUntilQuiet(600ms)), c.bytes);
    EXPECT_TRUE(sim.WaitOut(c.note)) << sim.Out();
    sim.Stop();
  }
  // Noise after the reply, and a reply cut short: only the lengths are known.
  {
    PtyPair pty;
    Simulator sim("COM2:1", "COM2", pty.slave_path(), "after=1,truncate=1,seed=5");
    ASSERT_TRUE(sim.WaitOut("模拟1#控制板"));
    pty.Write(FromHex(read40));
    const std::string got = ToHex(pty.ReadUntilQuiet(400ms));
    EXPECT_TRUE(sim.WaitOut("故障:truncate ")) << sim.Out();
    EXPECT_TRUE(sim.WaitOut("故障:after ")) << sim.Out();
    EXPECT_GT(got.size(), 2u);
    EXPECT_EQ(got.substr(0, 2), "01");
    sim.Stop();
  }
  // A board that stops answering after 2 requests and comes back after 2 more.
  {
    PtyPair pty;
    Simulator sim("COM2:1", "COM2", pty.slave_path(), "down=2/2");
    ASSERT_TRUE(sim.WaitOut("模拟1#控制板"));
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) got.push_back(Ask(pty, "01800180", 0));
    EXPECT_EQ(got, (std::vector<std::string>{"014f4b", "014f4b", "", "", "014f4b"}));
    EXPECT_TRUE(sim.WaitOut("故障:down <-01800180")) << sim.Out();
    sim.Stop();
  }
}

// -kzb-crc: the fixed-read replies of a board that repeats the code in byte 1
// and ends them with the CRC of their first 21 bytes; other replies as before.
// flip: one bit of the reply, never the address byte.
TEST(KzbSimulator, PlaysABoardWhoseRepliesCarryTheirCrc) {
  PtyPair pty;
  Simulator sim("COM2:1", "COM2", pty.slave_path(), "", {"--kzb-crc"});
  ASSERT_TRUE(sim.WaitOut("模拟1#控制板"));
  for (const char* req : {"014000000000", "014300000000", "014700000000"}) {
    const ByteVec r = FromHex(Ask(pty, req, 23));
    ASSERT_EQ(r.size(), 23u) << req;
    EXPECT_EQ(r[1], FromHex(req)[1]) << req;
    const uint16_t crc = Crc16_rtu_A001(std::span<const uint8_t>(r.data(), 21));
    EXPECT_EQ(r[21] | r[22] << 8, crc) << req;
  }
  EXPECT_EQ(Ask(pty, "01800180", 3), "014f4b");
  EXPECT_EQ(Ask(pty, "015148020000", 4), "015100f4");
  sim.Stop();

  PtyPair line;
  Simulator flips("COM2:1", "COM2", line.slave_path(), "flip=1,seed=9", {"--kzb-crc"});
  ASSERT_TRUE(flips.WaitOut("模拟1#控制板"));
  const ByteVec r = FromHex(Ask(line, "014000000000", 23));
  ASSERT_EQ(r.size(), 23u);
  EXPECT_EQ(r[0], 1);
  int bits = 0;
  for (uint8_t b : r) bits += std::popcount(b);
  const ByteVec clean = [] {
    ByteVec c = FromHex("010340044005400640074008400940" "0a400b400c400d40");
    c[1] = 0x40;
    SetCrc16(c);
    return c;
  }();
  int cleanBits = 0;
  for (uint8_t b : clean) cleanBits += std::popcount(b);
  EXPECT_EQ(std::abs(bits - cleanBits), 1) << ToHex(r);
  EXPECT_TRUE(flips.WaitOut("故障:flip ")) << flips.Out();
  flips.Stop();
}

TEST(KzbSimulator, ReportsAlarmBitsForAWhile) {
  // After one state reply, the next two report alarm bit 0x80; 0x47 counts too.
  PtyPair pty;
  Simulator sim("COM2:1", "COM2", pty.slave_path(), "alarm=80@1/2");
  ASSERT_TRUE(sim.WaitOut("模拟1#控制板"));
  std::vector<std::string> bits;
  for (const char* req : {"014300000000", "014700000000", "014300000000", "014700000000"}) {
    bits.push_back(Ask(pty, req, 23).substr(32, 2));
  }
  EXPECT_EQ(bits, (std::vector<std::string>{"00", "80", "80", "00"}));
  sim.Stop();
}

TEST(KzbSimulator, RefusesAFaultSettingItCannotRead) {
  for (const char* bad : {"late=2", "echo", "down=5", "noise=0.1", "late=0.1@3s", "repeat=-0.1",
                          "alarm=8@1/2", "alarm=80@1", "alarm=zz@1/2"}) {
    auto r = testing::RunProcess(testing::TorvaneBin(),
                                 {"--start-kzb=COM2:1", std::string("--kzb-faults=") + bad},
                                 testing::ProcessOptions().Timeout(5000ms));
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.out.find(std::string("无效参数:kzb-faults=") + bad), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace torvane

// Drive commands published on a real redis-server reach the real master,
// which drives the real simulator over a pty pair. Checked on the master's
// console, on the frames the board received and its own console, and on the
// drive-control log. Boilers 4 and 5 are configured because the drives xhb1
// and xhb3 always belong to l4 and xhb2 to l5. In process: commands that
// arrive while the boiler list is being built wait for it.
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "funcs/text.h"
#include "support/gl_rig.h"
#include "support/master_plant.h"
#include "support/redis_server.h"
#include "updata/redis_link.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"
#include "updata/remote_cmd.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::MasterPlant;
using testing::WaitFor;

// Board 1 first: the port scan's link check is answered only by the
// simulator's own address; fixed reads of any address are answered.
const char* const kIni = R"(start-485 = COM1:1,4,5

[common]
dirData = data/
dirLogs = logs/

[kzb:1]
res40 = 1-, l1_yl:2U
res43 = 15-, l1_yx_ztw:1u, l1_bj_ztw:1u
bpqFc = sb1:40-30-0148-0150, sb2:41-31-0149-0151

[kzb:4]
res40 = 1-, l4_yl:2U
res43 = 15-, l4_yx_ztw:1u, l4_bj_ztw:1u
bpqFc = xhb1:40-30-0148-0150, xhb3:41-31-0149-0151

[kzb:5]
res40 = 1-, l5_yl:2U
res43 = 15-, l5_yx_ztw:1u, l5_bj_ztw:1u
bpqFc = xhb2:40-30-0148-0150
)";

class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    plant_ = std::make_unique<MasterPlant>(kIni, "[formular]\n");
    ASSERT_TRUE(plant_->WaitReady({"l1_yx_ztw", "l4_yx_ztw", "l5_yx_ztw"}))
        << plant_->Diagnostics();
    ASSERT_TRUE(Subscribed(10000ms)) << plant_->Diagnostics();
  }
  bool Subscribed(std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
          return plant_->redis().Command({"PUBSUB", "NUMSUB", "gl_ctrl_req"}) == "gl_ctrl_req\n1";
        },
        timeout);
  }
  void Publish(const std::string& msg) {
    ASSERT_EQ(plant_->redis().Command({"PUBLISH", "gl_ctrl_req", msg}), "1") << msg;
  }
  // The state bytes of the start/stop frames sent to board `addr`, in order.
  std::vector<int> SwitchFrames(int addr) {
    const std::string tx = plant_->TxLog();
    const std::regex re(fmt::format("COM3:{:02x}37([0-9a-f]{{2}})", addr));
    std::vector<int> out;
    for (auto it = std::sregex_iterator(tx.begin(), tx.end(), re); it != std::sregex_iterator();
         ++it) {
      out.push_back(std::stoi((*it)[1].str(), nullptr, 16));
    }
    return out;
  }
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // Console lines of the master from `from` on.
  std::string ConsoleSince(size_t from) {
    std::string out = plant_->MasterOut();
    return from < out.size() ? out.substr(from) : "";
  }
  // The console lines the Redis channel has always written, without the
  // operator's line of each command ("<time> 命令 redis <target> ...").
  static std::string ChannelLines(const std::string& text) {
    std::string out;
    for (const std::string& line : Split(text, '\n')) {
      if (line.empty() || line.find(" 命令 redis ") != std::string::npos) continue;
      out += line + "\n";
    }
    return out;
  }

  std::unique_ptr<MasterPlant> plant_;
};

TEST_F(RemoteCommands, StartStopReachTheBoardsTheTargetNames) {
  // l1_sb1 start, the third field ignored: bit 0x80 (the first drive) set.
  Publish("l1_sb1,start,99");
  ASSERT_TRUE(WaitFor([&] { return SwitchFrames(1).size() == 1; }, 10000ms))
      << plant_->Diagnostics();
  EXPECT_TRUE(SwitchFrames(1)[0] & 0x80);
  // xhb3 belongs to l4 whatever the message names; its bit is 0x40.
  Publish("l1_xhb3,start");
  ASSERT_TRUE(WaitFor([&] { return SwitchFrames(4).size() == 1; }, 10000ms))
      << plant_->Diagnostics();
  EXPECT_TRUE(SwitchFrames(4)[0] & 0x40);
  // xhb2 belongs to l5, named alone or under another boiler.
  Publish("xhb2,stop");
  ASSERT_TRUE(WaitFor([&] { return SwitchFrames(5).size() == 1; }, 10000ms));
  std::this_thread::sleep_for(1100ms);  // past the one-second switching limit
  Publish("l1_xhb2,stop");
  ASSERT_TRUE(WaitFor([&] { return SwitchFrames(5).size() == 2; }, 10000ms));
  for (int state : SwitchFrames(5)) EXPECT_FALSE(state & 0x80);
  // Only the first two "_" parts count: this stops sb1 of l1.
  Publish("l1_sb1_x,stop");
  ASSERT_TRUE(WaitFor([&] { return SwitchFrames(1).size() == 2; }, 10000ms));
  EXPECT_FALSE(SwitchFrames(1)[1] & 0x80);
  // Too soon after the previous switch of the same drive: no frame, no reply.
  Publish("l1_sb1,start");
  Publish("l9_z,stop");  // a marker: its console line shows the start was handled
  ASSERT_TRUE(WaitFor(
      [&] { return plant_->MasterOut().find("Warn:No gl: l9") != std::string::npos; }, 10000ms));
  EXPECT_EQ(SwitchFrames(1).size(), 2u);

  // The simulator saw each frame as a change of its state byte.
  const std::string sim = plant_->SimOut();
  for (int addr : {1, 4, 5}) {
    for (int state : SwitchFrames(addr)) {
      EXPECT_NE(sim.find(fmt::format("-> {:08b}\n", state)), std::string::npos) << state << sim;
    }
  }
  // Start and stop from Redis leave no drive-control record.
  EXPECT_EQ(plant_->PlCsv(), "");
}

TEST_F(RemoteCommands, FrequenciesMalformedCommandsAndARestartedServer) {
  const size_t from = plant_->MasterOut().size();
  const std::string tooLong = "l1_sb1,mbpl,466," + std::string(5000, 'x');
  for (const std::string& msg : std::initializer_list<std::string>{
           "l1_sb1,mbpl,455",          // set frequency, logged as sdpl
           "l1_sb1,mbpl",              // Err:No pl
           "l1_sb1,mbpl,4a",           // Err:invalid pl: 4a
           "l1_sb1,sxpl,+500",         // accepted as 500
           "l1_sb2,xxpl,250,x",        // fourth field ignored
           "l9_xhb2,mbpl,300",         // xhb2 is l5's: logged under l5
           "l1_sb1,xxpl,99999999999",  // Err:invalid pl:
           "l1_sb1,Start",             // ignored without output
           "l1_sb1,sdpl,1",            // ignored without output
           "l1_sb1",                   // no ",": ignored
           "",                         //
           "l9_sb1,stop",              // Warn:No gl: l9
           "sb1,stop",                 // Warn:No gl: (empty code)
           "l1_sb9,stop",              // Warn:No bpq: l1 sb9
           "l4_sb1,mbpl,4a",           // the drive is looked up before the value
           tooLong,                    // refused unread
           "l8_end,stop",              // the last one handled
       }) {
    Publish(msg);
  }
  ASSERT_TRUE(WaitFor(
      [&] { return ConsoleSince(from).find("Warn:No gl: l8\n") != std::string::npos; }, 15000ms))
      << plant_->Diagnostics();
  EXPECT_NE(ConsoleSince(from).find(" 命令 redis l1_sb1 sdpl 455: accepted\n"), std::string::npos)
      << ConsoleSince(from);
  EXPECT_EQ(ChannelLines(ConsoleSince(from)),
            "Err:No pl\n"
            "Err:invalid pl: 4a\n"
            "Err:invalid pl: 99999999999\n"
            "Warn:No gl: l9\n"
            "Warn:No gl: \n"
            "Warn:No bpq: l1 sb9\n"
            "Warn:No bpq: l4 sb1\n"
            "Err:gl_ctrl_req: 命令过长（5016 字节，上限 4096 字节），未执行 / command too long, not carried out: "
            "l1_sb1,mbpl,466," + std::string(48, 'x') + "…(5016 字节)\n"
            "Warn:No gl: l8\n");
  EXPECT_EQ(plant_->PlRecords(), (std::vector<std::string>{
                                     "l1,sb1,sdpl,455",
                                     "l1,sb1,sxpl,500",
                                     "l1,sb2,xxpl,250",
                                     "l5,xhb2,sdpl,300",
                                 }));
  // The frames: set frequency 455 (0x01c7, low byte first) to board 1 on
  // sb1's code, 300 to board 5 on xhb2's; limits as a tenth.
  const std::string tx = plant_->TxLog();
  EXPECT_NE(tx.find("COM3:0130c701"), std::string::npos) << tx;
  EXPECT_NE(tx.find("COM3:05302c01"), std::string::npos) << tx;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string sim = plant_->SimOut();
        return sim.find("频率变更:sdpl:30  0 -> 45\n") != std::string::npos &&
               sim.find("频率变更:sdpl:30  45 -> 30\n") != std::string::npos &&
               sim.find("频率变更:sxxpl:48  244 -> 50\n") != std::string::npos &&
               sim.find("频率变更:sxxpl:51  255 -> 25\n") != std::string::npos;
      },
      5000ms))
      << plant_->SimOut();

  // Commands still arrive after the Redis server went away and came back.
  plant_->redis().Stop();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(plant_->redis().Start());
  ASSERT_TRUE(Subscribed(30000ms)) << plant_->Diagnostics();
  Publish("l1_sb2,mbpl,320");
  EXPECT_TRUE(WaitFor(
      [&] {
        return plant_->PlRecords().size() == 5 && plant_->PlRecords()[4] == "l1,sb2,sdpl,320";
      },
      10000ms))
      << plant_->PlCsv();
  EXPECT_TRUE(
      WaitFor([&] { return plant_->TxLog().find("COM3:01314001") != std::string::npos; }, 10000ms));
}

// The receiver subscribes at once, but commands published while the boilers
// are still being initialised are carried out, in order, once the list is
// there, instead of being dropped as naming no boiler.
TEST(RemoteCommandReceiver, CommandsBeforeTheBoilerListWaitForIt) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  RedisSettings settings;
  settings.addr = server.addr();
  settings.password = server.password();
  testing::GlRig rig;
  RedisClient client(settings, rig.services);
  // The receiver's boilers: a list of this test's, complete once `ready`.
  std::vector<std::shared_ptr<GuoLu>> boilers;
  GlRoster roster(boilers);
  EventLog events(rig.dir.path(), &rig.clock, rig.err);
  DriveLog driveLog(rig.dir.File("pl.csv"), rig.clock, rig.err);
  const CtrlTargets targets{roster, driveLog, events};
  testing::TextSink console;
  std::stop_source stop;
  std::thread receiver([&] { RecvCmd_Redis(client, console.Writer(), targets, stop.get_token()); });
  struct Joiner {
    std::stop_source& stop;
    std::thread& t;
    ~Joiner() {
      stop.request_stop();
      t.join();
    }
  } joiner{stop, receiver};
  ASSERT_TRUE(WaitFor(
      [&] { return server.Command({"PUBSUB", "NUMSUB", "gl_ctrl_req"}) == "gl_ctrl_req\n1"; },
      10000ms));

  ASSERT_FALSE(roster.Ready());
  const std::string tooLong = "l1_sb1,mbpl,466," + std::string(5000, 'x');
  for (const std::string& msg : std::initializer_list<std::string>{"l1_zz,stop", "l1_yy,stop", "l1"}) {
    EXPECT_EQ(server.Command({"PUBLISH", "gl_ctrl_req", msg}), "1") << msg;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(console.text(), "");

  rig.Ini("[kzb:1]\nbpqFc = sb1:40-30-0148-0150\n");
  auto gl = std::make_shared<GuoLu>(1, rig.Context());
  gl->Init();
  boilers = {gl};
  roster.MarkReady();
  EXPECT_TRUE(WaitFor([&] { return console.text().find("yy\n") != std::string::npos; }, 5000ms))
      << console.text();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(console.text(), "Warn:No bpq: l1 zz\nWarn:No bpq: l1 yy\n");
}

}  // namespace
}  // namespace torvane

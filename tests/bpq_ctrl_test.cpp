// Drive control through a real bus master, over a pty cable to the real
// simulator binary, with a real redis-server behind the Redis writer. The
// one-second start/stop limit runs on the boiler's hand-moved clock; the bus
// keeps its real pacing.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "support/gl_rig.h"
#include "support/services_rig.h"
#include "support/pty_board.h"
#include "support/pty_cable.h"
#include "support/redis_server.h"
#include "tx485/tx485_server.h"
#include "updata/redis_out.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::ByteVec;

const char* const kTooOften = "启停过于频繁，请稍后再试";

std::string Msg(const ErrorRef& err) {
  return err ? err->message() : "";
}

class BpqCtrlTest : public ::testing::Test {
 protected:
  BpqCtrlTest()
      : sim_(testing::TorvaneBin(), {"--start-kzb=COM2:1"}, {{"TORVANE_COM2", cable_.board_port()}},
             simDir_.File("out"), simDir_.File("err")) {
    ::setenv("TORVANE_COM7", cable_.master_port().c_str(), 1);
  }
  ~BpqCtrlTest() override { ::unsetenv("TORVANE_COM7"); }

  void SetUp() override {
    ASSERT_TRUE(testing::WaitFor([&] { return SimOut().find("模拟1#控制板") != std::string::npos; },
                                 5000ms))
        << SimOut();
    ASSERT_TRUE(redis_.Start());
    RedisSettings s;
    s.addr = redis_.addr();
    s.db = 3;
    s.password = redis_.password();
    redisRig_.clock.UseRealIntervals();
    client_ = std::make_unique<RedisClient>(s, redisRig_.services);
    out_ = std::make_unique<RedisOut>([this] { return client_.get(); });
    bus_ = std::make_unique<Tx485Server>(SerialConfig{"COM7", 9600, 40ms}, rig_.tx, Clock::Real(),
                                         rig_.debug);
    // a at position 0, position 1 empty, c at 2, d at 3 (its lower limit at
    // sub-address 0x57, which the simulator starts at 0).
    rig_.Ini("[kzb:1]\nbpqFc = a:40-30--, ,c:42-32-0148-0150, d:43-33-0149-0157\n");
    // The rig's services with the bus on the cable and the Redis writer.
    const Services services{rig_.clock, rig_.tx, rig_.err, rig_.debug, rig_.rtd, *bus_, *out_};
    gl_ = std::make_unique<GuoLu>(1, rig_.Context(services));
    gl_->Init();
  }

  void TearDown() override {
    gl_.reset();
    bus_.reset();
    out_.reset();
    client_.reset();
  }

  std::string SimOut() { return testing::ReadFileText(simDir_.File("out")); }
  std::string TxLog() { return testing::ReadFileText(rig_.dir.File("tx.log")); }

  // The master's requests on the cable, as hex, one per frame.
  std::vector<std::string> Frames(uint8_t fc) {
    ByteVec s = cable_.sent();
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < s.size();) {
      const size_t len = s[i + 1] == 0x80 ? 4 : 6;
      ByteVec f(s.begin() + static_cast<long>(i),
                s.begin() + static_cast<long>(std::min(i + len, s.size())));
      if (f[1] == fc) out.push_back(ToHex(f));
      i += len;
    }
    return out;
  }
  // The data byte of every start/stop frame, as hex.
  std::string StartStopBytes() {
    std::string out;
    for (const std::string& f : Frames(0x37)) out += f.substr(4, 2) + " ";
    return out;
  }

  // The key's value in the table and in Redis, with its expiry: 60 s or none.
  void ExpectKey(const std::string& key, const RtdValue& value, bool expiring) {
    SCOPED_TRACE(key);
    EXPECT_EQ(rig_.rtd.Get(key), value);
    ASSERT_TRUE(out_->Flush(3000ms));
    EXPECT_EQ(redis_.Command({"GET", key}), RedisValue(value).text());
    const long ttl = std::stol(redis_.Command({"TTL", key}));
    if (expiring) {
      EXPECT_GT(ttl, 0);
      EXPECT_LE(ttl, 60);
    } else {
      EXPECT_EQ(ttl, -1);
    }
  }

  void Yxztw(RtdValue v) { rig_.rtd.Set("l1_yx_ztw", v); }
  void Bjztw(RtdValue v) { rig_.rtd.Set("l1_bj_ztw", v); }

  testing::TempDir simDir_;
  testing::PtyCable cable_;
  testing::ChildProcess sim_;
  testing::RedisServer redis_;
  testing::ServicesRig redisRig_;  // the Redis client's clock and logs
  std::unique_ptr<RedisClient> client_;
  std::unique_ptr<RedisOut> out_;
  testing::GlRig rig_;
  std::unique_ptr<Tx485Server> bus_;
  std::unique_ptr<GuoLu> gl_;
};

TEST_F(BpqCtrlTest, OneStartOrStopPerDrivePerSecond) {
  Yxztw(0x85);
  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    bool start;
    const char* drive;
    const char* err;
  } steps[] = {
      {0ms, false, "a", ""},
      {500ms, true, "a", kTooOften},
      {500ms, true, "a", kTooOften},  // the refusal started a further second
      {1000ms, true, "a", ""},
      {0ms, false, "c", ""},  // another drive has its own second
      {1000ms, true, "c", ""},
      // An unknown code is refused by name, and still counts for the limit.
      {0ms, true, "zz", "无此设备:zz"},
      {500ms, false, "zz", kTooOften},
      {1000ms, false, "zz", "无此设备:zz"},
  };
  for (const Step& s : steps) {
    rig_.clock.Advance(s.after);
    ErrorRef err = s.start ? gl_->StartDev(s.drive) : gl_->StopDev(s.drive);
    EXPECT_EQ(Msg(err), s.err) << (s.start ? "start " : "stop ") << s.drive;
  }
  // 0x85 with a's bit 0x80 cleared and set, c's bit 0x20 cleared and set.
  EXPECT_EQ(StartStopBytes(), "05 85 85 a5 ");
  EXPECT_FALSE(gl_->GetBpq("a")->anzt_stopped);
  EXPECT_FALSE(gl_->GetBpq("c")->anzt_stopped);

  // Without a decoded running-state byte nothing is sent.
  rig_.clock.Advance(5s);
  Yxztw(std::string("-X-"));
  EXPECT_EQ(Msg(gl_->StopDev("a")), "TxErr:stopWithNoYxzt");
  EXPECT_EQ(Msg(gl_->StartDev("d")), "TxErr:stopWithNoYxzt");
  EXPECT_EQ(StartStopBytes(), "05 85 85 a5 ");
  EXPECT_FALSE(gl_->GetBpq("a")->anzt_stopped);
}

TEST_F(BpqCtrlTest, MasksLogLinesTableAndRedis) {
  Yxztw(0x85);
  ASSERT_EQ(gl_->StartDev("c"), nullptr);
  EXPECT_FALSE(gl_->GetBpq("c")->anzt_stopped);
  ExpectKey("l1_c_stoped", false, true);
  ASSERT_EQ(gl_->StopDev("a"), nullptr);
  EXPECT_TRUE(gl_->GetBpq("a")->anzt_stopped);
  ExpectKey("l1_a_stoped", true, true);

  // The stop of a carries the start of c, which no state read has shown yet.
  std::vector<std::string> sent;
  for (const std::string& f : Frames(0x37)) sent.push_back(f.substr(0, 8));
  EXPECT_EQ(sent, (std::vector<std::string>{"0137a500", "01372500"}));
  const std::string sim = SimOut();
  EXPECT_NE(sim.find("启停:00000000 -> 10100101\n"), std::string::npos) << sim;
  EXPECT_NE(sim.find("启停:10100101 -> 00100101\n"), std::string::npos) << sim;
  const std::string log = TxLog();
  EXPECT_NE(log.find("08:30:05.000 start 2.c:85,20,a5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("08:30:05.000 stop 0.a:a5,80,7f,25\n"), std::string::npos) << log;
}

TEST_F(BpqCtrlTest, SetFrequencies) {
  // Stored and sent; no pending record for a drive not running.
  ASSERT_EQ(gl_->SetBpqSdpl("a", 5000), nullptr);
  EXPECT_EQ(gl_->GetBpq("a")->sdpl, 5000);
  ExpectKey("l1_a_sdpl", 5000, false);
  ASSERT_EQ(Frames(0x30).size(), 1u);
  EXPECT_EQ(Frames(0x30)[0].substr(0, 8), "01308813");
  EXPECT_EQ(rig_.pending.Size(), 0u);
  EXPECT_NE(SimOut().find("频率变更:sdpl:30  0 -> 500\n"), std::string::npos) << SimOut();
  EXPECT_NE(TxLog().find("sdpl l1_a_sdpl false true\n"), std::string::npos) << TxLog();

  // Running: the request stays pending; once the drive stops, a new request
  // is sent but stores no record, and the earlier one stays.
  Yxztw(0x80);
  gl_->ParseStopWarnFlag();
  ASSERT_EQ(gl_->SetBpqSdpl("a", 4500), nullptr);
  auto rec = rig_.pending.Get("l1_a_sdpl");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->gl_addr, 1);
  EXPECT_EQ(rec->bpq_sbdm, "a");
  EXPECT_EQ(rec->bpq_fc, 0x30);
  EXPECT_EQ(rec->mbpl, 4500);
  EXPECT_EQ(rec->chg_time, rig_.clock.Now());
  EXPECT_FALSE(rec->last_tx_time.has_value());
  Yxztw(0x00);
  gl_->ParseStopWarnFlag();
  ASSERT_EQ(gl_->SetBpqSdpl("a", 3000), nullptr);
  EXPECT_EQ(rig_.pending.Get("l1_a_sdpl")->mbpl, 4500);
  EXPECT_EQ(rig_.pending.Size(), 1u);
  EXPECT_EQ(Frames(0x30).size(), 3u);
  ExpectKey("l1_a_sdpl", 3000, false);

  // Limits: a tenth of the frequency in one byte.
  ASSERT_EQ(gl_->SetBpqSxpl("c", 5000), nullptr);
  ASSERT_EQ(gl_->SetBpqSxpl("d", 4995), nullptr);
  ASSERT_EQ(gl_->SetBpqXxpl("d", 2550), nullptr);
  std::vector<std::string> writes;
  for (const std::string& f : Frames(0x61)) writes.push_back(f.substr(0, 8));
  EXPECT_EQ(writes, (std::vector<std::string>{"016148f4", "016149f3", "016157ff"}));
  const std::string sim = SimOut();
  EXPECT_NE(sim.find("频率变更:sxxpl:49  244 -> 243\n"), std::string::npos) << sim;
  EXPECT_NE(sim.find("频率变更:sxxpl:57  0 -> 255\n"), std::string::npos) << sim;
  EXPECT_EQ(gl_->GetBpq("d")->sxpl, 4995);
  EXPECT_EQ(gl_->GetBpq("d")->xxpl, 2550);
  ExpectKey("l1_c_sxpl", 5000, false);
  ExpectKey("l1_d_sxpl", 4995, false);
  ExpectKey("l1_d_xxpl", 2550, false);
  EXPECT_NE(rig_.debugText.text().find("SetBpqSxpl... c 5000\n"), std::string::npos);

  // A drive without the register keeps the value and sends nothing.
  ErrorRef err = gl_->SetBpqSxpl("a", 4000);
  EXPECT_NE(Msg(err).find("a"), std::string::npos) << Msg(err);
  EXPECT_NE(Msg(err).find("上限"), std::string::npos) << Msg(err);
  err = gl_->SetBpqXxpl("a", 1000);
  EXPECT_NE(Msg(err).find("下限"), std::string::npos) << Msg(err);
  EXPECT_EQ(gl_->GetBpq("a")->sxpl, 4000);
  ExpectKey("l1_a_sxpl", 4000, false);
  ExpectKey("l1_a_xxpl", 1000, false);
  EXPECT_EQ(Frames(0x61).size(), 3u);

  // An unknown drive changes nothing.
  EXPECT_EQ(Msg(gl_->SetBpqSdpl("zz", 100)), "无此设备:zz");
  EXPECT_EQ(Msg(gl_->SetBpqXxpl("zz", 100)), "无此设备:zz");
  EXPECT_FALSE(rig_.rtd.Get("l1_zz_sdpl").has_value());
  EXPECT_FALSE(rig_.rtd.Get("l1_zz_xxpl").has_value());
}

// A set or lower-limit frequency above the drive's upper limit, or any
// negative one, is refused before anything is stored or sent: the limit is
// [kzb:N] sxplDefault until the board's own is read, then the board's. A
// record of pl.csv beyond the limit is reported at the start and not taken.
TEST_F(BpqCtrlTest, FrequenciesBeyondTheUpperLimitAreRefused) {
  testing::WriteFileText(rig_.dir.File("pl.csv"),
                         "2019-10-26 08:00:00,l1,c,sdpl,3000\n"
                         "2019-10-26 08:01:00,l1,c,sdpl,35500\n"
                         "2019-10-26 08:02:00,l1,d,xxpl,-20\n");
  rig_.Ini("[kzb:1]\nbpqFc = a:40-30--, ,c:42-32-0148-0150, d:43-33-0149-0157\n"
           "sxplDefault = 4000\n");
  const Services services{rig_.clock, rig_.tx, rig_.err, rig_.debug, rig_.rtd, *bus_, *out_};
  gl_ = std::make_unique<GuoLu>(1, rig_.Context(services));
  gl_->Init();
  EXPECT_EQ(gl_->GetBpq("c")->sdpl, 3000);
  EXPECT_EQ(gl_->GetBpq("d")->xxpl, 0);
  for (const std::string& said : {rig_.errText.text(), rig_.console.text()}) {
    EXPECT_NE(said.find("l1 c 的记录: 设定频率 35500 超过上限 4000，未发送"), std::string::npos)
        << said;
    EXPECT_NE(said.find("l1 d 的记录: 下限频率 -20 不能为负，未发送"), std::string::npos) << said;
  }

  struct Case {
    const char* item;
    int32_t pl;
    std::string refusal;  // empty: carried out
  };
  const auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.item, c.pl));
      const std::string item = c.item;
      const size_t frames = Frames(0x30).size() + Frames(0x32).size() + Frames(0x61).size();
      const std::optional<RtdValue> before = rig_.rtd.Get("l1_c_" + item);
      EXPECT_EQ(Msg(gl_->CheckFreq(item, "c", c.pl)), c.refusal);
      // The operation refuses the same values, storing and sending nothing.
      const ErrorRef err = item == "sdpl"   ? gl_->SetBpqSdpl("c", c.pl)
                           : item == "xxpl" ? gl_->SetBpqXxpl("c", c.pl)
                                            : gl_->SetBpqSxpl("c", c.pl);
      EXPECT_EQ(Msg(err), c.refusal);
      const size_t after = Frames(0x30).size() + Frames(0x32).size() + Frames(0x61).size();
      if (c.refusal.empty()) {
        EXPECT_EQ(after, frames + 1);
        EXPECT_EQ(rig_.rtd.Get("l1_c_" + item), RtdValue(c.pl));
      } else {
        EXPECT_EQ(after, frames);
        EXPECT_EQ(rig_.rtd.Get("l1_c_" + item), before);
      }
    }
  };
  // The board's limit not read yet: the configured one.
  run({{"sdpl", 4000, ""},
       {"sdpl", 4001, "设定频率 4001 超过上限 4000，未执行"},
       {"sdpl", -1, "设定频率 -1 不能为负，未执行"},
       {"xxpl", 4010, "下限频率 4010 超过上限 4000，未执行"},
       {"xxpl", 2000, ""},
       {"sxpl", -10, "上限频率 -10 不能为负，未执行"}});
  // The limit reads of a pass: c's upper limit reads 5000 from the board.
  for (int i = 0; i < 6 && gl_->GetBpq("c")->sxplRead < 0; ++i) gl_->DoTx_NextFc51();
  ASSERT_EQ(gl_->GetBpq("c")->sxplRead, 5000);
  EXPECT_EQ(gl_->UpperLimit(*gl_->GetBpq("c")), 5000);
  EXPECT_EQ(gl_->UpperLimit(*gl_->GetBpq("a")), 4000);  // no register: never read
  run({{"sdpl", 4500, ""},
       {"sdpl", 5001, "设定频率 5001 超过上限 5000，未执行"},
       {"sxpl", 6000, ""}});  // an upper limit is not held to itself
}

TEST_F(BpqCtrlTest, TransportErrors) {
  Yxztw(0x85);
  sim_.Stop();  // the board is gone
  EXPECT_EQ(gl_->StopDev("c"), ErrTxResSize);
  EXPECT_FALSE(gl_->GetBpq("c")->anzt_stopped);
  EXPECT_EQ(rig_.rtd.Get("l1_c_stoped"), RtdValue(false));  // the seed, unchanged

  // The set frequency is kept, with its pending record, to be sent again.
  Yxztw(0x40);  // c is the second drive in slot order
  gl_->ParseStopWarnFlag();
  EXPECT_EQ(gl_->SetBpqSdpl("c", 2000), ErrTxResSize);
  EXPECT_EQ(gl_->GetBpq("c")->sdpl, 2000);
  ExpectKey("l1_c_sdpl", 2000, false);
  ASSERT_TRUE(rig_.pending.Get("l1_c_sdpl").has_value());
  EXPECT_EQ(rig_.pending.Get("l1_c_sdpl")->mbpl, 2000);
  EXPECT_EQ(gl_->SetBpqSxpl("c", 4000), ErrTxResSize);
  ExpectKey("l1_c_sxpl", 4000, false);
}

// Flags by slot order: c at position 2 takes bit 0x40 here, while start and
// stop use 0x80 >> id, that is 0x20.
TEST_F(BpqCtrlTest, RunningAndAlarmFlags) {
  gl_->ParseStopWarnFlag();  // no running-state byte yet: nothing changes
  EXPECT_FALSE(rig_.rtd.Get("l1_a_runing").has_value());

  struct Case {
    const char* name;
    RtdValue yx;
    std::optional<RtdValue> bj;
    bool running[3], warning[3];  // a, c, d
  } cases[] = {
      {"no alarm byte", 0x40, std::nullopt, {false, true, false}, {false, false, false}},
      {"alarms", 0xa0, 0xc0, {true, false, true}, {true, true, false}},
      {"alarm byte marked", 0x1e0, std::string("-X-"), {true, true, true}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Yxztw(c.yx);
    if (c.bj) Bjztw(*c.bj);
    EXPECT_EQ(gl_->GetBpqYxztw(),
              std::make_pair(static_cast<uint8_t>(std::get<int32_t>(c.yx)), true));
    gl_->ParseStopWarnFlag();
    const char* drives[3] = {"a", "c", "d"};
    for (int i = 0; i < 3; ++i) {
      auto b = gl_->GetBpq(drives[i]);
      const std::string p = std::string("l1_") + drives[i];
      EXPECT_EQ(b->yxztw_running, c.running[i]) << drives[i];
      EXPECT_EQ(b->yxztw_warnning, c.warning[i]) << drives[i];
      ExpectKey(p + "_runing", c.running[i], true);
      ExpectKey(p + "_stoped", !c.running[i], true);
      ExpectKey(p + "_warning", c.warning[i], true);
    }
  }
  EXPECT_EQ(gl_->GetBpqBjztw(), std::make_pair(uint8_t{0}, false));
}

TEST_F(BpqCtrlTest, RacingStartsSendOneFrame) {
  Yxztw(0x85);
  for (int round = 0; round < 4; ++round) {
    rig_.clock.Advance(1s);
    const bool start = round % 2 == 0;
    const size_t before = Frames(0x37).size();
    std::latch go(2);
    ErrorRef errs[2];
    auto run = [&](int i) {
      go.arrive_and_wait();
      errs[i] = start ? gl_->StartDev("c") : gl_->StopDev("c");
    };
    std::thread t0(run, 0), t1(run, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(Frames(0x37).size(), before + 1) << round;
    EXPECT_EQ((errs[0] == nullptr) + (errs[1] == nullptr), 1) << round;
    EXPECT_EQ(Msg(errs[0]) + Msg(errs[1]), kTooOften) << round;
  }
  EXPECT_EQ(testing::WaitFor(
                [&] {
                  const std::string s = SimOut();
                  size_t n = 0;
                  for (size_t p = s.find("启停:"); p != std::string::npos;
                       p = s.find("启停:", p + 1))
                    ++n;
                  return n == 4;
                },
                2000ms),
            true)
      << SimOut();
}

// Reloads that change a drive's registers swap its object (its state
// copied over) while commands run: whatever a command changed is in the
// object polling uses afterwards, however the two interleave.
TEST_F(BpqCtrlTest, CommandsDuringReloadsKeepTheirChange) {
  Yxztw(0x85);
  IniFile defs[2];
  ASSERT_EQ(defs[0].LoadText("[kzb:1]\nbpqFc = a:40-30--, ,c:42-32-0148-0150, d:43-33-0149-0157\n",
                             "torvane.ini"),
            nullptr);
  ASSERT_EQ(defs[1].LoadText("[kzb:1]\nbpqFc = a:40-30--, ,c:42-32-0148-0151, d:43-33-0149-0157\n",
                             "torvane.ini"),
            nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  // The polling thread's part: one reload after the other.
  std::thread reloads([&] {
    for (int n = 0; !done; ++n) {
      gl_->ApplyDefs(gl_->ReadDefs(defs[n % 2]));
      ++swaps;
    }
  });
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    rig_.clock.Advance(1s);
    const bool start = round % 2 == 0;
    ASSERT_EQ(start ? gl_->StartDev("c") : gl_->StopDev("c"), nullptr);
    EXPECT_EQ(gl_->GetBpq("c")->anzt_stopped, !start);
    ASSERT_EQ(gl_->SetBpqSdpl("c", 3000 + round), nullptr);
    EXPECT_EQ(gl_->GetBpq("c")->sdpl, 3000 + round);
    ASSERT_EQ(gl_->SetBpqSxpl("c", 4000 + round), nullptr);
    EXPECT_EQ(gl_->GetBpq("c")->sxpl, 4000 + round);
  }
  done = true;
  reloads.join();
  EXPECT_GT(swaps.load(), 6);
}

// Starts and stops of different drives between two state reads: each frame
// carries what the service commanded for the other drives, until a state
// read reports it; a read that reports otherwise leaves the command standing.
TEST_F(BpqCtrlTest, OtherDrivesKeepTheirCommandedBitsUntilConfirmed) {
  struct Step {
    const char* what;           // "start x", "stop x", or "read" of the state byte
    int yx;                     // the decoded running-state byte from here on
    const char* frame;          // the start/stop byte sent, hex; "" for a read
    std::pair<int, int> after;  // commanded bits awaiting confirmation: mask, values
  } steps[] = {
      {"start a", 0x00, "80", {0x80, 0x80}},
      {"start c", 0x00, "a0", {0xa0, 0xa0}},  // a stays on
      {"read", 0x00, "", {0xa0, 0xa0}},       // a read from before the starts: nothing confirmed
      {"stop d", 0x00, "a0", {0xb0, 0xa0}},
      {"read", 0x80, "", {0x20, 0x20}},       // a and d's stop confirmed; c still awaited
      {"read", 0xa0, "", {0x00, 0x00}},       // c confirmed
      {"start d", 0x20, "30", {0x10, 0x10}},  // a stopped on the board since: as decoded
      {"read", 0x30, "", {0x00, 0x00}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    rig_.clock.Advance(1s);
    Yxztw(st.yx);
    const std::string what = st.what;
    if (what == "read") {
      gl_->ParseStopWarnFlag();
    } else {
      const std::string drive = what.substr(what.find(' ') + 1);
      const size_t before = Frames(0x37).size();
      ASSERT_EQ(what[2] == 'a' ? gl_->StartDev(drive) : gl_->StopDev(drive), nullptr);
      ASSERT_EQ(Frames(0x37).size(), before + 1);
      EXPECT_EQ(Frames(0x37).back().substr(4, 2), st.frame);
    }
    const auto [mask, bits] = gl_->CommandedBits();
    EXPECT_EQ(mask, st.after.first);
    EXPECT_EQ(bits & mask, st.after.second);
  }
}

}  // namespace
}  // namespace torvane

// The fixed read and the polling steps of one boiler against a scripted
// board on a pty pair: failure counting and disconnection markers, formulas
// and the thermocouple conversion, limit-register passes, pending set
// frequencies and their confirmation.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "funcs/frames.h"
#include "funcs/tx_errors.h"
#include "gl/guolu.h"
#include "rdoReader/rdo.h"
#include "support/fake_clock.h"
#include "support/gl_rig.h"
#include "support/pty_board.h"
#include "support/test_util.h"
#include "tx485/tx485_server.h"
#include "updata/redis_out.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::ByteVec;
using testing::FromHex;
using testing::PtyPair;
using testing::ScriptedBoard;

// A 23-byte fixed-read reply of board `addr`: byte i = `fill` + i, with the
// given bytes placed from offset 1.
ByteVec FixReply(uint8_t addr, const std::string& from1_hex = "") {
  ByteVec r(kFixReadReplyLen, 0);
  r[0] = addr;
  for (size_t i = 1; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i);
  ByteVec head = FromHex(from1_hex);
  for (size_t i = 0; i < head.size() && i + 1 < r.size(); ++i) r[i + 1] = head[i];
  return r;
}

const char* const kIni = R"(
[formular]
l1_yl = *10
l1_lt_wd = *10
l1_raw_wd =
[kzb:1]
res40 = 1-, l1_yl:2U, l1_yx_ztw:1u, 2, l1_lt_wd:2U, l1_gl_wd:2U, l1_gs_wd:2U
res41 = 1-, l1_ll:2U
res43 = 15-, l1_yx_ztw:1u, l1_bj_ztw:1u, l1_xhb1_pl:2u, l1_xhb2_pl:2u
rdoDats = l1_lt_wd, l1_gl_wd
bpqFc = xhb1:40-30-0148-0150, xhb2:41-31--
)";

class PollingTest : public ::testing::Test {
 protected:
  PollingTest() : redis_([] { return nullptr; }) {
    ::setenv("TORVANE_COM7", pty_.slave_path().c_str(), 1);
    bus_ = std::make_unique<Tx485Server>(SerialConfig{"COM7", 9600, 40ms}, rig_.tx, Clock::Real(),
                                         rig_.debug);
  }
  ~PollingTest() override { ::unsetenv("TORVANE_COM7"); }

  GuoLu& MakeBoiler(const std::string& ini_text = kIni) {
    rig_.Ini(ini_text);
    // The rig's services with the bus on the pty and a Redis writer.
    const Services services{rig_.clock, rig_.tx, rig_.err, rig_.debug, rig_.rtd, *bus_, redis_};
    gl_ = std::make_unique<GuoLu>(1, rig_.Context(services));
    gl_->Init();
    return *gl_;
  }

  std::string Table(const std::string& key) {
    auto v = rig_.rtd.Get(key);
    if (!v) return "<none>";
    std::string out;
    AppendJsonValue(out, *v);
    return out;
  }

  std::string TxLog() { return testing::ReadFileText(rig_.dir.File("tx.log")); }

  testing::GlRig rig_;
  Rtd& rtd_ = rig_.rtd;
  SdplTable& pending_ = rig_.pending;
  Formulars& formulas_ = rig_.formulas;
  testing::FakeClock& clock_ = rig_.clock;
  RedisOut redis_;
  PtyPair pty_;
  std::unique_ptr<Tx485Server> bus_;
  std::unique_ptr<GuoLu> gl_;
};

ScriptedBoard::Action Answer(ByteVec bytes) {
  return {std::move(bytes)};
}

TEST_F(PollingTest, FixedReadRecordsDecodesAndCorrects) {
  GuoLu& gl = MakeBoiler();
  // yl = 0x000c, lt_wd = 0x0fa0 (4000 uV * 10 = 40000 -> thermocouple),
  // gl_wd = thermocouple without a formula.
  std::atomic<int> mode{0};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    if (mode == 1) return {};  // silent
    if (mode == 2) return Answer(FixReply(2));
    return Answer(FixReply(req[0], "000c85aabb0190000700aa"));
  });

  auto [values, err] = bus_->tx_FixRead(1, 0x40, 3000, &gl, rtd_);
  ASSERT_EQ(err, nullptr);
  auto num = [&](const std::string& k) {
    auto it = values.find(k);
    return it == values.end() ? -999999 : std::get<int32_t>(it->second);
  };
  EXPECT_EQ(num("l1_yl"), 120);
  EXPECT_EQ(num("l1_yl:0"), 12);
  EXPECT_EQ(values.count("l1_yl:1"), 0u);
  EXPECT_EQ(num("l1_lt_wd:0"), 400);
  EXPECT_EQ(num("l1_lt_wd:1"), 4000);
  EXPECT_EQ(num("l1_lt_wd"), CalcRdoWd(rig_.thermocouples, 4000));
  EXPECT_EQ(num("l1_gl_wd"), 7);  // a thermocouple value without a formula stays as decoded
  EXPECT_EQ(values.count("l1_gl_wd:0"), 0u);
  EXPECT_EQ(num("l1_yx_ztw"), 0x85);
  EXPECT_EQ(ToHex(board.requests()[0].bytes).substr(0, 8), "0140b80b");  // 3000 low byte first
  EXPECT_EQ(Table("l1_f40_res"), "\"" + ToHex(FixReply(1, "000c85aabb0190000700aa")) + "\"");
  EXPECT_NE(Table("l1_f40_rtime"), "<none>");
  EXPECT_EQ(Table("com"), "\"COM7\"");
  EXPECT_EQ(Table("comReadTimeout"), "\"40ms\"");

  // A silent board: the exchange is recorded, "com" untouched.
  rtd_.Set("com", "before");
  mode = 1;
  std::tie(values, err) = bus_->tx_FixRead(1, 0x43, 0, &gl, rtd_);
  EXPECT_EQ(err, ErrTxResSize);
  EXPECT_EQ(Table("l1_f43_res"), "\"\"");
  EXPECT_NE(Table("l1_f43_rtime"), "<none>");
  EXPECT_EQ(Table("com"), "\"before\"");

  // Another board's 23 bytes.
  mode = 2;
  std::tie(values, err) = bus_->tx_FixRead(1, 0x40, 0, &gl, rtd_);
  EXPECT_EQ(err, ErrTxAddrNotMatch);
  EXPECT_EQ(Table("l1_f40_res"), "\"" + ToHex(FixReply(2)) + "\"");

  // A block without a header fails with the decoder's text.
  mode = 0;
  std::tie(values, err) = bus_->tx_FixRead(1, 0x42, 0, &gl, rtd_);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("数据项格式错误"), std::string::npos);
  EXPECT_TRUE(values.empty());
}

TEST_F(PollingTest, FailuresCountThenMarkUntilOneSuccess) {
  GuoLu& gl = MakeBoiler();
  std::atomic<bool> silent{false};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    if (silent) return {};
    return Answer(FixReply(req[0], "000c85aabb0190000700aa"));
  });
  auto read40 = [&] {
    gl.jsqFc40 = 0;
    gl.DoTx_NextFc40();
  };
  read40();
  ASSERT_EQ(Table("l1_yl"), "120");
  ASSERT_EQ(Table("l1_yx_ztw"), "133");

  silent = true;
  for (int i = 1; i <= 5; ++i) read40();
  EXPECT_EQ(gl.txErrTimes, 5);
  EXPECT_EQ(Table("l1_yl"), "120") << "five failures only count";
  read40();
  EXPECT_EQ(Table("l1_yl"), "\"-X-\"");
  EXPECT_EQ(Table("l1_lt_wd"), "\"-X-\"");
  EXPECT_EQ(Table("l1_yx_ztw"), "133") << "state bytes keep their values";
  EXPECT_EQ(Table("d04"), "-17494") << "unnamed items are not marked";
  EXPECT_NE(TxLog().find("TxErr:l1,40:TxSize:响应字节数不足\n"), std::string::npos);

  silent = false;
  read40();
  EXPECT_EQ(gl.txErrTimes, 0);
  EXPECT_EQ(Table("l1_yl"), "120");
  EXPECT_EQ(gl.jsqFc40, 1);
}

TEST_F(PollingTest, StoppedDriveAndCodeWithoutDriveCarryZero) {
  GuoLu& gl = MakeBoiler();
  ScriptedBoard board(pty_, [](const ByteVec& req) { return Answer(FixReply(req[0])); });
  auto drive = gl.GetBpq("xhb1");
  drive->sdpl = 3000;
  gl.DoTx_NextFc40();  // 0x40: xhb1 running
  drive->anzt_stopped = true;
  gl.jsqFc40 = 0;
  gl.DoTx_NextFc40();  // 0x40: xhb1 stopped by command
  gl.jsqFc40 = 2;
  gl.DoTx_NextFc40();  // 0x42: no drive
  auto reqs = board.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(ToHex(reqs[0].bytes).substr(0, 8), "0140b80b");
  EXPECT_EQ(ToHex(reqs[1].bytes).substr(0, 8), "01400000");
  EXPECT_EQ(ToHex(reqs[2].bytes).substr(0, 8), "01420000");
}

TEST_F(PollingTest, LimitReadsFailOnceThenPassAndPause) {
  GuoLu& gl = MakeBoiler();
  ASSERT_EQ(*gl.tx50CmdLst, (std::vector<std::string>{"xhb1:sxpl", "xhb1:xxpl"}));
  std::atomic<int> upper_reads{0};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    if (req[2] == 0x48 && upper_reads++ == 0) return {};  // the first upper read goes unanswered
    return Answer(FromHex(req[2] == 0x48 ? "015100f4" : "015100ff"));
  });
  gl.DoTx_NextFc51();
  EXPECT_EQ(gl.tx50CmdErr.count("xhb1:sxpl"), 1u);
  EXPECT_EQ(gl.tx50CmdIdx, 0) << "tried again next cycle";
  gl.DoTx_NextFc51();
  EXPECT_TRUE(gl.tx50CmdErr.empty());
  EXPECT_EQ(Table("l1_xhb1_sxpl"), "5000");
  EXPECT_EQ(gl.GetBpq("xhb1")->sxpl.load(), 5000);
  gl.DoTx_NextFc51();
  EXPECT_EQ(Table("l1_xhb1_xxpl"), "2550");
  EXPECT_EQ(gl.tx50CmdIdx, 0) << "the pass ended";
  ASSERT_TRUE(gl.tx50CmdLastTime.has_value());

  const size_t before = board.requests().size();
  gl.DoTx_NextFc51();  // within 600 s: nothing
  EXPECT_EQ(board.requests().size(), before);
  clock_.Advance(601s);
  gl.DoTx_NextFc51();
  EXPECT_EQ(board.requests().size(), before + 1);
}

TEST_F(PollingTest, PendingFrequenciesAlternateAndAreConfirmed) {
  GuoLu& gl = MakeBoiler();
  std::atomic<uint8_t> reported_lo{0};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    if (req[1] == 0x43) {
      ByteVec r = FixReply(req[0]);
      r[15] = 0xC0;
      r[16] = 0x00;
      r[17] = reported_lo;  // l1_xhb1_pl, low byte first
      r[18] = 0x0b;
      return Answer(r);
    }
    return Answer(FromHex("014f4b"));
  });
  for (auto name : {"xhb1", "xhb2"}) gl.GetBpq(name)->yxztw_running = true;
  ASSERT_EQ(gl.SetBpqSdpl("xhb1", 3000), nullptr);
  ASSERT_EQ(gl.SetBpqSdpl("xhb2", 2000), nullptr);
  ASSERT_EQ(pending_.Size(), 2u);

  std::vector<uint8_t> codes;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) clock_.Advance(600ms);
    const size_t n = board.requests().size();
    gl.DoTx_NextFc51();
    auto reqs = board.requests();
    ASSERT_EQ(reqs.size(), n + 1);
    codes.push_back(reqs.back().bytes[1]);
  }
  // Never re-sent first (in either order), then the one sent longer ago.
  EXPECT_NE(codes[0], codes[1]);
  EXPECT_EQ(codes[2], codes[0]);
  EXPECT_EQ(codes[3], codes[1]);

  // Within a second of the last re-send the step reads a limit instead.
  gl.DoTx_NextFc51();
  EXPECT_EQ(board.requests().back().bytes[1], 0x51);

  // The board reports 0x0bb7 = 2999: no confirmation; then 0x0bb8 = 3000.
  reported_lo = 0xb7;
  gl.jsqFc40 = 3;
  gl.DoTx_NextFc40();
  EXPECT_EQ(pending_.Size(), 2u);
  reported_lo = 0xb8;
  gl.jsqFc40 = 3;
  gl.DoTx_NextFc40();
  EXPECT_FALSE(pending_.Get("l1_xhb1_sdpl").has_value());
  EXPECT_TRUE(pending_.Get("l1_xhb2_sdpl").has_value());
  // The state byte 0xC0 set both drives running.
  EXPECT_EQ(Table("l1_xhb2_runing"), "true");
  EXPECT_EQ(Table("l1_xhb2_stoped"), "false");
}

TEST_F(PollingTest, BoilerWithoutLimitRegistersStillResends) {
  GuoLu& gl = MakeBoiler("[kzb:1]\nbpqFc = a:40-30--\n");
  ASSERT_TRUE(gl.tx50CmdLst->empty());
  ScriptedBoard board(pty_, [](const ByteVec&) { return Answer(FromHex("014f4b")); });
  gl.GetBpq("a")->yxztw_running = true;
  ASSERT_EQ(gl.SetBpqSdpl("a", 2500), nullptr);
  gl.DoTx_NextFc51();
  auto reqs = board.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(ToHex(reqs[1].bytes).substr(0, 8), "0130c409");
}

// A board that misbehaves on about 30 % of the fixed reads. Byte 1 of each
// reply is the code it answers and bytes 2-3 the number of the request, so a
// value stored under the wrong name or for the wrong exchange shows.
TEST_F(PollingTest, AMisbehavingBoardNeverGetsAWrongValueStored) {
  std::string ini = "[kzb:1]\n";
  for (int c = 0x40; c <= 0x47; ++c) {
    ini += fmt::format("res{0:02x} = 1-, l1_c{0:02x}:1u, l1_n{0:02x}:2U\n", c);
  }
  GuoLu& gl = MakeBoiler(ini);
  enum Kind { kLate = 2, kRepeated = 5, kEchoed = 8, kNoise = 11 };
  std::atomic<int> serial{-1};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    const int n = ++serial;
    ByteVec reply = FixReply(req[0]);
    reply[1] = req[1];
    reply[2] = static_cast<uint8_t>(n >> 8);
    reply[3] = static_cast<uint8_t>(n & 0xFF);
    ScriptedBoard::Action a{reply};
    switch (n % 13) {
      case kLate:  // after the reply window and the next request
        a.delay = 300ms;
        break;
      case kRepeated:
        a.reply.insert(a.reply.end(), reply.begin(), reply.end());
        break;
      case kEchoed:
        a.reply.insert(a.reply.begin(), req.begin(), req.end());
        break;
      case kNoise:  // a stray byte equal to the address
        a.reply.insert(a.reply.begin(), req[0]);
        break;
    }
    return a;
  });

  constexpr int kReads = 26;
  for (int i = 0; i < kReads; ++i) {
    const int fc = 0x40 + gl.jsqFc40;
    const uint64_t okBefore = gl.fixReadsOk;
    gl.DoTx_NextFc40();
    if (gl.fixReadsOk == okBefore) continue;
    // Stored: the reply to this very request.
    SCOPED_TRACE(i);
    EXPECT_EQ(Table(fmt::format("l1_c{:02x}", fc)), std::to_string(fc));
    EXPECT_EQ(Table(fmt::format("l1_n{:02x}", fc)), std::to_string(board.requests().size() - 1));
  }
  // Two rounds of faults: a late reply fails its own read (nothing came) and
  // the next (two replies); a repeated or noise-prefixed reply fails its read.
  EXPECT_EQ(gl.fixReadsFailed, 2u * 2 + 2 + 2);
  EXPECT_EQ(gl.fixReadsOk, kReads - gl.fixReadsFailed);
  const std::string log = TxLog();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Warn.Surplus:1,"), 2u + 2 + 2u) << log;  // one line per discarded reply
  EXPECT_EQ(count("TxErr:l1,"), gl.fixReadsFailed.load()) << log;
  EXPECT_EQ(count("TxErr:l1,4") - count("TxSurplus") - count("TxSize"), 0u) << log;
  EXPECT_EQ(count("Warn.Echo:COM7["), 1u) << log;
  for (int c = 0x40; c <= 0x47; ++c) {
    const std::string v = Table(fmt::format("l1_c{:02x}", c));
    EXPECT_TRUE(v == "<none>" || v == std::to_string(c)) << c << " " << v;
  }
}

// A board that never answers: after its fixed reads fail past txErrMaxTimes,
// its limit reads wait as after a pass (one read per 600 s); when it answers
// again the failed commands are read at once.
TEST_F(PollingTest, ASilentBoardCostsOneSlotACycle) {
  GuoLu& gl = MakeBoiler();
  gl.context().txErrMaxTimes = 1;
  std::atomic<bool> alive{false};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    if (!alive) return {};
    if (req[1] == 0x51) return Answer(FromHex("015100f4"));
    return Answer(FixReply(req[0]));
  });
  auto limitReads = [&] {
    size_t n = 0;
    for (const auto& r : board.requests()) n += r.bytes[1] == 0x51;
    return n;
  };
  auto cycle = [&] {
    gl.DoTx_NextFc40();
    gl.DoTx_NextFc51();
    clock_.Advance(1s);
  };
  for (int i = 0; i < 8; ++i) cycle();
  // The first read fails while the board is only counted; the next, failing
  // past the limit, is the last one for 600 s.
  EXPECT_EQ(limitReads(), 2u);
  clock_.Advance(600s);
  cycle();
  cycle();
  EXPECT_EQ(limitReads(), 3u);

  alive = true;
  gl.jsqFc40 = 0;  // a code with a header
  cycle();  // answers again: both failed commands read in the next cycles
  cycle();
  EXPECT_EQ(limitReads(), 5u);
  EXPECT_TRUE(gl.tx50CmdErr.empty());
  EXPECT_EQ(Table("l1_xhb1_sxpl"), "5000");
  cycle();
  EXPECT_EQ(limitReads(), 5u) << "the pass is done: 600 s until the next";
}

// The drives' state is known only once it was read, and only while it is
// current: a board failing past txErrMaxTimes, or one not heard for longer
// than StaleAfter(), makes it unknown again, and the watcher is told once.
TEST_F(PollingTest, DriveStateIsUnknownUntilReadAndAgainWhenSilentOrOld) {
  struct Watcher : GlWatcher {
    void OnReadings(const std::string&, Clock::WallTime, const DatMap&) override {}
    void OnDriveState(const DriveState& s, Clock::WallTime) override {
      if (s.sbdm == "xhb1") told.push_back(s.known);
    }
    std::vector<bool> told;
  } watcher;
  GuoLu& gl = MakeBoiler();
  gl.context().txErrMaxTimes = 2;
  gl.context().watcher = &watcher;
  std::atomic<bool> alive{true};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    if (!alive || req[1] == 0x51) return {};
    return Answer(FixReply(req[0]));
  });
  const auto known = [&] { return gl.StateKnown(clock_.Now()); };
  EXPECT_FALSE(known()) << "never read";
  gl.jsqFc40 = 0;
  gl.DoTx_NextFc40();
  EXPECT_FALSE(known()) << "not the state read (0x43)";
  gl.jsqFc40 = 3;
  gl.DoTx_NextFc40();
  EXPECT_TRUE(known());
  EXPECT_FALSE(gl.CommLost(clock_.Now()));

  alive = false;
  for (int i = 0; i < 2; ++i) gl.DoTx_NextFc40();
  EXPECT_TRUE(known()) << "within txErrMaxTimes";
  gl.DoTx_NextFc40();
  EXPECT_TRUE(gl.CommLost(clock_.Now()));
  EXPECT_FALSE(known()) << "failed past txErrMaxTimes";
  gl.RefreshDriveQuality();
  gl.RefreshDriveQuality();  // told once

  alive = true;
  gl.jsqFc40 = 3;
  gl.DoTx_NextFc40();
  EXPECT_TRUE(known());
  clock_.Advance(gl.StaleAfter() + 1s);
  EXPECT_FALSE(known()) << "not heard for longer than StaleAfter";
  EXPECT_TRUE(gl.CommLost(clock_.Now()));
  gl.RefreshDriveQuality();
  EXPECT_EQ(watcher.told, (std::vector<bool>{true, false, true, false}));
}

// Running and alarm flags of a board that fails past txErrMaxTimes are not
// refreshed, so that their Redis copies run out.
TEST_F(PollingTest, FlagsOfASilentBoardAreNotRefreshed) {
  GuoLu& gl = MakeBoiler();
  gl.context().txErrMaxTimes = 1;
  ScriptedBoard board(pty_, [](const ByteVec&) { return ScriptedBoard::Action{}; });
  rtd_.Set("l1_yx_ztw", 0x80);
  gl.jsqFc40 = 3;
  gl.DoTx_NextFc40();  // first failure: within the limit, flags refreshed
  EXPECT_EQ(Table("l1_xhb1_runing"), "true");
  rtd_.Set("l1_xhb1_runing", "old");
  gl.jsqFc40 = 3;
  gl.DoTx_NextFc40();  // past the limit
  EXPECT_EQ(Table("l1_xhb1_runing"), "\"old\"");
}

// A re-send whose record is replaced by a newer request while it waits for
// the bus sends nothing, and the newer record stays unsent, so it goes next.
TEST_F(PollingTest, AReSendOvertakenByANewerRequestIsNotSent) {
  GuoLu& gl = MakeBoiler();
  ScriptedBoard board(pty_, [](const ByteVec&) { return Answer(FromHex("014f4b")); });
  auto rec = [](int32_t mbpl) {
    Sdpl r;
    r.gl_addr = 1;
    r.bpq_sbdm = "xhb1";
    r.bpq_fc = 0x30;
    r.mbpl = mbpl;
    return r;
  };
  pending_.Store("l1_xhb1_sdpl", rec(3000));
  bus_->lkr.Lock();  // the bus is busy
  std::thread polling([&] { gl.DoTx_NextFc51(); });
  ASSERT_TRUE(testing::WaitFor(
      [&] { return pending_.Get("l1_xhb1_sdpl")->last_tx_time.has_value(); }, 2000ms));
  pending_.Store("l1_xhb1_sdpl", rec(3500));  // a command's newer request
  bus_->lkr.Unlock();
  polling.join();
  EXPECT_TRUE(board.requests().empty()) << "3000 was not sent";
  EXPECT_FALSE(pending_.Get("l1_xhb1_sdpl")->last_tx_time.has_value());

  gl.DoTx_NextFc51();
  ASSERT_EQ(board.requests().size(), 1u);
  EXPECT_EQ(ToHex(board.requests()[0].bytes), ToHex(SetFreqFrame(1, 0x30, 3500)));
}

}  // namespace
}  // namespace torvane

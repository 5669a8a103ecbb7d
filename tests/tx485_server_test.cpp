#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "funcs/frames.h"
#include "support/fake_clock.h"
#include "support/pty_board.h"
#include "support/test_util.h"
#include "tx485/polled.h"
#include "tx485/tx485_server.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::ByteVec;
using testing::FakeClock;
using testing::FromHex;
using testing::PtyPair;
using testing::ScriptedBoard;

long MsSince(steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t).count());
}

// A master on "COM7" (TORVANE_COM7 names the pty), logging into a temp file.
class Tx485Test : public ::testing::Test {
 protected:
  Tx485Test()
      : log_(dir_.File("tx.log"), &noon_, WriteFn()),
        debug_(
            Clock::Real(), [this](std::string_view s) { debug_lines_ += s; },
            DebugLog::Header::kNone) {
    noon_.UseRealIntervals();
    PointCom7At(pty_.slave_path());
    srv_ = std::make_unique<Tx485Server>(SerialConfig{"COM7", 9600, 40ms}, log_, Clock::Real(),
                                         debug_);
  }
  ~Tx485Test() override { ::unsetenv("TORVANE_COM7"); }

  static void PointCom7At(const std::string& path) { ::setenv("TORVANE_COM7", path.c_str(), 1); }

  // The log with the time prefix of each entry taken out.
  std::string LogText() {
    std::string text = testing::ReadFileText(dir_.File("tx.log"));
    return std::regex_replace(text, std::regex("12:00:00\\.000 "), "");
  }

  size_t Exchange(const std::string& req_hex, size_t reply_len, ByteVec* reply = nullptr) {
    ByteVec req = FromHex(req_hex);
    ByteVec res(reply_len, 0);
    size_t n = srv_->SendAndRecv(req, res);
    if (reply) reply->assign(res.begin(), res.begin() + static_cast<long>(n));
    return n;
  }

  bool PortOpen() { return srv_->PortOpen(); }

  testing::TempDir dir_;
  // Wall time stands still at 12:00:00.000, so every communication-log entry
  // starts with "12:00:00.000 "; intervals and sleeps are real.
  FakeClock noon_{MakeLocalTime(2024, 3, 1, 12, 0, 0)};
  MyFileLog log_;
  std::string debug_lines_;
  DebugLog debug_;
  PtyPair pty_;
  std::unique_ptr<Tx485Server> srv_;
};

ScriptedBoard::Action Reply(const std::string& hex) {
  return {FromHex(hex)};
}

TEST_F(Tx485Test, SetFrequencyExchangeAndItsLogEntries) {
  ScriptedBoard board(pty_, [](const ByteVec&) { return Reply("014f4b"); });
  ASSERT_EQ(srv_->TxFc30(1, 0x30, 6000), nullptr);
  ASSERT_EQ(board.requests().size(), 1u);
  std::string sent = ToHex(board.requests()[0].bytes);
  EXPECT_EQ(sent, ToHex(SetFreqFrame(1, 0x30, 5000)));  // capped at 5000: 88 13
  EXPECT_EQ(sent.substr(0, 8), "01308813");
  // The set-frequency text and its exchange make one line, whatever else
  // (here the port being opened) is logged meanwhile.
  EXPECT_EQ(LogText(),
            "OpenCom COM7 ok\n"
            "TxFc30 GL.1 30 6000Hz...COM7:" +
                sent + "=014f4b\n");
  EXPECT_EQ(debug_lines_, "<-3:014f4b\n");
  EXPECT_TRUE(PortOpen());
}

TEST_F(Tx485Test, FrameOperationsJudgeTheReplies) {
  // The board answers by function code.
  std::atomic<bool> bad_ok{false};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    switch (req[1]) {
      case 0x51:
        return Reply(req[2] == 0x48 ? "015100f4" : "0151feef");
      case 0x52:
        return Reply("025201f4");
      default:
        return Reply(bad_ok ? "014f4a" : "014f4b");
    }
  });
  auto [v, err] = srv_->TxFc50(1, 0x01, 0x48);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(v, 244);
  std::tie(v, err) = srv_->TxFc50(1, 0x01, 0x50);
  EXPECT_EQ(err, ErrTxResDat);
  EXPECT_EQ(v, 0);
  std::tie(v, err) = srv_->TxFc50(1, 0x02, 0x48);
  EXPECT_EQ(err, ErrTxAddrNotMatch);
  EXPECT_EQ(srv_->TxFc60(1, 0x01, 0x48, 0xC8), nullptr);
  bad_ok = true;
  EXPECT_EQ(srv_->TxFc30(1, 0x37, 0x80), ErrTxResDat);

  auto reqs = board.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(ToHex(reqs[0].bytes), "01514802e7c8");
  EXPECT_EQ(ToHex(reqs[3].bytes).substr(0, 8), "016148c8");
  EXPECT_EQ(ToHex(reqs[4].bytes), "01378000d1d6");  // start/stop through TxFc30
  EXPECT_NE(LogText().find("TxFc30 GL.1 37 128Hz...COM7:01378000d1d6=014f4a\n"), std::string::npos);
}

TEST_F(Tx485Test, TwoThreadsKeepTheWriteGap) {
  ScriptedBoard board(pty_, [](const ByteVec&) { return Reply("014f4b"); });
  auto t0 = steady_clock::now();
  auto worker = [&](uint8_t fc) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(srv_->TxFc30(1, fc, 100 * i), nullptr);
  };
  std::thread a(worker, 0x30), b(worker, 0x31);
  a.join();
  b.join();
  auto reqs = board.requests();
  ASSERT_EQ(reqs.size(), 6u);
  // The writes start >= 250 ms apart. The board notes arrivals, which lag
  // their writes by a scheduling delay, so a few ms of jitter are allowed;
  // without the shared gap the second thread would follow within ~40 ms.
  auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_GE(us(reqs[i].at - reqs[i - 1].at), 245000)
        << "between request " << i - 1 << " and " << i;
    EXPECT_EQ(reqs[i].bytes.size(), 6u);  // never two frames in one burst
  }
  EXPECT_GE(us(reqs.back().at - reqs.front().at), 5 * 250000 - 5000);
  EXPECT_GE(MsSince(t0), 5 * 250);
  // Both threads' exchanges appear whole in the log (in either order), each
  // on the line of its own set-frequency text.
  std::string log = LogText();
  for (uint8_t fc : {0x30, 0x31}) {
    for (int i = 0; i < 3; ++i) {
      const std::string line = fmt::format("TxFc30 GL.1 {:02x} {}Hz...COM7:{}=014f4b\n", fc,
                                           100 * i, ToHex(SetFreqFrame(1, fc, 100 * i)));
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
  }
}

TEST_F(Tx485Test, ShortReplyAndSilenceEndWithTheReplyWindow) {
  int calls = 0;
  ScriptedBoard board(pty_, [&](const ByteVec&) -> ScriptedBoard::Action {
    if (++calls == 1) return Reply("0140" + std::string(36, 'a'));  // 20 of 23 bytes
    return {};                                                      // silence
  });
  ByteVec reply;
  auto t0 = steady_clock::now();
  EXPECT_EQ(Exchange("01400000000c", 23, &reply), 20u);
  long took = MsSince(t0);
  EXPECT_GE(took, 200);  // waited out the window
  EXPECT_LT(took, 450);  // 200 + one last 40 ms read, with slack
  EXPECT_TRUE(PortOpen());

  t0 = steady_clock::now();
  EXPECT_EQ(Exchange("01400000000c", 23), 0u);
  EXPECT_GE(MsSince(t0), 200);
  EXPECT_TRUE(PortOpen());  // silence does not close the port

  EXPECT_EQ(srv_->TxFc30(1, 0x30, 500), ErrTxResSize);
  EXPECT_EQ(LogText(),
            "OpenCom COM7 ok\n"
            "COM7:01400000000c=0140" +
                std::string(36, 'a') +
                "\n"
                "COM7:01400000000c=\n"
                "TxFc30 GL.1 30 500Hz...COM7:" +
                ToHex(SetFreqFrame(1, 0x30, 500)) + "=\n");
  // One debug line per read: the 40 ms reads of a silent window.
  EXPECT_NE(debug_lines_.find("<-0:\n"), std::string::npos);
}

TEST_F(Tx485Test, ReplyLengthZeroReturnsRightAfterTheWrite) {
  ScriptedBoard board(pty_, [](const ByteVec&) { return ScriptedBoard::Action{}; });
  auto t0 = steady_clock::now();
  EXPECT_EQ(Exchange("01800180", 0), 0u);
  EXPECT_LT(MsSince(t0), 100);  // no reply window
  EXPECT_TRUE(testing::WaitFor([&] { return board.requests().size() == 1; }, 1000ms));
  EXPECT_EQ(LogText(), "OpenCom COM7 ok\nCOM7:01800180=\n");
  EXPECT_EQ(debug_lines_, "");
}

TEST_F(Tx485Test, StaleAndSurplusBytesAreClearedWithAWarning) {
  ScriptedBoard board(pty_, [](const ByteVec&) { return Reply("014f4b0102"); });  // 2 too many
  {
    MutexLock lock(srv_->lkr);
    ASSERT_TRUE(srv_->Open());
  }
  pty_.Write("0a0b");  // noise on the line before the exchange
  ASSERT_EQ(srv_->TxFc60(1, 0x01, 0x48, 0xC8), nullptr);
  ASSERT_EQ(srv_->TxFc60(1, 0x01, 0x48, 0xC8), nullptr);
  std::string req = ToHex(RegWriteFrame(1, 0x01, 0x48, 0xC8));
  EXPECT_EQ(LogText(),
            "OpenCom COM7 ok\n"
            "Warn.Gr:2[0a0b]\n"
            "COM7:" +
                req +
                "=014f4b\n"
                "Warn.Gr:2[0102]\n"
                "COM7:" +
                req + "=014f4b\n");

  // More than one chunk of 80: the count covers every byte, the bytes shown
  // are those of the last chunk.
  pty_.Write(std::string(2 * 100, 'e'));  // 100 stale bytes
  ASSERT_EQ(srv_->TxFc60(1, 0x01, 0x48, 0xC8), nullptr);
  EXPECT_NE(LogText().find("Warn.Gr:102[" + std::string(2 * 22, 'e') + "]\n"), std::string::npos)
      << LogText();
}

TEST_F(Tx485Test, HangUpFailsTheExchangeClosesThePortAndALaterOneReopens) {
  int calls = 0;
  ScriptedBoard board(pty_, [&](const ByteVec&) -> ScriptedBoard::Action {
    if (++calls == 1) return Reply("014f4b");
    return {{}, 20ms, true};  // the cable is pulled while the master waits
  });
  ASSERT_EQ(srv_->TxFc30(1, 0x30, 100), nullptr);
  std::this_thread::sleep_for(300ms);  // past the write gap

  auto t0 = steady_clock::now();
  EXPECT_EQ(srv_->TxFc30(1, 0x30, 200), ErrTxResSize);
  EXPECT_LT(MsSince(t0), 40 + 150);  // failed at the hang-up, not after the window
  EXPECT_FALSE(PortOpen());
  std::string log = LogText();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex("TxFc30 GL.1 30 200Hz...Err:COM7\\.ReadErr:read [^\n]*: hang-up\n\n$")))
      << log;

  // The line comes back on another pty: the next exchange opens it again.
  board.Stop();
  PtyPair second;
  PointCom7At(second.slave_path());
  ScriptedBoard board2(second, [](const ByteVec&) { return Reply("014f4b"); });
  EXPECT_EQ(srv_->TxFc30(1, 0x30, 300), nullptr);
  EXPECT_TRUE(PortOpen());
  log = LogText();
  EXPECT_NE(log.find("hang-up\n\nOpenCom COM7 ok\nTxFc30 GL.1 30 300Hz...COM7:"), std::string::npos)
      << log;
}

TEST_F(Tx485Test, BoardSideClosedBetweenExchangesFailsTheNextWriteOrRead) {
  ScriptedBoard board(pty_, [](const ByteVec&) { return Reply("014f4b"); });
  ASSERT_EQ(srv_->TxFc30(1, 0x30, 100), nullptr);
  board.Stop();
  pty_.CloseMaster();
  EXPECT_EQ(srv_->TxFc30(1, 0x30, 100), ErrTxResSize);
  EXPECT_FALSE(PortOpen());
  EXPECT_TRUE(std::regex_search(
      LogText(), std::regex("Err:COM7(--Err\\[[0-9a-f]+\\]:write|\\.ReadErr:read) [^\n]*\n\n$")))
      << LogText();
}

TEST_F(Tx485Test, MissingPortFailsEveryExchangeQuickly) {
  PointCom7At(dir_.File("no-such-tty"));
  auto t0 = steady_clock::now();
  EXPECT_EQ(Exchange("01800180", 3), 0u);
  EXPECT_EQ(srv_->TxFc30(2, 0x31, 10), ErrTxResSize);
  EXPECT_LT(MsSince(t0), 100);
  std::string open_err =
      "COM7 Err:OpenCom open " + dir_.File("no-such-tty") + ": No such file or directory\n";
  EXPECT_EQ(LogText(), open_err + "Err:COM7--Err[01800180]:串口未打开\n\n" + open_err +
                           "TxFc30 GL.2 31 10Hz...Err:COM7--Err[" +
                           ToHex(SetFreqFrame(2, 0x31, 10)) + "]:串口未打开\n\n");
}

// An RS-485 adapter that hears its own request: the echo is dropped and the
// reply behind it read; the echo is named once per port. A reply that only
// starts like the request is still a reply.
TEST_F(Tx485Test, AnEchoedRequestIsDroppedAndNamedOncePerPort) {
  std::atomic<bool> silent{false};
  ScriptedBoard board(pty_, [&](const ByteVec& req) -> ScriptedBoard::Action {
    ByteVec out = req;  // the echo
    if (silent) return {out};
    ByteVec reply = req[1] == 0x40 ? FromHex("0140" + std::string(42, '7')) : FromHex("014f4b");
    out.insert(out.end(), reply.begin(), reply.end());
    return {out};
  });
  ASSERT_EQ(srv_->TxFc30(1, 0x30, 500), nullptr);
  ByteVec reply;
  EXPECT_EQ(Exchange("01400000000c", 23, &reply), 23u);
  EXPECT_EQ(ToHex(reply), "0140" + std::string(42, '7'));
  ASSERT_EQ(srv_->TxFc30(1, 0x30, 600), nullptr);
  silent = true;  // only the echo comes: no reply
  EXPECT_EQ(Exchange("01400000000c", 23), 0u);

  const std::string log = LogText();
  const std::string first = ToHex(SetFreqFrame(1, 0x30, 500));
  EXPECT_NE(log.find("Warn.Echo:COM7[" + first + "]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Warn.Echo:"), log.rfind("Warn.Echo:")) << log;
  EXPECT_NE(log.find("COM7:01400000000c=0140" + std::string(42, '7') + "\n"), std::string::npos);
  EXPECT_NE(log.find("COM7:01400000000c=\n"), std::string::npos);
  EXPECT_EQ(log.find("Warn.Gr"), std::string::npos) << log;
}

// A command waiting for the bus goes next: no polling frame is written after
// the command asked and before the command's frame, neither while polling
// holds the bus nor while it waits out the write gap. (The board notes
// arrivals a little after the writes: a polling frame written just before the
// command asked may be noted just after.)
TEST_F(Tx485Test, AWaitingCommandGoesAheadOfPolling) {
  ScriptedBoard board(pty_, [](const ByteVec& req) -> ScriptedBoard::Action {
    if (req[1] == 0x40) return {FromHex("0140" + std::string(42, '0'))};
    return {FromHex("014f4b")};
  });
  std::atomic<bool> stop{false};
  std::thread polling([&] {
    Tx485Server::PollingScope scope;
    ByteVec req = FromHex("01400000000c");
    ByteVec res(23);
    while (!stop) srv_->SendAndRecv(req, res);
  });
  ASSERT_TRUE(testing::WaitFor([&] { return board.requests().size() >= 2; }, 2000ms));
  std::vector<steady_clock::time_point> asked;
  for (int i = 0; i < 8; ++i) {
    // Commands at varied moments of the polling slots, some right after the
    // previous command's quick exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 5 : 90 + 45 * i));
    asked.push_back(steady_clock::now());
    EXPECT_EQ(srv_->TxFc30(1, 0x30, 100 + i), nullptr);
  }
  stop = true;
  polling.join();

  auto reqs = board.requests();
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string frame = ToHex(SetFreqFrame(1, 0x30, static_cast<int32_t>(100 + i)));
    int polled_after = 0;
    bool found = false;
    for (const auto& r : reqs) {
      if (r.at < asked[i]) continue;
      if (ToHex(r.bytes) == frame) {
        found = true;
        break;
      }
      if (r.at - asked[i] > 100ms) ++polled_after;
    }
    EXPECT_TRUE(found) << i;
    EXPECT_EQ(polled_after, 0) << "command " << i;
  }
}

// A port opened by an exchange under one name is never used as the port of
// another name: the port scan's next open closes it first.
TEST_F(Tx485Test, OpenNeverKeepsAHandleOfAnotherName) {
  PtyPair other;
  ::setenv("TORVANE_COM8", other.slave_path().c_str(), 1);
  ScriptedBoard on7(pty_, [](const ByteVec&) { return Reply("014f4b"); });
  ScriptedBoard on8(other, [](const ByteVec&) { return Reply("014f4b"); });
  ASSERT_EQ(Exchange("01800180", 3), 3u);  // opens COM7
  {
    MutexLock lock(srv_->lkr);
    srv_->SetPortName("COM8");
    ASSERT_TRUE(srv_->Open());
  }
  ASSERT_EQ(Exchange("02800170", 3), 3u);
  ::unsetenv("TORVANE_COM8");
  ASSERT_EQ(on7.requests().size(), 1u);
  ASSERT_EQ(on8.requests().size(), 1u);
  EXPECT_EQ(ToHex(on8.requests()[0].bytes), "02800170");
  EXPECT_NE(LogText().find("OpenCom COM8 ok\nCOM8:02800170=014f4b\n"), std::string::npos)
      << LogText();
}

// A board whose polling step makes one exchange, then stands still while
// `stall` is set (as a polling thread stuck on a console write would).
struct StallingBoard : Polled {
  explicit StallingBoard(Tx485Server& b) : bus(b) {}
  uint8_t Addr() const override { return 1; }
  const std::string& Code() const override { return code; }
  void PollStep() override {
    uint8_t r[1];
    bus.SendAndRecv(FromHex("010300"), r);
    while (stall) {
      stalled = true;
      std::this_thread::sleep_for(1ms);
    }
    stalled = false;
  }
  Tx485Server& bus;
  std::string code = "l1";
  std::atomic<bool> stall{false}, stalled{false};
};

// What the watchdog watches moves with the polling loop only: commands that
// keep using the bus while the loop stands still do not move it.
TEST_F(Tx485Test, PollingProgressMovesOnlyWithThePollingLoop) {
  Exchange("0104", 1);  // opens the port: the loop polls at once
  StallingBoard board(*srv_);
  std::vector<Polled*> list{&board};
  std::jthread loop([&](std::stop_token stop) { srv_->RunLoop(list, stop); });
  ASSERT_TRUE(testing::WaitFor([&] { return srv_->PollingProgress() >= 4; }, 5000ms));
  board.stall = true;
  ASSERT_TRUE(testing::WaitFor([&] { return board.stalled.load(); }, 5000ms));
  const uint64_t polling = srv_->PollingProgress(), all = srv_->Progress();
  for (int i = 0; i < 3; ++i) Exchange("0104", 1);
  EXPECT_GT(srv_->Progress(), all);
  EXPECT_EQ(srv_->PollingProgress(), polling);
  board.stall = false;
  EXPECT_TRUE(testing::WaitFor([&] { return srv_->PollingProgress() > polling; }, 5000ms));
  loop.request_stop();
}

// A task for the polling thread runs between two of its exchanges, never
// during one; with no loop to take it, the caller gets false in time and the
// task never runs.
TEST_F(Tx485Test, TasksRunBetweenPollingExchangesOrNotAtAll) {
  std::atomic<bool> ranEarly{false};
  EXPECT_FALSE(srv_->RunBetweenExchanges([&] { ranEarly = true; }, 200ms));
  Exchange("0104", 1);  // opens the port: the loop polls at once
  StallingBoard board(*srv_);
  std::vector<Polled*> list{&board};
  std::jthread loop([&](std::stop_token stop) { srv_->RunLoop(list, stop); });
  ASSERT_TRUE(testing::WaitFor([&] { return srv_->PollingProgress() >= 2; }, 5000ms));
  for (int i = 0; i < 5; ++i) {
    bool inExchange = true;
    ASSERT_TRUE(srv_->RunBetweenExchanges(
        [&] {
          // The bus is free: no exchange of the loop is under way.
          inExchange = !srv_->lkr.TryLock();
          if (!inExchange) srv_->lkr.Unlock();
        },
        5000ms));
    EXPECT_FALSE(inExchange);
  }
  loop.request_stop();
  loop.join();
  EXPECT_FALSE(ranEarly.load());
}

}  // namespace
}  // namespace torvane

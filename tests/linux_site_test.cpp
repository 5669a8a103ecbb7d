// What a Linux site relies on, with the real master polling the real
// simulator over a pty pair: master mode under a service manager (the test
// acts as systemd: a notify socket of its own, a watchdog interval): ready
// once the boilers are built, pings only while the process runs, an orderly
// end on SIGTERM; and a port found through a stable device name after the
// adapter was pulled and plugged back.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "funcs/append_file.h"
#include "support/master_plant.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"
#include "updata/remote_cmd.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// The manager's end of the notify protocol: one datagram per state.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The states received within `wait`.
  std::vector<std::string> Receive(std::chrono::milliseconds wait) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Waits for `state`; the states seen on the way are dropped.
  bool WaitFor(const std::string& state, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& s : Receive(200ms)) {
        if (s == state) return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

TEST(ServiceManager, ReadyWatchdogAndOrderlyStop) {
  testing::TempDir sockDir;
  const std::string sock = sockDir.File("notify");
  NotifySocket manager(sock);
  ASSERT_TRUE(manager.ok());
  testing::MasterPlant plant("", "", {{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "1000000"}});
  ASSERT_TRUE(manager.WaitFor("READY=1", 30000ms)) << plant.Diagnostics();
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();

  // A ping every half interval while the loop advances.
  std::vector<std::string> states = manager.Receive(3000ms);
  EXPECT_GE(Count(states, "WATCHDOG=1"), 4u);

  // A process that stands still sends none, and pings again when it goes on.
  ASSERT_EQ(::kill(plant.master().pid(), SIGSTOP), 0);
  manager.Receive(600ms);  // one may have been under way
  EXPECT_EQ(Count(manager.Receive(2500ms), "WATCHDOG=1"), 0u);
  ASSERT_EQ(::kill(plant.master().pid(), SIGCONT), 0);
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 3000ms));

  // Drive commands keep the history files growing while the stop comes.
  for (int i = 0; i < 5; ++i) plant.Get("/gl/bpq?gl=l1&sb=xhb1&dz=chg&sdpln=" + std::to_string(400 + i));
  ASSERT_EQ(::kill(plant.master().pid(), SIGTERM), 0);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 5000ms));
  EXPECT_EQ(plant.master().Wait(5000ms), 0) << plant.Diagnostics();
  EXPECT_NE(plant.MasterOut().find("收到停止请求，退出"), std::string::npos) << plant.MasterOut();
  for (const auto& e : std::filesystem::directory_iterator(plant.dir().File("data"))) {
    const std::string text = testing::ReadFileText(e.path().string());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << e.path();
  }
  EXPECT_EQ(plant.PlRecords().size(), 5u) << plant.PlCsv();
}

// A named pipe at `path`, full before a master writes a byte to it: a
// console nobody reads. Returns its reading end, to be held open (and never
// read) while the master runs; -1 on failure.
int FullConsolePipe(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return -1;
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader < 0) return -1;
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer < 0) {
    ::close(reader);
    return -1;
  }
  const std::string block(4096, 'x');
  while (::write(writer, block.data(), block.size()) > 0) {
  }
  ::close(writer);
  return reader;
}

// A console nobody reads (standard output a pipe that is never read, full
// within seconds) while /gl/tx keeps the bus busy: polling goes on, and the
// watchdog pings come because polling passes complete, not because of the
// commands' exchanges.
TEST(ServiceManager, BlockedConsoleNeitherStopsPollingNorHidesIt) {
  testing::TempDir sockDir;
  const std::string sock = sockDir.File("notify");
  NotifySocket manager(sock);
  ASSERT_TRUE(manager.ok());
  testing::MasterPlant plant("", "", {{"NOTIFY_SOCKET", sock}, {"WATCHDOG_USEC", "1000000"}});
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  const int reader = FullConsolePipe(plant.dir().File("console.fifo"));  // held, never read
  ASSERT_GE(reader, 0);
  manager.Receive(100ms);  // the first master's states
  plant.RestartMaster("console.fifo");
  ASSERT_TRUE(manager.WaitFor("READY=1", 30000ms)) << plant.Diagnostics();
  ASSERT_TRUE(plant.WaitReady({"l1_f40_rtime"})) << plant.Diagnostics();

  std::atomic<bool> done{false};
  std::thread tx([&] {
    // Paced, so that polling gets its turns between the commands.
    while (!done) {
      plant.Get("/gl/tx?cmd=0103000000&crc=16&len=8");
      std::this_thread::sleep_for(300ms);
    }
  });
  const auto rtime = [&] {
    const std::string body = plant.Get("/gl/rtd").body;
    const size_t at = body.find("\"l1_f40_rtime\"");
    return at == std::string::npos ? std::string() : body.substr(at, 60);
  };
  // Far more console text than the pipe holds.
  std::this_thread::sleep_for(8000ms);
  const std::string before = rtime();
  const std::vector<std::string> states = manager.Receive(3000ms);
  const std::string after = rtime();
  done = true;
  tx.join();
  EXPECT_NE(before, after) << "polling stands still";
  EXPECT_GE(Count(states, "WATCHDOG=1"), 3u);

  // An orderly stop is not held up by the console either.
  ASSERT_EQ(::kill(plant.master().pid(), SIGTERM), 0);
  EXPECT_EQ(plant.master().Wait(10000ms), 0) << plant.Diagnostics();
  ::close(reader);
}

// Records held while pl.csv (and the month's event file) cannot be written
// survive an orderly stop in their side files, are replayed at the next start
// and merged back; when the side file cannot be written either, the stop
// writes them out in full as not saved.
TEST(ServiceManager, HeldRecordsSurviveAnOrderlyStop) {
  testing::MasterPlant plant;
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  const std::string pl = plant.dir().File("data/pl.csv");
  const std::string events = plant.dir().File("data/" + EventFileName(Clock::Real()->Now()));
  // Folders in the files' places: no append can succeed, whoever runs it.
  for (const std::string& f : {pl, events}) {
    std::filesystem::remove(f);
    std::filesystem::create_directory(f);
  }
  testing::HttpReply r = plant.Get("/gl/bpq?gl=l1&sb=xhb1&dz=chg&sdpln=455");
  EXPECT_EQ(r.body, "sdpl 455\n" + std::string(kBpqkzNotSaved) + "\n");
  ASSERT_EQ(::kill(plant.master().pid(), SIGTERM), 0);
  ASSERT_EQ(plant.master().Wait(10000ms), 0) << plant.Diagnostics();
  EXPECT_NE(testing::ReadFileText(HeldSideFile(pl)).find(",l1,xhb1,sdpl,455\n"), std::string::npos);
  EXPECT_NE(testing::ReadFileText(HeldSideFile(events)).find("l1_xhb1,sdpl,455,accepted"),
            std::string::npos);

  // Writable again: the record is replayed and merged.
  for (const std::string& f : {pl, events}) std::filesystem::remove(f);
  plant.RestartMaster("master2.out");
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  EXPECT_NE(plant.Get("/gl/rtd").body.find("\"l1_xhb1_sdpl\":455"), std::string::npos);
  EXPECT_EQ(plant.PlRecords(), std::vector<std::string>{"l1,xhb1,sdpl,455"}) << plant.PlCsv();
  EXPECT_FALSE(std::filesystem::exists(HeldSideFile(pl)));

  // Neither pl.csv nor its side file can be written: said in full at the stop.
  std::filesystem::remove(pl);
  std::filesystem::create_directory(pl);
  std::filesystem::create_directory(HeldSideFile(pl));
  plant.Get("/gl/bpq?gl=l1&sb=xhb1&dz=chg&sdpln=470");
  ASSERT_EQ(::kill(plant.master().pid(), SIGTERM), 0);
  ASSERT_EQ(plant.master().Wait(10000ms), 0) << plant.Diagnostics();
  const std::string out = testing::ReadFileText(plant.dir().File("master2.out"));
  const size_t said = out.find("停止时记录未保存：");
  ASSERT_NE(said, std::string::npos) << out;
  EXPECT_NE(out.find(",l1,xhb1,sdpl,470", said), std::string::npos) << out;
}

// The last "a->b" total of boiler `code`'s energy lines on the console; -1
// when there is none.
double LastConsoleTotal(const std::string& out, const std::string& code) {
  double total = -1;
  const std::string head = "GL:" + code + " Ll:";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    const size_t arrow = line.find("->");
    if (arrow != std::string::npos) total = std::atof(line.c_str() + arrow + 2);
  }
  return total;
}

// The total of the last record of an energy file; -1 when there is none.
double LastFileTotal(const std::string& text) {
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return -1;
  const size_t begin = text.rfind('\n', end - 1);
  const std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1, end);
  const size_t comma = line.find(',');
  return comma == std::string::npos ? -1 : std::atof(line.c_str() + comma + 1);
}

// An orderly stop writes each boiler's energy total as it stands (the
// minute saver's last record may be most of a minute old), and the next
// start takes it. Event lines a stop kept in the side file of an earlier
// month are merged at the start and shown like every other line.
TEST(ServiceManager, StopWritesTheEnergyAndStartMergesEveryMonthsSideFile) {
  testing::MasterPlant plant;
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw"})) << plant.Diagnostics();
  // Energy counted since the start (its first step only sets the span).
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        const std::string out = plant.MasterOut();
        return LastConsoleTotal(out, "l1") > 0 && LastConsoleTotal(out, "l2") > 0;
      },
      40000ms))
      << plant.Diagnostics();
  const std::string side = plant.dir().File("data/events-2020-01.csv.held");
  const std::string held = "2020-01-31T23:50:00+08:00,cmd,192.0.2.9,l1_gfj,stop,,accepted\n";
  testing::WriteFileText(side, held);
  ASSERT_EQ(::kill(plant.master().pid(), SIGTERM), 0);
  ASSERT_EQ(plant.master().Wait(10000ms), 0) << plant.Diagnostics();
  const std::string out = plant.MasterOut();
  for (const char* code : {"l1", "l2"}) {
    SCOPED_TRACE(code);
    const double console = LastConsoleTotal(out, code);
    const double file =
        LastFileTotal(testing::ReadFileText(plant.dir().File(std::string("data/") + code + "-zscnl.csv")));
    EXPECT_GT(console, 0);
    EXPECT_NEAR(file, console, 1.0) << out;
  }

  plant.RestartMaster("master2.out");
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  EXPECT_FALSE(std::filesystem::exists(side));
  EXPECT_EQ(testing::ReadFileText(plant.dir().File("data/events-2020-01.csv")), held);
  const testing::HttpReply events =
      plant.Get("/gl/events?from=2020-01-01T00:00:00Z&to=2020-02-02T00:00:00Z");
  EXPECT_NE(events.body.find("\"source\":\"192.0.2.9\""), std::string::npos) << events.body;
  const std::string again = testing::ReadFileText(plant.dir().File("master2.out"));
  EXPECT_NE(again.find("Init.Zscnl"), std::string::npos) << again;
}

// Commands that come while an orderly stop runs: what reached the board is
// in pl.csv (or its side file); what came after the stop began was refused
// before the bus and is not recorded. The console is a pipe nobody reads,
// so the stop's last step, writing it out, lasts its full 2 s.
TEST(ServiceManager, CommandsDuringTheStopAreRecordedOrRefused) {
  testing::MasterPlant plant;
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  const int reader = FullConsolePipe(plant.dir().File("console.fifo"));  // held, never read
  ASSERT_GE(reader, 0);
  plant.RestartMaster("console.fifo");
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  std::atomic<int> next{0};
  std::atomic<bool> stopSent{false};
  std::mutex mu;
  std::map<int, testing::HttpReply> replies;
  auto send = [&] {
    for (;;) {
      const int v = 2000 + 10 * next++;
      if (v > 4990) return;
      testing::HttpReply r = plant.Get("/gl/bpq?gl=l1&sb=xhb1&dz=chg&sdpln=" + std::to_string(v));
      {
        std::lock_guard<std::mutex> lock(mu);
        replies[v] = r;
      }
      if (r.status == 0 && stopSent) return;  // the service is gone
    }
  };
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) senders.emplace_back(send);
  ASSERT_TRUE(testing::WaitFor([&] { return next.load() >= 12; }, 20000ms));
  stopSent = true;
  ASSERT_EQ(::kill(plant.master().pid(), SIGTERM), 0);
  EXPECT_EQ(plant.master().Wait(10000ms), 0) << plant.Diagnostics();
  for (std::thread& t : senders) t.join();

  const std::string recorded =
      plant.PlCsv() + testing::ReadFileText(HeldSideFile(plant.dir().File("data/pl.csv")));
  const auto isRecorded = [&](int v) {
    return recorded.find(",l1,xhb1,sdpl," + std::to_string(v) + "\n") != std::string::npos;
  };
  // What the board received: the simulator's "频率变更:… -> <value/10>".
  const std::string sim = plant.SimOut();
  int onBoard = 0, refused = 0;
  for (const auto& [v, r] : replies) {
    SCOPED_TRACE(v);
    const bool reached = sim.find(fmt::format(" -> {}\n", v / 10)) != std::string::npos;
    onBoard += reached;
    if (reached) {
      EXPECT_TRUE(isRecorded(v)) << r.status << " " << r.body;
    }
    if (r.status == 200) {
      EXPECT_TRUE(isRecorded(v)) << r.body;
    }
    if (r.status == 503) {
      ++refused;
      EXPECT_EQ(r.body, kCtrlStopping);
      EXPECT_FALSE(isRecorded(v));
      EXPECT_FALSE(reached);
    }
  }
  EXPECT_GE(onBoard, 12);
  ::close(reader);
  std::printf("commands: %zu sent, %d on the board, %d refused by the stop\n", replies.size(),
              onBoard, refused);
}

// [serial] COM3 names a by-id style link (relative to the working folder),
// which wins over TORVANE_COM3. The adapter is pulled (the link goes, the pty
// pair is replaced) and plugged back under the same link: the master finds
// the board again by itself.
TEST(SerialNames, MappedPortIsFoundAgainAfterAReplug) {
  std::string ini = testing::ReadFileText(testing::SourceDir() + "/demo/torvane.ini") +
                    "\n[serial]\nCOM3 = by-id/usb-RS485_Adapter-if00-port0\ncom12 = \nCOMX = /dev/null\n";
  testing::MasterPlant plant(ini, "", {{"TORVANE_COM3", "/nonexistent/ttyB"}});
  const std::string byId = plant.dir().File("by-id/usb-RS485_Adapter-if00-port0");
  std::filesystem::create_directories(plant.dir().File("by-id"));
  // The environment's COM3 is the same line: break it, so only the mapping
  // can lead there.
  std::filesystem::create_symlink(plant.dir().File("master"), byId);
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw"}, 40000ms)) << plant.Diagnostics();
  EXPECT_NE(plant.MasterOut().find("[serial] comx 不是串口名（COM1…COM255），已忽略"),
            std::string::npos)
      << plant.MasterOut();

  plant.ReplugLine([&] { std::filesystem::remove(byId); });
  std::filesystem::create_symlink(plant.dir().File("master"), byId);
  const auto readAfter = [&](const std::string& since) {
    testing::HttpReply r = plant.Get("/gl/rtd");
    return r.status == 200 && r.body.find("\"l1_f40_rtime\"") != std::string::npos &&
           r.body != since;
  };
  // Two opens of COM3 in the log: before and after the replug.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        const std::string tx = plant.TxLog();
        size_t n = 0;
        for (size_t at = 0; (at = tx.find("OpenCom COM3 ok", at)) != std::string::npos; ++at) ++n;
        return n >= 2;
      },
      40000ms))
      << plant.Diagnostics();
  const std::string before = plant.Get("/gl/rtd").body;
  EXPECT_TRUE(testing::WaitFor([&] { return readAfter(before); }, 10000ms)) << plant.Diagnostics();
}

}  // namespace
}  // namespace torvane

// The Modbus TCP face of the whole service against clients nobody on this
// project wrote: mbpoll and pymodbus read every entry of the register map
// and find the table's values in engineering units, the quality bits follow
// the line, writes need allowWrite and go through the command path; and
// hostile bytes and idle crowds never stop the face.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/master_plant.h"
#include "support/redis_server.h"
#include "support/test_util.h"
#include "funcs/text.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::MasterPlant;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::WaitFor;
using Json = nlohmann::json;

std::string IniWithModbus(int port, const std::string& extra) {
  return testing::ReadFileText(testing::SourceDir() + "/demo/torvane.ini") +
         "\n[modbus]\nlisten = 127.0.0.1:" + std::to_string(port) + "\nunit = 1\n" + extra;
}

const std::string kPython = "/usr/bin/python3";
std::string ClientScript() { return testing::SourceDir() + "/tests/modbus_client.py"; }

// mbpoll's values of one read ("-t 3" input registers, "-t 3:hex" in hexadecimal,
// "-t 1" discrete inputs, "-t 3:float -B" floats high word first, "-t 4"
// holding registers), 0-based addresses.
std::vector<std::string> Mbpoll(int port, const std::vector<std::string>& type, int address, int count) {
  std::vector<std::string> args = {"-m", "tcp", "-p", std::to_string(port), "-a", "1", "-0", "-1",
                                   "-r", std::to_string(address), "-c", std::to_string(count)};
  args.insert(args.end(), type.begin(), type.end());
  args.push_back("127.0.0.1");
  const testing::ProcessResult r = RunProcess("/usr/bin/mbpoll", args);
  std::vector<std::string> out;
  static const std::regex kValue(R"(\[(\d+)\]:\s+(\S+))");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kValue); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[2].str());
  }
  return out;
}

// A connection of our own to the face, for bytes no client would send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { close(fd_); }
  bool ok() const { return ok_; }
  void Send(const std::vector<uint8_t>& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
  // What came within `wait`; closed() tells whether the face closed it.
  std::vector<uint8_t> Receive(std::chrono::milliseconds wait) {
    std::vector<uint8_t> out;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      uint8_t buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.insert(out.end(), buf, buf + n);
      wait = 200ms;
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
};

double MetricValue(const MasterPlant& plant, const std::string& sample) {
  const std::string text = plant.Get("/gl/metrics").body;
  const size_t at = text.find("\n" + sample + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + sample.size() + 2));
}

// Every reading of both boilers has been read since the start and is current.
bool AllReadingsGood(const MasterPlant& plant) {
  return WaitFor(
      [&] {
        const Json q = Json::parse(plant.Get("/gl/quality").body);
        for (const char* b : {"l1", "l2"}) {
          for (const auto& [k, r] : q[b]["readings"].items()) {
            if (r["age"].is_null() || r["stale"].get<bool>()) return false;
          }
        }
        return true;
      },
      30s);
}

// Every mapped value against the table, with a reading of the table just
// before and just after the client's pass (the simulator's values change
// only by the energy step).
void ExpectMapMatchesTable(const MasterPlant& plant, int port) {
  const std::string csvPath = plant.dir().File("map.csv");
  testing::WriteFileText(csvPath, plant.Get("/gl/modbus-map.csv").body);
  const Json before = Json::parse(plant.Get("/gl/rtd").body);
  const testing::ProcessResult r = RunProcess(kPython, {ClientScript(), std::to_string(port), "read", csvPath},
                                              ProcessOptions().Timeout(60s));
  const Json after = Json::parse(plant.Get("/gl/rtd").body);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json got = Json::parse(r.out);
  const Json labels = Json::parse(plant.Get("/gl/meta").body);
  size_t readings = 0;
  for (const auto& [what, value] : got.items()) {
    ASSERT_FALSE(value.is_string()) << what << " " << value;  // no exception anywhere on the map
    const std::string key = what.substr(what.rfind(' ') + 1);
    const bool computed = key.find("_sc_") != std::string::npos;
    auto matches = [&](const std::function<bool(const Json&)>& same) {
      return (before.contains(key) && same(before[key])) || (after.contains(key) && same(after[key]));
    };
    if (what.rfind("04 int16 ", 0) == 0) {
      ++readings;
      if (computed) continue;  // the energy runs on between the reads
      EXPECT_TRUE(matches([&](const Json& t) { return t.is_number() && t.get<int>() == value.get<int>(); }))
          << what << " = " << value << ", table " << before.value(key, Json()) << " / " << after.value(key, Json());
    } else if (what.rfind("04 float32 ", 0) == 0) {
      if (computed) continue;
      const double scale = labels.contains(key) ? labels[key].value("scale", 1.0) : 1.0;
      ASSERT_TRUE(value.is_number()) << what;
      EXPECT_TRUE(matches([&](const Json& t) {
        return t.is_number() && std::fabs(t.get<double>() * scale - value.get<double>()) <=
                                    1e-5 * std::max(1.0, std::fabs(value.get<double>()));
      })) << what << " = " << value;
    } else if (what.rfind("02 bit ", 0) == 0 && got.contains("04 int16 " + key) && !computed) {
      EXPECT_EQ(value.get<int>(), 1) << "quality of " << what;
    } else if (what.rfind("03 uint16 ", 0) == 0) {
      const bool unset = !before.contains(key) && !after.contains(key);
      EXPECT_TRUE(unset ? value.get<int>() == 0 : matches([&](const Json& t) { return t.get<int>() == value.get<int>(); }))
          << what;
    }
  }
  EXPECT_GE(readings, 20u) << r.out;
}

TEST(ModbusPlant, ReadsTheTableHoldsAgainstHostileClientsAndShowsALostLine) {
  const int port = testing::FreeLoopbackPort();
  MasterPlant plant(IniWithModbus(port, "idleTimeout = 3\nmaxClients = 32\n"));
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw", "l1_lt_wd", "l2_lt_wd", "l1_fy", "l2_fy",
                               "l1_yl", "l2_yl"}))
      << plant.Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return Mbpoll(port, {"-t", "3"}, 1000, 1) == std::vector<std::string>{"1"}; }, 20s))
      << plant.Diagnostics();
  ASSERT_TRUE(AllReadingsGood(plant)) << plant.Diagnostics();

  ExpectMapMatchesTable(plant, port);

  // mbpoll: l1_yl (0.1 kPa) as int16 and as a float in kPa, its quality bit.
  const Json rtd = Json::parse(plant.Get("/gl/rtd").body);
  const int yl = rtd["l1_yl"].get<int>();
  EXPECT_EQ(Mbpoll(port, {"-t", "3"}, 1101, 1), std::vector<std::string>{std::to_string(yl)});
  const std::vector<std::string> f = Mbpoll(port, {"-t", "3:float", "-B"}, 1402, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_NEAR(std::stod(f[0]), yl * 0.1, 1e-3);
  EXPECT_EQ(Mbpoll(port, {"-t", "1"}, 1101, 1), std::vector<std::string>{"1"});

  // Hostile bytes: each is answered by the standard exception or its
  // connection closed, and the face serves on.
  {
    RawConn unknown(port);
    ASSERT_TRUE(unknown.ok());
    unknown.Send({0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x41});  // function 0x41
    EXPECT_EQ(unknown.Receive(2s), (std::vector<uint8_t>{0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x01, 0xC1, 0x01}));
    unknown.Send({0x00, 0x08, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01});  // nothing mapped at 0
    EXPECT_EQ(unknown.Receive(2s), (std::vector<uint8_t>{0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x01, 0x84, 0x02}));
    unknown.Send({0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x04, 0x4C, 0x00, 0x7E});  // 126 registers
    EXPECT_EQ(unknown.Receive(2s), (std::vector<uint8_t>{0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 0x01, 0x84, 0x03}));
    unknown.Send({0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x01, 0x04, 0x04});  // a read without its count
    EXPECT_EQ(unknown.Receive(2s), (std::vector<uint8_t>{0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x01, 0x84, 0x03}));

    RawConn huge(port);
    huge.Send({0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x04, 0x00, 0x00});  // length 65535
    EXPECT_TRUE(huge.Receive(2s).empty());
    EXPECT_TRUE(huge.closed());

    RawConn truncated(port);
    truncated.Send({0x00, 0x01, 0x00});  // half a header, then nothing
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConn>(port));
    // Two hundred idle connections and a torn header: a client still reads.
    EXPECT_EQ(Mbpoll(port, {"-t", "3"}, 1101, 1).size(), 1u);
    EXPECT_LE(MetricValue(plant, "torvane_modbus_clients"), 32);
    // And after idleTimeout every silent one is closed.
    EXPECT_TRUE(WaitFor([&] { return MetricValue(plant, "torvane_modbus_clients") == 0; }, 10s))
        << plant.Get("/gl/metrics").body;
    EXPECT_TRUE(truncated.Receive(100ms).empty());
    EXPECT_TRUE(truncated.closed());
  }
  EXPECT_GE(MetricValue(plant, "torvane_modbus_exceptions_total{code=\"01\"}"), 1);
  EXPECT_GE(MetricValue(plant, "torvane_modbus_requests_total{function=\"04\"}"), 20);
  const Json links = Json::parse(plant.Get("/gl/links").body);
  EXPECT_TRUE(links["modbus"]["listening"].get<bool>()) << links;

  // The line goes silent: the status says lost, the quality bits drop, the
  // values read as "no value" (int16 -32768, float NaN).
  plant.StopSimulator();
  EXPECT_TRUE(WaitFor([&] { return Mbpoll(port, {"-t", "3"}, 1000, 1) == std::vector<std::string>{"2"}; }, 60s))
      << plant.Diagnostics();
  EXPECT_EQ(Mbpoll(port, {"-t", "1"}, 1101, 1), std::vector<std::string>{"0"});
  EXPECT_EQ(Mbpoll(port, {"-t", "1"}, 1000, 1), std::vector<std::string>{"0"});
  EXPECT_EQ(Mbpoll(port, {"-t", "3:hex"}, 1101, 1), std::vector<std::string>{"0x8000"});
  EXPECT_EQ(Mbpoll(port, {"-t", "1"}, 1013, 1), std::vector<std::string>{"0"}) << "drive state known";
}

TEST(ModbusPlant, APortInUseIsRetriedAndWritesNeedAllowWrite) {
  const int port = testing::FreeLoopbackPort();
  // Somebody else holds the port: the service polls and serves HTTP all the
  // same, says why the face does not listen, and takes the port once free.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not the children's
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  MasterPlant plant(IniWithModbus(port, ""));
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l1_yl"})) << plant.Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return Json::parse(plant.Get("/gl/links").body)["modbus"]["failure"] != ""; }, 10s));
  const Json down = Json::parse(plant.Get("/gl/links").body)["modbus"];
  EXPECT_FALSE(down["listening"].get<bool>()) << down;
  EXPECT_NE(plant.MasterOut().find("Modbus TCP无法监听[127.0.0.1:" + std::to_string(port) + "]"), std::string::npos);
  close(holder);
  ASSERT_TRUE(WaitFor([&] { return !Mbpoll(port, {"-t", "3"}, 1000, 1).empty(); }, 20s)) << plant.Diagnostics();
  EXPECT_TRUE(Json::parse(plant.Get("/gl/links").body)["modbus"]["listening"].get<bool>());

  auto client = [&](const std::string& what, int address, int value) {
    const testing::ProcessResult r =
        RunProcess(kPython, {ClientScript(), std::to_string(port), what, std::to_string(address), std::to_string(value)});
    return Trim(r.out + r.err);
  };
  // Without allowWrite: refused as an illegal function, nothing recorded.
  EXPECT_EQ(client("write-register", 1010, 3100), "exception 1");
  EXPECT_EQ(client("write-coil", 1010, 1), "exception 1");
  EXPECT_EQ(plant.PlCsv().find("3100"), std::string::npos);

  // With it (and the float words low first): carried out, recorded and
  // logged like a command of any other door.
  testing::WriteFileText(plant.dir().File("torvane.ini"),
                         IniWithModbus(port, "allowWrite = 1\nwordOrder = CDAB\n"));
  plant.RestartMaster("master2.out");
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l1_yl"})) << plant.Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return Mbpoll(port, {"-t", "3"}, 1000, 1) == std::vector<std::string>{"1"}; }, 20s))
      << plant.Diagnostics();
  EXPECT_EQ(client("write-register", 1010, 3100), "ok");
  EXPECT_EQ(Mbpoll(port, {"-t", "4"}, 1010, 1), std::vector<std::string>{"3100"});
  EXPECT_NE(plant.PlCsv().find(",l1,xhb1,sdpl,3100"), std::string::npos) << plant.PlCsv();
  // A value the drive cannot take: exception 03, the refusal in the event log.
  EXPECT_EQ(client("write-register", 1010, 60000), "exception 3");
  EXPECT_EQ(plant.PlCsv().find("60000"), std::string::npos);
  EXPECT_EQ(client("write-coil", 1010, 1), "ok");
  const std::string out = testing::ReadFileText(plant.dir().File("master2.out"));
  EXPECT_NE(out.find("modbus 127.0.0.1 l1_xhb1 sdpl 3100: accepted"), std::string::npos) << out;
  EXPECT_NE(out.find("modbus 127.0.0.1 l1_xhb1 sdpl 60000: 设定频率 60000 超过上限"), std::string::npos) << out;
  EXPECT_NE(out.find("modbus 127.0.0.1 l1_xhb1 start: accepted"), std::string::npos) << out;

  // The map read in CDAB still gives the table's values.
  ASSERT_TRUE(AllReadingsGood(plant)) << plant.Diagnostics();
  ExpectMapMatchesTable(plant, port);
}

}  // namespace
}  // namespace torvane

// The Modbus face in this process (also under ThreadSanitizer): libmodbus
// clients read while the table changes under them, a write goes through the
// command path on the face's command thread, and the face stops with a
// write under way.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "support/gl_rig.h"
#include "support/redis_server.h"
#include "support/test_util.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

const char kIni[] =
    "[kzb:1]\n"
    "res40 = 1-, l1_yl:2U, l1_yw:2U\n"
    "res43 = 15-, l1_yx_ztw:1u, l1_bj_ztw:1u\n"
    "bpqFc = xhb1:40-30-0148-0150\n"
    "[labels]\n"
    "l1_yl = 炉压力, kPa, 0.1\n";

TEST(ModbusFace, ClientsReadWhileTheTableChangesAndAWriteTakesTheCommandPath) {
  testing::GlRig rig;
  rig.Ini(kIni);
  rig.rtd.Set("l1_yl", int32_t{100});
  rig.rtd.Set("l1_yx_ztw", int32_t{0});
  std::vector<std::shared_ptr<GuoLu>> list{std::make_shared<GuoLu>(1, rig.Context())};
  GuoLu& g = *list.front();
  g.Init();
  const auto now = rig.clock.Now().time_since_epoch().count();
  for (auto& t : g.blockAnswer) t = now;
  g.lastAnswer = now;
  GlRoster roster(list);
  roster.MarkReady();
  DriveLog driveLog(rig.dir.File("pl.csv"), rig.clock, rig.err);
  EventLog events(rig.dir.path(), &rig.clock, rig.err);
  const CtrlTargets targets{roster, driveLog, events};

  const int port = testing::FreeLoopbackPort();
  IniFile ini;
  ASSERT_EQ(ini.LoadText("[modbus]\nlisten = 127.0.0.1:" + std::to_string(port) + "\nallowWrite = 1\n", "t.ini"),
            nullptr);
  const ModbusSettings settings = ModbusSettingsFromIni(ini, nullptr);
  ModbusMapStore map;
  map.Set(std::make_shared<const ModbusMap>(BuildModbusMap({MapBoilerOf(g)}, ParseLabels(rig.ini), settings, nullptr)));
  ModbusFace face(settings, rig.services, targets, map, WriteFn([](std::string_view) {}));
  ASSERT_EQ(face.Listen(), "");
  face.Start();

  // The polling thread's part: l1_yl runs 100..199 meanwhile.
  std::atomic<bool> stop{false};
  std::thread polling([&] {
    for (int32_t v = 100; !stop; v = v == 199 ? 100 : v + 1) rig.rtd.Set("l1_yl", v);
  });
  std::atomic<int> reads{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, 1);
      if (modbus_connect(ctx) != 0) {
        ++wrong;
        modbus_free(ctx);
        return;
      }
      for (int i = 0; i < 100; ++i) {
        uint16_t r[4] = {};
        uint8_t q = 0;
        if (modbus_read_input_registers(ctx, 1101, 1, r) != 1 || modbus_read_input_registers(ctx, 1402, 2, r + 1) != 2 ||
            modbus_read_input_bits(ctx, 1101, 1, &q) != 1) {
          ++wrong;
          continue;
        }
        const float f = modbus_get_float_abcd(r + 1);
        // An int16 and a float of the same reading, each a value the table held.
        if (r[0] < 100 || r[0] > 199 || !(f >= 9.95f && f <= 19.95f) || q != 1) ++wrong;
        ++reads;
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  polling.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(reads.load(), 400);

  // A set frequency: through DealCtrl on the command thread. The bus has no
  // port, so the frame fails (exception 04), and pl.csv and the event log
  // hold the command as for any door.
  modbus_t* w = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(w, 1);
  ASSERT_EQ(modbus_connect(w), 0);
  EXPECT_EQ(modbus_write_register(w, 1010, 3000), -1);
  EXPECT_EQ(errno, EMBXSFAIL);
  EXPECT_EQ(modbus_write_register(w, 1010, 9000), -1);  // above the upper limit 5000
  EXPECT_EQ(errno, EMBXILVAL);
  EXPECT_EQ(modbus_write_register(w, 1001, 1), -1);  // nothing writable there
  EXPECT_EQ(errno, EMBXILADD);
  modbus_close(w);
  modbus_free(w);
  // A write and a read sent together: the read is answered once the write is.
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const uint8_t two[] = {0, 1, 0, 0, 0, 6, 1, 6, 0x03, 0xF2, 0x0B, 0xB8,   // 1010 = 3000
                           0, 2, 0, 0, 0, 6, 1, 4, 0x04, 0x4D, 0x00, 0x01};  // read 1101
    ASSERT_EQ(send(fd, two, sizeof two, 0), (ssize_t)sizeof two);
    std::vector<uint8_t> got;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < 9 + 11 && poll(&p, 1, 5000) > 0) {
      uint8_t buf[64];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    close(fd);
    ASSERT_EQ(got.size(), 9u + 11u);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(got[7], 0x86);  // the write: exception
    EXPECT_EQ(got[9 + 1], 2);
    EXPECT_EQ(got[9 + 7], 0x04);  // the read: answered
  }
  const std::string pl = testing::ReadFileText(rig.dir.File("pl.csv"));
  EXPECT_NE(pl.find(",l1,xhb1,sdpl,3000"), std::string::npos) << pl;
  EXPECT_EQ(pl.find("9000"), std::string::npos);
  face.Stop();
}

}  // namespace
}  // namespace torvane

// libFuzzer target: the bytes a Modbus TCP client sends, split into
// requests by the face's framing and answered through its register map
// (one boiler, address 4, with readings and three drives; writes allowed,
// carried out through the command path, whose bus has no port). Every
// answer is a whole Modbus TCP reply to its request: the same transaction,
// its function or the function with 0x80 and an exception code of 01…0B.
//
// Input: the client's byte stream.
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_rig.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "platform/net.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"
#include "updata/remote_cmd.h"

using namespace torvane;
using namespace torvane::fuzzing;

namespace {

const char kIni[] =
    "[kzb:4]\n"
    "res40 = 1-, l4_yl:2U, l4_yw:2U, 2U, l4_ckwd:2\n"
    "res41 = 1-, l4_gls_ll:2U, l4_glhs_wd:2U, l4_glgs_wd:2U, l4_lt_wd:2U\n"
    "res43 = 15-, l4_yx_ztw:1u, l4_bj_ztw:1u\n"
    "bpqFc = xhb1:40-30-5601-5602, sb1:41-31--, xhb3:42-32-5603-\n"
    "[labels]\n"
    "l4_yl = 炉压力, kPa, 0.1\n"
    "l4_lt_wd = 炉膛温度, ℃, 0.1\n";

struct World {
  GlRig rig;
  std::vector<std::shared_ptr<GuoLu>> boilers;
  std::unique_ptr<GlRoster> roster;
  std::unique_ptr<DriveLog> driveLog;
  std::unique_ptr<EventLog> events;
  std::unique_ptr<CtrlTargets> targets;
  ModbusMapStore map;
  std::unique_ptr<ModbusFace> face;
  modbus_t* ctx = nullptr;

  World() {
    Check(rig.ini.LoadText(kIni, "fuzz.ini") == nullptr);
    rig.rtd.Set("l4_yx_ztw", int32_t{0x20});
    rig.rtd.Set("l4_yl", int32_t{1234});
    rig.rtd.Set("l4_yw", int32_t{-7});
    rig.rtd.Set("l4_ckwd", int32_t{70000});
    rig.rtd.Set("l4_lt_wd", std::string("-X-"));
    boilers.push_back(std::make_shared<GuoLu>(4, rig.Context()));
    boilers.front()->Init();
    for (auto& t : boilers.front()->blockAnswer) t = rig.clock.Now().time_since_epoch().count();
    boilers.front()->lastAnswer = rig.clock.Now().time_since_epoch().count();
    roster = std::make_unique<GlRoster>(boilers);
    roster->MarkReady();
    driveLog = std::make_unique<DriveLog>(Shared::Get().File("pl.csv"), rig.clock, rig.err);
    events = std::make_unique<EventLog>(Shared::Get().dir, &rig.clock, rig.err);
    targets = std::make_unique<CtrlTargets>(CtrlTargets{*roster, *driveLog, *events});
    IniFile settings;
    Check(settings.LoadText("[modbus]\nallowWrite = 1\nwordOrder = CDAB\n", "torvane.ini") == nullptr);
    ModbusSettings s = ModbusSettingsFromIni(settings, nullptr);
    map.Set(std::make_shared<const ModbusMap>(BuildModbusMap(
        {MapBoilerOf(*boilers.front())}, ParseLabels(rig.ini), s, nullptr)));
    face = std::make_unique<ModbusFace>(s, rig.services, *targets, map, WriteFn([](std::string_view) {}));
    ctx = modbus_new_tcp("127.0.0.1", 502);
    Check(ctx != nullptr);
  }
};

// Everything the face answered, read from the other end.
std::vector<uint8_t> Drain(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (long long n; (n = platform::ReceiveSome(static_cast<std::uintptr_t>(fd), buf, sizeof buf)) > 0;) {
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  int pair[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  platform::SetNonBlocking(static_cast<std::uintptr_t>(pair[0]));
  platform::SetNonBlocking(static_cast<std::uintptr_t>(pair[1]));
  MbapFramer framer;
  framer.Feed(data, size);
  std::vector<uint8_t> adu;
  for (int frames = 0; frames < 64; ++frames) {
    const MbapFramer::Result r = framer.Next(adu);
    if (r != MbapFramer::Result::kFrame) break;
    const auto v = world->face->Handle(world->ctx, static_cast<std::uintptr_t>(pair[0]), adu, "127.0.0.1", 1);
    if (v == ModbusFace::Verdict::kQueued) {
      world->face->RunWrite(world->ctx, static_cast<std::uintptr_t>(pair[0]), adu, "127.0.0.1");
    }
    const std::vector<uint8_t> reply = Drain(pair[1]);
    if (v == ModbusFace::Verdict::kClose) break;
    // One whole reply to this request.
    Check(reply.size() >= 9);
    Check(reply[0] == adu[0] && reply[1] == adu[1] && reply[2] == 0 && reply[3] == 0);
    Check(static_cast<size_t>(reply[4] << 8 | reply[5]) == reply.size() - 6);
    Check(reply[6] == adu[6]);
    Check((reply[7] & 0x7F) == (adu[7] & 0x7F));
    if (reply[7] & 0x80) Check(reply.size() == 9 && reply[8] >= 1 && reply[8] <= 0x0B);
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}

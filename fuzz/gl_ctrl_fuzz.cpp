// libFuzzer target: drive commands as they arrive over Redis (Deal_gl_ctrl),
// against a boiler list of one boiler (address 4, three drives) made from
// INI text once per process. Drive operations find no port and fail at once; the mirror
// records. A set frequency or limit that was taken is logged to
// pl.csv, and replaying that log gives the drive the same value.
//
// Input: one command message.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_rig.h"
#include "funcs/text.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"
#include "updata/remote_cmd.h"

using namespace torvane;
using namespace torvane::fuzzing;

namespace {

const char kIni[] =
    "[kzb:4]\n"
    "bpqFc = xhb1:40-30-5601-5602, sb1:41-31--, xhb3:42-32-5603-\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

namespace {

// The boiler and its logs, made once per process: making them per input
// (configuration, drive list, files) cost ten times the command itself. What
// an input leaves behind is what a stream of commands leaves on a running
// service.
struct World {
  GlRig rig;
  std::vector<std::shared_ptr<GuoLu>> boilers;
  std::unique_ptr<GlRoster> roster;
  std::unique_ptr<DriveLog> driveLog;
  std::unique_ptr<EventLog> events;

  World() {
    Check(rig.ini.LoadText(kIni, "fuzz.ini") == nullptr);
    rig.rtd.Set("l4_yx_ztw", int32_t{0x20});
    boilers.push_back(std::make_shared<GuoLu>(4, rig.Context()));
    boilers.front()->Init();
    roster = std::make_unique<GlRoster>(boilers);
    roster->MarkReady();
    driveLog = std::make_unique<DriveLog>(Shared::Get().File("pl.csv"), rig.clock, rig.err);
    events = std::make_unique<EventLog>(Shared::Get().dir, &rig.clock, rig.err);
  }
  static World& Get() {
    static World* world = new World;
    return *world;
  }
  // Empties the drive-control log before each input (the replay reads it),
  // and the communication log and event files now and then (they only grow).
  void EmptyFiles() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::resize_file(Shared::Get().File("pl.csv"), 0, ec);
    if (++inputs % 1024 != 0) return;
    for (const auto& entry : fs::directory_iterator(Shared::Get().dir)) {
      const std::string name = entry.path().filename().string();
      if (name == "tx.log" || name.starts_with("events-")) fs::resize_file(entry.path(), 0, ec);
    }
  }
  uint64_t inputs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  World& world = World::Get();
  world.EmptyFiles();
  GuoLu& gl = *world.boilers.front();
  const CtrlTargets targets{*world.roster, *world.driveLog, *world.events};

  std::string said;
  const bool ok = Deal_gl_ctrl(msg, [&](std::string_view s) { said += s; }, targets);

  // A frequency that was taken is what the drive holds and what the log replays.
  std::vector<std::string> f = Split(msg, ',');
  if (ok && f.size() >= 3 && (f[1] == "mbpl" || f[1] == "sxpl" || f[1] == "xxpl")) {
    const int32_t v = *ParseDecimalInt32(f[2]);
    std::vector<std::string> target = Split(f[0], '_');
    const std::string sbdm = target.size() >= 2 ? target[1] : f[0];
    std::shared_ptr<Bpq> b = gl.GetBpq(sbdm);
    Check(b != nullptr);
    std::atomic<int32_t>& held = f[1] == "mbpl" ? b->sdpl : f[1] == "sxpl" ? b->sxpl : b->xxpl;
    Check(held == v);

    std::ifstream in(Shared::Get().File("pl.csv"), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    GlRig replay;  // empties the files: the log is written back
    WriteFile(Shared::Get().File("pl.csv"), log);
    Check(replay.ini.LoadText(kIni, "fuzz.ini") == nullptr);
    GuoLu gl2(4, replay.Context());
    gl2.code = "l4";
    gl2.InitLoadMetaConfig();
    gl2.InitLoadSettingDat();
    std::shared_ptr<Bpq> b2 = gl2.GetBpq(sbdm);
    Check(b2 != nullptr);
    Check((f[1] == "mbpl" ? b2->sdpl : f[1] == "sxpl" ? b2->sxpl : b2->xxpl) == v);
  }
  return 0;
}

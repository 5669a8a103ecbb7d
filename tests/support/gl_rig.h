// The one boiler rig of the tests, fuzz targets and benchmarks: the services
// of ServicesRig (fake clock, logs, table, bus on no port, recording mirror;
// `services` hands them over as one object) with a boiler's own
// configuration, pending set frequencies, formulas, thermocouple table,
// fault-report counts and a data folder; Context() hands all of it to a
// boiler.
//  - GlRig(): a temporary folder of its own, logs that collect their text
//    (errText, debugText, console) for the test to read;
//  - GlRig(dir, GlRig::kQuiet): files in `dir` (kept), logs that discard,
//    for code that makes a rig per input or per benchmark.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/ini_file.h"
#include "funcs/decode.h"
#include "gl/guolu.h"
#include "rdoReader/rdo.h"
#include "support/fake_clock.h"
#include "support/services_rig.h"
#include "support/test_util.h"
#include "tx485/logs.h"
#include "tx485/rtd.h"
#include "tx485/services.h"
#include "tx485/tx485_server.h"

namespace torvane::testing {

// The rig's data folder: a temporary one of its own, or one it is given.
class RigDir {
 public:
  RigDir() : own_(std::in_place), path_(own_->path()) {}
  explicit RigDir(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // `name` inside the folder, with the platform's separators.
  std::string File(const std::string& name) const {
    return (std::filesystem::path(path_) / name).make_preferred().string();
  }

 private:
  std::optional<TempDir> own_;
  std::string path_;
};

// The built-in type K table, loaded once and shared by every rig (read only).
inline const std::vector<int32_t>& TypeKTable() {
  static const std::vector<int32_t>* table = [] {
    auto* va = new std::vector<int32_t>;
    ErrLog err(Clock::Real(), WriteFn());  // the built-in table loads cleanly
    DebugLog debug(Clock::Real(), WriteFn());
    loadRdoCsv_str(RdoTableText(), *va, err, debug);
    return va;
  }();
  return *table;
}

// The rig's folder, made before the services: their communication log lies
// in it.
struct RigFolder {
  RigFolder() = default;
  explicit RigFolder(std::string path) : dir(std::move(path)) {}
  RigDir dir;
};

struct GlRig : RigFolder, ServicesRig {
  // 2019-10-26 08:30:05 local time.
  GlRig() : ServicesRig(dir.path()) {}
  GlRig(std::string folder, Quiet)
      : RigFolder(std::move(folder)), ServicesRig(dir.path(), kQuiet), quiet_(true) {}

  // Loads the configuration text; throws on text that is not INI.
  void Ini(std::string_view text) {
    ErrorRef e = ini.LoadText(text, "formular.ini");
    if (e) throw std::runtime_error(e->message());
  }

  // The rig's context for a boiler: its services, or `with` in their place
  // (a test that gives the boiler a bus on a port or a real Redis writer).
  GlContext Context() { return Context(services); }
  GlContext Context(const Services& with) {
    GlContext c(with, ini, pending, formulas, thermocouples, faultCounts);
    c.console = quiet_ ? WriteFn([](std::string_view) {}) : console.Writer();
    c.dirData = dir.path();
    c.filePl = dir.File("pl.csv");
    c.txErrMaxTimes = 5;
    c.startSaver = false;
    return c;
  }

  IniFile ini;
  SdplTable pending;
  Formulars formulas;
  const std::vector<int32_t>& thermocouples = TypeKTable();
  DatErrTimes faultCounts;
  TextSink console;
  bool quiet_ = false;  // logs discard; set by the constructor only
};

}  // namespace torvane::testing

// A boiler's surroundings for tests: its own configuration, table, pending
// set frequencies, formulas, logs that collect their text, a hand-moved
// clock and a data folder. Bus and Redis writer are left to the test.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/ini_file.h"
#include "gl/guolu.h"
#include "support/fake_clock.h"
#include "support/test_util.h"
#include "tx485/logs.h"
#include "tx485/rtd.h"

namespace torvane::testing {

// Text written from any thread, read as a whole.
class TextSink {
 public:
  WriteFn Writer() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += s;
    };
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct GlRig {
  // 2019-10-26 08:30:05 local time.
  GlRig() : clock(MakeLocalTime(2019, 10, 26, 8, 30, 5)) {}

  // Loads the configuration text; the test fails on text that is not INI.
  void Ini(std::string_view text) {
    ErrorRef err = ini.LoadText(text, "formular.ini");
    if (err) throw std::runtime_error(err->message());
  }

  GlContext Context() {
    GlContext c;
    c.ini = &ini;
    c.rtd = &rtd;
    c.pending = &pending;
    c.formulas = &formulas;
    c.tx = &tx;
    c.err = &err;
    c.debug = &debug;
    c.clock = &clock;
    c.console = console.Writer();
    c.dirData = dir.path();
    c.filePl = dir.File("pl.csv");
    c.txErrMaxTimes = 5;
    c.startSaver = false;
    return c;
  }

  TempDir dir;
  IniFile ini;
  Rtd rtd;
  SdplTable pending;
  Formulars formulas;
  FakeClock clock;
  TextSink errText, debugText, console;
  ErrLog err{&clock, errText.Writer()};
  DebugLog debug{&clock, debugText.Writer(), DebugLog::Header::kNone};
  MyFileLog tx{dir.File("tx.log"), &clock, WriteFn()};
};

}  // namespace torvane::testing

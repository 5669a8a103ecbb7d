// Services for a test, a fuzz target or a benchmark: a fake clock, logs whose
// text is collected (or discarded), a table, a bus on no port (a test that
// talks to a board gives it one) and a mirror that records what is written to
// it. `services` hands them over as master mode hands over the process's.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "support/fake_clock.h"
#include "support/test_util.h"
#include "tx485/logs.h"
#include "tx485/mirror.h"
#include "tx485/rtd.h"
#include "tx485/services.h"
#include "tx485/tx485_server.h"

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

// Records every write, the last value of each key kept.
class RecordingMirror final : public RtdMirror {
 public:
  void UpdateGlRtd(const DatMap& values) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++batches_;
    for (const auto& [k, v] : values) values_[k] = RedisValue(v).text();
  }
  void SetEx60(std::string_view key, const RedisValue& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    values_[std::string(key)] = value.text();
  }
  void SetNoExpiry(std::string_view key, const RedisValue& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    values_[std::string(key)] = value.text();
    persistent_[std::string(key)] = value.text();
  }
  std::map<std::string, std::string> Values() {
    std::lock_guard<std::mutex> lock(mu_);
    return values_;
  }
  std::map<std::string, std::string> Persistent() {
    std::lock_guard<std::mutex> lock(mu_);
    return persistent_;
  }
  int Batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> persistent_;
  int batches_ = 0;
};

// Fresh services: 2019-10-26 08:30:05 local time on a fake clock, logs that
// collect their text (or discard it), a table, a bus on no port, a recording
// mirror; the communication log's file in `txFolder` (written only if used).
struct ServicesRig {
  struct Quiet {};
  static constexpr Quiet kQuiet{};

  explicit ServicesRig(const std::string& txFolder = ".")
      : clock(MakeLocalTime(2019, 10, 26, 8, 30, 5)),
        err(&clock, errText.Writer()),
        debug(&clock, debugText.Writer(), DebugLog::Header::kNone),
        tx(txFolder + "/tx.log", &clock, WriteFn()) {}
  ServicesRig(const std::string& txFolder, Quiet)
      : clock(MakeLocalTime(2019, 10, 26, 8, 30, 5)),
        err(&clock, WriteFn()),
        debug(&clock, WriteFn(), DebugLog::Header::kNone),
        tx(txFolder + "/tx.log", &clock, WriteFn()) {}

  FakeClock clock;
  TextSink errText, debugText;
  ErrLog err;
  DebugLog debug;
  MyFileLog tx;
  Rtd rtd;
  Tx485Server bus{SerialConfig{"", 9600, std::chrono::milliseconds(40)}, tx, &clock, debug};
  RecordingMirror mirror;
  Services services{clock, tx, err, debug, rtd, bus, mirror};
};

}  // namespace torvane::testing

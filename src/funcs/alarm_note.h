// One change of an alarm as its outputs are told of it: raised, cleared or
// acknowledged (with who). The alarm monitor (updata/alarms.h) makes them;
// the notification channels (notify/) take them, neither knowing the other.
#pragma once

#include <functional>
#include <string>

#include "funcs/clock.h"

namespace torvane {

struct AlarmNote {
  enum class Change { kRaise, kClear, kAck };
  Change change = Change::kRaise;
  std::string key;    // "l1_lt_wd", "l1_sb1_warning", "l1_comm", "line", "disk"
  std::string kind;   // "drive", "low", "high", "comm" or "disk"
  std::string label;  // the reading's or drive's label, or its key
  std::string text;   // "高于上限 160 ℃"
  std::string shown;  // the value in displayed units ("160.1 ℃")
  std::string limit;  // the limit passed ("160 ℃"), empty for alarms of no limit
  Clock::WallTime raised{};  // when the alarm was raised
  Clock::WallTime at{};      // when this change happened
  std::string by;            // kAck: who acknowledged
};

// Where the monitor hands its notes; it must not wait (it appends to a list).
using AlarmNoteSink = std::function<void(const AlarmNote&)>;

}  // namespace torvane

// The rules of one channel: which alarms it tells of, after what quiet
// delay, how often again while nobody acknowledges, whether the clear and
// the acknowledgement follow, in which hours, and a flood of alarms as one
// message. Fed the monitor's notes; asked once a second which messages are
// due. Pure: no clock or thread of its own (the caller gives the time).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "funcs/alarm_note.h"
#include "notify/message.h"
#include "notify/notify_settings.h"

namespace torvane {

class NotifyRules {
 public:
  // Alarms within a second of each other that make a group (the page's
  // rule), and the messages in kFloodWindow after which the rest wait
  // kFloodHoldSeconds and go as one.
  static constexpr size_t kFloodCount = 4;
  static constexpr int64_t kFloodWindowSeconds = 10;
  static constexpr int64_t kFloodHoldSeconds = 30;

  explicit NotifyRules(const ChannelSettings& settings) : s_(settings) {}

  // Whether the channel tells of this alarm at all.
  bool Matches(const AlarmNote& n) const;
  // A raise, clear or acknowledgement.
  void OnNote(const AlarmNote& n);
  // The messages due at `now` (unix seconds), `minuteOfDay` the local time
  // of day for the hours rule.
  std::vector<NotifyMessage> Tick(int64_t now, int minuteOfDay);

 private:
  struct Tracked {
    NotifyItem raise;
    int64_t due = 0;
    bool sent = false;
    bool cleared = false;
    int repeats = 0;
    int64_t nextRepeat = 0;
  };
  bool InHours(int minuteOfDay) const;

  ChannelSettings s_;
  std::map<std::string, Tracked> tracked_;
  std::vector<NotifyItem> ready_;  // follow-ups due now
  std::vector<NotifyItem> held_;   // a flood's rest
  int64_t holdUntil_ = 0;
  std::deque<int64_t> recent_;     // when the last messages went
};

// Whether `text` matches the pattern (* any run, ? one character).
bool GlobMatch(const std::string& pattern, const std::string& text);

}  // namespace torvane

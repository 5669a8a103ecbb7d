// Alarm states: a drive's alarm bit (bj_ztw, as the table's
// "<boiler>_<drive>_warning" flag) and every reading whose [labels] line
// gives low= or high= limits. A monitor task evaluates the table once a
// second; a condition that appears raises an alarm, one that goes clears it,
// and both are written to the event log from that task (never from the
// polling thread).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "config/labels.h"
#include "funcs/clock.h"
#include "platform/mutex.h"
#include "tx485/rtd.h"
#include "tx485/services.h"
#include "updata/event_log.h"

namespace torvane {

class GuoLu;
class GlRoster;

struct ActiveAlarm {
  std::string key;    // "l1_sb1_warning" or the reading's key
  std::string kind;   // "drive", "low" or "high"
  std::string label;  // the reading's or drive's label, or its key
  std::string text;   // "变频器报警", "低于下限 20 ℃", "高于上限 160 ℃"
  std::string value;  // the raw reading, or 1 for a drive's alarm bit
  Clock::WallTime since;
};

// Whether the line and each boiler answer, as the monitor is handed them.
struct CommState {
  // Why the line is down (Tx485Server::LineProblem); empty: it is up, or
  // its first scan has not ended.
  std::string lineReason;
  std::string lineDetail;
  struct Boiler {
    std::string code;   // "l1"
    std::string label;  // "1#锅炉"
    bool lost = false;  // GuoLu::CommLost
    int32_t failures = 0;
  };
  std::vector<Boiler> boilers;
};

// A drive to watch: its boiler and drive code.
struct WatchedDrive {
  std::string gldm;
  std::string sbdm;
};

class AlarmMonitor {
 public:
  // `log` may be null (no records).
  AlarmMonitor(EventLog* log, Clock* clock) : log_(log), clock_(clock) {}

  // Compares the conditions found in `rtd` now with the active alarms,
  // raising and clearing alarms (one event-log record each). A reading that
  // is not a number (a board that stopped answering) and a missing flag
  // leave their alarm as it was. Then writes the log's refusal counts that
  // are due (EventLog::FlushRefusals). Called from one task at a time.
  // With `comm`, also the communication alarms: "总线未连接" (key "line",
  // kind "comm") while the line is down, with its reason; "通讯中断" (key
  // "<boiler>_comm") for each boiler that stopped answering, raised only
  // while the line is up (the line's alarm says it all), cleared when the
  // boiler answers again.
  void Evaluate(const Rtd& rtd, const std::vector<WatchedDrive>& drives, const LabelTable& labels,
                const CommState* comm = nullptr);

  // The active alarms, oldest first.
  std::vector<ActiveAlarm> Active() const;
  // [{"key":...,"kind":...,"label":...,"text":...,"value":...,"since":"RFC 3339"}]
  std::string ActiveJson() const;

 private:
  void Raise(ActiveAlarm a) REQUIRES(mu_);
  void Clear(const std::string& key, const std::string& value) REQUIRES(mu_);

  EventLog* log_;
  Clock* clock_;
  mutable Mutex mu_;
  std::map<std::string, ActiveAlarm> active_ GUARDED_BY(mu_);
  std::vector<EventRecord> records_ GUARDED_BY(mu_);  // of the evaluation under way
};

// The service's monitor.
AlarmMonitor& SiteAlarms();

// The task body, given the complete boiler list: evaluates the table of
// `services` every `interval` (on its clock) until `stop`.
void RunAlarmMonitor(AlarmMonitor& monitor, const Services& services,
                     const GlRoster& boilers, const LabelStore& labels,
                     std::chrono::nanoseconds interval, std::stop_token stop = {});

}  // namespace torvane

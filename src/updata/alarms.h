// Alarm states: a drive's alarm bit (bj_ztw, as the table's
// "<boiler>_<drive>_warning" flag) and every reading whose [labels] line
// gives low= or high= limits. A monitor task evaluates the table once a
// second; a condition that appears raises an alarm, one that goes clears it,
// and both are written to the event log from that task (never from the
// polling thread).
//
// Each alarm has a state the operator owns:
//
//   raised                 -> active, unacknowledged
//   acknowledged (active)  -> active, acknowledged   (listed until cleared)
//   cleared (acknowledged) -> gone
//   cleared (unacknowledged) -> cleared, unacknowledged (listed until acknowledged)
//   acknowledged (cleared) -> gone
//   raised again before it is gone -> active, unacknowledged (a new raise)
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/labels.h"
#include "funcs/alarm_note.h"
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
  std::string kind;   // "drive", "low", "high", "comm" or "disk"
  std::string label;  // the reading's or drive's label, or its key
  std::string name;   // with its boiler, as the operator reads it: "2#锅炉 1#循环泵" (OperatorName)
  std::string text;   // "变频器报警", "低于下限 20 ℃", "高于上限 160 ℃"
  std::string value;  // now: the raw reading, or 1/0 for a drive's alarm bit
  Clock::WallTime since;  // raised
  // The value now and at the raise in displayed units ("160.1 ℃"; the raw
  // value when the reading has no label), and the limit passed ("160 ℃",
  // empty for alarms of no limit).
  std::string shown;
  std::string raisedValue;
  std::string raisedShown;
  std::string limit;
  // Acknowledged (by `ackSource`, an HTTP client's address) and cleared, when.
  std::optional<Clock::WallTime> acked;
  std::string ackSource;
  std::optional<Clock::WallTime> cleared;

  // "active_unacknowledged", "active_acknowledged" or "cleared_unacknowledged".
  const char* State() const;
};

inline constexpr const char* kAlarmActiveUnacked = "active_unacknowledged";
inline constexpr const char* kAlarmActiveAcked = "active_acknowledged";
inline constexpr const char* kAlarmClearedUnacked = "cleared_unacknowledged";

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
  // The data folder's disk: free space (none: unknown) and the least it may
  // have ([common] minFreeMB; 0: not watched), in MiB.
  std::optional<uint64_t> freeMB;
  uint64_t minFreeMB = 0;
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

  // Where every raise, clear and acknowledgement is also handed (the
  // notification channels), in the order they happened: called under the
  // monitor's lock, so it only appends to a list of its own. Set once,
  // before the task and the HTTP routes start.
  void SetNoteSink(AlarmNoteSink sink) { sink_ = std::move(sink); }

  // Compares the conditions found in `rtd` now with the active alarms,
  // raising and clearing alarms (one event-log record each). A reading that
  // is not a number (a board that stopped answering) and a missing flag
  // leave their alarm as it was. Then writes the log's refusal counts that
  // are due (EventLog::FlushRefusals). Called from one task at a time.
  // With `comm`, also the communication alarms: "总线未连接" (key "line",
  // kind "comm") while the line is down, with its reason; "通讯中断" (key
  // "<boiler>_comm") for each boiler that stopped answering, raised only
  // while the line is up (the line's alarm says it all), cleared when the
  // boiler answers again; and "磁盘空间不足" (key "disk", kind "disk", value
  // the free space) while the data folder's disk has less than minFreeMB
  // free, cleared once it has a tenth more than that again.
  void Evaluate(const Rtd& rtd, const std::vector<WatchedDrive>& drives, const LabelTable& labels,
                const CommState* comm = nullptr);

  // Acknowledges the listed alarms of `keys` for `source` (an HTTP client's
  // address): "all" names every alarm, "<boiler>_all" every alarm of that
  // boiler. Each alarm acknowledged is one event record (action "ack"); one
  // already acknowledged is left as it is. The keys acknowledged, and in
  // `unknown` the keys that name no listed alarm.
  std::vector<std::string> Acknowledge(const std::vector<std::string>& keys,
                                       const std::string& source,
                                       std::vector<std::string>* unknown = nullptr);

  // The listed alarms (active, and cleared but not acknowledged), oldest
  // first.
  std::vector<ActiveAlarm> Active() const;
  // [{"key":...,"kind":...,"label":...,"name":...,"text":...,"value":...,"since":"RFC 3339",
  //   "state":...,"raised":...,"acknowledged":...,"acknowledgedBy":...,"cleared":...,
  //   "raisedValue":...,"raisedShown":...,"shown":...,"limit":...}]; times RFC 3339
  // or empty.
  std::string ActiveJson() const;

 private:
  // The active (not cleared) alarm of `key`, or null.
  ActiveAlarm* Current(const std::string& key) REQUIRES(mu_);
  void Raise(ActiveAlarm a) REQUIRES(mu_);
  void Clear(const std::string& key, const std::string& value, const std::string& shown = "",
             const std::string& note = "") REQUIRES(mu_);
  void Write(std::vector<EventRecord> records);
  AlarmNote NoteOf(const ActiveAlarm& a, AlarmNote::Change change) const REQUIRES(mu_);

  EventLog* log_;
  Clock* clock_;
  mutable Mutex mu_;
  std::map<std::string, ActiveAlarm> active_ GUARDED_BY(mu_);
  std::vector<EventRecord> records_ GUARDED_BY(mu_);  // of the evaluation under way
  // The labels of the evaluation under way (none outside one): the notes of
  // its raises and clears name the alarm as the operator reads it.
  const LabelTable* labelsNow_ GUARDED_BY(mu_) = nullptr;
  AlarmNoteSink sink_;
};

// The service's monitor.
AlarmMonitor& SiteAlarms();

// The data folder whose disk's free space is watched, and the least it may
// have in MiB (0: not watched).
struct DiskWatch {
  std::string dir;
  uint64_t minFreeMB = 0;
};

// The task body, given the complete boiler list: evaluates the table of
// `services` every `interval` (on its clock) until `stop`.
void RunAlarmMonitor(AlarmMonitor& monitor, const Services& services,
                     const GlRoster& boilers, const LabelStore& labels,
                     std::chrono::nanoseconds interval, std::stop_token stop = {},
                     const DiskWatch& disk = {});

}  // namespace torvane

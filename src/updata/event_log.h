// The event log: what happened and who did it, one CSV file per month in the
// data folder ("events-2026-12.csv", month of the local time), appended line
// by line:
//
//   time,event,source,target,action,value,result
//   2026-12-15T10:00:03+08:00,cmd,192.0.2.7,l1_sb1,start,,accepted
//   2026-12-15T10:00:04+08:00,cmd,redis,l1_sb1,sdpl,3000,无此设备:sb9
//   2026-12-15T10:01:00+08:00,alarm,,l1_lt_wd,raise,1750,高于上限 160 ℃
//
// event "cmd": a drive command; source the HTTP client's address or "redis";
// action start, stop, sdpl, sxpl or xxpl; result "accepted" or the refusal's
// text. event "alarm": action raise or clear, value the reading (or 1/0 for a
// drive's alarm bit), result the alarm's text. The drive-control log pl.csv
// is a different file and is not touched here.
//
// No field of a line is longer than kEventFieldMax bytes: a longer one is cut
// at a character boundary and ends with "…"; a line end inside a field is
// written as a blank, so every line is one record (files of older versions
// may hold quoted line ends, and are read as they are). Requests refused at the door
// (a client outside the allow-list, another site's page, an unknown boiler)
// are counted, not each written: see EventLog::Refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "funcs/append_file.h"
#include "funcs/clock.h"
#include "funcs/log_writers.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace torvane {

struct EventRecord {
  std::string time;  // RFC 3339, local zone
  std::string event;
  std::string source;
  std::string target;
  std::string action;
  std::string value;
  std::string result;
};

inline constexpr const char* kEventAccepted = "accepted";

// Bytes of text one field of an event line may hold (before CSV quoting).
inline constexpr size_t kEventFieldMax = 256;
// Bytes each field of a refusal's line may hold; the count comes after.
inline constexpr size_t kRefusalFieldMax = 128;
// Refusals of one source and reason make at most one line in this time.
inline constexpr std::chrono::seconds kRefusalPeriod{60};
// Sources counted apart; refusals from further ones count under source "*".
inline constexpr size_t kRefusalSourcesMax = 256;

// `text` cut to at most `max` bytes (max >= 3) at a UTF-8 character
// boundary, ending with "…" when something was cut.
std::string CutEventField(std::string text, size_t max = kEventFieldMax);

// "events-YYYY-MM.csv" of the local month of `t`.
std::string EventFileName(Clock::WallTime t);
// One CSV line of the record, with its line end.
std::string EventLine(const EventRecord& r);

// Watches the lines appended to an event log; must return at once.
class EventWatcher {
 public:
  virtual ~EventWatcher() = default;
  virtual void OnEvent(const EventRecord& r) = 0;
};

class EventLog {
 public:
  // Files in `dir`, records stamped by `clock`, failures to `err`.
  // Lines that cannot be written yet (a read-only or full disk) are held, at
  // most `limits` (1000 lines, 1 MiB by default; beyond that a line is
  // dropped and counted), and appended in order once the file can be
  // written: retried every `retry`, and once more at an orderly stop (Stop),
  // where what is still held goes to the month file's side file
  // (HeldSideFile), merged before the next line of that month.
  EventLog(std::string dir, Clock* clock, ErrLog& err,
           std::chrono::nanoseconds retry = std::chrono::seconds(10), HeldLimits limits = {})
      : dir_(std::move(dir)), clock_(clock), held_(err, retry, limits) {}

  // Stamps the record with the clock's time (when it has none), cuts its
  // fields to kEventFieldMax, blanks their line ends and appends it to the
  // month's file.
  void Append(EventRecord r);
  // At an orderly stop: see HeldAppender::Stop.
  void Stop(const WriteFn& console) { held_.Stop(console); }
  // At start, before the first new line: merges every month's side file
  // left by an earlier stop into its month file (whatever the month: a stop
  // on the last day of one and a start in the next leave it behind). A side
  // file that cannot be merged yet stays, is retried, and is read by Read.
  // The number of side files still waiting.
  size_t Recover();
  size_t Held() { return held_.Held(); }
  // A request refused before it reached a drive, for `reason` (a short fixed
  // name: "allow-list", "cross-site", "boiler"). The first refusal of a source
  // and reason is written at once; the next ones within kRefusalPeriod of that
  // line are only counted, and one line, a period after the last, carries
  // the latest of them with "（N 次）" after its result: the refusals since
  // the last line. Fields are cut to kRefusalFieldMax.
  void Refused(const std::string& reason, EventRecord r) EXCLUDES(refusalsMu_);
  // Writes the counted refusals whose period has passed; the alarm task
  // calls it once a second.
  void FlushRefusals() EXCLUDES(refusalsMu_);
  // Records of [from, to], oldest first; only the last `limit` when given. A
  // torn last line (no line end) and lines that do not read are skipped.
  // With a limit the files are read from their ends backwards, newest month
  // first, and reading stops at the limit: memory does not grow with them.
  std::vector<EventRecord> Read(Clock::WallTime from, Clock::WallTime to,
                                std::optional<size_t> limit = std::nullopt) const;

  Clock* clock() const { return clock_; }

  // Every record appended from now on is also handed to `w` (none: nobody).
  void SetWatcher(EventWatcher* w) { watcher_.store(w); }

 private:
  std::string dir_;
  Clock* clock_;
  HeldAppender held_;
  std::atomic<EventWatcher*> watcher_{nullptr};

  struct RefusalCount {
    Clock::MonoTime lastLine;  // when the last line of this source and reason was written
    uint64_t counted = 0;      // refusals since that line
    EventRecord latest;        // the latest of them
  };
  // The lines due at `now`: counts whose period has passed; idle entries go.
  std::vector<EventRecord> DueRefusals(Clock::MonoTime now) REQUIRES(refusalsMu_);

  Mutex refusalsMu_;
  std::map<std::string, RefusalCount> refusals_ GUARDED_BY(refusalsMu_);  // by reason and source
};

// [{"time":...,"event":...,"source":...,"target":...,"action":...,"value":...,"result":...}]
std::string EventsJson(const std::vector<EventRecord>& records);

// The service's log, in appCfg.dir4Dat with the real clock.
EventLog& SiteEvents();

// Records one drive command of `source` on drive `sbdm` of boiler `gldm`:
// "accepted" when `err` is none, its text otherwise.
void LogDriveCommand(EventLog& log, const std::string& source, const std::string& gldm,
                     const std::string& sbdm, const std::string& action, const std::string& value,
                     const ErrorRef& err);
void LogDriveCommand(EventLog& log, const std::string& source, const std::string& gldm,
                     const std::string& sbdm, const std::string& action, const std::string& value,
                     const std::string& refusal);

}  // namespace torvane

// Old files that nobody needs any more: rolled communication logs
// (tx.log-YYYYMMDD[.n]), error logs of earlier starts (torvane.log.YYYYMMDD),
// yearly weather files (tq-YYYY.csv) and monthly event files
// (events-YYYY-MM.csv) older than the [common] settings say are removed, once
// a day, by a task of its own. The files being written (today's logs, this
// year's weather, this month's events), the drive-control log pl.csv, the
// energy files and the MQTT queue are never touched. The minute snapshot
// files (one file each, read by peers too) lose only their lines of years
// before those kept, and only when keepSnapshotYears is set. Every setting
// absent or 0 keeps everything, as before.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "config/ini_file.h"
#include "funcs/clock.h"
#include "funcs/log_writers.h"
#include "tx485/services.h"

namespace torvane {

struct RetentionSettings {
  int txLogDays = 0;     // [common] keepTxLogDays
  int errLogDays = 0;    // [common] keepErrLogDays
  int weatherYears = 0;  // [common] keepWeatherYears (this year counts as one)
  int eventYears = 0;    // [common] keepEventYears (this year counts as one)
  // [common] keepSnapshotYears (this year counts as one): the oldest lines
  // of the minute snapshot files go, the files stay.
  int snapshotYears = 0;
  bool Any() const {
    return txLogDays > 0 || errLogDays > 0 || weatherYears > 0 || eventYears > 0 || snapshotYears > 0;
  }
};

// The settings of [common]; a value that is not a whole number from 0 to
// 100000 is named in `problems` and keeps everything.
RetentionSettings RetentionFromIni(const IniFile& ini, std::vector<std::string>* problems);

// Removes what `s` no longer keeps from the log folder and the data folder,
// as of `now` (local dates); `currentErrLog` is this start's error log.
// Returns the paths removed, and in `failed` those that could not be.
std::vector<std::string> PruneOldFiles(const RetentionSettings& s, Clock::WallTime now,
                                       const std::string& dirLogs, const std::string& dirData,
                                       const std::string& currentErrLog,
                                       std::vector<std::string>* failed);

// Removes the lines of years before the last `years` (this one counted) from
// the front of the data folder's snapshot files; what it removed, or why it
// could not, a line on `console` and in the error log.
void TrimSnapshots(int years, const Services& services, const std::string& dirData,
                   const WriteFn& console);

// The task: a pass a minute after start, then once a day, until `stop`; each
// removal (and failure) a line on `console` and in the error log.
void RunRetention(const RetentionSettings& s, const Services& services, const std::string& dirLogs,
                  const std::string& dirData, const std::string& currentErrLog,
                  const WriteFn& console, std::stop_token stop = {});

}  // namespace torvane

// The three logs of the service:
//  - logTx: the communication log, a text file rolled over daily
//    ("HH:MM:SS.mmm text" entries, one lock for the whole write);
//  - logErr: the error log, key=value lines (time level msg func file), one
//    file per start;
//  - logDebug: progress lines; to the error output until InitLogs, then
//    discarded in master mode.
// Their types (ErrLog, DebugLog, WriteFn) are in funcs/log_writers.h.
// No log failure ever reaches a caller or stops the process; a log file that
// cannot be opened or written is reported on the console once when it starts
// failing and once when it works again. Log files are created rw-r--r--.
#pragma once

#include <functional>
#include <vector>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "funcs/clock.h"
#include "funcs/log_writers.h"
#include "funcs/text.h"
#include "platform/mutex.h"

namespace torvane {

// The communication log. Opens its file lazily at the first entry, keeps it
// open, and at the first write of a new local date renames the old file to
// `<filepath>-YYYYMMDD` and starts a new one.
class MyFileLog {
 public:
  explicit MyFileLog(std::string filepath, Clock* clock, WriteFn console = StdoutWriter());
  ~MyFileLog();
  MyFileLog(const MyFileLog&) = delete;
  MyFileLog& operator=(const MyFileLog&) = delete;

  // Entry with exactly the formatted text (no line end added).
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }
  // Entry with the values separated by blanks and a line end.
  template <typename... Args>
  void Println(const Args&... args) {
    Write(JoinValues(args...) + "\n");
  }
  // One entry: the local time "HH:MM:SS.mmm", a blank, then `text`.
  void Write(std::string_view text) EXCLUDES(lck);

  // Switches to another path; the open file (if any) is closed. Used by InitLogs.
  void SetFilePath(std::string path) EXCLUDES(lck);
  std::string FilePath() EXCLUDES(lck);
  // Why the file cannot be opened or written now ("logs/tx.log: Permission
  // denied"); empty while it works. Never waits for an entry being written.
  std::string Problem() const EXCLUDES(problemMu_);

 private:
  int getFile(Clock::WallTime now) REQUIRES(lck);  // -1 when no file
  void say(std::string_view line);                 // one console line

  // One lock for the whole of an entry's write (and a roll-over).
  Mutex lck;
  std::string filepath GUARDED_BY(lck);
  int file GUARDED_BY(lck) = -1;
  std::string ymd GUARDED_BY(lck);
  Clock* clock_;
  WriteFn console_;
  // The file could not be opened or written at the last attempt: the console
  // has been told once and hears again only when it works.
  bool failing_ GUARDED_BY(lck) = false;
  void SetProblem(std::string text) EXCLUDES(problemMu_);
  mutable Mutex problemMu_;
  std::string problem_ GUARDED_BY(problemMu_);
};

extern MyFileLog logTx;
extern ErrLog logErr;
extern DebugLog logDebug;
// Local time of process initialisation; its date names the error-log file.
extern Clock::WallTime startTime;

// Path of the error-log file: "<dir>/torvane.log.YYYYMMDD" (dir as written).
std::string ErrLogPath(std::string_view dir4Log, Clock::WallTime start);

// Sets up the logs for master mode (after the configuration is loaded; main
// gives the process's logs and the configured folder): log directory,
// error-log file, debug output discarded, communication-log path.
// The folder is made with the owner of the folder it is made in, as are the
// files the logs create (see platform::OwnLikeFolder). Returns what tells the
// logs' problems now: one line per file that cannot be opened or written
// ("logs/tx.log: Permission denied"), none while they all work.
std::function<std::vector<std::string>()> InitLogs(const std::string& dir4Log,
                                                   Clock::WallTime start, MyFileLog& tx,
                                                   ErrLog& err, DebugLog& dbg,
                                                   const WriteFn& console);

// Makes `dir` and the folders above it that are missing, each with the owner
// of the folder it is made in: a tool run by an administrator in the
// service's folder leaves nothing the service cannot write. false when `dir`
// is not a folder afterwards.
bool MakeFoldersLikeParent(const std::string& dir);

}  // namespace torvane

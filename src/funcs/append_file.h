// Appends to history files.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "funcs/log_writers.h"
#include "platform/mutex.h"

namespace torvane {

// Writes all of `data` to `fd`, continuing after short writes and EINTR.
// Returns 0, or the errno of the failed write.
int WriteFully(int fd, std::string_view data);

// Appends `dat` to `file` in one write, creating the file when missing
// (rw-r--r--). Failures are written to the error log `err` ("打开文件失败：" or
// "写文件失败：" with the path and the error text); the result says whether
// all of `dat` is in the file, and callers that need not know ignore it.
//
// History files are written line by line. When `dat` ends with a line end
// and the file does not (a line torn by a crash or a power cut in mid-write),
// the torn fragment is cut off first and named in the error log ("截断残行："):
// appended to, it would be completed into a record nobody wrote.
bool AppendFile(const std::string& file, std::string_view dat, ErrLog& err);
// The same, but a failure to open or write is not logged: its text is put in
// `why` for a caller that reports failures itself (once, not at each retry).
bool AppendFile(const std::string& file, std::string_view dat, ErrLog& err, std::string* why);

// For an orderly end of the process: waits until an append under way has
// finished; no append starts afterwards (it would wait for ever), so no
// history file is left with a line cut short. Call it just before exiting.
void StopAppends();

}  // namespace torvane

namespace torvane {

// The side file of `file` ("pl.csv" -> "pl.csv.held"): records that could
// not be appended to `file` before an orderly stop. While it is there it
// continues `file` (nothing is appended to `file` until it is merged back).
std::string HeldSideFile(const std::string& file);
// The mark of a side file's merge under way ("pl.csv.held.merging"): the
// size of the file before it, so that a merge cut short is done again from
// there.
std::string HeldMergeMark(const std::string& file);

// Records that must reach their file, in order, even when the file cannot be
// written for a while (a read-only or full disk): what cannot be appended is
// held in memory and appended, before anything newer, as soon as the file
// can be written again: at the next record, or by a retry every `retry`
// interval on a task of its own (started at the first held record).
//
// The error log `err` hears of each held record ("记录未保存："), of the
// file's failure once when it begins ("打开文件失败：" ...) and once when the
// file can be written again ("文件恢复可写："), never at each retry.
//
// What is held is bounded (HeldLimits): a caller asks CanKeep before it
// takes on a record it must not lose, and refuses the work when the answer
// is no. Append itself never drops a record; callers that may lose a line
// (the event log) use Offer, which drops it when there is no room.
//
// At an orderly stop (Stop) the held records are tried once more; what still
// cannot be appended goes to the file's side file (HeldSideFile), and when
// that cannot be written either, each record is written out in full to the
// console and the error log ("停止时记录未保存："). A side file is merged
// into its file (the file's size noted in HeldMergeMark, the text appended,
// the side file and the mark removed) before the next record of the file is
// appended; a merge cut short by a crash is undone to the noted size and
// done again: every record once.
struct HeldLimits {
  size_t records = 1000;
  size_t bytes = 1 << 20;
};

class HeldAppender {
 public:
  // Appends `line` to `file`; on failure says why in `why`.
  using AppendFn =
      std::function<bool(const std::string& file, std::string_view line, std::string* why)>;
  // Appends by AppendFile, whose other notes go to `err` too.
  explicit HeldAppender(ErrLog& err, std::chrono::nanoseconds retry = std::chrono::seconds(10),
                        HeldLimits limits = {});
  HeldAppender(ErrLog& err, AppendFn append,
               std::chrono::nanoseconds retry = std::chrono::seconds(10), HeldLimits limits = {});
  ~HeldAppender();
  HeldAppender(const HeldAppender&) = delete;
  HeldAppender& operator=(const HeldAppender&) = delete;

  // Appends the held lines of `file`, then `line`. True when `line` is in the
  // file; false when it is held (or, after Stop, in the side file or lost).
  bool Append(const std::string& file, std::string line) EXCLUDES(mu_);
  // As Append, but when `line` would have to be held and there is no room it
  // is dropped (counted, and said once in the error log until room is back).
  bool Offer(const std::string& file, std::string line) EXCLUDES(mu_);
  // Whether a record of `bytes` could still be held.
  bool CanKeep(size_t bytes) EXCLUDES(mu_);
  // Merges the side file of `file` left by an earlier run; false when it is
  // still there (it is merged before the next append of `file`).
  bool Recover(const std::string& file) EXCLUDES(mu_);
  // Appends what is held, in order; the number of lines still held.
  size_t Retry() EXCLUDES(mu_);
  size_t Held() EXCLUDES(mu_);
  size_t Dropped() EXCLUDES(mu_);
  // The orderly stop (see above); `console` gets what is lost. Records
  // appended afterwards take the same way at once. Safe to call again.
  void Stop(const WriteFn& console) EXCLUDES(mu_);

 private:
  enum class Outcome { kWritten, kHeld, kDropped };
  Outcome Put(const std::string& file, std::string line, bool mayDrop) EXCLUDES(mu_);
  bool FlushLocked(const std::string& file) REQUIRES(mu_);
  // Appends to `file` (merging its side file first); failures of a file are
  // said once, its recovery once.
  bool DeliverLocked(const std::string& file, std::string_view line) REQUIRES(mu_);
  bool MergeSideLocked(const std::string& file, std::string* why) REQUIRES(mu_);
  void StopLineLocked(const std::string& file, const std::string& line, const WriteFn& console)
      REQUIRES(mu_);
  void StartRetryLocked() REQUIRES(mu_);

  ErrLog& err_;
  AppendFn append_;
  std::chrono::nanoseconds retry_;
  HeldLimits limits_;
  Mutex mu_;
  CondVar wake_;
  std::deque<std::pair<std::string, std::string>> held_ GUARDED_BY(mu_);  // file, line; in order
  size_t heldBytes_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> failing_ GUARDED_BY(mu_);  // files whose failure was said
  size_t dropped_ GUARDED_BY(mu_) = 0;
  size_t droppedSinceSaid_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  WriteFn stopConsole_ GUARDED_BY(mu_);
  std::jthread retrier_ GUARDED_BY(mu_);
};

}  // namespace torvane

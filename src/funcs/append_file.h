// Appends to history files.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

// For an orderly end of the process: waits until an append under way has
// finished; no append starts afterwards (it would wait for ever), so no
// history file is left with a line cut short. Call it just before exiting.
void StopAppends();

}  // namespace torvane

namespace torvane {

// Records that must reach their file, in order, even when the file cannot be
// written for a while (a read-only or full disk): what cannot be appended is
// held in memory and appended, before anything newer, as soon as the file
// can be written again: at the next record, or by a retry every `retry`
// interval on a task of its own (started at the first held record). What is
// held and made up for is named in the error log `err`.
class HeldAppender {
 public:
  using AppendFn = std::function<bool(const std::string& file, std::string_view line)>;
  // Appends by AppendFile, whose failures go to `err` too.
  explicit HeldAppender(ErrLog& err, std::chrono::nanoseconds retry = std::chrono::seconds(10));
  HeldAppender(ErrLog& err, AppendFn append,
               std::chrono::nanoseconds retry = std::chrono::seconds(10));
  ~HeldAppender();
  HeldAppender(const HeldAppender&) = delete;
  HeldAppender& operator=(const HeldAppender&) = delete;

  // Appends the held lines of `file`, then `line`. True when `line` is in the
  // file; false when it is held (the error log names it: "记录未保存：").
  bool Append(const std::string& file, std::string line);
  // Appends what is held, in order; the number of lines still held.
  size_t Retry();
  size_t Held();

 private:
  bool FlushLocked(const std::string& file) REQUIRES(mu_);
  void StartRetryLocked() REQUIRES(mu_);

  ErrLog& err_;
  AppendFn append_;
  std::chrono::nanoseconds retry_;
  Mutex mu_;
  CondVar wake_;
  std::deque<std::pair<std::string, std::string>> held_ GUARDED_BY(mu_);  // file, line; in order
  std::jthread retrier_ GUARDED_BY(mu_);
};

}  // namespace torvane

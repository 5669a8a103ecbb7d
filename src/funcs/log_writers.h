// The writers of log text every layer can be given:
//  - WriteFn: where finished text goes (the console, a file, a test's buffer);
//  - ErrLog: the structured error log, key=value lines (time level msg func
//    file);
//  - DebugLog: progress lines headed by a prefix and a time header.
// The process's own instances and the communication log live
// in tx485/logs.h; code below it is handed the log it writes to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "funcs/clock.h"
#include "funcs/text.h"
#include "platform/mutex.h"

namespace torvane {

// Receives finished text. An empty function discards.
using WriteFn = std::function<void(std::string_view)>;
// Standard output. Once QueueStdout was called (master mode, whose polling
// thread writes to the console), through the console queue: the text is
// handed to a task of its own that writes it, so that a console nobody reads (a full pipe, a
// paused terminal) never stops the writer, whatever thread it is. At most
// kConsoleQueueBytes wait; beyond that text is dropped and counted, and the
// next text written says how many pieces were lost ("控制台输出丢失 N 条").
WriteFn StdoutWriter();
WriteFn StderrWriter();
void QueueStdout();
inline constexpr size_t kConsoleQueueBytes = 1 << 20;
// Waits until the console queue is written out, at most `timeout`; false
// when it was not (the console does not take it).
bool FlushConsole(std::chrono::milliseconds timeout);
// Pieces of console text dropped because the queue was full.
uint64_t ConsoleDropped();

// A format text together with the place it was written, for the error log.
template <typename... Args>
struct LocatedFormat {
  fmt::format_string<Args...> format;
  std::source_location loc;
  template <typename S>
  consteval LocatedFormat(const S& s, std::source_location l = std::source_location::current())
      : format(s), loc(l) {}
};

// The first operand of a print-line call, together with the place of the call.
struct LocatedText {
  std::string_view text;
  std::source_location loc;
  LocatedText(const char* s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  LocatedText(std::string_view s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  LocatedText(const std::string& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
};

// Quotes a key=value field value unless it consists only of A-Za-z0-9 and
// "-._/@^+" (double quotes with backslash escapes otherwise).
std::string QuoteLogValue(std::string_view v);

// The structured error log: one line per entry,
//   time="..." level=info msg=... func=... file=...
class ErrLog {
 public:
  explicit ErrLog(Clock* clock, WriteFn out = StderrWriter());

  template <typename... Args>
  void Printf(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    Entry(fmt::format(format.format, std::forward<Args>(args)...), format.loc);
  }
  template <typename... Rest>
  void Println(LocatedText first, const Rest&... rest) {
    std::string msg(first.text);
    ((msg += ' ', msg += ValueText(rest)), ...);
    Entry(msg, first.loc);
  }
  void Entry(std::string_view msg, const std::source_location& loc) EXCLUDES(mu_);

  // Replaces the destination (empty: entries are lost).
  void SetOutput(WriteFn out) EXCLUDES(mu_);

 private:
  Mutex mu_;
  Clock* clock_;
  WriteFn out_ GUARDED_BY(mu_);
};

// The debug line logger. Each line is headed by the prefix and a time header;
// a line end is added when the text lacks one.
class DebugLog {
 public:
  enum class Header { kNone, kDateTime, kTimeMicros };

  explicit DebugLog(Clock* clock, WriteFn out = StderrWriter(), Header header = Header::kDateTime);

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled()) return;
    Line(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Println(const Args&... args) {
    if (!Enabled()) return;
    Line(JoinValues(args...));
  }
  void Line(std::string_view text) EXCLUDES(mu_);

  bool Enabled() EXCLUDES(mu_);
  void SetOutput(WriteFn out) EXCLUDES(mu_);  // empty: discard
  void SetHeader(Header header) EXCLUDES(mu_);
  void SetPrefix(std::string prefix) EXCLUDES(mu_);

 private:
  Mutex mu_;
  Clock* clock_;
  WriteFn out_ GUARDED_BY(mu_);
  Header header_ GUARDED_BY(mu_);
  std::string prefix_ GUARDED_BY(mu_);
};

}  // namespace torvane

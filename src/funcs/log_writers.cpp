/*
 * Carries log text from a finished entry to the console or to whatever function a log was given.
 * ErrLog and DebugLog each build a complete line under their own lock and hand it to their
 * WriteFn. Standard output is written directly or, once queuing is switched on, through a bounded
 * queue that a background thread drains; standard error is written directly. The stream objects
 * and the queue are created on first use and never destroyed, so the detached thread can keep
 * using them until the process ends.
 */
#include "funcs/log_writers.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include "funcs/console_level.h"
#include "platform/console.h"

namespace torvane {

namespace {

// A stream's text, headed line by line with the journal's levels when the
// stream is the journal's (decided at the first write; what the stream is
// does not change).
class JournalStream {
 public:
  explicit JournalStream(bool (*isJournal)()) : isJournal_(isJournal) {}
  void Write(std::string_view s, FILE* f) EXCLUDES(mu_) {
    // Held through the write and the flush, so pieces from two threads do not mix and the line
    // state matches the order of the output.
    MutexLock lock(mu_);
    if (!decided_) {
      journal_ = isJournal_();
      decided_ = true;
    }
    if (journal_) {
      // atLineStart_ is kept between calls because one line may arrive in several pieces.
      const std::string text = WithJournalLevels(s, atLineStart_);
      std::fwrite(text.data(), 1, text.size(), f);
    } else {
      std::fwrite(s.data(), 1, s.size(), f);
    }
    std::fflush(f);
  }

 private:
  bool (*isJournal_)();
  Mutex mu_;
  bool decided_ GUARDED_BY(mu_) = false;
  bool journal_ GUARDED_BY(mu_) = false;
  bool atLineStart_ GUARDED_BY(mu_) = true;
};

JournalStream& StdoutStream() {
  static JournalStream* s = new JournalStream(&platform::StdoutIsJournal);  // for the whole process
  return *s;
}

JournalStream& StderrStream() {
  static JournalStream* s = new JournalStream(&platform::StderrIsJournal);  // for the whole process
  return *s;
}

// Standard output's queue and the task that writes it.
class ConsoleQueue {
 public:
  void Put(std::string_view s) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      // bytes_ also covers text being written, so a stalled console still uses up the limit. A
      // single piece larger than the limit is dropped even when the queue is empty.
      if (bytes_ + s.size() > kConsoleQueueBytes) {
        ++dropped_;
        ++droppedTotal_;
        return;
      }
      // Queued ahead of the accepted piece, so the note stands where the gap is. It is not tested
      // against the limit and so cannot be dropped itself.
      if (dropped_ > 0) {
        std::string note = fmt::format("控制台输出丢失 {} 条\n", dropped_);
        bytes_ += note.size();
        queue_.push_back(std::move(note));
        dropped_ = 0;
      }
      bytes_ += s.size();
      queue_.emplace_back(s);
      // Checked under the lock, so only one thread is started, and only if something is queued.
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();  // for the whole process
      }
    }
    cv_.SignalAll();
  }

  bool Flush(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    // Run empties the queue before it writes, so an empty queue would not prove that the text is
    // out; bytes_ falls only after the write.
    while (bytes_ > 0 || writing_) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // The loop condition, not the predicate, tests the state. The short step bounds how late the
      // deadline is noticed.
      idle_.WaitFor(lock, std::chrono::milliseconds(10), [] { return false; });
    }
    return true;
  }

  uint64_t Dropped() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return droppedTotal_;
  }

 private:
  void Run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      cv_.Wait(lock, [this] {
        mu_.AssertHeld();
        return !queue_.empty();
      });
      std::string text;
      // Everything waiting is joined into one write, in the order it was queued.
      while (!queue_.empty()) {
        text += queue_.front();
        queue_.pop_front();
      }
      // Set before the lock is released. The write runs without the lock, so Put can go on queuing
      // or dropping while the console blocks.
      writing_ = true;
      lock.Unlock();
      StdoutStream().Write(text, stdout);
      lock.Lock();
      writing_ = false;
      // The joined size equals what Put added for these pieces, notes included, so bytes_ returns
      // to exactly 0 when nothing else is waiting.
      bytes_ -= text.size();
      idle_.SignalAll();
    }
  }

  Mutex mu_;
  CondVar cv_, idle_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;  // queued and being written
  bool writing_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;  // since the last note
  uint64_t droppedTotal_ GUARDED_BY(mu_) = 0;
};

ConsoleQueue& StdoutQueue() {
  static ConsoleQueue* q = new ConsoleQueue;  // used until the process ends
  return *q;
}

// Atomic because any thread may write while it is being set; it is never set back.
std::atomic<bool> stdoutQueued{false};

}  // namespace

void QueueStdout() {
  stdoutQueued = true;
}

WriteFn StdoutWriter() {
  return [](std::string_view s) {
    // Read on each call, so writers handed out before QueueStdout switch to the queue as well.
    if (stdoutQueued) {
      StdoutQueue().Put(s);
    } else {
      StdoutStream().Write(s, stdout);
    }
  };
}

bool FlushConsole(std::chrono::milliseconds timeout) {
  // Returns true at once when nothing was ever queued.
  return StdoutQueue().Flush(timeout);
}

uint64_t ConsoleDropped() {
  return StdoutQueue().Dropped();
}

WriteFn StderrWriter() {
  return [](std::string_view s) { StderrStream().Write(s, stderr); };
}

// ---------------------------------------------------------------------------
// ErrLog

namespace {

// Backslash escapes of a quoted value, or null for a byte without one.
const char* NamedEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

std::string QuoteLogValue(std::string_view v) {
  // An empty value has no character to object to, so it stays bare and gives "msg=" with nothing
  // behind it.
  bool bare = true;
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(v);

  std::string out = "\"";
  size_t i = 0;
  while (i < v.size()) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    // Named escapes come first, since a line end or tab would also match the hex branch below.
    // Escaping line ends keeps an entry on one line.
    if (const char* named = NamedEscape(c)) {
      out += named;
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (size_t len = Utf8SequenceLength(v, i); len > 0) {
      out.append(v.substr(i, len));  // ASCII and well-formed UTF-8 unchanged
      i += len;
    } else {
      out += fmt::format("\\x{:02x}", c);  // a byte that is not UTF-8
      ++i;
    }
  }
  out += '"';
  return out;
}

namespace {

// "void torvane::AppendFile(const string&, ...)" -> "torvane::AppendFile"
std::string QualifiedName(std::string_view signature) {
  // Without a parenthesis the position is npos and substr takes the whole text. The last space
  // before the parenthesis ends the return type.
  size_t paren = signature.find('(');
  std::string_view head = signature.substr(0, paren);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  return std::string(head);
}

// Source path relative to the project folder, as path:line.
std::string ShortSource(const std::source_location& loc) {
  // The project folder is taken from this file's own compiled path and worked out once. If the
  // path does not match, the root is empty and file names stay as they are.
  static const std::string_view kRoot = [] {
    std::string_view self = __FILE__;
    size_t pos = self.rfind("src/funcs/log_writers.cpp");
    return pos == std::string_view::npos ? std::string_view() : self.substr(0, pos);
  }();
  std::string_view file = loc.file_name();
  if (!kRoot.empty() && file.substr(0, kRoot.size()) == kRoot) file.remove_prefix(kRoot.size());
  return fmt::format("{}:{}", file, loc.line());
}

}  // namespace

ErrLog::ErrLog(Clock* clock, WriteFn out) : clock_(clock), out_(std::move(out)) {}

void ErrLog::SetOutput(WriteFn out) {
  MutexLock lock(mu_);
  out_ = std::move(out);
}

void ErrLog::Entry(std::string_view msg, const std::source_location& loc) {
  // The lock is held while out_ runs, so lines do not interleave and SetOutput waits for an entry
  // in progress. The output function must therefore not log to this same object.
  MutexLock lock(mu_);
  if (!out_) return;
  std::string line = fmt::format("time={} level=info msg={} func={} file={}\n",
                                 QuoteLogValue(FormatRfc3339(clock_->Now())), QuoteLogValue(msg),
                                 QuoteLogValue(QualifiedName(loc.function_name())),
                                 QuoteLogValue(ShortSource(loc)));
  out_(line);
}

// ---------------------------------------------------------------------------
// DebugLog

DebugLog::DebugLog(Clock* clock, WriteFn out, Header header)
    : clock_(clock), out_(std::move(out)), header_(header) {}

// The answer can be outdated by the time it is used, so Line tests out_ again under the lock.
// Printf and Println ask first to save the formatting.
bool DebugLog::Enabled() {
  MutexLock lock(mu_);
  return static_cast<bool>(out_);
}

void DebugLog::SetOutput(WriteFn out) {
  MutexLock lock(mu_);
  out_ = std::move(out);
}

void DebugLog::SetHeader(Header header) {
  MutexLock lock(mu_);
  header_ = header;
}

void DebugLog::SetPrefix(std::string prefix) {
  MutexLock lock(mu_);
  prefix_ = std::move(prefix);
}

void DebugLog::Line(std::string_view text) {
  MutexLock lock(mu_);
  if (!out_) return;
  std::string line = prefix_;
  switch (header_) {
    case Header::kNone:
      break;
    case Header::kDateTime:
      line += FormatLogDateTime(clock_->Now()) + " ";
      break;
    case Header::kTimeMicros:
      line += FormatHmsMicros(clock_->Now()) + " ";
      break;
  }
  line += text;
  // The empty test protects back(), which is undefined on an empty string. Empty text without
  // prefix or header becomes a bare line end.
  if (line.empty() || line.back() != '\n') line += '\n';
  out_(line);
}

}  // namespace torvane

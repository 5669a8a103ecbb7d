#include "tx485/logs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "funcs/append_file.h"
#include "platform/file_io.h"

namespace torvane {

namespace {

std::string ErrnoText(int err) {
  return std::strerror(err);
}

}  // namespace

WriteFn StdoutWriter() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

WriteFn StderrWriter() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
}

// ---------------------------------------------------------------------------
// MyFileLog

MyFileLog::MyFileLog(std::string path, Clock* clock, WriteFn console)
    : filepath(std::move(path)), clock_(clock), console_(std::move(console)) {}

MyFileLog::~MyFileLog() {
  MutexLock lock(lck);
  if (file >= 0) platform::CloseFd(file);
}

void MyFileLog::SetFilePath(std::string path) {
  MutexLock lock(lck);
  if (file >= 0) platform::CloseFd(file);
  file = -1;
  ymd.clear();
  filepath = std::move(path);
}

std::string MyFileLog::FilePath() {
  MutexLock lock(lck);
  return filepath;
}

void MyFileLog::Write(std::string_view text) {
  MutexLock lock(lck);
  Clock::WallTime now = clock_->Now();
  std::string entry = FormatHmsMillis(now);
  entry += ' ';
  entry += text;
  int fd = getFile(now);
  if (fd < 0) return;  // the entry is lost; a later write tries to open again
  // A write error loses the entry; the console hears of it once.
  if (int err = WriteFully(fd, entry)) {
    if (!failing_) say(fmt::format("write log: {} {}", filepath, ErrnoText(err)));
    failing_ = true;
  } else if (failing_) {
    say(fmt::format("write log: {} ok", filepath));
    failing_ = false;
  }
}

void MyFileLog::say(std::string_view line) {
  if (console_) console_(std::string(line) + "\n");
}

int MyFileLog::getFile(Clock::WallTime now) {
  // Every open that works is shown; one that fails only when the log was
  // working until then, so a log that cannot be opened is reported once and
  // not at every entry.
  auto open_log = [&]() {
    lck.AssertHeld();
    int fd = platform::OpenAppend(filepath);
    if (fd >= 0) {
      say(fmt::format("open log: {} ok", filepath));
      failing_ = false;
    } else {
      if (!failing_) say(fmt::format("open log: {} {}", filepath, ErrnoText(errno)));
      failing_ = true;
    }
    return fd;
  };

  if (file < 0 || ymd.empty()) {
    platform::FileStat st;
    if (platform::StatPath(filepath, &st)) {
      ymd = FormatYmd(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(st.mtime)));
      file = open_log();
    }
  }
  std::string today = FormatYmd(now);
  // A file that failed to open is tried again at every write, not only after
  // the next change of date.
  if (today != ymd || file < 0) {
    if (file >= 0) {
      // Entries went to the file with write(2) and are already the kernel's:
      // nothing to flush, and no disk sync on the writer's (polling) thread.
      platform::CloseFd(file);
      file = -1;
      // A day's file is never overwritten: when the clock was set back
      // across midnight the day may already have one (tx.log-20191025.1,
      // .2, ... follow it).
      std::string rolled = filepath + "-" + ymd;
      std::error_code ec;
      for (int n = 1; n < 1000 && std::filesystem::exists(rolled, ec); ++n) {
        rolled = fmt::format("{}-{}.{}", filepath, ymd, n);
      }
      bool ok = platform::RenameReplacing(filepath, rolled);
      say(fmt::format("Rename log: {} {} {}", filepath, rolled, ok ? "ok" : ErrnoText(errno)));
    }
    file = open_log();
    ymd = today;
  }
  return file;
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
  size_t paren = signature.find('(');
  std::string_view head = signature.substr(0, paren);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  return std::string(head);
}

// Source path relative to the project folder, as path:line.
std::string ShortSource(const std::source_location& loc) {
  static const std::string_view kRoot = [] {
    std::string_view self = __FILE__;
    size_t pos = self.rfind("src/tx485/logs.cpp");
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
  if (line.empty() || line.back() != '\n') line += '\n';
  out_(line);
}

// ---------------------------------------------------------------------------
// Process-wide logs

ErrLog logErr;
Clock::WallTime startTime = Clock::Real()->Now();
MyFileLog logTx;
DebugLog logDebug;

// ---------------------------------------------------------------------------
// Set-up

namespace {

// The error log's file, with the same console reports as the communication
// log: one line when it starts failing, one when it works again. Used under
// the error log's lock.
class ErrLogFile {
 public:
  ErrLogFile(std::string path, WriteFn console)
      : path_(std::move(path)), console_(std::move(console)) {}
  ~ErrLogFile() {
    if (fd_ >= 0) platform::CloseFd(fd_);
  }
  ErrLogFile(const ErrLogFile&) = delete;
  ErrLogFile& operator=(const ErrLogFile&) = delete;

  bool Open() {
    if (fd_ >= 0) return true;
    fd_ = platform::OpenAppend(path_, platform::AppendAccess::kReadWrite);
    if (fd_ < 0) {
      Failed("open", errno);
      return false;
    }
    Worked("open");
    return true;
  }

  void Write(std::string_view s) {
    if (!Open()) return;
    if (int e = WriteFully(fd_, s)) {
      Failed("write", e);
    } else {
      Worked("write");
    }
  }

 private:
  void Failed(std::string_view what, int err) {
    if (!failing_ && console_)
      console_(fmt::format("{} log: {} {}\n", what, path_, ErrnoText(err)));
    failing_ = true;
  }
  void Worked(std::string_view what) {
    if (failing_ && console_) console_(fmt::format("{} log: {} ok\n", what, path_));
    failing_ = false;
  }

  std::string path_;
  WriteFn console_;
  int fd_ = -1;
  bool failing_ = false;
};

}  // namespace

std::string ErrLogPath(std::string_view dir4Log, Clock::WallTime start) {
  return fmt::format("{}/{}.log.{}", dir4Log, "torvane", FormatYmd(start));
}

void InitLogs(const std::string& dir4Log, Clock::WallTime start, MyFileLog& tx, ErrLog& err,
              DebugLog& dbg, const WriteFn& console) {
  std::error_code ec;
  std::filesystem::create_directories(dir4Log, ec);  // an error is ignored

  // The error log's file is opened now, so that a folder that cannot be
  // written shows at start; entries written while it cannot be opened or
  // written are lost, and it is tried again at the next entry.
  auto file = std::make_shared<ErrLogFile>(ErrLogPath(dir4Log, start), console);
  file->Open();
  err.SetOutput([file](std::string_view s) { file->Write(s); });

  dbg.SetOutput(nullptr);
  dbg.SetPrefix("debug ");
  dbg.SetHeader(DebugLog::Header::kDateTime);

  tx.SetFilePath(JoinPath(dir4Log, "tx.log"));
  if (console) console(fmt::format("logTx.filepath= {}\n", tx.FilePath()));
}

}  // namespace torvane

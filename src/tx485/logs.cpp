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

// The folder a file is created in ("." for a bare name).
std::string FolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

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

std::string MyFileLog::Problem() const {
  MutexLock lock(problemMu_);
  return problem_;
}

void MyFileLog::SetProblem(std::string text) {
  MutexLock lock(problemMu_);
  problem_ = std::move(text);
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
    SetProblem(fmt::format("{}: {}", filepath, ErrnoText(err)));
  } else if (failing_) {
    say(fmt::format("write log: {} ok", filepath));
    failing_ = false;
    SetProblem("");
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
      SetProblem("");
      platform::OwnLikeFolder(filepath, FolderOf(filepath));
    } else {
      const int e = errno;
      if (!failing_) say(fmt::format("open log: {} {}", filepath, ErrnoText(e)));
      failing_ = true;
      SetProblem(fmt::format("{}: {}", filepath, ErrnoText(e)));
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
// Process-wide logs

ErrLog logErr(Clock::Real());
Clock::WallTime startTime = Clock::Real()->Now();
MyFileLog logTx("tx.log", Clock::Real());
DebugLog logDebug(Clock::Real());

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
    platform::OwnLikeFolder(path_, FolderOf(path_));
    Worked("open");
    return true;
  }

  std::string Problem() const {
    MutexLock lock(mu_);
    return problem_;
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
    MutexLock lock(mu_);
    problem_ = fmt::format("{}: {}", path_, ErrnoText(err));
  }
  void Worked(std::string_view what) {
    if (failing_ && console_) console_(fmt::format("{} log: {} ok\n", what, path_));
    failing_ = false;
    MutexLock lock(mu_);
    problem_.clear();
  }

  std::string path_;
  WriteFn console_;
  int fd_ = -1;
  bool failing_ = false;
  // What Problem() reads from other threads.
  mutable Mutex mu_;
  std::string problem_ GUARDED_BY(mu_);
};

}  // namespace

std::string ErrLogPath(std::string_view dir4Log, Clock::WallTime start) {
  return fmt::format("{}/{}.log.{}", dir4Log, "torvane", FormatYmd(start));
}

bool MakeFoldersLikeParent(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::path(dir).lexically_normal();
  if (target.has_parent_path() && !target.has_filename()) target = target.parent_path();  // "logs/"
  // From the outermost missing folder inwards, each made and given the
  // owner of the one it was made in.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = target; !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::filesystem::path p = *it;
    if (!std::filesystem::create_directory(p, ec) && ec) return false;
    const std::string parent = p.parent_path().empty() ? "." : p.parent_path().string();
    platform::OwnLikeFolder(p.string(), parent);
  }
  return std::filesystem::is_directory(target, ec);
}

std::function<std::vector<std::string>()> InitLogs(const std::string& dir4Log,
                                                   Clock::WallTime start, MyFileLog& tx,
                                                   ErrLog& err, DebugLog& dbg,
                                                   const WriteFn& console) {
  MakeFoldersLikeParent(dir4Log);  // a failure shows as the logs' own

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
  return [file, &tx] {
    std::vector<std::string> out;
    for (std::string p : {tx.Problem(), file->Problem()}) {
      if (!p.empty()) out.push_back(std::move(p));
    }
    return out;
  };
}

}  // namespace torvane

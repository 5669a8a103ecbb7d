#include "funcs/append_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "funcs/replace_file.h"
#include "platform/file_io.h"

namespace torvane {

namespace {

// Where the last whole line of the open file ends (0 when it has none), or -1
// when the file could not be read. Reads backwards in small blocks: a torn
// fragment is at most one line long.
int64_t EndOfLastLine(int fd, int64_t size) {
  char buf[512];
  int64_t end = size;
  while (end > 0) {
    const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(sizeof buf));
    const size_t n = static_cast<size_t>(end - start);
    if (platform::ReadAt(fd, buf, n, start) != static_cast<std::ptrdiff_t>(n)) return -1;
    for (size_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + static_cast<int64_t>(i);
    }
    end = start;
  }
  return 0;
}

// Cuts a last line that has no line end off the open file; false when the
// file could not be read or cut (errno set).
bool CutTornLine(int fd, const std::string& file, int64_t size, ErrLog& err) {
  if (size <= 0) return true;
  char last = '\n';
  if (platform::ReadAt(fd, &last, 1, size - 1) != 1) return false;
  if (last == '\n') return true;
  const int64_t keep = EndOfLastLine(fd, size);
  if (keep < 0) return false;
  std::string torn(static_cast<size_t>(size - keep), '\0');
  if (platform::ReadAt(fd, torn.data(), torn.size(), keep) !=
      static_cast<std::ptrdiff_t>(torn.size())) {
    torn.clear();
  }
  if (!platform::TruncateFd(fd, keep)) return false;
  err.Println("截断残行：", file, torn);
  return true;
}

}  // namespace

int WriteFully(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    std::ptrdiff_t n = platform::WriteFd(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// Appenders of this process take turns, so that a failed append can be cut
// back without touching anybody else's line, and an orderly end can wait for
// the line under way.
Mutex& AppendTurns() {
  static Mutex* turns = new Mutex;  // used until the process ends
  return *turns;
}

}  // namespace

// The lock is never released: the process is ending.
void StopAppends() NO_THREAD_SAFETY_ANALYSIS {
  AppendTurns().Lock();
}

bool AppendFile(const std::string& file, std::string_view dat, ErrLog& err) {
  std::string why;
  if (AppendFile(file, dat, err, &why)) return true;
  err.Println(why);
  return false;
}

bool AppendFile(const std::string& file, std::string_view dat, ErrLog& err, std::string* why) {
  MutexLock lock(AppendTurns());
  int fd = platform::OpenAppend(file, platform::AppendAccess::kReadWrite);
  if (fd < 0) {
    *why = fmt::format("打开文件失败： {} {}", file, std::strerror(errno));
    return false;
  }
  int64_t before = platform::FileSize(fd);
  if (!dat.empty() && dat.back() == '\n' && before > 0) {
    if (!CutTornLine(fd, file, before, err)) {
      *why = fmt::format("写文件失败： {} {}", file, std::strerror(errno));
      platform::CloseFd(fd);
      return false;
    }
    before = platform::FileSize(fd);
  }
  // One write keeps concurrent appenders line by line; a short write is
  // continued so that nothing of the line is lost. When the rest cannot be
  // written (a full disk), the part that was is cut off again: a history
  // file never keeps half a line in its middle.
  bool ok = true;
  if (int e = WriteFully(fd, dat)) {
    if (before >= 0) platform::TruncateFd(fd, before);
    *why = fmt::format("写文件失败： {} {}", file, std::strerror(e));
    ok = false;
  }
  platform::CloseFd(fd);
  return ok;
}

}  // namespace torvane

namespace torvane {

namespace {

// The text of `path`, or none when it cannot be read.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// The mark of a merge under way (see MergeSideLocked): the size `file` had
// before it and a checksum of the side file's text, one line.
std::string MergeMark(int64_t size, std::string_view text) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{} {} {:016x}\n", size, text.size(), h);
}

// The size recorded in the mark at `path` when it is whole and made for
// `text`; none otherwise.
std::optional<int64_t> MarkedSize(const std::string& path, std::string_view text) {
  const std::optional<std::string> mark = ReadText(path);
  if (!mark || mark->empty()) return std::nullopt;
  const int64_t size = std::atoll(mark->c_str());
  if (size < 0 || *mark != MergeMark(size, text)) return std::nullopt;
  return size;
}

}  // namespace

std::string HeldSideFile(const std::string& file) {
  return file + ".held";
}

std::string HeldMergeMark(const std::string& file) {
  return HeldSideFile(file) + ".merging";
}

HeldAppender::HeldAppender(ErrLog& err, std::chrono::nanoseconds retry, HeldLimits limits)
    : HeldAppender(
          err,
          [&err](const std::string& file, std::string_view line, std::string* why) {
            return AppendFile(file, line, err, why);
          },
          retry, limits) {}

HeldAppender::HeldAppender(ErrLog& err, AppendFn append, std::chrono::nanoseconds retry,
                           HeldLimits limits)
    : err_(err), append_(std::move(append)), retry_(retry), limits_(limits) {}

HeldAppender::~HeldAppender() {
  std::jthread retrier;
  {
    MutexLock lock(mu_);
    retrier = std::move(retrier_);
  }
  if (retrier.joinable()) {
    retrier.request_stop();
    wake_.SignalAll();
    retrier.join();
  }
}

bool HeldAppender::MergeSideLocked(const std::string& file, std::string* why) {
  const std::string side = HeldSideFile(file);
  platform::FileStat st;
  if (!platform::StatPath(side, &st)) return true;  // none
  if (st.kind != platform::FileKind::kRegular) {
    *why = fmt::format("打开文件失败： {} 不是普通文件", side);
    return false;
  }
  std::optional<std::string> text = ReadText(side);
  if (!text) {
    *why = fmt::format("打开文件失败： {} {}", side, std::strerror(errno));
    return false;
  }
  // A last line torn by a crash while the side file was written is no record.
  text->resize(text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1);
  // Before the side file's text is appended, the size of the file is noted
  // beside it: a merge cut short by a crash (its text appended in part, or
  // whole with the side file still there) is undone to that size and done
  // again, so that no record is left out or appended twice. Nothing else is
  // appended to the file while its side file is there.
  const std::string mark = HeldMergeMark(file);
  if (!text->empty()) {
    platform::FileStat fs;
    const int64_t now = platform::StatPath(file, &fs) ? fs.size : 0;
    const std::optional<int64_t> before = MarkedSize(mark, *text);
    if (before && *before < now) {
      const int fd = platform::OpenAppend(file, platform::AppendAccess::kReadWrite);
      const bool cut = fd >= 0 && platform::TruncateFd(fd, *before);
      if (fd >= 0) platform::CloseFd(fd);
      if (!cut) {
        *why = fmt::format("写文件失败： {} {}", file, std::strerror(errno));
        return false;
      }
      err_.Println("重新并入待补存记录：", file, side);
    } else if (!before) {
      if (std::string e = ReplaceFile(mark, MergeMark(now, *text)); !e.empty()) {
        *why = fmt::format("写文件失败： {}", e);
        return false;
      }
    }
    if (!append_(file, *text, why)) return false;
  }
  std::error_code ec;
  std::filesystem::remove(side, ec);
  if (ec) {
    *why = fmt::format("删除文件失败： {} {}", side, ec.message());
    return false;
  }
  std::filesystem::remove(mark, ec);  // without its side file, a mark means nothing
  err_.Println("待补存记录已并入：", file, side);
  return true;
}

bool HeldAppender::DeliverLocked(const std::string& file, std::string_view line) {
  std::string why;
  const bool ok = MergeSideLocked(file, &why) && append_(file, line, &why);
  auto said = std::find(failing_.begin(), failing_.end(), file);
  if (!ok && said == failing_.end()) {
    // Said once when the file begins to fail, not at every retry.
    err_.Println(why.empty() ? "写文件失败： " + file : why);
    failing_.push_back(file);
  } else if (ok && said != failing_.end()) {
    err_.Println("文件恢复可写：", file);
    failing_.erase(said);
  }
  return ok;
}

bool HeldAppender::FlushLocked(const std::string& file) {
  // Lines of one file keep their order; other files' lines are independent.
  for (auto it = held_.begin(); it != held_.end();) {
    if (!file.empty() && it->first != file) {
      ++it;
      continue;
    }
    // One failure stops this file: nothing of it may overtake the held line.
    if (!DeliverLocked(it->first, it->second)) return false;
    err_.Println("记录已补存：", it->first, it->second);
    heldBytes_ -= it->second.size();
    it = held_.erase(it);
  }
  if (droppedSinceSaid_ > 0 && held_.empty()) {
    err_.Println("暂存已满时丢弃的记录：", droppedSinceSaid_);
    droppedSinceSaid_ = 0;
  }
  return true;
}

void HeldAppender::StopLineLocked(const std::string& file, const std::string& line,
                                  const WriteFn& console) {
  std::string why;
  if (DeliverLocked(file, line)) return;
  const std::string side = HeldSideFile(file);
  if (append_(side, line, &why)) {
    err_.Println("记录已存入待补存文件：", side, line);
    return;
  }
  err_.Println("停止时记录未保存：", file, line);
  if (console) console(fmt::format("停止时记录未保存：{} {}", file, line));
}

HeldAppender::Outcome HeldAppender::Put(const std::string& file, std::string line, bool mayDrop) {
  MutexLock lock(mu_);
  if (stopped_) {
    StopLineLocked(file, line, stopConsole_);
    return Outcome::kHeld;
  }
  if (FlushLocked(file) && DeliverLocked(file, line)) return Outcome::kWritten;
  if (mayDrop && (held_.size() >= limits_.records || heldBytes_ + line.size() > limits_.bytes)) {
    if (droppedSinceSaid_++ == 0) err_.Println("暂存已满，丢弃记录：", file, line);
    ++dropped_;
    return Outcome::kDropped;
  }
  err_.Println("记录未保存：", file, line);
  heldBytes_ += line.size();
  held_.emplace_back(file, std::move(line));
  StartRetryLocked();
  return Outcome::kHeld;
}

bool HeldAppender::Append(const std::string& file, std::string line) {
  return Put(file, std::move(line), false) == Outcome::kWritten;
}

bool HeldAppender::Offer(const std::string& file, std::string line) {
  return Put(file, std::move(line), true) == Outcome::kWritten;
}

bool HeldAppender::CanKeep(size_t bytes) {
  MutexLock lock(mu_);
  return held_.size() < limits_.records && heldBytes_ + bytes <= limits_.bytes;
}

bool HeldAppender::Recover(const std::string& file) {
  MutexLock lock(mu_);
  std::string why;
  if (MergeSideLocked(file, &why)) return true;
  err_.Println("待补存记录未能并入：", why);
  if (std::find(failing_.begin(), failing_.end(), file) == failing_.end()) failing_.push_back(file);
  StartRetryLocked();  // merged by the retries, or before the next record
  return false;
}

size_t HeldAppender::Retry() {
  MutexLock lock(mu_);
  if (stopped_) return held_.size();
  // Each file on its own: a failing file does not hold back another one.
  std::vector<std::string> files;
  for (const auto& [f, l] : held_) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  }
  for (const std::string& f : failing_) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  }
  for (const std::string& f : files) {
    if (FlushLocked(f) && std::find(failing_.begin(), failing_.end(), f) != failing_.end()) {
      // Nothing held, but a side file may still wait for its merge.
      std::string why;
      if (MergeSideLocked(f, &why)) {
        err_.Println("文件恢复可写：", f);
        failing_.erase(std::find(failing_.begin(), failing_.end(), f));
      }
    }
  }
  return held_.size();
}

size_t HeldAppender::Held() {
  MutexLock lock(mu_);
  return held_.size();
}

size_t HeldAppender::Dropped() {
  MutexLock lock(mu_);
  return dropped_;
}

void HeldAppender::Stop(const WriteFn& console) {
  std::jthread retrier;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    retrier = std::move(retrier_);
  }
  if (retrier.joinable()) {
    retrier.request_stop();
    wake_.SignalAll();
    retrier.join();
  }
  MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stopConsole_ = console;
  std::deque<std::pair<std::string, std::string>> held;
  held.swap(held_);
  heldBytes_ = 0;
  for (const auto& [file, line] : held) StopLineLocked(file, line, console);
}

void HeldAppender::StartRetryLocked() {
  if (retrier_.joinable() || stopped_) return;
  retrier_ = std::jthread([this](std::stop_token stop) {
    MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      wake_.WaitFor(lock, stop, retry_, [] { return false; });
      if (stop.stop_requested()) break;
      lock.Unlock();
      Retry();
      lock.Lock();
    }
  });
}

}  // namespace torvane

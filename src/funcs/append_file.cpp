#include "funcs/append_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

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
  MutexLock lock(AppendTurns());
  int fd = platform::OpenAppend(file, platform::AppendAccess::kReadWrite);
  if (fd < 0) {
    err.Println("打开文件失败：", file, std::strerror(errno));
    return false;
  }
  int64_t before = platform::FileSize(fd);
  if (!dat.empty() && dat.back() == '\n' && before > 0) {
    if (!CutTornLine(fd, file, before, err)) {
      const int e = errno;
      err.Println("写文件失败：", file, std::strerror(e));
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
    err.Println("写文件失败：", file, std::strerror(e));
    ok = false;
  }
  platform::CloseFd(fd);
  return ok;
}

}  // namespace torvane

namespace torvane {

HeldAppender::HeldAppender(ErrLog& err, std::chrono::nanoseconds retry)
    : HeldAppender(
          err,
          [&err](const std::string& file, std::string_view line) {
            return AppendFile(file, line, err);
          },
          retry) {}

HeldAppender::HeldAppender(ErrLog& err, AppendFn append, std::chrono::nanoseconds retry)
    : err_(err), append_(std::move(append)), retry_(retry) {}

HeldAppender::~HeldAppender() {
  if (retrier_.joinable()) {
    retrier_.request_stop();
    wake_.SignalAll();
    retrier_.join();
  }
}

bool HeldAppender::FlushLocked(const std::string& file) {
  // Lines of one file keep their order; other files' lines are independent.
  for (auto it = held_.begin(); it != held_.end();) {
    if (!file.empty() && it->first != file) {
      ++it;
      continue;
    }
    // One failure stops this file: nothing of it may overtake the held line.
    if (!append_(it->first, it->second)) return false;
    err_.Println("记录已补存：", it->first, it->second);
    it = held_.erase(it);
  }
  return true;
}

bool HeldAppender::Append(const std::string& file, std::string line) {
  MutexLock lock(mu_);
  bool ok = FlushLocked(file) && append_(file, line);
  if (!ok) {
    err_.Println("记录未保存：", file, line);
    held_.emplace_back(file, std::move(line));
    StartRetryLocked();
  }
  return ok;
}

size_t HeldAppender::Retry() {
  MutexLock lock(mu_);
  // Each file on its own: a failing file does not hold back another one.
  std::vector<std::string> files;
  for (const auto& [f, l] : held_) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  }
  for (const std::string& f : files) FlushLocked(f);
  return held_.size();
}

size_t HeldAppender::Held() {
  MutexLock lock(mu_);
  return held_.size();
}

void HeldAppender::StartRetryLocked() {
  if (retrier_.joinable()) return;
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

#include "updata/auto_save.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "funcs/text.h"
#include "funcs/ticker.h"
#include "platform/file_io.h"

namespace torvane {

std::string SnapshotFileNameOf(const std::vector<uint8_t>& addrs) {
  for (uint8_t a : addrs) {
    if (a == 1 || a == 2) return "gl12-ls.dat";
  }
  return "gl45-ls.dat";
}

std::string SnapshotFileName(const std::vector<std::shared_ptr<GuoLu>>& list) {
  std::vector<uint8_t> addrs;
  for (const auto& gl : list) {
    if (gl) addrs.push_back(gl->addr);
  }
  return SnapshotFileNameOf(addrs);
}

Mutex& SnapshotFilesMutex() {
  static Mutex mu;
  return mu;
}

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) platform::CloseFd(fd);
  }
};

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Copies bytes [from, end of file) of `in` to `out`; the end reached in
// *end, and in *lineEnd the end of the last whole line copied (`from` when
// none was).
bool CopyTail(int in, int64_t from, int out, int64_t* end, int64_t* lineEnd, std::string* why) {
  std::string buf(1 << 20, '\0');
  int64_t at = from;
  *lineEnd = from;
  for (;;) {
    const std::ptrdiff_t n = platform::ReadAt(in, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = ErrnoText("读取失败");
      return false;
    }
    if (n == 0) break;
    if (const int e = WriteFully(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      *why = std::string("写入失败: ") + std::strerror(e);
      return false;
    }
    const size_t nl = std::string_view(buf.data(), static_cast<size_t>(n)).rfind('\n');
    if (nl != std::string_view::npos) *lineEnd = at + static_cast<int64_t>(nl) + 1;
    at += n;
  }
  *end = at;
  return true;
}

}  // namespace

int64_t TrimSnapshotFile(const std::string& path, Clock::WallTime keepFrom, std::string* why) {
  Fd in{platform::OpenRead(path)};
  if (in.fd < 0) {
    if (errno == ENOENT) return 0;
    *why = ErrnoText("打开失败");
    return -1;
  }
  // The cut: the start of the first line that is recent or does not read.
  int64_t cut = 0, lines = 0;
  std::string buf(1 << 16, '\0'), line;
  int64_t at = 0;
  bool found = false;
  while (!found) {
    const std::ptrdiff_t n = platform::ReadAt(in.fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = ErrnoText("读取失败");
      return -1;
    }
    if (n == 0) break;  // an unfinished last line stays
    for (std::ptrdiff_t i = 0; i < n && !found; ++i) {
      if (buf[static_cast<size_t>(i)] != '\n') {
        if (line.size() < 64) line += buf[static_cast<size_t>(i)];
        continue;
      }
      Clock::WallTime t;
      const size_t space = line.find(' ');
      if (space == std::string::npos || !ParseRfc3339(std::string_view(line).substr(0, space), &t) ||
          t >= keepFrom) {
        found = true;
      } else {
        cut = at + i + 1;
        ++lines;
      }
      line.clear();
    }
    at += n;
  }
  if (lines == 0) return 0;

  const std::string tmp = path + ".tmp";
  std::remove(tmp.c_str());
  Fd out{platform::OpenAppend(tmp)};
  if (out.fd < 0) {
    *why = ErrnoText("无法新建 " + tmp);
    return -1;
  }
  // Most of the copy (and its sync) runs while the snapshot task goes on
  // appending; the lines it appended meanwhile follow under the lock, then
  // the rename. The first part ends with the last whole line: an unfinished
  // one after it is cut by the task's next append, so it is copied under the
  // lock, as it is then. The file is closed first: Windows renames no open
  // file.
  int64_t end = 0, whole = 0;
  bool ok = CopyTail(in.fd, cut, out.fd, &end, &whole, why);
  if (ok && whole < end && !platform::TruncateFd(out.fd, whole - cut)) {
    *why = ErrnoText("截断失败");
    ok = false;
  }
  if (ok && !platform::SyncFd(out.fd)) {
    *why = ErrnoText("同步失败");
    ok = false;
  }
  if (ok) {
    MutexLock lock(SnapshotFilesMutex());
    ok = CopyTail(in.fd, whole, out.fd, &end, &whole, why);
    if (ok && !platform::SyncFd(out.fd)) {
      *why = ErrnoText("同步失败");
      ok = false;
    }
    platform::CloseFd(out.fd);
    out.fd = -1;
    platform::CloseFd(in.fd);
    in.fd = -1;
    if (ok && !platform::RenameReplacing(tmp, path)) {
      *why = ErrnoText("无法替换");
      ok = false;
    }
  }
  if (!ok) {
    if (out.fd >= 0) platform::CloseFd(out.fd);
    out.fd = -1;
    std::remove(tmp.c_str());
    return -1;
  }
  const size_t slash = path.find_last_of("/\\");
  platform::SyncDir(slash == std::string::npos ? "." : path.substr(0, slash));
  return lines;
}

void RunSnapshots(const std::string& path, const AutoSaveOptions& opts) {
  Clock& clock = opts.services.clock;
  RunTicks(clock, opts.interval, opts.stop, [&] {
    std::string line = FormatRfc3339(clock.Now());
    line += ' ';
    line += opts.services.rtd.StringJson();
    line += '\n';
    MutexLock lock(SnapshotFilesMutex());
    opts.append(path, line);
  });
}

void AutoSaveDat(const AutoSaveOptions& opts, const std::vector<std::shared_ptr<GuoLu>>& boilers) {
  const std::string path = JoinPath(opts.dir4Dat, SnapshotFileName(boilers));
  if (opts.console) opts.console(fmt::format("start AutoSaveDat:  {}\n", path));
  RunSnapshots(path, opts);
}

}  // namespace torvane

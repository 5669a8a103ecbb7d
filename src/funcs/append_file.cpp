#include "funcs/append_file.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/file_io.h"
#include "tx485/logs.h"

namespace torvane {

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

void AppendFile(const std::string& file, std::string_view dat) {
  // Appenders of this process take turns, so that a failed append can be
  // cut back without touching anybody else's line.
  static std::mutex* turns = new std::mutex;  // used until the process ends
  std::lock_guard<std::mutex> lock(*turns);
  int fd = platform::OpenAppend(file, platform::AppendAccess::kReadWrite);
  if (fd < 0) {
    logErr.Println("打开文件失败：", file, std::strerror(errno));
    return;
  }
  // One write keeps concurrent appenders line by line; a short write is
  // continued so that nothing of the line is lost. When the rest cannot be
  // written (a full disk), the part that was is cut off again: a history
  // file never keeps half a line in its middle.
  const int64_t before = platform::FileSize(fd);
  if (int err = WriteFully(fd, dat)) {
    if (before >= 0) platform::TruncateFd(fd, before);
    logErr.Println("写文件失败：", file, std::strerror(err));
  }
  platform::CloseFd(fd);
}

}  // namespace torvane

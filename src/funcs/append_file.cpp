#include "funcs/append_file.h"

#include <cerrno>
#include <cstring>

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
  int fd = platform::OpenAppend(file, platform::AppendAccess::kReadWrite);
  if (fd < 0) {
    logErr.Println("打开文件失败：", file, std::strerror(errno));
    return;
  }
  // One write keeps concurrent appenders line by line; a short write is
  // continued so that nothing of the line is lost.
  if (int err = WriteFully(fd, dat)) logErr.Println("写文件失败：", file, std::strerror(err));
  platform::CloseFd(fd);
}

}  // namespace torvane

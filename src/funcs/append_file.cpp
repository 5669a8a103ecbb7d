#include "funcs/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tx485/logs.h"

namespace torvane {

void AppendFile(const std::string& file, std::string_view dat) {
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    logErr.Println("打开文件失败：", file, std::strerror(errno));
    return;
  }
  // One write keeps concurrent appenders line by line; a short write is
  // continued so that nothing of the line is lost.
  const char* p = dat.data();
  size_t left = dat.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      logErr.Println("写文件失败：", file, std::strerror(errno));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace torvane

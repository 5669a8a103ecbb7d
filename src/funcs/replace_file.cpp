/*
 * Writes the copy in a loop, syncs it, then renames it; a failing step returns at once with its
 * errno text.
 */
#include "funcs/replace_file.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/file_io.h"

namespace torvane {

std::string ReplaceFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".new";
  const int fd = platform::OpenPrivateNew(tmp);
  if (fd < 0) return fmt::format("{}: {}", tmp, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const std::ptrdiff_t n = platform::WriteFd(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in.
      const int e = n < 0 ? errno : EIO;
      platform::CloseFd(fd);
      return fmt::format("{}: {}", tmp, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name on incomplete data.
  if (!platform::SyncFd(fd)) {
    // Kept first, since closing may change errno.
    const int e = errno;
    platform::CloseFd(fd);
    return fmt::format("{}: {}", tmp, std::strerror(e));
  }
  platform::CloseFd(fd);
  if (!platform::RenameReplacing(tmp, path)) return fmt::format("{}: {}", path, std::strerror(errno));
  // "conf/a.txt" syncs "conf"; a bare name syncs ".".
  const size_t slash = path.find_last_of("/\\");
  platform::SyncDir(slash == std::string::npos ? "." : path.substr(0, slash));
  return "";
}

}  // namespace torvane

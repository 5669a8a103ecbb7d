// File descriptors on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

#include "platform/file_io.h"

namespace torvane::platform {

int OpenAppend(const std::string& path, AppendAccess access) {
  // The hook is asked before the system call, so a step made to fail leaves the disk untouched.
  if (FileStepFails("open.append", &path)) return -1;
  const int rw = access == AppendAccess::kReadWrite ? O_RDWR : O_WRONLY;
  return ::open(path.c_str(), rw | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

int OpenPrivateNew(const std::string& path) {
  if (FileStepFails("create", &path)) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // a file that was there keeps no wider mode
  return fd;
}

int OpenRead(const std::string& path) {
  // O_NONBLOCK stays set on the descriptor: reading a FIFO that has a writer but no data yet gives
  // -1 with EAGAIN.
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::ptrdiff_t ReadFd(int fd, void* buf, size_t size) {
  return ::read(fd, buf, size);
}

std::ptrdiff_t WriteFd(int fd, const void* data, size_t size) {
  if (FileStepFails("write", nullptr, fd, data, size)) return -1;
  // May write fewer bytes than asked, so the caller has to check the count and send the rest.
  return ::write(fd, data, size);
}

std::ptrdiff_t ReadAt(int fd, void* buf, size_t size, int64_t offset) {
  return ::pread(fd, buf, size, static_cast<off_t>(offset));
}

namespace {

FileStat FromStat(const struct stat& st) {
  FileStat f;
  f.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
           : S_ISDIR(st.st_mode) ? FileKind::kDirectory
                                 : FileKind::kOther;
  f.size = st.st_size;
  f.mtime = st.st_mtime;
  return f;
}

}  // namespace

bool StatPath(const std::string& path, FileStat* out) {
  struct stat st;
  // A link whose target is missing fails here with ENOENT, and `out` is left unchanged.
  if (::stat(path.c_str(), &st) != 0) return false;
  *out = FromStat(st);
  return true;
}

bool StatFd(int fd, FileStat* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *out = FromStat(st);
  return true;
}

int64_t FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool TruncateFd(int fd, int64_t size) {
  if (FileStepFails("truncate", nullptr, fd)) return false;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool SyncFd(int fd) {
  if (FileStepFails("sync", nullptr, fd)) return false;
  return ::fsync(fd) == 0;
}

void CloseFd(int fd) {
  ::close(fd);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  if (FileStepFails("rename", &to)) return false;
  // rename swaps the name in one step, so others see the old or the new file; across file systems
  // it fails with EXDEV.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool SyncDir(const std::string& path) {
  if (FileStepFails("sync.dir", &path)) return false;
  // A folder can only be opened for reading, which is enough for fsync; O_DIRECTORY refuses any
  // other kind of file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::optional<uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize: 1000
  // blocks of 4096 give 4096000 bytes. The cast comes first so that the product is computed in 64
  // bits.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool OwnLikeFolder(const std::string& path, const std::string& folder) {
  struct stat dir, own;
  // The folder is looked up through links, but `path` is not: with lstat and lchown, a link
  // changes owner itself and its target keeps its own.
  if (::stat(folder.c_str(), &dir) != 0 || ::lstat(path.c_str(), &own) != 0) return false;
  if (own.st_uid == dir.st_uid && own.st_gid == dir.st_gid) return true;
  return ::lchown(path.c_str(), dir.st_uid, dir.st_gid) == 0;
}

}  // namespace torvane::platform

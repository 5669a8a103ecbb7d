// File descriptors on Windows: CreateFile with the sharing that lets other
// programs read, and lets a closed log be renamed while a viewer has it
// open, wrapped as a C runtime descriptor in binary mode. Append handles
// carry FILE_APPEND_DATA only, so that every write goes to the end of the
// file as one piece, as O_APPEND does on POSIX.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>

#include "platform/file_io.h"

namespace torvane::platform {

namespace {

int ErrnoFromWin32(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

int Wrap(HANDLE h, int flags) {
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(GetLastError());
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  _setmode(fd, _O_BINARY);
  return fd;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A FILETIME as seconds since the Unix epoch.
int64_t UnixSeconds(const FILETIME& ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr int64_t kUnixEpochTicks = 116444736000000000LL;  // 100 ns units since 1601
  return (ticks - kUnixEpochTicks) / 10000000LL;
}

FileStat FromInfo(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written) {
  FileStat f;
  f.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory : FileKind::kRegular;
  f.size = static_cast<int64_t>((static_cast<uint64_t>(size_high) << 32) | size_low);
  f.mtime = UnixSeconds(written);
  return f;
}

// What an open handle is: a file or folder on a disk, or something else
// (a console, a pipe, a serial port).
bool StatHandle(HANDLE h, FileStat* out) {
  if (GetFileType(h) != FILE_TYPE_DISK) {
    *out = FileStat{};
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    errno = ErrnoFromWin32(GetLastError());
    return false;
  }
  *out = FromInfo(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow,
                  info.ftLastWriteTime);
  return true;
}

}  // namespace

bool StatPath(const std::string& path, FileStat* out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    errno = ErrnoFromWin32(GetLastError());
    return false;
  }
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *out = FromInfo(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                    data.ftLastWriteTime);
    return true;
  }
  // A link: what it leads to, through a handle that reads and writes nothing
  // (backup semantics let it stand for a folder too).
  HANDLE h = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(GetLastError());
    return false;
  }
  const bool ok = StatHandle(h, out);
  CloseHandle(h);
  return ok;
}

bool StatFd(int fd, FileStat* out) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return StatHandle(h, out);
}

int OpenAppend(const std::string& path, AppendAccess access) {
  if (FileStepFails("open.append", &path)) return -1;
  DWORD rights = FILE_APPEND_DATA | SYNCHRONIZE;
  if (access == AppendAccess::kReadWrite) rights |= GENERIC_READ;
  HANDLE h = CreateFileA(path.c_str(), rights, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return Wrap(h, _O_APPEND);
}

int OpenPrivateNew(const std::string& path) {
  if (FileStepFails("create", &path)) return -1;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return Wrap(h, 0);
}

int OpenRead(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return Wrap(h, _O_RDONLY);
}

std::ptrdiff_t ReadFd(int fd, void* buf, size_t size) {
  return _read(fd, buf, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
}

std::ptrdiff_t WriteFd(int fd, const void* data, size_t size) {
  if (FileStepFails("write", nullptr, fd, data, size)) return -1;
  return _write(fd, data, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
}

std::ptrdiff_t ReadAt(int fd, void* buf, size_t size, int64_t offset) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // A positioned ReadFile on a synchronous handle also moves the file
  // pointer: put it back afterwards, as pread leaves it.
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(size > 0x7fffffff ? 0x7fffffff : size);
  BOOL ok = ReadFile(h, buf, want, &n, &at);
  DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  if (!ok) {
    if (code == ERROR_HANDLE_EOF) return 0;
    errno = ErrnoFromWin32(code);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(n);
}

int64_t FileSize(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER size;
  if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) {
    errno = EBADF;
    return -1;
  }
  return size.QuadPart;
}

bool TruncateFd(int fd, int64_t size) {
  if (FileStepFails("truncate", nullptr, fd)) return false;
  const errno_t err = _chsize_s(fd, size);
  if (err != 0) errno = err;
  return err == 0;
}

bool SyncFd(int fd) {
  if (FileStepFails("sync", nullptr, fd)) return false;
  return _commit(fd) == 0;
}

void CloseFd(int fd) {
  _close(fd);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  if (FileStepFails("rename", &to)) return false;
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  errno = ErrnoFromWin32(GetLastError());
  return false;
}

// NTFS journals its folder entries itself: a rename done with
// MoveFileExA is not left half-way by a crash.
bool SyncDir(const std::string& path) {
  return !FileStepFails("sync.dir", &path);
}

std::optional<uint64_t> FreeDiskBytes(const std::string& path) {
  ULARGE_INTEGER avail;
  if (!GetDiskFreeSpaceExA(path.c_str(), &avail, nullptr, nullptr)) return std::nullopt;
  return static_cast<uint64_t>(avail.QuadPart);
}

bool OwnLikeFolder(const std::string&, const std::string&) {
  return true;  // files take the folder's access from its inherited rights
}

}  // namespace torvane::platform

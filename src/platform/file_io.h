// Plain file descriptors for the log and history files, the same on every
// platform: binary (no line-end translation), never inherited by child
// processes, appends that land at the end even with several writers.
// Failures return -1 (or false) with errno set.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace torvane::platform {

enum class AppendAccess { kWriteOnly, kReadWrite };

// Opens `path` for appending, creating it when missing; a new file is
// readable by others and writable only by the owner where the platform has
// such modes.
int OpenAppend(const std::string& path, AppendAccess access = AppendAccess::kWriteOnly);

// Creates `path` empty for writing (an existing file is cut to nothing),
// readable and writable by the owner only where the platform has such modes
// (on Windows the folder's permissions apply: the service's data and
// configuration folders are the administrators' and the service's).
int OpenPrivateNew(const std::string& path);

// Opens `path` for reading. Never becomes the controlling terminal and never
// waits for the writer of a FIFO.
int OpenRead(const std::string& path);

// One read or write call: the count moved, or -1 with errno (EINTR included).
std::ptrdiff_t ReadFd(int fd, void* buf, size_t size);
std::ptrdiff_t WriteFd(int fd, const void* data, size_t size);

// Reads up to `size` bytes at `offset` without moving the file position.
std::ptrdiff_t ReadAt(int fd, void* buf, size_t size, int64_t offset);

// The size of the open file, or -1.
int64_t FileSize(int fd);

// Cuts the open file back to `size` bytes. false with errno.
bool TruncateFd(int fd, int64_t size);

// Writes what the file holds through to the disk. false with errno.
bool SyncFd(int fd);
void CloseFd(int fd);

// What a path or an open file is, as far as the callers look.
enum class FileKind { kRegular, kDirectory, kOther };
struct FileStat {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  int64_t mtime = 0;  // last modification, seconds since the Unix epoch
};

// Looks at `path` (following links) without opening it. false with errno
// (ENOENT when nothing is there).
bool StatPath(const std::string& path, FileStat* out);

// The same for an open descriptor. false with errno.
bool StatFd(int fd, FileStat* out);

// Renames `from` to `to`, replacing `to` when it exists. false with errno.
bool RenameReplacing(const std::string& from, const std::string& to);

// Writes a folder's entries (files created, renamed or removed in it)
// through to the disk, where the platform needs that done apart from the
// files themselves. false with errno.
bool SyncDir(const std::string& path);

// The bytes free for this process on the disk holding `path` (a folder or a
// file); none when it cannot be told.
std::optional<uint64_t> FreeDiskBytes(const std::string& path);

// Gives `path` (a file or folder the process has just made in `folder`) the
// owner and group of `folder`, so that a tool run by an administrator leaves
// nothing the service's own user cannot write. Nothing to do where files
// have no such owners, and when they already match. false with errno.
bool OwnLikeFolder(const std::string& path, const std::string& folder);

// For tests: one process-wide hook, called before each step of this layer
// that changes the disk, with the step's name: "open.append" and "create"
// (which may make a file), "write", "truncate", "sync", "rename",
// "sync.dir". `path` is the file's path where the step has one (the target
// for "rename"), `fd` its descriptor, `data`/`size` the bytes of a write. A
// crash test ends the process there (or writes part of `data` first, as a
// kill in mid-write would leave it); a test of a full disk or a read-only
// folder returns an errno value (ENOSPC, EACCES, EROFS) and the step fails
// with it as the system's call would have; 0 lets the step go on. Unset
// (the service), the steps cost one load.
struct FileStep {
  const char* name;
  const std::string* path;  // none for steps on a descriptor
  int fd;                   // -1 for steps on a path
  const void* data;
  size_t size;
};
using FileStepHook = int (*)(const FileStep& step);

namespace detail {
inline std::atomic<FileStepHook> fileStepHook{nullptr};
}  // namespace detail

inline void SetFileStepHook(FileStepHook hook) {
  detail::fileStepHook.store(hook, std::memory_order_release);
}

// Asks the hook about a step: true when the step is to fail, errno set.
inline bool FileStepFails(const char* name, const std::string* path, int fd = -1,
                          const void* data = nullptr, size_t size = 0) {
  const FileStepHook hook = detail::fileStepHook.load(std::memory_order_acquire);
  if (hook == nullptr) return false;
  const int e = hook(FileStep{name, path, fd, data, size});
  if (e == 0) return false;
  errno = e;
  return true;
}

}  // namespace torvane::platform

// Helpers shared by the tests: temporary folders, files, and running the real
// torvane binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace torvane::testing {

// A fresh folder under /tmp, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `name` inside the folder, with the platform's separators.
  std::string File(const std::string& name) const {
    return (std::filesystem::path(path_) / name).make_preferred().string();
  }

 private:
  std::string path_;
};

// `text` as the error log writes it inside a quoted value: backslashes
// doubled (Windows paths have them).
inline std::string LogEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A full disk, played by a limit on the size any file of this process may
// grow to (writes beyond it fail), for as long as the object lives.
// active() is false where the platform has no such limit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(long long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  long long old_limit_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// True when this Windows program runs under Wine rather than Windows.
bool UnderWine();

std::string ReadFileText(const std::string& path);
// How many times `what` occurs in `text` (overlapping ones too).
size_t CountOf(const std::string& text, const std::string& what);
void WriteFileText(const std::string& path, const std::string& text);

struct ProcessResult {
  int status = -1;  // exit status; 128+signal when killed
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  std::string cwd;                           // empty: current folder
  std::map<std::string, std::string> env;    // added to the environment
  std::chrono::milliseconds timeout{20000};  // killed after this
  std::string argv0;                         // empty: the program path

  // Chainable setters (g++ 12 warns on partial designated initialisers):
  // RunProcess(bin, args, ProcessOptions().Cwd(dir).Env("TORVANE_COM2", pty)).
  ProcessOptions& Cwd(std::string v) {
    cwd = std::move(v);
    return *this;
  }
  ProcessOptions& Env(const std::string& k, std::string v) {
    env[k] = std::move(v);
    return *this;
  }
  ProcessOptions& Timeout(std::chrono::milliseconds v) {
    timeout = v;
    return *this;
  }
  ProcessOptions& Argv0(std::string v) {
    argv0 = std::move(v);
    return *this;
  }
};

// Runs `program` with `args`, standard input closed, and collects its output.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// Path of the torvane binary under test.
inline std::string TorvaneBin() {
  return TORVANE_BIN;
}
inline std::string SourceDir() {
  return TORVANE_SOURCE_DIR;
}

}  // namespace torvane::testing

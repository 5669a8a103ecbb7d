// Temporary folders on Windows. The tests built for Windows start no child
// processes, so RunProcess has no Windows version.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "support/test_util.h"

namespace torvane::testing {

// Windows has no per-process limit on file sizes.
FileSizeLimit::FileSizeLimit(long long) {}
FileSizeLimit::~FileSizeLimit() {}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p =
        base / fmt::format("torvane-test-{}-{}-{}", GetCurrentProcessId(), counter++, GetTickCount64());
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace torvane::testing

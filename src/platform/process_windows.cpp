// Process figures on Windows, from the process's own handle. The memory
// figure comes from kernel32 (K32GetProcessMemoryInfo, which psapi.h names
// GetProcessMemoryInfo at this API level), so no extra DLL is imported.
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include "platform/process.h"

namespace torvane::platform {

namespace {

// A FILETIME duration or point as a count of 100 ns units.
uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

}  // namespace

int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<int64_t>(pmc.WorkingSetSize);
}

double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  return static_cast<double>(Ticks(kernel) + Ticks(user)) / 1e7;
}

int64_t OpenHandles() {
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return -1;
  return count;
}

int64_t StartTimeSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  const uint64_t t = Ticks(created);
  if (t < kUnixEpochTicks) return -1;
  return static_cast<int64_t>((t - kUnixEpochTicks) / 10000000ULL);
}

}  // namespace torvane::platform

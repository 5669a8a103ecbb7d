// Figures of the running process for the metrics page, the same meaning on
// every platform. Each returns -1 when the platform cannot tell.
#pragma once

#include <cstdint>

namespace torvane::platform {

// Resident memory (Windows: the working set) in bytes.
int64_t ResidentBytes();

// User plus system CPU time spent so far, in seconds.
double CpuSeconds();

// Open file descriptors (Windows: open handles of every kind).
int64_t OpenHandles();

// When the process was started, in seconds since the Unix epoch.
int64_t StartTimeSeconds();

}  // namespace torvane::platform

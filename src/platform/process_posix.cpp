// Process figures on Linux, from /proc; other POSIX systems answer -1 where
// /proc is missing.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace torvane::platform {

namespace {

// The fields of /proc/self/stat after the command name, numbered as in
// proc(5) (the state is field 3); empty when unreadable.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t p = text.rfind(')');
  if (p == std::string::npos || p + 2 > text.size()) return {};
  std::istringstream fields(text.substr(p + 2));
  std::vector<std::string> out{"", "", ""};  // fields 0 to 2 are not kept
  for (std::string f; fields >> f;) out.push_back(f);
  return out;
}

}  // namespace

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(in >> pages >> resident)) return -1;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

double CpuSeconds() {
  const std::vector<std::string> f = StatFields();
  if (f.size() <= 15) return -1;
  const double ticks = std::stod(f[14]) + std::stod(f[15]);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t OpenHandles() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the listing's own descriptor
}

int64_t StartTimeSeconds() {
  const std::vector<std::string> f = StatFields();
  if (f.size() <= 22) return -1;
  // Field 22 counts clock ticks since boot; /proc/stat's btime is the boot.
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      int64_t boot = 0;
      if (!(in >> boot)) return -1;
      return boot + static_cast<int64_t>(std::stoull(f[22]) / sysconf(_SC_CLK_TCK));
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace torvane::platform

// Calendar conversions with the POSIX C library.
#include <time.h>

#include "platform/time_parts.h"

namespace torvane::platform {

void LocalTimeParts(std::time_t t, std::tm* out, long* utc_offset) {
  localtime_r(&t, out);
  *utc_offset = out->tm_gmtoff;
}

void UtcTimeParts(std::time_t t, std::tm* out) {
  gmtime_r(&t, out);
}

std::optional<std::time_t> ParseUtcTime(const std::string& text, const char* format) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

}  // namespace torvane::platform

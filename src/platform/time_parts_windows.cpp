// Calendar conversions with the Microsoft C runtime, which has no
// localtime_r, tm_gmtoff, strptime or timegm.
#include <time.h>

#include <iomanip>
#include <locale>
#include <sstream>

#include "platform/time_parts.h"

namespace torvane::platform {

void LocalTimeParts(std::time_t t, std::tm* out, long* utc_offset) {
  localtime_s(out, &t);
  // The local wall-clock fields read as if they were UTC, minus the instant.
  std::tm copy = *out;
  *utc_offset = static_cast<long>(_mkgmtime(&copy) - t);
}

void UtcTimeParts(std::time_t t, std::tm* out) {
  gmtime_s(out, &t);
}

std::optional<std::time_t> ParseUtcTime(const std::string& text, const char* format) {
  // std::get_time stops without an error when the text ends before the
  // format does; a closing mark on both makes a short text a mismatch.
  std::tm tm{};
  std::istringstream in(text + '\x01');
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, (std::string(format) + '\x01').c_str());
  if (in.fail()) return std::nullopt;
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  std::time_t t = _mkgmtime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

}  // namespace torvane::platform

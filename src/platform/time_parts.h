// Calendar conversions that the C library spells differently per platform.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace torvane::platform {

// Local calendar time of `t` and the zone's offset from UTC at that moment,
// in seconds east of Greenwich.
void LocalTimeParts(std::time_t t, std::tm* out, long* utc_offset);

// UTC calendar time of `t`.
void UtcTimeParts(std::time_t t, std::tm* out);

// Parses `text` by a strptime(3) format with the C locale's day and month
// names; nothing unless the whole text matches. The result is UTC.
std::optional<std::time_t> ParseUtcTime(const std::string& text, const char* format);

}  // namespace torvane::platform

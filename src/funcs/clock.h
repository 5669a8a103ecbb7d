// Time source of the service. Everything that depends on the time of day or on
// elapsed time takes a Clock so that tests can drive it; production code uses
// Clock::Real().
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace torvane {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time; formatted in the local zone.
  virtual WallTime Now() = 0;
  // Monotonic time for intervals and deadlines.
  virtual MonoTime Mono() = 0;
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;

  // The process-wide real clock.
  static Clock* Real();
};

// Local-time renderings used by logs, keys and files.
// "2019-10-26T08:30:05+08:00" (seconds, numeric zone offset).
std::string FormatRfc3339(Clock::WallTime t);
// "20191026"
std::string FormatYmd(Clock::WallTime t);
// "14:03:27.045"
std::string FormatHmsMillis(Clock::WallTime t);
// "08:30:05.123456"
std::string FormatHmsMicros(Clock::WallTime t);
// "2019/10/26 08:30:05"
std::string FormatLogDateTime(Clock::WallTime t);
// "2019-10-26 08:30:05"
std::string FormatDateTime(Clock::WallTime t);

// Reads an RFC 3339 date and time ("2019-10-26T08:30:05+08:00", "...Z",
// fractions of a second allowed); false when the text is not one.
bool ParseRfc3339(std::string_view text, Clock::WallTime* out);

// Days from 1970-01-01 to a civil date (proleptic Gregorian; month 1..12).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

// Builds a wall time from local calendar fields (for tests and replays).
Clock::WallTime MakeLocalTime(int year, int month, int day, int hour, int min, int sec,
                              int millis = 0);

}  // namespace torvane

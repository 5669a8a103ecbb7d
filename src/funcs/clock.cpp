/*
 * Supplies the process-wide real clock and turns wall times into text and back. The formatters all
 * pass through Split, which yields local calendar fields, microseconds and the zone offset, so
 * they agree on the zone and on how times before 1970 are rounded. ParseRfc3339 goes the other way
 * without the local zone: it walks the text with one shared position, checks each field, and has
 * DaysFromCivil turn the date into a day count. MakeLocalTime leaves the zone arithmetic to
 * mktime.
 */
#include "funcs/clock.h"

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "platform/time_parts.h"

namespace torvane {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  // The steady clock doesn't jump when the system time is set, so differences between two readings
  // stay usable as intervals.
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

struct LocalParts {
  std::tm tm{};
  long micros = 0;
  long utc_offset = 0;  // seconds east of UTC
};

LocalParts Split(Clock::WallTime t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long rem = us % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second keeps micros in 0..999999: -500000 us becomes second -1 plus 500000 us.
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  LocalParts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  platform::LocalTimeParts(tt, &p.tm, &p.utc_offset);
  p.micros = static_cast<long>(rem);
  return p;
}

}  // namespace

Clock* Clock::Real() {
  // Built on the first call and shared by all callers, who must not delete the pointer.
  static RealClock clock;
  return &clock;
}

std::string FormatRfc3339(Clock::WallTime t) {
  LocalParts p = Split(t);
  long off = p.utc_offset;
  // The sign is taken before the offset is made positive, so hours and minutes print without one
  // of their own: -12600 s gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, sign,
                     off / 3600, (off % 3600) / 60);
}

std::string FormatYmd(Clock::WallTime t) {
  LocalParts p = Split(t);
  return fmt::format("{:04}{:02}{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
}

std::string FormatHmsMillis(Clock::WallTime t) {
  LocalParts p = Split(t);
  // Cut, not rounded: 45999 us prints as .045, and 999999 us stays .999 instead of needing a carry
  // into the seconds.
  return fmt::format("{:02}:{:02}:{:02}.{:03}", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     p.micros / 1000);
}

std::string FormatHmsMicros(Clock::WallTime t) {
  LocalParts p = Split(t);
  return fmt::format("{:02}:{:02}:{:02}.{:06}", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.micros);
}

std::string FormatLogDateTime(Clock::WallTime t) {
  LocalParts p = Split(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string FormatDateTime(Clock::WallTime t) {
  LocalParts p = Split(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

namespace {

// Reads exactly `n` decimal digits at `*pos`.
bool Digits(std::string_view s, size_t* pos, size_t n, int* out) {
  // Position and result change only after all n digits have been read, so a failed call leaves
  // both as they were.
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

// Counts years from March, which puts the leap day at the end of the year, and splits them into
// 400-year eras of 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // The y - 399 makes the division round down for negative years, so yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool ParseRfc3339(std::string_view s, Clock::WallTime* out) {
  size_t p = 0;
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  if (!Digits(s, &p, 4, &Y) || !Expect(s, &p, '-') || !Digits(s, &p, 2, &M) ||
      !Expect(s, &p, '-') || !Digits(s, &p, 2, &D)) {
    return false;
  }
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't')) return false;
  ++p;
  if (!Digits(s, &p, 2, &h) || !Expect(s, &p, ':') || !Digits(s, &p, 2, &m) ||
      !Expect(s, &p, ':') || !Digits(s, &p, 2, &sec)) {
    return false;
  }
  // February has 29 here; the leap-year test below refuses the 29th in common years, such as 2100.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Years the clock can hold (and a boiler room can mean).
  if (Y < 1900 || Y > 2200) return false;
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || h > 23 || m > 59 || sec > 59) return false;
  const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M == 2 && D == 29 && !leap) return false;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t digits = 0;
    int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Each digit is worth a tenth of the one before: ".045" gives 4 * 10000000 + 5 * 1000000 =
      // 45000000 ns. After nine digits scale is 0, so further digits are read but add nothing.
      if (scale > 0) nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
      ++digits;
    }
    if (digits == 0) return false;
  }
  int64_t offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!Digits(s, &p, 2, &oh) || !Expect(s, &p, ':') || !Digits(s, &p, 2, &om) || oh > 23 ||
        om > 59) {
      return false;
    }
    // Seconds east of UTC, subtracted below to reach UTC: 08:30:05+08:00 becomes 00:30:05 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    // A text without a zone is refused, as it doesn't name one instant.
    return false;
  }
  if (p != s.size()) return false;
  const int64_t secs =
      DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
      m * 60 + sec - offset;
  *out = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return true;
}

Clock::WallTime MakeLocalTime(int year, int month, int day, int hour, int min, int sec,
                              int millis) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Lets mktime decide whether daylight saving applies on that date; 0 would declare standard time
  // and could shift a summer time by an hour.
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(millis);
}

}  // namespace torvane

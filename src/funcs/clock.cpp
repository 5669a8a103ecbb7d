#include "funcs/clock.h"

#include <ctime>
#include <thread>

#include <fmt/format.h>

namespace torvane {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

struct LocalParts {
  std::tm tm{};
  long micros = 0;
};

LocalParts Split(Clock::WallTime t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  LocalParts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &p.tm);
  p.micros = static_cast<long>(rem);
  return p;
}

}  // namespace

Clock* Clock::Real() {
  static RealClock clock;
  return &clock;
}

std::string FormatRfc3339(Clock::WallTime t) {
  LocalParts p = Split(t);
  long off = p.tm.tm_gmtoff;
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

Clock::WallTime MakeLocalTime(int year, int month, int day, int hour, int min, int sec,
                              int millis) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(millis);
}

}  // namespace torvane

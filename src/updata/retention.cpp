/*
 * Deletes dated files past their limit and cuts old lines from the snapshot files, in a pass that
 * repeats until a stop is requested. A file's age comes from the digits in its name, not from its
 * timestamps, so a name that does not fit its pattern stays. RunRetention drives each pass:
 * PruneOldFiles decides and deletes, handing back its removals and failures to be reported, while
 * TrimSnapshots reports for itself. A limit of 0 switches off its kind of file.
 */
#include "updata/retention.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "funcs/text.h"
#include "tx485/services.h"
#include "updata/auto_save.h"

namespace torvane {

namespace {

// Digits only, of exactly `n` characters: the number; none otherwise.
std::optional<int> Digits(std::string_view s, size_t n) {
  if (s.size() != n) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// YYYYMMDD as one comparable number.
std::optional<int> Ymd(std::string_view s) { return Digits(s, 8); }

// An unreadable date becomes 0, and with that PruneOldFiles finds nothing old enough to remove.
int YmdOf(Clock::WallTime t) { return Ymd(FormatYmd(t)).value_or(0); }

}  // namespace

RetentionSettings RetentionFromIni(const IniFile& ini, std::vector<std::string>* problems) {
  RetentionSettings s;
  auto read = [&](const char* key, int* out) {
    if (!ini.HasKey("common", key)) return;
    const std::string text(TrimSpaceView(ini.Get("common", key)));
    const std::optional<int64_t> v = ParseAutoBaseInt(text);
    // A rejected value leaves the field at its default 0, so a typing error never deletes
    // anything. The upper bound also keeps the cast to int lossless.
    if (!v || *v < 0 || *v > 100000) {
      if (problems) problems->push_back(fmt::format("{} 应为0到100000的整数（0：全部保留）：{}", key, text));
      return;
    }
    *out = static_cast<int>(*v);
  };
  read("keepTxLogDays", &s.txLogDays);
  read("keepErrLogDays", &s.errLogDays);
  read("keepWeatherYears", &s.weatherYears);
  read("keepEventYears", &s.eventYears);
  read("keepSnapshotYears", &s.snapshotYears);
  return s;
}

std::vector<std::string> PruneOldFiles(const RetentionSettings& s, Clock::WallTime now,
                                       const std::string& dirLogs, const std::string& dirData,
                                       const std::string& currentErrLog,
                                       std::vector<std::string>* failed) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  const int today = YmdOf(now);
  const int year = today / 10000;
  // The first day kept of a count of days: today counts as the first.
  auto firstDay = [&](int days) { return YmdOf(now - std::chrono::hours(24) * (days - 1)); };
  // The error_code form reports a failure without throwing, so one stubborn file does not end the
  // pass. A file that has already vanished gives false with no error and lands in neither list.
  auto remove = [&](const fs::path& p) {
    std::error_code ec;
    if (fs::remove(p, ec)) {
      removed.push_back(p.string());
    } else if (ec && failed) {
      failed->push_back(fmt::format("{}: {}", p.string(), ec.message()));
    }
  };
  // A folder that cannot be opened yields the end iterator, so nothing is visited and nothing is
  // reported.
  auto each = [&](const std::string& dir, auto&& visit) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(dir), ec)) {
      std::error_code fe;
      if (e.is_regular_file(fe)) visit(e.path(), e.path().filename().string());
    }
  };
  if (s.txLogDays > 0 || s.errLogDays > 0) {
    // Keeping 3 days on 20261215 gives 20261213: the file of 20261212 goes, that of the 13th
    // stays.
    const int txFirst = s.txLogDays > 0 ? firstDay(s.txLogDays) : 0;
    const int errFirst = s.errLogDays > 0 ? firstDay(s.errLogDays) : 0;
    std::error_code ec;
    // Both paths are made canonical before comparing, since the same file may be spelled
    // differently in the setting and in the folder listing.
    const fs::path current = fs::weakly_canonical(fs::path(currentErrLog), ec);
    each(dirLogs, [&](const fs::path& p, const std::string& name) {
      if (s.txLogDays > 0 && StartsWith(name, "tx.log-")) {
        // tx.log-YYYYMMDD or tx.log-YYYYMMDD.n: a day that has ended.
        const std::string_view rest = std::string_view(name).substr(7);
        const size_t dot = rest.find('.');
        const std::optional<int> d = Ymd(rest.substr(0, dot));
        const bool tail = dot == std::string_view::npos || Digits(rest.substr(dot + 1), rest.size() - dot - 1);
        if (d && tail && *d < txFirst) remove(p);
      } else if (s.errLogDays > 0 && StartsWith(name, "torvane.log.")) {
        const std::optional<int> d = Ymd(std::string_view(name).substr(12));
        std::error_code pe;
        // The log in use carries the date of its start, so after a long run it can be older than
        // the limit and must be spared by path.
        if (d && *d < errFirst && fs::weakly_canonical(p, pe) != current) remove(p);
      }
    });
  }
  if (s.weatherYears > 0 || s.eventYears > 0) {
    each(dirData, [&](const fs::path& p, const std::string& name) {
      if (s.weatherYears > 0 && StartsWith(name, "tq-") && EndsWith(name, ".csv")) {
        const std::optional<int> y = Digits(std::string_view(name).substr(3, name.size() - 7), 4);
        // Keeping 2 years in 2026 removes 2024 and earlier.
        if (y && *y <= year - s.weatherYears) remove(p);
      } else if (s.eventYears > 0 && StartsWith(name, "events-") && EndsWith(name, ".csv") &&
                 name.size() == 18 && name[11] == '-') {
        const std::optional<int> y = Digits(std::string_view(name).substr(7, 4), 4);
        const std::optional<int> m = Digits(std::string_view(name).substr(12, 2), 2);
        // The month only has to be digits; whole years go together, so December 2024 leaves on the
        // same day as January 2024.
        if (y && m && *y <= year - s.eventYears) remove(p);
      }
    });
  }
  return removed;
}

void TrimSnapshots(int years, const Services& services, const std::string& dirData,
                   const WriteFn& console) {
  // For 2 years in 2026 this is 2025, so lines from local midnight of 1 January 2025 on are kept.
  const int first = YmdOf(services.clock.Now()) / 10000 - years + 1;
  const Clock::WallTime keepFrom = MakeLocalTime(first, 1, 1, 0, 0, 0);
  for (const std::string& name : {SnapshotFileNameOf({1}), SnapshotFileNameOf({})}) {
    const std::string path = JoinPath(dirData, name);
    std::string why;
    const int64_t lines = TrimSnapshotFile(path, keepFrom, &why);
    std::string said;
    if (lines > 0) {
      said = fmt::format("清理旧快照: {} 删除了 {} 年以前的 {} 行", path, first, lines);
    } else if (lines < 0) {
      said = fmt::format("清理旧快照失败: {}: {}", path, why);
    }
    // A count of zero means nothing was cut, and the daily pass stays silent about it.
    if (said.empty()) continue;
    if (console) console(said + "\n");
    services.err.Printf("{}", said);
  }
}

void RunRetention(const RetentionSettings& s, const Services& services, const std::string& dirLogs,
                  const std::string& dirData, const std::string& currentErrLog,
                  const WriteFn& console, std::stop_token stop) {
  if (!s.Any()) return;
  auto wait = [&](std::chrono::nanoseconds d) {
    // In steps, so that a stop is seen within a second.
    for (auto left = d; left > std::chrono::nanoseconds(0) && !stop.stop_requested();
         left -= std::chrono::seconds(1)) {
      services.clock.SleepFor(std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)));
    }
  };
  // A stop during this wait ends it early, and the loop condition then prevents even a first pass.
  wait(std::chrono::minutes(1));
  while (!stop.stop_requested()) {
    std::vector<std::string> failed;
    for (const std::string& path :
         PruneOldFiles(s, services.clock.Now(), dirLogs, dirData, currentErrLog, &failed)) {
      if (console) console(fmt::format("清理旧文件: 已删除 {}\n", path));
      services.err.Printf("清理旧文件: 已删除 {}", path);
    }
    for (const std::string& f : failed) {
      if (console) console(fmt::format("清理旧文件失败: {}\n", f));
      services.err.Printf("清理旧文件失败: {}", f);
    }
    // The guard matters: 0 years would put the first kept year at next year.
    if (s.snapshotYears > 0) TrimSnapshots(s.snapshotYears, services, dirData, console);
    wait(std::chrono::hours(24));
  }
}

}  // namespace torvane

#include "updata/event_log.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "funcs/append_file.h"
#include "funcs/csv.h"
#include "funcs/text.h"
#include "platform/file_io.h"
#include "tx485/logs.h"
#include "tx485/rtd.h"

namespace torvane {

namespace {

// "2027-01" -> "2026-12".
std::string PrevMonth(const std::string& ym) {
  int y = std::stoi(ym.substr(0, 4)), m = std::stoi(ym.substr(5, 2));
  if (--m < 1) {
    m = 12;
    --y;
  }
  return fmt::format("{:04}-{:02}", y, m);
}

// No record is longer (a line of the log is under 4 KiB; older versions
// wrote fields of up to 64 KiB): a stretch this long without an end is a
// damaged quote.
constexpr int64_t kMaxRecordBytes = 256 << 10;
// A stretch longer than this is skipped when read.
constexpr int64_t kMaxStretchBytes = 1 << 20;

// Hands each record of the file at `path` to `take`, the last one first,
// until `take` returns false (then false). A torn last line (no line end) is
// not a record. Memory: one block and the record at hand.
//
// A line end ends a record where the quotes between it and the record's end
// are even: inside a quoted field they are odd. Where a damaged quote leaves
// a stretch longer than any record, the next line end ends it.
template <typename Take>
bool EachRecordBackwards(const std::string& path, Take&& take) {
  const int fd = platform::OpenRead(path);
  if (fd < 0) return true;
  struct Closer {
    int fd;
    ~Closer() { platform::CloseFd(fd); }
  } closer{fd};
  constexpr int64_t kBlock = 64 * 1024;
  std::string block(static_cast<size_t>(kBlock), '\0');
  std::vector<std::string> fields;
  // Reads [begin, end) and hands its records on, last first.
  auto hand = [&](int64_t begin, int64_t end, int64_t blockStart, size_t blockSize) {
    if (end - begin > kMaxStretchBytes) return true;
    std::string text;
    if (begin >= blockStart && end <= blockStart + static_cast<int64_t>(blockSize)) {
      text.assign(block, static_cast<size_t>(begin - blockStart), static_cast<size_t>(end - begin));
    } else {
      text.resize(static_cast<size_t>(end - begin));
      size_t got = 0;
      while (got < text.size()) {
        const std::ptrdiff_t n = platform::ReadAt(fd, text.data() + got, text.size() - got,
                                                  begin + static_cast<int64_t>(got));
        if (n <= 0) return true;
        got += static_cast<size_t>(n);
      }
    }
    // One record as a rule; a damaged stretch may read as several.
    std::vector<std::vector<std::string>> records;
    CsvReader reader(text);
    for (CsvReader::Result res; (res = reader.Next(fields)) != CsvReader::Result::kEnd;) {
      if (res == CsvReader::Result::kRecord) records.push_back(fields);
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (!take(*it)) return false;
    }
    return true;
  };
  int64_t pos = platform::FileSize(fd);
  int64_t end = -1;  // end of the record at hand (after its line end); -1: none found yet
  bool oddQuotes = false;
  size_t size = 0;  // bytes in `block`, from `pos` on
  while (pos > 0) {
    const int64_t start = std::max<int64_t>(0, pos - kBlock);
    size = 0;
    while (static_cast<int64_t>(size) < pos - start) {
      const std::ptrdiff_t n =
          platform::ReadAt(fd, block.data() + size, static_cast<size_t>(pos - start) - size,
                           start + static_cast<int64_t>(size));
      if (n <= 0) return true;
      size += static_cast<size_t>(n);
    }
    for (int64_t i = pos - 1; i >= start; --i) {
      const char c = block[static_cast<size_t>(i - start)];
      if (c == '\n') {
        if (end < 0) {
          end = i + 1;  // what follows the last line end is torn
        } else if (!oddQuotes || end - (i + 1) > kMaxRecordBytes) {
          // (A stretch that long is no record: a damaged quote; the count
          // starts again here.)
          if (!hand(i + 1, end, start, size)) return false;
          end = i + 1;
          oddQuotes = false;
        }
      } else if (c == '"' && end >= 0) {
        oddQuotes = !oddQuotes;
      }
    }
    pos = start;
  }
  return end <= 0 || hand(0, end, 0, size);
}

// Walks `s` by characters; the length of its longest start of at most `max`
// bytes that does not split a character (a byte that is not UTF-8 counts as
// one character).
size_t Utf8Prefix(const std::string& s, size_t max) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = std::max<size_t>(1, Utf8SequenceLength(s, i));
    if (i + n > max) break;
    i += n;
  }
  return i;
}

}  // namespace

std::string CutEventField(std::string text, size_t max) {
  if (text.size() <= max) return text;
  static const std::string kMark = "…";
  text.resize(Utf8Prefix(text, max - kMark.size()));
  return text + kMark;
}

std::string EventFileName(Clock::WallTime t) {
  return "events-" + FormatRfc3339(t).substr(0, 7) + ".csv";
}

std::string EventLine(const EventRecord& r) {
  std::string line = CsvField(r.time);
  for (const std::string* f : {&r.event, &r.source, &r.target, &r.action, &r.value, &r.result}) {
    line += ',';
    line += CsvField(*f);
  }
  return line + "\n";
}

void EventLog::Append(EventRecord r) {
  for (std::string* f : {&r.time, &r.event, &r.source, &r.target, &r.action, &r.value, &r.result}) {
    *f = CutEventField(std::move(*f));
    std::replace(f->begin(), f->end(), '\r', ' ');
    std::replace(f->begin(), f->end(), '\n', ' ');
  }
  Clock::WallTime when = clock_->Now();
  if (r.time.empty()) {
    r.time = FormatRfc3339(when);
  } else {
    ParseRfc3339(r.time, &when);
  }
  held_.Offer(JoinPath(dir_, EventFileName(when)), EventLine(r));
  if (EventWatcher* w = watcher_.load()) w->OnEvent(r);
}

void EventLog::Refused(const std::string& reason, EventRecord r) {
  for (std::string* f : {&r.source, &r.target, &r.action, &r.value, &r.result})
    *f = CutEventField(std::move(*f), kRefusalFieldMax);
  std::vector<EventRecord> lines;
  {
    MutexLock lock(refusalsMu_);
    const Clock::MonoTime now = clock_->Mono();
    auto it = refusals_.find(reason + "\n" + r.source);
    if (it == refusals_.end() && refusals_.size() >= kRefusalSourcesMax) {
      r.source = "*";
      it = refusals_.find(reason + "\n" + r.source);
    }
    if (it == refusals_.end()) {
      refusals_[reason + "\n" + r.source] = {now, 0, {}};
      lines.push_back(std::move(r));
    } else if (now - it->second.lastLine >= kRefusalPeriod) {
      const uint64_t count = it->second.counted + 1;
      if (count > 1) r.result += fmt::format("（{} 次）", count);
      lines.push_back(std::move(r));
      it->second = {now, 0, {}};
    } else {
      ++it->second.counted;
      it->second.latest = std::move(r);
    }
    // The others' counts that are due.
    for (EventRecord& line : DueRefusals(now)) lines.push_back(std::move(line));
  }
  for (EventRecord& line : lines) Append(std::move(line));
}

void EventLog::FlushRefusals() {
  std::vector<EventRecord> lines;
  {
    MutexLock lock(refusalsMu_);
    lines = DueRefusals(clock_->Mono());
  }
  for (EventRecord& line : lines) Append(std::move(line));
}

std::vector<EventRecord> EventLog::DueRefusals(Clock::MonoTime now) {
  std::vector<EventRecord> lines;
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    RefusalCount& c = it->second;
    if (now - c.lastLine < kRefusalPeriod) {
      ++it;
    } else if (c.counted == 0) {
      it = refusals_.erase(it);  // quiet for a period: the next refusal is written at once
    } else {
      EventRecord line = std::move(c.latest);
      if (c.counted > 1) line.result += fmt::format("（{} 次）", c.counted);
      lines.push_back(std::move(line));
      c = {now, 0, {}};
      ++it;
    }
  }
  return lines;
}

size_t EventLog::Recover() {
  namespace fs = std::filesystem;
  std::vector<std::string> months;
  std::error_code ec;
  for (fs::directory_iterator it(dir_.empty() ? "." : dir_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // events-YYYY-MM.csv.held
    if (name.size() < 14 || name.compare(0, 7, "events-") != 0 ||
        name != HeldSideFile("events-" + name.substr(7, 7) + ".csv")) {
      continue;
    }
    months.push_back(name.substr(7, 7));
  }
  std::sort(months.begin(), months.end());
  size_t waiting = 0;
  for (const std::string& m : months) {
    if (!held_.Recover(JoinPath(dir_, "events-" + m + ".csv"))) ++waiting;
  }
  return waiting;
}

std::vector<EventRecord> EventLog::Read(Clock::WallTime from, Clock::WallTime to,
                                        std::optional<size_t> limit) const {
  std::vector<EventRecord> out;
  if (to < from || (limit && *limit == 0)) return out;
  const std::string first = FormatRfc3339(from).substr(0, 7);
  std::string month = FormatRfc3339(to).substr(0, 7);
  // Newest month first, each file from its end; reversed at the end.
  const auto take = [&](std::vector<std::string>& f) {
    if (f.size() != 7) return true;
    Clock::WallTime t;
    if (!ParseRfc3339(f[0], &t) || t < from || t > to) return true;
    out.push_back({std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]),
                   std::move(f[4]), std::move(f[5]), std::move(f[6])});
    return !limit || out.size() < *limit;
  };
  for (int guard = 0; guard < 12 * 400; ++guard) {
    const std::string file = JoinPath(dir_, "events-" + month + ".csv");
    // A side file not merged yet continues its month file: its lines are the
    // month's last ones.
    bool more = EachRecordBackwards(HeldSideFile(file), take);
    if (more) more = EachRecordBackwards(file, take);
    if (!more || month <= first) break;
    month = PrevMonth(month);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string EventsJson(const std::vector<EventRecord>& records) {
  std::string out = "[";
  for (const EventRecord& r : records) {
    if (out.size() > 1) out += ",";
    AppendJsonTextObject(out, {{"time", &r.time},
                               {"event", &r.event},
                               {"source", &r.source},
                               {"target", &r.target},
                               {"action", &r.action},
                               {"value", &r.value},
                               {"result", &r.result}});
  }
  return out + "]";
}

EventLog& SiteEvents() {
  static EventLog* log = new EventLog(appCfg.dir4Dat, Clock::Real(), logErr);  // for the whole process
  return *log;
}

void LogDriveCommand(EventLog& log, const std::string& source, const std::string& gldm,
                     const std::string& sbdm, const std::string& action, const std::string& value,
                     const std::string& refusal) {
  const std::string target = gldm.empty() && sbdm.empty() ? "" : gldm + "_" + sbdm;
  log.Append({"", "cmd", source, target, action, value,
              refusal.empty() ? std::string(kEventAccepted) : refusal});
}

void LogDriveCommand(EventLog& log, const std::string& source, const std::string& gldm,
                     const std::string& sbdm, const std::string& action, const std::string& value,
                     const ErrorRef& err) {
  LogDriveCommand(log, source, gldm, sbdm, action, value, err ? err->message() : std::string());
}

}  // namespace torvane

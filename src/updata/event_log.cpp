#include "updata/event_log.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "config/config.h"
#include "funcs/append_file.h"
#include "funcs/csv.h"
#include "funcs/text.h"
#include "tx485/logs.h"
#include "tx485/rtd.h"

namespace torvane {

namespace {

// "2026-12" -> "2027-01".
std::string NextMonth(const std::string& ym) {
  int y = std::stoi(ym.substr(0, 4)), m = std::stoi(ym.substr(5, 2));
  if (++m > 12) {
    m = 1;
    ++y;
  }
  return fmt::format("{:04}-{:02}", y, m);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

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
  Clock::WallTime when = clock_->Now();
  if (r.time.empty()) {
    r.time = FormatRfc3339(when);
  } else {
    ParseRfc3339(r.time, &when);
  }
  held_.Offer(JoinPath(dir_, EventFileName(when)), EventLine(r));
  if (EventWatcher* w = watcher_.load()) w->OnEvent(r);
}

std::vector<EventRecord> EventLog::Read(Clock::WallTime from, Clock::WallTime to,
                                        std::optional<size_t> limit) const {
  std::vector<EventRecord> out;
  if (to < from) return out;
  const std::string last = FormatRfc3339(to).substr(0, 7);
  std::string month = FormatRfc3339(from).substr(0, 7);
  for (int guard = 0; guard < 1200; ++guard) {
    std::string text = ReadWhole(JoinPath(dir_, "events-" + month + ".csv"));
    // A line cut short by a crash has no line end: it is not a record.
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    CsvReader reader(text);
    std::vector<std::string> f;
    for (CsvReader::Result res; (res = reader.Next(f)) != CsvReader::Result::kEnd;) {
      if (res != CsvReader::Result::kRecord || f.size() != 7) continue;
      Clock::WallTime t;
      if (!ParseRfc3339(f[0], &t) || t < from || t > to) continue;
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    if (month >= last) break;
    month = NextMonth(month);
  }
  if (limit && out.size() > *limit) out.erase(out.begin(), out.end() - static_cast<long>(*limit));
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

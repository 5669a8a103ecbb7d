#include "updata/alarms.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "funcs/text.h"
#include "funcs/ticker.h"
#include "gl/guolu.h"
#include "tx485/tx485_server.h"

namespace torvane {

namespace {

std::string Number(double v) {
  return fmt::format("{}", v);
}

std::string WithUnit(double v, const std::string& unit) {
  return unit.empty() ? Number(v) : Number(v) + " " + unit;
}

}  // namespace

void AlarmMonitor::Raise(ActiveAlarm a) {
  records_.push_back({FormatRfc3339(a.since), "alarm", "", a.key, "raise", a.value, a.text});
  active_[a.key] = std::move(a);
}

void AlarmMonitor::Clear(const std::string& key, const std::string& value) {
  auto it = active_.find(key);
  if (it == active_.end()) return;
  records_.push_back({FormatRfc3339(clock_->Now()), "alarm", "", key, "clear", value, it->second.text});
  active_.erase(it);
}

void AlarmMonitor::Evaluate(const Rtd& rtd, const std::vector<WatchedDrive>& drives,
                            const LabelTable& labels, const CommState* comm) {
  const Clock::WallTime now = clock_->Now();
  MutexLock lock(mu_);
  records_.clear();
  if (comm) {
    const bool lineDown = !comm->lineReason.empty();
    const std::string text = "总线未连接：" + comm->lineReason;
    auto line = active_.find("line");
    if (line != active_.end() && (!lineDown || line->second.text != text)) {
      Clear("line", "");
      line = active_.end();
    }
    if (lineDown && line == active_.end()) {
      Raise({"line", "comm", "总线", text, comm->lineDetail, now});
    }
    for (const CommState::Boiler& b : comm->boilers) {
      const std::string key = b.code + "_comm";
      auto it = active_.find(key);
      if (it != active_.end()) {
        if (!b.lost) {
          Clear(key, std::to_string(b.failures));
        } else {
          it->second.value = std::to_string(b.failures);
        }
      } else if (b.lost && !lineDown) {
        Raise({key, "comm", b.label, "通讯中断", std::to_string(b.failures), now});
      }
    }
  }
  for (const WatchedDrive& d : drives) {
    const std::string key = d.gldm + "_" + d.sbdm + "_warning";
    std::optional<RtdValue> v = rtd.Get(key);
    if (!v || !std::holds_alternative<bool>(*v)) continue;
    const bool on = std::get<bool>(*v);
    if (on && !active_.count(key)) {
      auto l = labels.find(ToLowerAscii(d.gldm + "_" + d.sbdm));
      Raise({key, "drive", l != labels.end() ? l->second.label : d.gldm + "_" + d.sbdm,
             "变频器报警", "1", now});
    } else if (!on) {
      Clear(key, "0");
    }
  }
  for (const auto& [key, l] : labels) {
    if (!l.low && !l.high) continue;
    std::optional<RtdValue> v = rtd.Get(key);
    if (!v || !std::holds_alternative<int32_t>(*v)) continue;
    const int32_t raw = std::get<int32_t>(*v);
    // Rounded so that 1600 at 0.1 is 160, not a hair above it.
    const double shown = std::round(Scaled(l, raw) * 1e6) / 1e6;
    std::string kind, text;
    if (l.low && shown < *l.low) {
      kind = "low";
      text = "低于下限 " + WithUnit(*l.low, l.unit);
    } else if (l.high && shown > *l.high) {
      kind = "high";
      text = "高于上限 " + WithUnit(*l.high, l.unit);
    }
    auto it = active_.find(key);
    if (it != active_.end() && it->second.kind != kind) {
      Clear(key, std::to_string(raw));
      it = active_.end();
    }
    if (!kind.empty() && it == active_.end()) {
      Raise({key, kind, l.label.empty() ? key : l.label, text, std::to_string(raw), now});
    } else if (it != active_.end()) {
      it->second.value = std::to_string(raw);
    }
  }
  // The records are written with the lock released: readers of the active
  // alarms never wait for the disk.
  std::vector<EventRecord> records = std::move(records_);
  records_.clear();
  lock.Unlock();
  if (log_) {
    for (EventRecord& r : records) log_->Append(std::move(r));
    log_->FlushRefusals();  // the log's counted refusals ride on the same tick
  }
}

std::vector<ActiveAlarm> AlarmMonitor::Active() const {
  std::vector<ActiveAlarm> out;
  {
    MutexLock lock(mu_);
    for (const auto& [k, a] : active_) out.push_back(a);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ActiveAlarm& a, const ActiveAlarm& b) { return a.since < b.since; });
  return out;
}

std::string AlarmMonitor::ActiveJson() const {
  std::string out = "[";
  for (const ActiveAlarm& a : Active()) {
    if (out.size() > 1) out += ",";
    const std::string since = FormatRfc3339(a.since);
    AppendJsonTextObject(out, {{"key", &a.key},
                               {"kind", &a.kind},
                               {"label", &a.label},
                               {"text", &a.text},
                               {"value", &a.value},
                               {"since", &since}});
  }
  return out + "]";
}

AlarmMonitor& SiteAlarms() {
  static AlarmMonitor* m = new AlarmMonitor(&SiteEvents(), Clock::Real());  // for the whole process
  return *m;
}

void RunAlarmMonitor(AlarmMonitor& monitor, const Services& services,
                     const GlRoster& roster, const LabelStore& labelStore,
                     std::chrono::nanoseconds interval, std::stop_token stop) {
  RunTicks(services.clock, interval, stop, [&] {
    // Both as they stand now: a reload may have changed either.
    const std::shared_ptr<const LabelTable> labelsNow = labelStore.Get();
    const LabelTable& labels = *labelsNow;
    const std::vector<std::shared_ptr<GuoLu>> boilers = roster.Snapshot();
    std::vector<WatchedDrive> drives;
    for (const auto& g : boilers) {
      for (const auto& b : g->Drives()) drives.push_back({g->code, b->sbdm});
    }
    const Clock::WallTime now = services.clock.Now();
    CommState comm;
    const Tx485Server::LineDown down = services.bus.LineProblem();
    if (!services.bus.PortOpen()) {
      comm.lineReason = down.reason;
      comm.lineDetail = down.detail;
    }
    for (const auto& g : boilers) {
      auto l = labels.find(g->code);
      comm.boilers.push_back({g->code,
                              l != labels.end() && !l->second.label.empty()
                                  ? l->second.label
                                  : std::to_string(g->addr) + "#锅炉",
                              g->CommLost(now), g->txErrTimes.load()});
      g->RefreshDriveQuality();
    }
    monitor.Evaluate(services.rtd, drives, labels, &comm);
  });
}

}  // namespace torvane

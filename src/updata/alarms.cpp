/*
 * Compares the real-time table, the drives' alarm bits, the bus and the disk against their
 * conditions, and keeps a map of alarms by key with an event record and a note for each change.
 * RunAlarmMonitor gathers the inputs on each tick and passes them to Evaluate, which settles key
 * by key whether to call Raise or Clear. Those two queue records in records_ under mu_, and
 * Evaluate writes them after unlocking; Acknowledge does the same with a local list. The map also
 * holds cleared alarms awaiting an operator, so "is it raised now" is asked through Current, while
 * direct lookups refresh either kind.
 */
#include "updata/alarms.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "funcs/text.h"
#include "funcs/ticker.h"
#include "gl/guolu.h"
#include "platform/file_io.h"
#include "tx485/tx485_server.h"

namespace torvane {

namespace {

std::string Number(double v) {
  return fmt::format("{}", v);
}

// A reading without a unit gets no trailing space: 20 with "℃" gives "20 ℃", 20 with an empty unit
// gives "20".
std::string WithUnit(double v, const std::string& unit) {
  return unit.empty() ? Number(v) : Number(v) + " " + unit;
}

// Rounded so that 1600 at 0.1 is 160, not a hair above it.
double Shown(const ReadingLabel& l, int32_t raw) {
  return std::round(Scaled(l, raw) * 1e6) / 1e6;
}

// Leaves `shown` and `limit` empty: Raise fills `shown` from the value, and a caller whose alarm
// has a limit sets it before raising.
ActiveAlarm NewAlarm(std::string key, std::string kind, std::string label, std::string text,
                     std::string value, Clock::WallTime since) {
  ActiveAlarm a;
  a.key = std::move(key);
  a.kind = std::move(kind);
  a.label = std::move(label);
  a.text = std::move(text);
  a.value = std::move(value);
  a.since = since;
  return a;
}

// An unset time becomes an empty string, so the JSON object keeps the same fields whatever the
// alarm's state.
std::string TimeText(const std::optional<Clock::WallTime>& t) {
  return t ? FormatRfc3339(*t) : std::string();
}

}  // namespace

const char* ActiveAlarm::State() const {
  // No listed alarm is both cleared and acknowledged, because Clear erases an acknowledged one and
  // Acknowledge erases a cleared one. A cleared entry is therefore unacknowledged without a look
  // at `acked`.
  if (cleared) return kAlarmClearedUnacked;
  return acked ? kAlarmActiveAcked : kAlarmActiveUnacked;
}

// The pointer goes into a std::map, so adding or erasing other keys leaves it valid. Clear may
// erase this very entry, which is why Evaluate sets its pointer to null after clearing.
ActiveAlarm* AlarmMonitor::Current(const std::string& key) {
  auto it = active_.find(key);
  return it == active_.end() || it->second.cleared ? nullptr : &it->second;
}

namespace {

// The result of an alarm's event line: its text, and for a limit the value
// as the page shows it ("高于上限 160 ℃，当前 160.1 ℃"); `note` says why
// it cleared when that is not the value.
std::string AlarmResult(const ActiveAlarm& a, const std::string& shown,
                        const std::string& note = "") {
  std::string r = a.text;
  if ((a.kind == "low" || a.kind == "high") && !shown.empty()) r += "，当前 " + shown;
  if (!note.empty()) r += "，" + note;
  return r;
}

}  // namespace

void AlarmMonitor::Raise(ActiveAlarm a) {
  // The raise-time values are frozen here, since later passes overwrite `value` and `shown` with
  // the current reading.
  if (a.shown.empty()) a.shown = a.value;
  a.raisedValue = a.value;
  a.raisedShown = a.shown;
  records_.push_back(
      {FormatRfc3339(a.since), "alarm", "", a.key, "raise", a.value, AlarmResult(a, a.shown)});
  // The record and the note both read `a`, so they have to come before the move into the map
  // empties it.
  if (sink_) sink_(NoteOf(a, AlarmNote::Change::kRaise));
  // A cleared alarm not yet acknowledged that comes back is a new raise.
  active_[a.key] = std::move(a);
}

void AlarmMonitor::Clear(const std::string& key, const std::string& value,
                         const std::string& shown, const std::string& note) {
  ActiveAlarm* a = Current(key);
  // With no active alarm this is a no-op, so Evaluate can call it on each pass while a drive's bit
  // is off without logging the clear again.
  if (!a) return;
  const Clock::WallTime now = clock_->Now();
  records_.push_back(
      {FormatRfc3339(now), "alarm", "", key, "clear", value, AlarmResult(*a, shown, note)});
  if (sink_) {
    // The note is built before the entry changes or is erased. NoteOf copies the value last
    // listed, so `shown` is replaced by the value that ended the alarm.
    AlarmNote n = NoteOf(*a, AlarmNote::Change::kClear);
    n.shown = shown.empty() ? value : shown;
    n.at = now;
    sink_(n);
  }
  if (a->acked) {
    active_.erase(key);
    return;
  }
  // Not acknowledged: listed until an operator has seen it.
  a->cleared = now;
  a->value = value;
  a->shown = shown.empty() ? value : shown;
}

AlarmNote AlarmMonitor::NoteOf(const ActiveAlarm& a, AlarmNote::Change change) const {
  AlarmNote n;
  n.change = change;
  n.key = a.key;
  n.kind = a.kind;
  // The name the operator reads, with its boiler ("2#锅炉 1#循环泵"): of the
  // labels being evaluated, or as last listed (an acknowledgement).
  n.label = labelsNow_ ? OperatorName(*labelsNow_, a.key) : a.name.empty() ? a.label : a.name;
  n.text = a.text;
  n.shown = a.shown;
  n.limit = a.limit;
  n.raised = a.since;
  // The raise time is right for a raise only; Clear and Acknowledge overwrite `at` with their own
  // time and leave `raised` alone.
  n.at = a.since;
  return n;
}

void AlarmMonitor::Write(std::vector<EventRecord> records) {
  if (!log_) return;
  for (EventRecord& r : records) log_->Append(std::move(r));
}

void AlarmMonitor::Evaluate(const Rtd& rtd, const std::vector<WatchedDrive>& drives,
                            const LabelTable& labels, const CommState* comm) {
  // One time serves all the raises of a pass, so alarms that appear together carry an equal
  // `since`.
  const Clock::WallTime now = clock_->Now();
  MutexLock lock(mu_);
  records_.clear();
  labelsNow_ = &labels;
  struct Forget {
    const LabelTable*& labels;
    ~Forget() { labels = nullptr; }
  } forget{labelsNow_};
  if (comm) {
    const bool lineDown = !comm->lineReason.empty();
    const std::string text = "总线未连接：" + comm->lineReason;
    ActiveAlarm* line = Current("line");
    // The text holds the reason, so a line that stays down for another reason has its old alarm
    // cleared and a new one raised in the same pass. A change of lineDetail alone does neither.
    if (line && (!lineDown || line->text != text)) {
      Clear("line", "");
      line = nullptr;
    }
    if (lineDown && !line) {
      Raise(NewAlarm("line", "comm", "总线", text, comm->lineDetail, now));
    }
    for (const CommState::Boiler& b : comm->boilers) {
      const std::string key = b.code + "_comm";
      const std::string failures = std::to_string(b.failures);
      // A boiler alarm already active when the line goes down stays active and keeps counting;
      // only new ones are held back. A boiler still lost once the line is up is raised on that
      // pass.
      if (ActiveAlarm* a = Current(key)) {
        if (!b.lost) {
          Clear(key, failures);
        } else {
          a->value = a->shown = failures;
        }
      } else if (b.lost && !lineDown) {
        Raise(NewAlarm(key, "comm", b.label, "通讯中断", failures, now));
      } else if (auto it = active_.find(key); it != active_.end()) {
        // Current found nothing, so an entry here is cleared and waiting for acknowledgement; its
        // count is still kept up to date.
        it->second.value = it->second.shown = failures;
      }
    }
    // Unknown free space leaves a disk alarm as it was. With a limit of 500, 499 raises it, 549
    // keeps it (5490 is below 5500) and 550 clears it. The multiplication avoids rounding a tenth
    // of the limit in integers.
    if (comm->minFreeMB > 0 && comm->freeMB) {
      const std::string free = std::to_string(*comm->freeMB) + " MB";
      const std::string limit = std::to_string(comm->minFreeMB) + " MB";
      ActiveAlarm* a = Current("disk");
      if (!a && *comm->freeMB < comm->minFreeMB) {
        ActiveAlarm d = NewAlarm("disk", "disk", "数据磁盘", "磁盘空间不足", free, now);
        d.limit = limit;
        Raise(std::move(d));
      } else if (a && *comm->freeMB * 10 >= comm->minFreeMB * 11) {
        // A tenth above the limit: space that comes and goes around it is
        // not an alarm a second.
        Clear("disk", free);
      } else if (auto it = active_.find("disk"); it != active_.end()) {
        it->second.value = it->second.shown = free;
      }
    }
  }
  for (const WatchedDrive& d : drives) {
    const std::string key = d.gldm + "_" + d.sbdm + "_warning";
    std::optional<RtdValue> v = rtd.Get(key);
    if (!v || !std::holds_alternative<bool>(*v)) continue;
    const bool on = std::get<bool>(*v);
    if (on && !Current(key)) {
      // Labels are looked up by the lower-case key, while the table key above uses the codes as
      // they are given.
      auto l = labels.find(ToLowerAscii(d.gldm + "_" + d.sbdm));
      Raise(NewAlarm(key, "drive", l != labels.end() ? l->second.label : d.gldm + "_" + d.sbdm,
                     "变频器报警", "1", now));
    } else if (!on) {
      Clear(key, "0");
      // Looked up again after Clear, which has erased the entry if it was acknowledged.
      if (auto it = active_.find(key); it != active_.end()) {
        it->second.value = it->second.shown = "0";
      }
    }
  }
  for (const auto& [key, l] : labels) {
    if (!l.low && !l.high) continue;
    std::optional<RtdValue> v = rtd.Get(key);
    if (!v || !std::holds_alternative<int32_t>(*v)) continue;
    const int32_t raw = std::get<int32_t>(*v);
    const double shown = Shown(l, raw);
    const std::string rawText = std::to_string(raw);
    const std::string shownText = ShownText(l, raw);
    std::string kind, text, limit;
    // Both limits are compared in displayed units and strictly: with high at 160 and a scale of
    // 0.1, raw 1600 shows 160 and raises nothing, while 1601 shows 160.1 and does.
    if (l.low && shown < *l.low) {
      kind = "low";
      limit = WithUnit(*l.low, l.unit);
      text = "低于下限 " + limit;
    } else if (l.high && shown > *l.high) {
      kind = "high";
      limit = WithUnit(*l.high, l.unit);
      text = "高于上限 " + limit;
    }
    ActiveAlarm* a = Current(key);
    // The kinds differ when the reading is back in range (`kind` is empty) or has jumped from one
    // limit to the other. A jump clears the old alarm here and raises the new one just below, in
    // the same pass.
    if (a && a->kind != kind) {
      // Covers a reading that lost one limit and kept the other; the loop over active_ further
      // down handles those with neither left.
      const bool limitGone = a->kind == "low" ? !l.low : a->kind == "high" ? !l.high : false;
      Clear(key, rawText, shownText, limitGone ? "限值已删除" : "");
      a = nullptr;
    }
    if (!kind.empty() && !a) {
      ActiveAlarm n = NewAlarm(key, kind, l.label.empty() ? key : l.label, text, rawText, now);
      n.shown = shownText;
      n.limit = limit;
      Raise(std::move(n));
    } else if (auto it = active_.find(key); it != active_.end()) {
      // While the kind stays the same only these two fields move; `text` and `limit` stay as the
      // raise set them.
      it->second.value = rawText;  // the value now, cleared or not
      it->second.shown = shownText;
    }
  }
  // A limit a reload removed (or its whole label): its alarm clears now, as
  // any other clear does, never to stand for ever.
  std::vector<std::pair<std::string, std::string>> unlimited;  // key, raw value now
  // The keys are copied out first because Clear may erase from active_, which would break this
  // loop's iterator.
  for (const auto& [key, a] : active_) {
    if (a.cleared || (a.kind != "low" && a.kind != "high")) continue;
    auto l = labels.find(key);
    if (l != labels.end() && (a.kind == "low" ? l->second.low : l->second.high)) continue;
    std::optional<RtdValue> v = rtd.Get(key);
    // Without a numeric reading the value stays empty, and the event line then leaves out its "当前"
    // part.
    unlimited.emplace_back(key, v && std::holds_alternative<int32_t>(*v)
                                    ? std::to_string(std::get<int32_t>(*v))
                                    : std::string());
  }
  for (const auto& [key, value] : unlimited) {
    auto l = labels.find(key);
    const std::string shown =
        l != labels.end() && !value.empty() ? ShownText(l->second, std::stod(value)) : value;
    Clear(key, value, shown, "限值已删除");
  }
  // Each listed alarm by the name the operator reads, with its boiler (the
  // labels of now: a reload renames it).
  for (auto& [key, a] : active_) a.name = OperatorName(labels, key);
  // The records are written with the lock released: readers of the active
  // alarms never wait for the disk.
  std::vector<EventRecord> records = std::move(records_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  records_.clear();
  lock.Unlock();
  Write(std::move(records));
  if (log_) log_->FlushRefusals();  // the log's counted refusals ride on the same tick
}

std::vector<std::string> AlarmMonitor::Acknowledge(const std::vector<std::string>& keys,
                                                   const std::string& source,
                                                   std::vector<std::string>* unknown) {
  const Clock::WallTime now = clock_->Now();
  std::vector<std::string> done;
  std::vector<EventRecord> records;
  MutexLock lock(mu_);
  auto ack = [&](ActiveAlarm& a) {
    // Thread-safety analysis checks a lambda apart from the function around it, so the lock held
    // by the caller is stated here.
    mu_.AssertHeld();
    if (a.acked) return;
    done.push_back(a.key);
    records.push_back({FormatRfc3339(now), "alarm", source, a.key, "ack", a.value, a.text});
    if (sink_) {
      AlarmNote n = NoteOf(a, AlarmNote::Change::kAck);
      n.at = now;
      n.by = source;
      sink_(n);
    }
    if (a.cleared) {
      // Erasing destroys `a` and the key inside it, so the argument has to be a copy.
      const std::string key = a.key;
      active_.erase(key);  // seen and gone: nothing left to list
      return;
    }
    a.acked = now;
    a.ackSource = source;
  };
  for (const std::string& k : keys) {
    const bool all = k == "all";
    const bool boilerAll = !all && k.size() > 4 && k.compare(k.size() - 4, 4, "_all") == 0;
    if (all || boilerAll) {
      // Drops "all" but keeps the underscore: "l1_all" gives "l1_", which matches "l1_comm" and
      // not "l12_comm". For plain "all" the prefix is empty and matches each key, "line" and
      // "disk" included.
      const std::string prefix = boilerAll ? k.substr(0, k.size() - 3) : "";
      std::vector<std::string> matching;
      for (const auto& [key, a] : active_) {
        if (key.compare(0, prefix.size(), prefix) == 0) matching.push_back(key);
      }
      // Runs over collected keys, since `ack` erases cleared alarms. It removes no entry but its
      // own, so at() finds each key.
      for (const std::string& key : matching) ack(active_.at(key));
      continue;
    }
    auto it = active_.find(k);
    if (it == active_.end()) {
      if (unknown) unknown->push_back(k);
      continue;
    }
    ack(it->second);
  }
  lock.Unlock();
  Write(std::move(records));
  return done;
}

std::vector<ActiveAlarm> AlarmMonitor::Active() const {
  std::vector<ActiveAlarm> out;
  {
    MutexLock lock(mu_);
    for (const auto& [k, a] : active_) out.push_back(a);
  }
  // Sorted on the copy, after the lock is released. Being stable, it leaves alarms of the same
  // pass in key order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ActiveAlarm& a, const ActiveAlarm& b) { return a.since < b.since; });
  return out;
}

std::string AlarmMonitor::ActiveJson() const {
  std::string out = "[";
  for (const ActiveAlarm& a : Active()) {
    if (out.size() > 1) out += ",";
    // AppendJsonTextObject is given pointers, so the computed texts need names that live through
    // the call.
    const std::string since = FormatRfc3339(a.since);
    const std::string state = a.State();
    const std::string acked = TimeText(a.acked);
    const std::string cleared = TimeText(a.cleared);
    AppendJsonTextObject(out, {{"key", &a.key},
                               {"kind", &a.kind},
                               {"label", &a.label},
                               {"name", &a.name},
                               {"text", &a.text},
                               {"value", &a.value},
                               {"since", &since},
                               {"state", &state},
                               {"raised", &since},
                               {"acknowledged", &acked},
                               {"acknowledgedBy", &a.ackSource},
                               {"cleared", &cleared},
                               {"raisedValue", &a.raisedValue},
                               {"raisedShown", &a.raisedShown},
                               {"shown", &a.shown},
                               {"limit", &a.limit}});
  }
  return out + "]";
}

AlarmMonitor& SiteAlarms() {
  static AlarmMonitor* m = new AlarmMonitor(&SiteEvents(), Clock::Real());  // for the whole process
  return *m;
}

void RunAlarmMonitor(AlarmMonitor& monitor, const Services& services,
                     const GlRoster& roster, const LabelStore& labelStore,
                     std::chrono::nanoseconds interval, std::stop_token stop,
                     const DiskWatch& disk) {
  RunTicks(services.clock, interval, stop, [&] {
    // Both as they stand now: a reload may have changed either.
    const std::shared_ptr<const LabelTable> labelsNow = labelStore.Get();
    // `labelsNow` shares ownership of the table, so this reference stays valid for the whole tick
    // even if a reload replaces it in the store.
    const LabelTable& labels = *labelsNow;
    const std::vector<std::shared_ptr<GuoLu>> boilers = roster.Snapshot();
    std::vector<WatchedDrive> drives;
    for (const auto& g : boilers) {
      for (const auto& b : g->Drives()) drives.push_back({g->code, b->sbdm});
    }
    const Clock::WallTime now = services.clock.Now();
    CommState comm;
    const Tx485Server::LineDown down = services.bus.LineProblem();
    // With the port closed but no reason given, lineReason stays empty and Evaluate treats the
    // line as up.
    if (!services.bus.PortOpen()) {
      comm.lineReason = down.reason;
      comm.lineDetail = down.detail;
    }
    for (const auto& g : boilers) {
      auto l = labels.find(g->code);
      // A boiler without a label is named by its bus address: address 2 becomes "2#锅炉".
      comm.boilers.push_back({g->code,
                              l != labels.end() && !l->second.label.empty()
                                  ? l->second.label
                                  : std::to_string(g->addr) + "#锅炉",
                              g->CommLost(now), g->txErrTimes.load()});
      g->RefreshDriveQuality();
    }
    if (disk.minFreeMB > 0) {
      comm.minFreeMB = disk.minFreeMB;
      if (std::optional<uint64_t> free = platform::FreeDiskBytes(disk.dir)) {
        // Rounds down to whole MiB, so 499.9 MiB counts as 499 and is below a limit of 500.
        comm.freeMB = *free / (1024 * 1024);
      }
    }
    monitor.Evaluate(services.rtd, drives, labels, &comm);
  });
}

}  // namespace torvane

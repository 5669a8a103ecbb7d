/*
 * Turns a re-read configuration into changes of the running service, or into a reason why nothing
 * was changed. Reload checks the files, hands the parsed result to Apply and passes each outcome
 * to Record, all under one mutex. Apply first compares and builds on the calling thread, then has
 * the polling thread swap in boards and formulas, and sets labels and logins last. Two baselines
 * drive the comparison: running_ for what can change live, atStart_ for what waits for a restart.
 */
#include "main/reload.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "funcs/clock.h"
#include "funcs/text.h"
#include "tx485/logs.h"
#include "tx485/tx485_server.h"
#include "updata/auto_save.h"

namespace torvane {

namespace {

using KeyValues = std::map<std::string, std::string>;

KeyValues SectionOf(const IniFile& ini, const std::string& section) {
  KeyValues out;
  for (const std::string& key : ini.Keys(section)) out[key] = ini.Get(section, key);
  return out;
}

// The keys whose values differ between two versions of a section (added and
// removed ones included), in byte order.
std::vector<std::string> ChangedKeys(const KeyValues& a, const KeyValues& b) {
  std::set<std::string> keys;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) keys.insert(k);
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

// Top-level keys have an empty section name and are shown without a prefix; "http" gives "[http]
// ".
std::string SectionName(const std::string& section) {
  return section.empty() ? std::string() : "[" + section + "] ";
}

std::string Joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

std::string ReloadResult::Text() const {
  std::string out;
  switch (outcome) {
    case Outcome::kApplied:
      // A key that only waits for the restart also counts as a change, so both lists must be empty
      // for "nothing changed".
      out = applied.empty() && atRestart.empty()
                ? "配置已重新加载，没有变化 / configuration reloaded, nothing changed\n"
                : "配置已重新加载 / configuration reloaded\n";
      break;
    case Outcome::kRefused:
      out = "配置有问题，未重新加载，仍使用运行中的配置 / not reloaded: the files have problems, "
            "the running configuration stays\n";
      break;
    case Outcome::kNotReady:
      out = fmt::format("未重新加载 / not reloaded: {}\n", failure);
      break;
  }
  for (const CheckProblem& p : problems) {
    out += "问题: " + ProblemText(p) + "\n";
  }
  for (const std::string& a : applied) out += "已生效: " + a + "\n";
  for (const std::string& a : atRestart) {
    out += "重启后生效 (takes effect at the next start): " + a + "\n";
  }
  return out;
}

std::string ReloadResult::Json() const {
  nlohmann::json j;
  j["outcome"] = outcome == Outcome::kApplied   ? "applied"
                 : outcome == Outcome::kRefused ? "refused"
                                                : "not-ready";
  j["applied"] = applied;
  j["atRestart"] = atRestart;
  j["problems"] = nlohmann::json::array();
  for (const CheckProblem& p : problems) {
    j["problems"].push_back(
        {{"file", p.file}, {"line", p.line}, {"section", p.section}, {"key", p.key}, {"text", p.text}});
  }
  if (!failure.empty()) j["failure"] = failure;
  // The replace handler puts U+FFFD for bytes that are not valid UTF-8. With the default handler
  // dump would throw on such a key or text taken from an INI file.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int ReloadResult::HttpStatus() const {
  switch (outcome) {
    case Outcome::kApplied:
      return 200;
    case Outcome::kRefused:
      return 422;
    case Outcome::kNotReady:
      break;
  }
  return 503;
}

// Holds mu_ to the end, the wait for the polling thread included, so a second caller may block for
// as long as kPollingWait and then compares against what the first one left.
ReloadResult ConfigReloader::Reload(const std::string& source) {
  MutexLock lock(mu_);
  ReloadResult r;
  // Apply diffs against the roster's snapshot; with a roster still being filled, boards would look
  // as if they had to be added.
  if (!t_.boilers.Ready()) {
    r.outcome = ReloadResult::Outcome::kNotReady;
    r.failure = "服务仍在启动 / the service is still starting";
    Record(source, r);
    return r;
  }
  IniFile next;
  r.problems = ConfigProblems(t_.start485, &next);
  // A file that cannot be read is said as at a start ("启动失败，…"); the
  // service keeps running here, so the words of a start are left out.
  for (CheckProblem& p : r.problems) {
    for (const std::string_view start : {"启动失败，", "启动失败:", "启动失败："}) {
      if (StartsWith(p.text, start)) p.text.erase(0, start.size());
    }
  }
  if (!r.problems.empty()) {
    r.outcome = ReloadResult::Outcome::kRefused;
    Record(source, r);
    return r;
  }
  r = Apply(next);
  // Moved on success only: after a timeout the same differences are found again at the next try.
  // atStart_ stays as it is, which keeps the keys waiting for a restart in each reply.
  if (r.outcome == ReloadResult::Outcome::kApplied) running_ = std::move(next);
  Record(source, r);
  return r;
}

std::string ConfigReloader::Start485Of(const IniFile& ini) const {
  return ini.HasKey("", "start-485") ? ini.Get("", "start-485") : t_.start485;
}

// Works in three phases: compare and build, swap on the polling thread, then the steps that need
// no polling gap. Nothing the service uses is altered before the swap has run, so a timeout can
// return with the old state whole.
ReloadResult ConfigReloader::Apply(const IniFile& next) {
  ReloadResult r;
  std::set<std::string> sections;
  for (const std::string& s : running_.Sections()) sections.insert(s);
  for (const std::string& s : next.Sections()) sections.insert(s);
  const std::vector<std::shared_ptr<GuoLu>> before = t_.boilers.Snapshot();

  // start-485: its boards may change now, its port only at the next start.
  // (Both values read: the check refused any other.)
  std::string oldPort, newPort;
  std::vector<uint8_t> startAddrs, newAddrs;
  // The port is compared with the one of the start, not of the last reload, because it is still
  // the one in use.
  ParseStart485(Start485Of(atStart_), &oldPort, &startAddrs);
  ParseStart485(Start485Of(next), &newPort, &newAddrs);
  // Taken from the roster, since an earlier reload may have changed the boards since the start.
  std::vector<uint8_t> oldAddrs;  // the boards polled now
  for (const auto& g : before) oldAddrs.push_back(g->addr);
  if (oldPort != newPort) r.atRestart.push_back(fmt::format("start-485 (端口 {})", newPort));
  bool boardsChange = false;
  // The order counts too: 1,2 against 2,1 is a change, and the polling list is rebuilt in the new
  // order.
  if (oldAddrs != newAddrs) {
    if (!t_.makeBoiler || SnapshotFileNameOf(oldAddrs) != SnapshotFileNameOf(newAddrs)) {
      r.atRestart.push_back(fmt::format("start-485 (控制板 {})", Start485Of(next)));
      // The current boards stay, so the [kzb:] sections below are still matched against them and
      // can apply live.
      newAddrs = oldAddrs;
    } else {
      boardsChange = true;
    }
  }

  // Off the polling thread: everything read, parsed and built.
  struct BoardChange {
    std::shared_ptr<GuoLu> gl;
    GlDefs defs;
  };
  std::vector<BoardChange> boards;
  // An unset optional means the section did not change. A set but empty one means its last line
  // was removed, and that has to be put in place as well.
  std::optional<std::map<std::string, std::string>> formulas;
  std::optional<LabelTable> labels;
  // A section deleted by an earlier reload is in neither running_ nor `next`, yet its old values
  // are in use until the restart. Without the sections of the start it would drop out of the
  // reply.
  for (const std::string& s : atStart_.Sections()) sections.insert(s);
  bool loginKeys = false;
  for (const std::string& s : sections) {
    if (s == "http" && t_.loginSettings) {
      // The login keys against what runs now, the others against the start.
      const auto isLive = [](const std::string& k) {
        return std::find_if(std::begin(kLiveLoginKeys), std::end(kLiveLoginKeys),
                            [&](const char* l) { return ToLowerAscii(k) == l; }) != std::end(kLiveLoginKeys);
      };
      // Against running_, so a value set from 0 to 1 and back to 0 by two reloads is applied both
      // times; against the start the second one would look unchanged.
      for (const std::string& k : ChangedKeys(SectionOf(running_, s), SectionOf(next, s))) {
        if (isLive(k)) {
          loginKeys = true;
          r.applied.push_back("[http] " + k);
        }
      }
      for (const std::string& k : ChangedKeys(SectionOf(atStart_, s), SectionOf(next, s))) {
        if (!isLive(k)) r.atRestart.push_back(SectionName(s) + k);
      }
      continue;
    }
    const bool live = s == "formular" || s == "labels" || s.rfind("kzb:", 0) == 0;
    const std::vector<std::string> keys =
        ChangedKeys(SectionOf(live ? running_ : atStart_, s), SectionOf(next, s));
    if (keys.empty()) continue;
    if (s == "formular") {
      formulas = Formulars::Read(next);
      for (const std::string& k : keys) r.applied.push_back("[formular] " + k);
    } else if (s == "labels") {
      labels = ParseLabels(next);
      for (const std::string& k : keys) r.applied.push_back("[labels] " + k);
    } else if (s.rfind("kzb:", 0) == 0) {
      // A board polled before and after (a new one is built from `next`; the
      // check refuses a section of a board that is not polled).
      for (const auto& g : before) {
        // A board about to be removed is passed over: new definitions for it would have no use.
        const bool stays = std::find(newAddrs.begin(), newAddrs.end(), g->addr) != newAddrs.end();
        if (stays && fmt::format("kzb:{}", g->addr) == s) {
          // Read and completed here, off the polling thread, so that the swap has only to move the
          // finished definitions in.
          GlDefs defs = g->ReadDefs(next);
          g->ReplayDriveLog(defs);
          boards.push_back({g, std::move(defs)});
        }
      }
    } else {
      for (const std::string& k : keys) {
        if (s.empty() && k == "start-485") continue;  // above
        r.atRestart.push_back(SectionName(s) + k);
      }
    }
  }
  std::vector<std::shared_ptr<GuoLu>> after, added, removed;
  std::vector<Polled*> polled;
  if (boardsChange) {
    // A heap copy with an address that stays: the caller moves `next` into running_ afterwards,
    // and the new boards go on referring to the configuration they were built from.
    kept_.push_back(std::make_unique<IniFile>(next));
    for (uint8_t a : newAddrs) {
      std::shared_ptr<GuoLu> g;
      for (const auto& b : before) {
        // A board that stays keeps its object, and with it its values and counters; makeBoiler is
        // called for new addresses alone.
        if (b->addr == a) g = b;
      }
      if (!g) {
        g = t_.makeBoiler(a, *kept_.back());
        added.push_back(g);
        r.applied.push_back(fmt::format("start-485: +l{}", a));
      }
      after.push_back(g);
      polled.push_back(g.get());
    }
    for (const auto& b : before) {
      if (std::find(newAddrs.begin(), newAddrs.end(), b->addr) == newAddrs.end()) {
        removed.push_back(b);
        r.applied.push_back(fmt::format("start-485: -l{}", b->addr));
      }
    }
  }

  // On the polling thread, between two exchanges.
  if (!boards.empty() || formulas || boardsChange) {
    std::vector<std::string> changes;
    Formulars& f = t_.formulas;
    Tx485Server& bus = t_.services.bus;
    // The step captures this function's locals by reference and moves out of them. It relies on
    // RunBetweenExchanges returning false only when the step has not run and will not run later.
    const bool ran = bus.RunBetweenExchanges(
        [&] {
          for (BoardChange& b : boards) {
            for (const std::string& c : b.gl->ApplyDefs(std::move(b.defs))) {
              changes.push_back(fmt::format("[kzb:{}] {}", b.gl->addr, c));
            }
          }
          if (formulas) f.byName = std::move(*formulas);
          if (boardsChange) {
            // Polling list and roster change in the same gap, so no exchange runs between the two.
            // The list holds raw pointers; the roster and retired_ keep the objects behind them
            // alive.
            bus.SetPollingList(polled);
            t_.boilers.Replace(after);
            for (const auto& g : removed) g->MarkAllDisconnected();
          }
        },
        kPollingWait);
    if (!ran) {
      // makeBoiler has already started the savers of the new boards; they are stopped, as these
      // boards never come into use.
      for (const auto& g : added) g->StopSaver();
      r.outcome = ReloadResult::Outcome::kNotReady;
      r.failure = fmt::format("轮询线程{}秒内未响应，未做任何改变 / polling did not take the change "
                              "within {} s, nothing changed",
                              kPollingWait.count(), kPollingWait.count());
      // Both lists were filled while comparing, before it was known whether the change would be
      // taken.
      r.applied.clear();
      r.atRestart.clear();
      return r;
    }
    r.applied.insert(r.applied.end(), changes.begin(), changes.end());
  }
  // A board taken off the line: its energy saved a last time; the object
  // stays (a task may still hold it).
  for (const auto& g : removed) {
    g->StopSaver();
    retired_.push_back(g);
  }
  // After the swap, so that a timeout leaves the old labels together with the old boards and
  // formulas.
  if (labels) t_.labels.Set(std::move(*labels));
  if (loginKeys) t_.loginSettings(next);
  // Last, because it reports on the boards and labels as they are now.
  if (t_.afterApply) {
    for (std::string& line : t_.afterApply()) r.applied.push_back(std::move(line));
  }
  r.outcome = ReloadResult::Outcome::kApplied;
  return r;
}

// Builds one value (what changed) and one result (what came of it). With one applied key and one
// waiting, the value reads "[labels] l1_yl; 重启后生效: [http] listen".
void ConfigReloader::Record(const std::string& source, const ReloadResult& r) {
  std::string value = Joined(r.applied, "; ");
  if (!r.atRestart.empty()) {
    if (!value.empty()) value += "; ";
    value += "重启后生效: " + Joined(r.atRestart, ", ");
  }
  std::string result;
  switch (r.outcome) {
    case ReloadResult::Outcome::kApplied:
      result = kEventAccepted;
      break;
    case ReloadResult::Outcome::kRefused: {
      std::vector<std::string> lines;
      for (const CheckProblem& p : r.problems) {
        lines.push_back(ProblemText(p));
      }
      result = fmt::format("配置有问题，未重新加载（{} 个问题）: {}", r.problems.size(), Joined(lines, "; "));
      break;
    }
    case ReloadResult::Outcome::kNotReady:
      result = "未重新加载: " + r.failure;
      break;
  }
  // Refusals and timeouts go to the error log in full, in addition to the event or console line
  // below.
  if (r.outcome != ReloadResult::Outcome::kApplied) {
    t_.services.err.Printf("重新加载配置 ({}): {}", source, r.Text());
  }
  if (t_.events != nullptr) {
    t_.events->Append({"", "reload", source, "config", "reload", value, result});
  } else if (t_.console) {
    // Without an event log (whose console line this is), the line itself.
    t_.console(fmt::format("{} 重新加载配置 {}: {}{}\n", FormatRfc3339(t_.services.clock.Now()), source,
                           result, value.empty() ? "" : " (" + value + ")"));
  }
}

}  // namespace torvane

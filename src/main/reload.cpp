#include "main/reload.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "funcs/clock.h"
#include "tx485/logs.h"
#include "tx485/tx485_server.h"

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
    out += fmt::format("问题: {} [{}] {}: {}\n", p.file, p.section, p.key, p.text);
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
    j["problems"].push_back({{"file", p.file}, {"section", p.section}, {"key", p.key}, {"text", p.text}});
  }
  if (!failure.empty()) j["failure"] = failure;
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

ReloadResult ConfigReloader::Reload(const std::string& source) {
  MutexLock lock(mu_);
  ReloadResult r;
  if (!t_.boilers.Ready()) {
    r.outcome = ReloadResult::Outcome::kNotReady;
    r.failure = "服务仍在启动 / the service is still starting";
    Record(source, r);
    return r;
  }
  IniFile next;
  r.problems = ConfigProblems(t_.start485, &next);
  if (!r.problems.empty()) {
    r.outcome = ReloadResult::Outcome::kRefused;
    Record(source, r);
    return r;
  }
  r = Apply(next);
  if (r.outcome == ReloadResult::Outcome::kApplied) running_ = std::move(next);
  Record(source, r);
  return r;
}

ReloadResult ConfigReloader::Apply(const IniFile& next) {
  ReloadResult r;
  std::set<std::string> sections;
  for (const std::string& s : running_.Sections()) sections.insert(s);
  for (const std::string& s : next.Sections()) sections.insert(s);

  // Off the polling thread: everything read and parsed.
  struct BoardChange {
    std::shared_ptr<GuoLu> gl;
    GlDefs defs;
  };
  std::vector<BoardChange> boards;
  std::optional<std::map<std::string, std::string>> formulas;
  std::optional<LabelTable> labels;
  for (const std::string& s : sections) {
    const std::vector<std::string> keys = ChangedKeys(SectionOf(running_, s), SectionOf(next, s));
    if (keys.empty()) continue;
    if (s == "formular") {
      formulas = Formulars::Read(next);
      for (const std::string& k : keys) r.applied.push_back("[formular] " + k);
    } else if (s == "labels") {
      labels = ParseLabels(next);
      for (const std::string& k : keys) r.applied.push_back("[labels] " + k);
    } else if (s.rfind("kzb:", 0) == 0) {
      // The check refuses a section of a board that is not polled.
      for (const auto& g : t_.boilers.list()) {
        if (fmt::format("kzb:{}", g->addr) == s) boards.push_back({g, g->ReadDefs(next)});
      }
    } else {
      for (const std::string& k : keys) r.atRestart.push_back(SectionName(s) + k);
    }
  }

  // On the polling thread, between two exchanges.
  if (!boards.empty() || formulas) {
    std::vector<std::string> changes;
    Formulars& f = t_.formulas;
    const bool ran = t_.services.bus.RunBetweenExchanges(
        [&] {
          for (BoardChange& b : boards) {
            for (const std::string& c : b.gl->ApplyDefs(std::move(b.defs))) {
              changes.push_back(fmt::format("[kzb:{}] {}", b.gl->addr, c));
            }
          }
          if (formulas) f.byName = std::move(*formulas);
        },
        kPollingWait);
    if (!ran) {
      r.outcome = ReloadResult::Outcome::kNotReady;
      r.failure = fmt::format("轮询线程{}秒内未响应，未做任何改变 / polling did not take the change "
                              "within {} s, nothing changed",
                              kPollingWait.count(), kPollingWait.count());
      r.applied.clear();
      r.atRestart.clear();
      return r;
    }
    r.applied.insert(r.applied.end(), changes.begin(), changes.end());
  }
  if (labels) t_.labels.Set(std::move(*labels));
  r.outcome = ReloadResult::Outcome::kApplied;
  return r;
}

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
        lines.push_back(fmt::format("{} [{}] {}: {}", p.file, p.section, p.key, p.text));
      }
      result = fmt::format("配置有问题，未重新加载（{} 个问题）: {}", r.problems.size(), Joined(lines, "; "));
      break;
    }
    case ReloadResult::Outcome::kNotReady:
      result = "未重新加载: " + r.failure;
      break;
  }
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

/*
 * Compares a loaded INI file with a built-in list of sections and keys and words each mismatch for
 * an operator. CheckIniKeys walks the file's sections and asks KnownIniKeys about each: no list
 * means the section is reported as a whole, an empty list means its keys are left alone, and any
 * other list is matched key by key. The load's own notes come last. NearestWord supplies the
 * suggestions, and ProblemText turns one finding into a line of text.
 */
#include "config/ini_schema.h"

#include <fmt/format.h>

#include "funcs/text.h"

namespace torvane {

namespace {

// Board sections are "kzb:" and a decimal address from 1 to 255.
bool IsBoardSection(std::string_view s) {
  // Five to seven characters leave one to three digits after the prefix, so n stays at or below
  // 999 and cannot overflow. Leading zeros pass ("kzb:007" is 7); "kzb:0" and "kzb:256" fail the
  // range test below.
  if (!StartsWith(s, "kzb:") || s.size() < 5 || s.size() > 7) return false;
  int n = 0;
  for (char c : s.substr(4)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 255;
}

// Candidates for suggestions only; KnownIniKeys does not consult them, so a new section has to be
// added in both places. "kzb:1" stands for the whole range of board sections.
const std::vector<std::string>& SectionNames() {
  static const std::vector<std::string> names = {"",      "common",   "redis",  "http",  "weather",
                                                 "mqtt",  "formular", "labels", "serial", "kzb:1",
                                                 "modbus", "modbus.map", "notify", "notify:duty"};
  return names;
}

}  // namespace

// The comparisons are exact and against lower-case names, the form in which IniFile::Sections
// gives them.
std::optional<std::vector<std::string>> KnownIniKeys(std::string_view section) {
  if (section.empty()) return std::vector<std::string>{"start-485"};
  if (section == "common")
    return std::vector<std::string>{"dirLogs",          "dirData",        "txErrMaxTimes",
                                    "ip1245",           "keepTxLogDays",  "keepErrLogDays",
                                    "keepWeatherYears", "keepEventYears", "keepSnapshotYears", "minFreeMB",
                                    "shifts"};
  if (section == "redis") return std::vector<std::string>{"addr", "db", "auth"};
  if (section == "http") {
    return std::vector<std::string>{"auth",          "origins",          "hosts",
                                    "trusted",       "readWithoutLogin", "sessionIdleMinutes",
                                    "loginMaxFailures", "loginLockMinutes", "tls_cert",
                                    "tls_key",       "tls_listen",       "redirectHttp"};
  }
  if (section == "weather") return std::vector<std::string>{"url", "key", "city", "cafile"};
  if (section == "modbus") {
    return std::vector<std::string>{"listen",      "unit",       "wordOrder", "idleTimeout",
                                    "maxClients", "allowWrite", "allow"};
  }
  if (section == "formular" || section == "labels" || section == "serial" || section == "mqtt" ||
      section == "modbus.map") {
    return std::vector<std::string>{};
  }
  if (section == "notify") return std::vector<std::string>{"site", "page"};
  // A notification channel's keys depend on its kind: its reader checks them.
  if (StartsWith(section, "notify:") && section.size() > 7) return std::vector<std::string>{};
  if (IsBoardSection(section)) {
    return std::vector<std::string>{"res40", "res41", "res42", "res43", "res44", "res45",
                                    "res46", "res47", "rdoDats", "bpqFc", "replyCheck",
                                    "sxplDefault"};
  }
  // A bare "notify:" and a board address out of range, such as "kzb:300", end here too.
  return std::nullopt;
}

std::string ProblemText(const ConfigProblem& p) {
  return fmt::format("{}{} [{}] {}: {}", p.file, p.line ? fmt::format(" 第{}行", p.line) : std::string(),
                     p.section, p.key, p.text);
}

std::vector<ConfigProblem> CheckIniKeys(const IniFile& file, const std::string& name) {
  std::vector<ConfigProblem> out;
  for (const std::string& section : file.Sections()) {
    const std::optional<std::vector<std::string>> known = KnownIniKeys(section);
    if (!known) {
      std::string near = NearestWord(section, SectionNames());
      // With no near word found, a name such as "kzb300" still gets a hint at the form a board
      // section takes.
      if (near.empty() && StartsWith(section, "kzb")) near = "kzb:1";
      out.push_back({name, section, "",
                     fmt::format("未知的节[{}]，其中的键不会被读取{}", section,
                                 near.empty() ? "" : fmt::format("；是否应为[{}]?", near)),
                     file.Line(section)});
      // One problem covers the whole section; its keys are not listed one by one.
      continue;
    }
    // Without this skip every key of a section such as [formular] would be reported, as nothing
    // matches an empty list.
    if (known->empty()) continue;
    for (const std::string& key : file.Keys(section)) {
      bool ok = false;
      // The file's keys are already in lower case, while the list keeps spellings such as
      // "dirLogs", so the list's side is lowered for the comparison.
      for (const std::string& k : *known) ok = ok || ToLowerAscii(k) == key;
      if (ok) continue;
      const std::string near = NearestWord(key, *known);
      std::string text = fmt::format("未知的键{}，不会被读取", key);
      if (!near.empty()) {
        text += fmt::format("；是否应为{}?", near);
      } else if (section.empty()) {
        // Keys above every header: a missing header such as [formular].
        text += "（它在所有节之前：是否缺少节头，如[formular]?）";
      }
      out.push_back({name, section, key, text, file.Line(section, key)});
    }
  }
  // Notes gather over every load into the same IniFile and all get `name` here, which is why the
  // file must have been loaded alone.
  for (const IniFile::Note& n : file.Notes()) {
    out.push_back({name, n.section, n.key, n.text, n.line});
  }
  return out;
}

}  // namespace torvane

/*
 * Turns the [http] keys into the settings structs of logins and access, starting from the structs'
 * defaults and replacing only what reads as valid. The session limit and the check slots have no
 * key here and keep their defaults.
 */
#include "auth/settings.h"

#include "config/config.h"
#include <cstdlib>

#include <fmt/format.h>

#include "funcs/text.h"

namespace torvane {

SessionSettings SessionSettingsFromIni(const IniFile& ini, std::vector<ConfigProblem>* problems) {
  SessionSettings s;
  // Minutes, fractions allowed (0.5: half a minute; the shortest 0.05).
  if (const std::string text = Trim(ini.Get("http", "sessionIdleMinutes")); !text.empty()) {
    char* end = nullptr;
    const double m = std::strtod(text.c_str(), &end);
    // `*end` must be the terminator, so "30min" is refused as a whole instead of being read as 30.
    // A NaN fails both comparisons. The smallest value, 0.05, becomes 3000 ms.
    if (end != nullptr && *end == '\0' && m >= 0.05 && m <= 7 * 24 * 60) {
      s.idle = std::chrono::milliseconds(static_cast<int64_t>(m * 60000));
    } else if (problems != nullptr) {
      problems->push_back({"", "http", "sessionIdleMinutes",
                           fmt::format("sessionIdleMinutes\"{}\"不是0.05…10080之间的分钟数，此值不被使用", text)});
    }
  }
  if (auto v = IntSetting(ini, "http", "loginMaxFailures", 1, 100, problems)) {
    s.maxFailures = static_cast<int>(*v);
  }
  if (auto v = IntSetting(ini, "http", "loginLockMinutes", 1, 24 * 60, problems)) {
    s.lockFor = std::chrono::minutes(*v);
  }
  return s;
}

AccessSettings AccessSettingsFromIni(const IniFile& ini, std::vector<ConfigProblem>* problems) {
  AccessSettings s;
  if (auto v = IntSetting(ini, "http", "readWithoutLogin", 0, 1, problems)) s.readWithoutLogin = *v == 1;
  for (const std::string& item : Split(ini.Get("http", "trusted"), ',')) {
    const std::string t = Trim(item);
    if (!t.empty()) s.trusted.push_back(t);
  }
  return s;
}

}  // namespace torvane

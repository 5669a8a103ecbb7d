#include "auth/settings.h"

#include "config/config.h"
#include "funcs/text.h"

namespace torvane {

SessionSettings SessionSettingsFromIni(const IniFile& ini, std::vector<ConfigProblem>* problems) {
  SessionSettings s;
  if (auto v = IntSetting(ini, "http", "sessionIdleMinutes", 1, 7 * 24 * 60, problems)) {
    s.idle = std::chrono::minutes(*v);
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

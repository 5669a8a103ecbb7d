// The [http] keys of logins:
//   trusted            addresses (the allow-list's prefix form) that keep the
//                      allow-list's access without a login, for peers that
//                      cannot log in; their commands are named "trusted@<address>"
//   readWithoutLogin   1 (default): reading needs no login (wall displays); 0: it does
//   sessionIdleMinutes a session ends after this long without a request (720, a shift)
//   loginMaxFailures   wrong passwords in a row that lock a name (5)
//   loginLockMinutes   how long a name stays locked (15)
// and the accounts file's name, in the working folder beside the INI files.
#pragma once

#include <string_view>
#include <vector>

#include "auth/sessions.h"
#include "config/ini_file.h"
#include "config/ini_schema.h"

namespace torvane {

inline constexpr std::string_view kAccountsFile = "users.ini";

// The settings; a value that does not read keeps its default and is a problem.
SessionSettings SessionSettingsFromIni(const IniFile& ini, std::vector<ConfigProblem>* problems);
AccessSettings AccessSettingsFromIni(const IniFile& ini, std::vector<ConfigProblem>* problems);

}  // namespace torvane

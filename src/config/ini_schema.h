// Which sections and keys the configuration files may hold, and the problems
// of a file whose sections or keys are not among them (a typing mistake
// otherwise passes silently: the key is never read).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_file.h"

namespace torvane {

// One problem of the configuration: the file it is in, its line (from 1; 0
// when it is about no line, such as a missing file), its section and key
// (either may be empty) and what is wrong, for an operator.
struct ConfigProblem {
  std::string file;
  std::string section;
  std::string key;
  std::string text;
  size_t line = 0;
};

// The problem as one line, the same in -check, the start's warnings and a
// reload's reply: "formular.ini 第12行 [labels] l1_lt_wd: <text>".
std::string ProblemText(const ConfigProblem& p);

// The keys a section takes (as written in the samples; names match without
// regard to case): none for a section this service
// does not know; an empty list for a section that takes any key
// ([formular], [labels], [serial], [mqtt], which their readers check).
std::optional<std::vector<std::string>> KnownIniKeys(std::string_view section);

// The problems of one file as loaded alone (`file` its name for the
// messages): unknown sections and keys, each with the nearest known name
// when there is one ("did you mean"), and the file's duplicate sections and
// keys (IniFile::Notes).
std::vector<ConfigProblem> CheckIniKeys(const IniFile& file, const std::string& name);

}  // namespace torvane

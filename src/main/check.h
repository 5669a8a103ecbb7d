// The configuration check (-check): loads torvane.ini and formular.ini as
// master mode does, without opening a port, Redis or HTTP, and prints the
// plan the master would follow (per boiler: address, code, the eight
// fixed-read headers item by item, the drives, the settings replayed from
// pl.csv, the energy total it would load, and every key of the table the
// master writes) and every problem as one line naming file, line, section,
// key and what is wrong (ProblemText).
#pragma once

#include <string>
#include <vector>

#include "config/ini_file.h"
#include "config/ini_schema.h"

namespace torvane {

// file: "formular.ini", "torvane.ini", "pl.csv"; section: "kzb:1",
// "formular", "" for the top level; key: "res41", "bpqFc", "l1_yl", ...;
// line: from 1, 0 when the problem is about no line; text: what is wrong.
using CheckProblem = ConfigProblem;

// Runs the check in the working folder with the start-485 option `start485`
// (a top-level start-485 key of the INI file replaces it, as in master mode).
// Prints the plan and the problems as text, or as one JSON object when `json`
// is set. Returns the exit status: 0 without problems, 1 with.
int RunConfigCheck(const std::string& start485, bool json);

// -notify-test NAME: sends channel NAME's test message now (no queue) and
// prints its answer; 0 when the channel took it, 1 otherwise.
int RunNotifyTest(const std::string& start485, const std::string& name);

// The register map of the Modbus TCP face the configuration gives, as the
// integrator's CSV on standard output (its problems on standard error):
// -modbus-map. 1 without a [modbus] section.
int PrintModbusMap(const std::string& start485);

// The same check, printing nothing: its problems, for master mode to show as
// warnings at start and to judge a reload by; with `merged`, also the two
// files as they were read and checked (merged as master mode merges them).
std::vector<CheckProblem> ConfigProblems(const std::string& start485, IniFile* merged = nullptr);

}  // namespace torvane

// Process state, the option table, the start modes and the start sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "main/flags.h"

namespace torvane {

inline constexpr const char* kProductName = "torvane";
inline constexpr const char* kVersion = "0.9.0.191026";

// Option variables.
extern bool startMode_version;
extern std::string startMode_KzbSimulatorArgs;
extern std::string startMode_hdr;
extern std::string rdoFile;
extern std::string startMode_485ServerArgs;
extern bool startMode_check;  // -check: the configuration check
extern std::string startMode_probe;  // -probe: the bus probe
extern std::string startMode_user;   // -user: the accounts
extern std::string startMode_token;  // -token: the API tokens
extern bool startMode_json;   // -json: its output as JSON

// Product name, version and change record; no line feed at the end.
std::string VersionText();
// "\n\n\n\n\n---start torvane-v0.9.0.191026----------<time>--\n"
std::string StartBanner(const std::string& rfc3339_time);

// The registered options (registered once, in the order of the option table).
FlagSet& Options();
// Writes the usage listing of every option to the error output.
void PrintOptionsUsage();

// The whole program: returns the exit status (or ends the process itself in
// the modes that never return).
int RunMain(int argc, char** argv);

}  // namespace torvane

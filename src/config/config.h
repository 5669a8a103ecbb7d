// Settings of master mode: the executable's INI file (required) merged over
// formular.ini (optional), both in the working directory, read once at start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_file.h"
#include "config/ini_schema.h"
#include "funcs/log_writers.h"

namespace torvane {

struct Config {
  int32_t txErrMaxTimes = 5;
  std::string ip1245;
  std::string file_pl;
  std::string file_tq;
  std::string dir4Dat;
  std::string dir4Log;
  // [common] minFreeMB: below this free space on the data folder's disk the
  // alarm "磁盘空间不足" is raised; 0 turns the guard off.
  uint64_t minFreeMB = 200;
  // [serial]: port name ("COM3") to the device path that the site gives it.
  std::map<std::string, std::string> serialDevices;
};

extern Config appCfg;
extern IniFile ini_file;
// argv[0] of the process, set by main before anything else.
extern std::string exePath;

// The executable-stem rule. Fills `steps` with the four lines the lookup
// prints: last path element, cut at the last "." (not at position 0), cut at
// the last "-" (not at position 0), and the INI file name.
std::string IniNameFromExe(std::string_view argv0, std::vector<std::string>* steps = nullptr);

enum class IniLoadStatus { kOk, kMissing, kUnreadable };

// Finds and loads the INI files into `ini`, writing the lookup lines and any
// failure message to `console`. formular.ini is read from `dir` first, then
// the executable's INI file.
IniLoadStatus LoadIniFiles(std::string_view argv0, const std::string& dir, IniFile& ini,
                           const WriteFn& console);

// The [serial] section: port name ("COM3") to device path. A key that names
// no port is ignored with a console line; an empty value maps nothing.
std::map<std::string, std::string> SerialDevicesFromIni(const IniFile& ini, const WriteFn& console);

// The Redis link's settings that the [redis] keys replace (addr, db, auth);
// main names the link's own.
struct RedisTarget {
  std::string& addr;
  int32_t& db;
  std::string& pass;
};

// An integer setting: the value of `key` when it is an integer from `lo` to
// `hi`; absent or empty gives nothing. Anything else gives nothing and a
// problem (section and key set, no file) naming what was found and the range.
std::optional<int64_t> IntSetting(const IniFile& ini, std::string_view section, std::string_view key,
                                  int64_t lo, int64_t hi, std::vector<ConfigProblem>* problems);

// Fills a Config from the merged files and applies the [redis] keys to
// `redis`, touching no disk; a value that does not read keeps its default
// and is described in `problems`.
Config ReadConfig(const IniFile& ini, const RedisTarget& redis, std::vector<ConfigProblem>* problems,
                  const WriteFn& console);

// ReadConfig, then creates the data directory. The data files' paths are
// written to `debug`.
Config ConfigFromIni(const IniFile& ini, DebugLog& debug, const RedisTarget& redis);

// Loads ini_file from the working directory; ends the process with status 1
// when the executable's INI file is missing or unreadable.
void loadIniFile();
// loadIniFile, then ConfigFromIni on ini_file.
Config InitLoadIniConfig(DebugLog& debug, const RedisTarget& redis);

}  // namespace torvane

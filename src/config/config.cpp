/*
 * Finds the INI file named after the executable, merges it over formular.ini and turns the result
 * into a Config. At start InitLoadIniConfig runs the whole path: loadIniFile fills the global
 * ini_file from exePath, which must be set by then, and ConfigFromIni reads it and creates the
 * data directory. LoadIniFiles and ReadConfig do the work without globals, and report through
 * their status, the console writer and the problem list.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "funcs/process_exit.h"
#include "funcs/text.h"
#include "platform/file_io.h"
#include "platform/serial_port.h"

namespace torvane {

Config appCfg;
IniFile ini_file;
std::string exePath;

// "/opt/torvane-1.2.exe" gives "torvane-1.2.exe", "torvane-1.2", "torvane" and "torvane.ini". The
// dot is cut before the dash, and each cut takes the last one: "a-b-c.exe" leads to "a-b.ini".
// Both slash kinds count as separators on any platform.
std::string IniNameFromExe(std::string_view argv0, std::vector<std::string>* steps) {
  std::string_view base = argv0;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string_view::npos) base = base.substr(slash + 1);
  std::string_view stem = base;
  size_t dot = stem.rfind('.');
  if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  std::string_view cut = stem;
  size_t dash = cut.rfind('-');
  if (dash != std::string_view::npos && dash != 0) cut = cut.substr(0, dash);
  std::string ini = std::string(cut) + ".ini";
  if (steps) {
    *steps = {std::string(base), std::string(stem), std::string(cut), ini};
  }
  return ini;
}

IniLoadStatus LoadIniFiles(std::string_view argv0, const std::string& dir, IniFile& ini,
                           const WriteFn& console) {
  auto say = [&](std::string_view line) {
    if (console) console(std::string(line) + "\n");
  };
  std::vector<std::string> steps;
  std::string name = IniNameFromExe(argv0, &steps);
  for (const auto& s : steps) say(s);

  std::string path = JoinPath(dir, name);
  platform::FileStat st;
  // Only an absent path or a folder is reported as missing here. Another file that is not regular
  // passes this test and is refused by LoadFile as unreadable.
  if (!platform::StatPath(path, &st) || st.kind == platform::FileKind::kDirectory) {
    say(fmt::format("启动失败，缺少配置文件: {}", name));
    return IniLoadStatus::kMissing;
  }

  // Both files are loaded into a local object, so `ini` is left untouched when either fails.
  IniFile merged;
  std::string formular = JoinPath(dir, "formular.ini");
  // Only an absent formular.ini is skipped; one that is there but cannot be
  // read (a folder, a FIFO, no permission) is named like the INI file.
  if (platform::StatPath(formular, &st) || errno != ENOENT) {
    if (ErrorRef err = merged.LoadFile(formular)) {
      say(fmt::format("启动失败，配置文件无法读取: {}", err));
      return IniLoadStatus::kUnreadable;
    }
  }
  // Must come after formular.ini: a later load overwrites keys already present, which is what lets
  // the executable's own file win.
  if (ErrorRef err = merged.LoadFile(path)) {
    say(fmt::format("启动失败，配置文件无法读取: {}", err));
    return IniLoadStatus::kUnreadable;
  }
  ini = std::move(merged);
  return IniLoadStatus::kOk;
}

std::map<std::string, std::string> SerialDevicesFromIni(const IniFile& ini,
                                                        const WriteFn& console) {
  std::map<std::string, std::string> out;
  for (const std::string& key : ini.Keys("serial")) {
    // IniFile stores keys in lower case, so "COM3" in the file arrives as "com3" and is raised
    // again to the form in which ports are named.
    const std::string name = ToUpperAscii(key);
    const std::string device = ini.Get("serial", key);
    if (!IsComPortName(name)) {
      if (console) console(fmt::format("[serial] {} 不是串口名（COM1…COM255），已忽略\n", key));
      continue;
    }
    if (!device.empty()) out[name] = device;
  }
  return out;
}

std::optional<int64_t> IntSetting(const IniFile& ini, std::string_view section, std::string_view key,
                                  int64_t lo, int64_t hi, std::vector<ConfigProblem>* problems) {
  const std::string text = ini.Get(section, key);
  if (text.empty()) return std::nullopt;
  // The base follows the prefix: "0x10" is 16, "010" is 8, and "08" is no integer because 8 is not
  // an octal digit.
  const std::optional<int64_t> v = ParseAutoBaseInt(text);
  if (v && *v >= lo && *v <= hi) return v;
  if (problems != nullptr) {
    problems->push_back({"", std::string(section), std::string(key),
                         fmt::format("{}\"{}\"{}：应为{}…{}的整数，此值不被使用", key, text,
                                     v ? "超出范围" : "不是整数", lo, hi)});
  }
  return std::nullopt;
}

Config ReadConfig(const IniFile& ini, const RedisTarget& redis, std::vector<ConfigProblem>* problems,
                  const WriteFn& console) {
  Config cfg;
  cfg.dir4Log = ini.Get("common", "dirLogs");
  if (cfg.dir4Log.empty()) cfg.dir4Log = "logs/";
  cfg.dir4Dat = ini.Get("common", "dirData");
  if (cfg.dir4Dat.empty()) cfg.dir4Dat = "data/";
  cfg.file_pl = JoinPath(cfg.dir4Dat, "pl.csv");
  cfg.file_tq = JoinPath(cfg.dir4Dat, "tq.csv");

  if (auto v = IntSetting(ini, "common", "txErrMaxTimes", 0, 1000, problems)) {
    cfg.txErrMaxTimes = static_cast<int32_t>(*v);
  }
  cfg.ip1245 = ini.Get("common", "ip1245");
  // The upper bound is built from int64_t because shifting a plain 32-bit int by 40 would be
  // undefined.
  if (auto v = IntSetting(ini, "common", "minFreeMB", 0, int64_t{1} << 40, problems)) {
    cfg.minFreeMB = static_cast<uint64_t>(*v);
  }

  cfg.serialDevices = SerialDevicesFromIni(ini, console);

  // `redis` is const, but its members are references, so these assignments change the caller's own
  // variables. An absent or empty key leaves them as they were.
  if (std::string addr = ini.Get("redis", "addr"); !addr.empty()) redis.addr = addr;
  if (auto db = IntSetting(ini, "redis", "db", 0, std::numeric_limits<int32_t>::max(), problems)) {
    redis.db = static_cast<int32_t>(*db);
  }
  if (std::string auth = ini.Get("redis", "auth"); !auth.empty()) redis.pass = auth;
  return cfg;
}

Config ConfigFromIni(const IniFile& ini, DebugLog& debug, const RedisTarget& redis) {
  // No problem list is passed, so an integer that does not read keeps its default without a
  // message; ignored [serial] keys are still written to standard output.
  Config cfg = ReadConfig(ini, redis, nullptr, StdoutWriter());
  std::error_code ec;
  std::filesystem::create_directories(cfg.dir4Dat, ec);  // an error is ignored here
  debug.Println("-------------cfig:", cfg.file_pl, cfg.file_tq);
  return cfg;
}

void loadIniFile() {
  IniLoadStatus status = LoadIniFiles(exePath, ".", ini_file, StdoutWriter());
  if (status != IniLoadStatus::kOk) ExitProcess(1);
}

Config InitLoadIniConfig(DebugLog& debug, const RedisTarget& redis) {
  loadIniFile();
  return ConfigFromIni(ini_file, debug, redis);
}

}  // namespace torvane

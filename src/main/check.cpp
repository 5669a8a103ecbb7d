/*
 * Replays the service's start-up against the configuration on disk and reports what would not
 * work. A Checker loads the merged ini, builds a real GuoLu object for each listed address so that
 * the service's own readers judge the text, then runs section checks that append to shared lists
 * of problems and notices. Loading comes first, and the boards are planned before formulas, labels
 * and the Modbus map, which are compared with the names the boards produce. Finish drops follow-on
 * problems and turns the rest into one JSON document, printed as such or as text. The free
 * functions at the end wrap such a run.
 */
#include "main/check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/accounts.h"
#include "auth/settings.h"
#include "config/labels.h"
#include "config/config.h"
#include "config/ini_file.h"
#include "config/ini_schema.h"
#include "funcs/decode.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "httpd/account_routes.h"
#include "httpd/http_engine.h"
#include "main/app.h"
#include "modbus/modbus_map.h"
#include "tx485/logs.h"
#include "tx485/mirror.h"
#include "tx485/rtd.h"
#include "tx485/services.h"
#include "tx485/tx485_server.h"
#include "platform/net.h"
#include "updata/mqtt_settings.h"
#include "notify/notifier.h"
#include "notify/notify_settings.h"
#include "updata/redis_link.h"
#include "updata/report.h"
#include "updata/retention.h"

namespace torvane {

namespace {

using Json = nlohmann::ordered_json;

// Bounds the total size of a header and the end of each item: an item at offset 21 with length 2
// ends at 23 and fits, one at offset 22 ends at 24 and is left out of the produced names.
constexpr uint64_t kReplyBytes = 23;

// Text collected from a writer.
struct Collect {
  std::string text;
  // The returned function captures this object by address, so it is good only while the Collect
  // exists at the same place.
  WriteFn Writer() {
    return [this](std::string_view s) { text += s; };
  }
};

// Keeps nothing of what is mirrored.
class DiscardMirror final : public RtdMirror {
 public:
  void UpdateGlRtd(const DatMap&) override {}
  void SetEx60(std::string_view, const RedisValue&) override {}
  void SetNoExpiry(std::string_view, const RedisValue&) override {}
};

// The msg value of an error-log line (key=value, quoted when needed).
std::string ErrLogMessage(std::string_view line) {
  // The leading space is part of the search, so a field whose name merely ends in "msg" does not
  // match. A line without the field is returned whole.
  size_t at = line.find(" msg=");
  if (at == std::string_view::npos) return std::string(line);
  // Skips the five characters of " msg=", so that `at` stands on the first character of the value.
  at += 5;
  if (at < line.size() && line[at] == '"') {
    std::string out;
    for (size_t i = at + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value: "a \"b\" c" in quotes gives a "b" c.
        out += line[++i];
      } else if (line[i] == '"') {
        break;
      } else {
        out += line[i];
      }
    }
    return out;
  }
  // An unquoted value ends at the next space. When there is none, npos is passed on as the count,
  // which takes the rest of the line.
  const size_t end = line.find(' ', at);
  return std::string(line.substr(at, end == std::string_view::npos ? end : end - at));
}

// An operand of a formula: a decimal integer, "0x" and hex digits, or hex
// digits and "H"; the forms parseInt reads.
bool IsFormulaOperand(std::string_view s) {
  // Accepts "0x1F", "1Fh" and "-10". A sign is stripped only on the decimal path, so "-1Fh" is
  // refused, because '-' is no hex digit.
  s = TrimSpaceView(s);
  auto all = [](std::string_view t, bool hex) {
    // Without this test a lone sign would pass: "+" loses its sign, becomes empty, and the loop
    // below would find nothing wrong in it.
    if (t.empty()) return false;
    for (char c : t) {
      if (!(hex ? HexDigitValue(c) >= 0 : (c >= '0' && c <= '9'))) return false;
    }
    return true;
  };
  if (s.size() > 2 && (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X")) return all(s.substr(2), true);
  if (s.size() > 1 && (s.back() == 'h' || s.back() == 'H')) return all(s.substr(0, s.size() - 1), true);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all(s, false);
}

// The item as the decoder reads it: name, length and type letter.
std::string CanonicalItem(const DatItem& item, bool named) {
  // PlanBoiler compares this with the item's own text to find ignored characters. Name "t1",
  // length 2 and type letter 'x' give "t1:2x"; a zero type adds nothing, and an unnamed item gets
  // no "name:" part, so it does not look altered.
  return fmt::format("{}{}{}", named ? item.name + ":" : "", item.length,
                     item.type ? std::string(1, item.type) : std::string());
}

// What later checks need to know of one board. PlanBoiler fills it except for `keys`, which Finish
// fills from KeysOf. `produced` and `items` hold only byte and word items that lie within the
// reply.
struct BoilerPlan {
  std::shared_ptr<GuoLu> gl;
  std::set<std::string> produced;  // names of stored items of every header
  std::map<std::string, DatItem> items;  // the same, with how each is decoded
  std::vector<std::string> keys;   // table keys the master writes for it
};

// Meant for one Run per object: the checks append to member lists that nothing clears, so a second
// Run would repeat the first one's entries.
class Checker {
 public:
  Checker(const std::string& start485, bool json) : start485_(start485), json_(json) {}
  // Prints nothing: the caller takes problems().
  void SetQuiet() { quiet_ = true; }
  // Complete only once Run has returned, because Finish still removes follow-on problems at its
  // end. The reference is into this object, so a caller that outlives the Checker needs a copy.
  const std::vector<CheckProblem>& problems() const { return problems_; }
  const IniFile& merged() const { return merged_; }

  // Returns 0 when no problem is left and 1 otherwise; notices do not count. A failed load or an
  // unreadable start-485 goes straight to Finish, so even then a report comes out, just without
  // boards.
  int Run() {
    if (!Load()) return Finish();
    std::string port;
    std::vector<uint8_t> addrs;
    // The key in the files wins over the value handed to the constructor, which is used only when
    // the key is absent.
    const std::string value =
        merged_.HasKey("", "start-485") ? merged_.Get("", "start-485") : start485_;
    start485Value_ = value;
    // Without addresses there is no board to plan, and the later checks would report every formula
    // and label as unused. So this one problem ends the run.
    if (!ParseStart485(value, &port, &addrs)) {
      Problem(FileOf("", "start-485"), "", "start-485",
              fmt::format("无效参数:start-485server={}：应为 COMn:地址[,地址…]（地址1…255），如 COM1:1,2", value));
      return Finish();
    }
    // Without formular.ini the boards have no headers: that is the one
    // problem, not each header it leaves empty.
    for (uint8_t a : addrs) {
      // One key in formular.ini is enough to skip this for all boards. A board whose res40 stands
      // in the merged settings is passed over as well, since it has a header of its own.
      if (formularHasKeys_ || merged_.HasKey(fmt::format("kzb:{}", a), "res40")) continue;
      // With an error code, current_path returns an empty path on failure instead of throwing, so
      // the message still comes out.
      std::error_code ec;
      Problem("formular.ini", "", "",
              fmt::format("formular.ini{}：控制板的解析项res40…res47、变频器、公式和标签都在此文件中，"
                          "没有它控制板的回复不会被解析；请从安装包的示例复制一份并按现场修改（查找的文件夹: {}）",
                          std::filesystem::exists("formular.ini") ? "是空的" : "不存在",
                          std::filesystem::current_path(ec).string()));
      // Tells PlanBoiler to keep quiet about missing sections and headers, which follow from the
      // missing file. The break after it keeps the message to one, however many boards are listed.
      noFormular_ = true;
      break;
    }
    port_ = port;
    CheckPorts(port);
    std::vector<std::string> sections = merged_.Sections();
    std::set<uint8_t> seen;
    // A repeated address is reported and not planned again: "1,2,1" plans boards 1 and 2 and names
    // address 1 once. Planning it twice would list its board twice in the report and the map.
    for (uint8_t a : addrs) {
      if (!seen.insert(a).second) {
        Problem(FileOf("", "start-485"), "", "start-485", fmt::format("地址{}重复", a));
        continue;
      }
      PlanBoiler(a);
    }
    // The order matters: formulas, labels and the Modbus map read boilers_, filled by the loop
    // above, and CheckLabels also looks through the problems that PlanBoiler left behind.
    CheckFormulas();
    CheckLabels();
    CheckSettings();
    CheckListCommas();
    CheckMqtt();
    CheckNotify();
    CheckModbus();
    CheckRetention();
    CheckAccess();
    for (const std::string& s : sections) {
      if (s.rfind("kzb:", 0) != 0) continue;
      // Compared as text with the printed address, so a section "kzb:01" does not count as board 1
      // and is reported.
      const std::string n = s.substr(4);
      bool listed = false;
      for (uint8_t a : addrs) listed = listed || std::to_string(a) == n;
      if (!listed) {
        // The section's first key serves to find the file the section stands in. The problem
        // itself has no key, so its line is that of the section's header.
        Problem(FileOf(s, merged_.Keys(s).empty() ? "" : merged_.Keys(s)[0]), s, "",
                fmt::format("控制板{}不在start-485({})中，此节不会被使用", n, value));
      }
    }
    return Finish();
  }

 private:
  // Fills merged_, from which values are read, then own_ and form_, which tell where a key stands.
  // On failure the loader's console lines become the problems, and the caller must stop, as
  // dirData_ and filePl_ are not set yet.
  bool Load() {
    Collect console;
    IniLoadStatus status = LoadIniFiles(exePath, ".", merged_, console.Writer());
    iniName_ = IniNameFromExe(exePath);
    if (status != IniLoadStatus::kOk) {
      std::error_code ec;
      const std::string here = std::filesystem::current_path(ec).string();
      for (const std::string& line : Split(console.text, '\n')) {
        // The loader's other console output is dropped; only its failure lines become problems.
        if (line.rfind("启动失败", 0) != 0) continue;
        // The file the message is about: it follows the first ": ".
        const size_t at = line.find(": ");
        const std::string_view rest =
            at == std::string::npos ? std::string_view() : std::string_view(line).substr(at + 2);
        // A message of the form "…: ./formular.ini:…" is charged to formular.ini. Other failures,
        // also those with no ": " at all, go to the program's own ini.
        const bool formular = StartsWith(rest, "./formular.ini:") || StartsWith(rest, "formular.ini:");
        // The files are looked up relative to the current folder, so a missing file is reported
        // together with the folder that was searched.
        Problem(formular ? "formular.ini" : iniName_, "", "",
                status == IniLoadStatus::kMissing ? fmt::format("{}（查找的文件夹: {}）", line, here)
                                                  : line);
      }
      return false;
    }
    // Each file on its own, to name the one a key comes from.
    own_.LoadFile(JoinPath(".", iniName_));
    if (std::filesystem::exists("formular.ini")) form_.LoadFile("formular.ini");
    // A formular.ini with sections but no keys counts the same as an absent one.
    for (const std::string& s : form_.Sections()) formularHasKeys_ = formularHasKeys_ || !form_.Keys(s).empty();
    // The keys are checked file by file, not on merged_, so that each problem carries the name of
    // its own file.
    for (const ConfigProblem& p : CheckIniKeys(own_, iniName_)) problems_.push_back(p);
    for (const ConfigProblem& p : CheckIniKeys(form_, "formular.ini")) problems_.push_back(p);
    dirData_ = merged_.Get("common", "dirData");
    // The default must be in place before PlanBoiler hands the folder to the boards and before
    // CheckModbus looks there for the last map.
    if (dirData_.empty()) dirData_ = "data/";
    filePl_ = JoinPath(dirData_, "pl.csv");
    return true;
  }

  // The port of start-485 must be one the scan tries (COM1 to COM9, by
  // their [serial] names where given); a [serial] name must be a port name
  // and its device must be there.
  void CheckPorts(const std::string& port) {
    // Skips the three letters of "COM", so `port` must already have passed ParseStart485. "COM12"
    // gives 12, which is a valid port name but outside the scan, and is reported.
    const int n = std::atoi(port.c_str() + 3);
    if (n < 1 || n > 9) {
      Problem(FileOf("", "start-485"), "", "start-485",
              fmt::format("端口{}不在扫描范围COM1…COM9中，服务不会轮询它：请在Windows设备管理器中把端口号改为"
                          "COM1…COM9之一，或在[serial]中把COM1…COM9之一映射到它的设备",
                          port));
    }
    for (const std::string& key : merged_.Keys("serial")) {
      const std::string name = ToUpperAscii(key);
      const std::string device = merged_.Get("serial", key);
      if (!IsComPortName(name)) {
        Problem(FileOf("serial", key), "serial", key,
                fmt::format("{}不是串口名（COM1…COM255），此行被忽略", key));
        // The line is ignored under this name, so whether its device exists is of no interest.
        continue;
      }
      // A device named by a path (/dev/ttyUSB0, /dev/serial/by-id/...) must exist.
      if (device.find('/') != std::string::npos && !std::filesystem::exists(device)) {
        Problem(FileOf("serial", key), "serial", key,
                fmt::format("设备{}不存在：检查路径（ls -l /dev/serial/by-id 列出已连接的适配器）", device));
      }
    }
  }

  // [common] keep*: how long old files stay.
  void CheckRetention() {
    // Both readers append to this list and their results are thrown away; only the complaints are
    // wanted here.
    std::vector<std::string> problems;
    RetentionFromIni(merged_, &problems);
    ShiftsFromIni(merged_, &problems);
    for (const std::string& p : problems) {
      // The reader's text is expected to begin with the key and a space; that first word becomes
      // the key, which gives the problem its file and line. A new message in those readers has to
      // keep this form.
      const std::string key = p.substr(0, p.find(' '));
      Problem(FileOf("common", key), "common", key, p);
    }
  }

  // Logins and HTTPS: the [http] keys, the accounts file, the certificate.
  void CheckAccess() {
    // Both readers share the list. The session settings themselves are not used, but the access
    // settings are, for the trusted entries below.
    std::vector<ConfigProblem> problems;
    SessionSettingsFromIni(merged_, &problems);
    const AccessSettings access = AccessSettingsFromIni(merged_, &problems);
    for (const ConfigProblem& p : problems) Problem(FileOf(p.section, p.key), p.section, p.key, p.text);
    for (const std::string& entry : access.trusted) {
      if (const size_t star = entry.find('*'); star != std::string::npos) {
        Problem(FileOf("http", "trusted"), "http", "trusted",
                fmt::format("{}含有\"*\"：各项是客户端地址的开头部分，不是通配符；是否应为{}?", entry,
                            entry.substr(0, star)));
      }
    }
    // A file that does not load is a problem, charged to the accounts file without section or
    // line. Having no accounts at all is only a notice, so it leaves the exit status at 0.
    AccountStore accounts(std::string(kAccountsFile), Clock::Real());
    if (ErrorRef err = accounts.Load()) {
      Problem(std::string(kAccountsFile), "", "", err->message());
    } else if (!accounts.Enabled()) {
      notices_.push_back(std::string(kNoLoginNotice));
      if (!access.trusted.empty()) {
        notices_.push_back("[http] trusted 只在有账户时起作用（torvane -user add 添加账户）");
      }
    } else {
      notices_.push_back(fmt::format("登录已启用：{} 个用户，{} 个令牌（{}）", accounts.Users().size(),
                                     accounts.Tokens().size(), kAccountsFile));
    }
    const std::string cert = merged_.Get("http", "tls_cert"), key = merged_.Get("http", "tls_key");
    // True when exactly one of the two is set; the empty one is named as missing. With both empty
    // nothing is said, and with both set the pair itself is checked.
    if (cert.empty() != key.empty()) {
      const char* missing = cert.empty() ? "tls_cert" : "tls_key";
      Problem(FileOf("http", missing), "http", missing, "tls_cert 和 tls_key 须同时设置（PEM 证书链和私钥），否则不启用 HTTPS");
    } else if (!cert.empty()) {
      // Text that CheckTlsPair leaves here without returning an error becomes a notice, so it is
      // shown but does not fail the check.
      std::string soon;
      if (ErrorRef err = CheckTlsPair(cert, key, Clock::Real()->Now(), &soon)) {
        Problem(FileOf("http", "tls_cert"), "http", "tls_cert", err->message());
      } else if (!soon.empty()) {
        notices_.push_back(soon);
      }
    }
  }

  // [mqtt]: the link's plan (the password only as "***") and its problems.
  void CheckMqtt() {
    // The plan is shown only for an enabled link, while its problems are reported either way.
    std::vector<std::string> problems;
    MqttSettings s = MqttSettingsFromIni(merged_, &problems);
    if (s.enabled) mqtt_ = s.Describe();
    // "url" only picks the file. The key of the problem stays empty, so its line is that of the
    // section's header.
    for (const std::string& p : problems) Problem(FileOf("mqtt", "url"), "mqtt", "", p);
  }

  // [notify:*]: each channel's plan (secrets as "***") and its problems.
  void CheckNotify() {
    std::vector<std::string> problems;
    NotifySettings s = NotifySettingsFromIni(merged_, &problems);
    for (const ChannelSettings& c : s.channels) {
      notify_.push_back(c.Describe());
      // Depends on the libcurl in use and not on the text of the section, so the same
      // configuration can pass on one machine and be reported on another.
      if (c.kind == NotifyKind::kEmail && !SmtpAvailable()) {
        Problem(FileOf("notify:" + c.name, "kind"), "notify:" + c.name, "kind",
                "此版本的 libcurl 不支持 SMTP，无法发送邮件");
      }
      if (!c.cafile.empty() && !std::filesystem::exists(c.cafile)) {
        Problem(FileOf("notify:" + c.name, "cafile"), "notify:" + c.name, "cafile",
                "cafile 不存在：" + c.cafile);
      }
    }
    for (const std::string& p : problems) {
      // Takes the section out of a message such as "[notify:a] text": the bracket closes at index
      // 9, so eight characters from index 1 give "notify:a". A message without a leading bracket
      // is charged to "notify".
      const std::string section = p.size() > 2 && p[0] == '[' ? p.substr(1, p.find(']') - 1) : "notify";
      Problem(FileOf(section, "kind"), section, "", p);
    }
  }

  // [modbus] and [modbus.map]: the face's settings, its register map, and
  // what would move against the map the service last served.
  void CheckModbus() {
    // With the face switched off, complaints about [modbus] are still reported, but no map is
    // built: modbus_ stays empty, and the report leaves out its Modbus line.
    std::vector<std::string> problems;
    const ModbusSettings s = ModbusSettingsFromIni(merged_, &problems);
    for (const std::string& p : problems) {
      // The reader's messages start with the key and a colon; what stands before the first colon
      // gives the problem its line.
      const std::string key = p.substr(0, p.find(':'));
      Problem(FileOf("modbus", key), "modbus", key, p);
    }
    if (!s.enabled) return;
    std::vector<MapBoiler> boilers;
    // Uses the planned boards in the order of start-485, so boilers_ has to be complete. A
    // repeated or unlisted board contributes nothing.
    for (const BoilerPlan& plan : boilers_) boilers.push_back(MapBoilerOf(*plan.gl));
    std::vector<std::string> mapProblems;
    modbusMap_ = BuildModbusMap(boilers, ParseLabels(merged_), s, &mapProblems);
    for (const std::string& p : mapProblems) {
      // "[modbus.map] <key>: text"
      const size_t open = p.find("] "), colon = p.find(':');
      // For "[modbus.map] k: text" the bracket is at 11 and the colon at 14, so one character from
      // index 13 gives "k". A colon before the bracket, or either of them missing, gives an empty
      // key.
      const std::string key =
          open != std::string::npos && colon != std::string::npos && colon > open ? p.substr(open + 2, colon - open - 2)
                                                                                 : std::string();
      // A key that does not stand in the section is blanked, so the problem points at the
      // section's header and not at a line that is not there.
      Problem(FileOf("modbus.map", key), "modbus.map", merged_.HasKey("modbus.map", key) ? key : "", p);
    }
    modbus_ = fmt::format("listen {} unit {} wordOrder {} allowWrite {} idleTimeout {} s, {} 点 (torvane -modbus-map 列出点表)",
                          s.listen, s.unit, s.order == WordOrder::kCDAB ? "CDAB" : "ABCD",
                          s.allowWrite ? 1 : 0, s.idleSeconds, modbusMap_.entries.size());
    // Without a stored map there is nothing to compare with. Moved addresses are notices, so a
    // planned change of the map does not fail the check.
    if (std::optional<std::string> last = ReadLastMap(dirData_)) {
      for (const std::string& m : MapMovesFromCsv(*last, modbusMap_)) {
        notices_.push_back("Modbus地址将改变（与服务上次使用的点表 " + LastMapPath(dirData_) + " 相比）: " + m);
      }
    }
  }

 public:
  // Empty unless Run got as far as CheckModbus and [modbus] is enabled.
  const ModbusMap& modbusMap() const { return modbusMap_; }

 private:
  // The values master mode reads as numbers and addresses, read as it does.
  void CheckSettings() {
    // These three only receive what ReadConfig reads and are then dropped; the call is made for
    // its list of problems, with an empty writer in place of a console.
    std::string addr;
    int32_t db = 0;
    std::string pass;
    std::vector<ConfigProblem> problems;
    ReadConfig(merged_, RedisTarget{addr, db, pass}, &problems, WriteFn());
    for (const ConfigProblem& p : problems) Problem(FileOf(p.section, p.key), p.section, p.key, p.text);

    // [redis] addr: what the Redis link reads, and a host it can find.
    if (const std::string a = merged_.Get("redis", "addr"); !a.empty()) {
      std::string host;
      int port = 0;
      if (!SplitHostPort(a, &host, &port)) {
        // The port is suggested only when the text has no colon: "myhost" brings up "myhost:6379",
        // while "myhost:0" already has a port, only a wrong one.
        Problem(FileOf("redis", "addr"), "redis", "addr",
                fmt::format("地址\"{}\"不是 主机:端口（端口1…65535），Redis无法连接{}", a,
                            a.find(':') == std::string::npos ? fmt::format("；是否应为{}:6379?", a) : ""));
      } else if (!platform::HostResolves(host)) {
        Problem(FileOf("redis", "addr"), "redis", "addr",
                fmt::format("主机名{}无法解析为地址，Redis无法连接：检查拼写，或写IP地址，如127.0.0.1:{}", host, port));
      }
    }
    // [http] auth: plain prefixes of the client's address; "*" is no wildcard.
    for (const std::string& raw : Split(merged_.Get("http", "auth"), ',')) {
      const std::string entry(TrimView(raw));
      const size_t star = entry.find('*');
      if (star == std::string::npos) continue;
      // The suggestion is the text before the star: for "ab*" it is "ab", which as a prefix covers
      // what the star was meant to cover.
      Problem(FileOf("http", "auth"), "http", "auth",
              fmt::format("{}含有\"*\"：各项是客户端地址的开头部分，不是通配符，此项匹配不到任何客户端；是否应为{}?",
                          entry, entry.substr(0, star)));
    }
  }

  // Lists separated by commas: a full-width comma (what a Chinese input
  // method types) separates nothing there. [labels] are judged by their
  // reader: a label's text may hold one.
  void CheckListCommas() {
    static constexpr std::string_view kWide = "\xEF\xBC\x8C";  // "，"
    // Reports a list once, with a corrected version of the whole value. A key that is not set
    // reads as empty and is passed over.
    auto check = [&](const std::string& section, const std::string& key) {
      const std::string value = merged_.Get(section, key);
      if (value.find(kWide) == std::string::npos) return;
      std::string fixed = value;
      // Each round replaces the first wide comma left. The replacement contains none, so the loop
      // ends.
      for (size_t at = fixed.find(kWide); at != std::string::npos; at = fixed.find(kWide)) {
        fixed.replace(at, kWide.size(), ", ");
      }
      const std::string file = FileOf(section, key);
      std::string name = key;  // as the samples write it
      // Keys arrive here in lower case; the known spelling, such as bpqFc for bpqfc, is put into
      // the message. DropWhatRootCausesExplain folds case again, so the two spellings still meet
      // there.
      for (const std::string& k : KnownIniKeys(section).value_or(std::vector<std::string>{})) {
        if (ToLowerAscii(k) == key) name = k;
      }
      Problem(file, section, name,
              fmt::format("全角逗号\"，\"不分隔列表的各项（用半角逗号\",\"）；是否应为: {}", fixed));
    };
    check("", "start-485");
    check("common", "shifts");
    for (const char* k : {"auth", "origins", "hosts", "trusted"}) check("http", k);
    for (const std::string& key : merged_.Keys("formular")) check("formular", key);
    for (const std::string& s : merged_.Sections()) {
      if (!StartsWith(s, "kzb:")) continue;
      for (const std::string& key : merged_.Keys(s)) {
        // "res4" as a prefix covers the headers res40 to res47. The other keys of a board are not
        // lists and may hold a wide comma without harm to their reading.
        if (StartsWith(key, "res4") || key == "bpqfc" || key == "rdodats") check(s, key);
      }
    }
  }

  // The program's own ini is asked first, so a key that stands in both files is charged to it. A
  // key in neither, such as one reported as missing, is charged there too.
  std::string FileOf(std::string_view section, std::string_view key) const {
    if (own_.HasKey(section, key)) return iniName_;
    if (form_.HasKey(section, key)) return "formular.ini";
    return iniName_;
  }

  // A problem of the file `file`, at the line of `key` in `section` (of the
  // section's header without a key) in that file.
  void Problem(std::string file, std::string section, std::string key, std::string text) {
    const IniFile* in = file == iniName_ ? &own_ : file == "formular.ini" ? &form_ : nullptr;
    const size_t line = in != nullptr ? in->Line(section, key) : 0;
    problems_.push_back({std::move(file), std::move(section), std::move(key), std::move(text), line});
  }

  // A value with a comment after it, or a list with full-width commas, is
  // named once for that: what its readers make of the rest follows from it.
  void DropWhatRootCausesExplain() {
    // Causes are recognised by words in their text, so rewording those messages, here or where the
    // ini keys are checked, would bring the follow-on problems back.
    auto isCause = [](const CheckProblem& p) {
      return !p.key.empty() && (p.text.find("不是注释") != std::string::npos ||
                                p.text.find("全角逗号") != std::string::npos);
    };
    std::set<std::tuple<std::string, std::string, std::string>> causes;
    for (const CheckProblem& p : problems_) {
      // Case is folded because the same key is reported as "bpqFc" by one check and may come as
      // "bpqfc" from another.
      if (isCause(p)) causes.insert({p.file, p.section, ToLowerAscii(p.key)});
    }
    // Removes other problems at the same file, section and key, but no cause, so a value with both
    // faults keeps both. Problems without a key survive, since a cause always has one.
    std::erase_if(problems_, [&](const CheckProblem& p) {
      return !isCause(p) && causes.count({p.file, p.section, ToLowerAscii(p.key)});
    });
  }

  // Has a real GuoLu read its configuration with the check's own services, turns what it logged
  // into problems, then examines headers, drives and thermocouple names. The headers come before
  // the names, because these are looked up in plan.produced.
  void PlanBoiler(uint8_t addr) {
    BoilerPlan plan;
    Collect errText, console;
    // Each boiler's error lines apart, to tell whose problems they are.
    ErrLog& err = *errLogs_.emplace_back(std::make_unique<ErrLog>(Clock::Real(), errText.Writer()));
    const Services services{*Clock::Real(), tx_, err, debug_, rtd_, bus_, mirror_};
    GlContext ctx(services, merged_, pending_, formulas_, thermocouples_, faultCounts_);
    ctx.console = console.Writer();
    ctx.dirData = dirData_;
    ctx.filePl = filePl_;
    ctx.startSaver = false;
    plan.gl = std::make_shared<GuoLu>(addr, ctx);
    GuoLu& gl = *plan.gl;
    // Address 4 gives "l4", the form in which table keys, label prefixes and the Redis rule below
    // name a board.
    gl.code = fmt::format("l{}", addr);
    gl.InitLoadMetaConfig();
    // The replay reads pl.csv only when it is there: the check creates nothing.
    if (std::filesystem::exists(filePl_)) gl.InitLoadSettingDat();
    gl.InitLoadZscnl();
    const std::string section = fmt::format("kzb:{}", addr);
    // Read only after all loading steps above, so that one pass sees everything they logged for
    // this board.
    for (const std::string& line : Split(errText.text, '\n')) {
      if (line.empty()) continue;
      std::string msg = ErrLogMessage(line);
      // The key is found by its name inside the message, and the first match wins. Without a match
      // it stays empty and the problem points at the section's header.
      std::string key = msg.find("bpqFc") != std::string::npos        ? "bpqFc"
                        : msg.find("replyCheck") != std::string::npos ? "replyCheck"
                        : msg.find("sxplDefault") != std::string::npos ? "sxplDefault"
                                                                       : "";
      if (const std::string own = fmt::format("[{}] {}: ", section, key); !key.empty() && StartsWith(msg, own)) {
        // Section and key travel as fields of the problem, so the prefix is cut: "[kzb:1] bpqFc:
        // text" becomes "text".
        msg.erase(0, own.size());
      }
      // What the energy file says belongs to that file, not to a section.
      if (msg.find(gl.ZscnlPath()) != std::string::npos) {
        Problem(gl.ZscnlPath(), "", "", msg);
        continue;
      }
      Problem(FileOf(section, key), section, key, msg);
    }
    if (!merged_.HasSection(section) && !noFormular_) {
      Problem(iniName_, section, "", "没有此控制板的节：它的回复不会被解析，也没有变频器");
    }

    // Headers.
    for (int n = 0; n < 8; ++n) {
      // n runs over the eight headers: 0 gives "res40" and 5 gives "res45".
      const std::string key = fmt::format("res{:02x}", 0x40 + n);
      const DatHeader& hdr = gl.fc40Hdr[n];
      const bool own = merged_.HasKey(section, key);
      if (!own && n >= 4) continue;  // the same header as res4(n-4), checked there
      if (!own && noFormular_) continue;  // named once, as the missing file
      // Nothing is taken from a header that does not read, so its names are missing from
      // `produced`; CheckLabels allows for that.
      if (hdr.err) {
        Problem(FileOf(section, key), section, key, hdr.err->message());
        continue;
      }
      // Reported without leaving the header: the items that still lie within the reply are decoded
      // and count as produced.
      if (hdr.size > kReplyBytes) {
        Problem(FileOf(section, key), section, key,
                fmt::format("解析项共{}字节，超出回复的{}字节", hdr.size, kReplyBytes));
      }
      // One set per header: a name repeated within a header is reported, the same name in two
      // different headers is not.
      std::set<std::string> seen;
      for (const DatItem& item : hdr.items) {
        const bool named = item.text.find(':') != std::string::npos;
        const std::string canon = CanonicalItem(item, named);
        if (item.text != canon) {
          Problem(FileOf(section, key), section, key,
                  fmt::format("第{}数据项\"{}\"有被忽略的字符，读作\"{}\"", item.index + 1,
                              item.text, canon));
        }
        // Other kinds of item take up room in the reply but store no value, so they produce no
        // name that a formula or label could refer to.
        if (item.kind != DatItem::Kind::kByte && item.kind != DatItem::Kind::kWord) continue;
        if (item.offset + item.length > kReplyBytes) continue;  // reported above
        if (!seen.insert(item.name).second) {
          Problem(FileOf(section, key), section, key,
                  fmt::format("名称{}在同一解析项中出现两次，后者覆盖前者", item.name));
        }
        plan.produced.insert(item.name);
        // emplace keeps the first reading when a name comes again, in this or a later header;
        // CheckFormulas takes its value range from that one.
        plan.items.emplace(item.name, item);
      }
    }

    // Drives. The Redis channel sends xhb1 and xhb3 to boiler l4 and xhb2 to
    // l5 whatever the message names (its peers rely on it): such a drive of
    // another boiler is commanded over HTTP and MQTT only.
    for (const auto& b : gl.Drives()) {
      // An empty owner means the rule does not apply. Drive xhb1 on board l5 brings a notice, on
      // l4 it does not, and a drive with any other code is passed over.
      const char* owner = b->sbdm == "xhb1" || b->sbdm == "xhb3" ? "l4" : b->sbdm == "xhb2" ? "l5" : "";
      if (*owner != 0 && gl.code != owner) {
        notices_.push_back(fmt::format(
            "{} [{}] bpqFc: 变频器{}经Redis频道gl_ctrl_req的命令总是发往锅炉{}，{}的这台变频器只能经HTTP或MQTT控制"
            "（经Redis控制请改用其他设备代码）",
            FileOf(section, "bpqFc"), section, b->sbdm, owner, gl.code));
      }
    }
    std::map<std::string, int> codes;
    std::map<uint8_t, std::string> fc40s, fc30s;
    for (const auto& b : gl.Drives()) {
      // Testing for exactly 2 reports a code once, even when three drives share it.
      if (++codes[b->sbdm] == 2) {
        Problem(FileOf(section, "bpqFc"), section, "bpqFc", fmt::format("变频器{}重复", b->sbdm));
      }
      // Zero stands for a code that is not set, so several drives may have it. The map keeps the
      // first drive of each code, which lets the message name both.
      if (b->fc40 != 0) {
        if (auto [it, fresh] = fc40s.emplace(b->fc40, b->sbdm); !fresh) {
          Problem(FileOf(section, "bpqFc"), section, "bpqFc",
                  fmt::format("变频器{}和{}的固定读功能码都是{:02x}", it->second, b->sbdm, b->fc40));
        }
      }
      // Checked apart from the fixed-read codes, so one value used once for reading and once for
      // setting is not reported here.
      if (b->fc30 != 0) {
        if (auto [it, fresh] = fc30s.emplace(b->fc30, b->sbdm); !fresh) {
          Problem(FileOf(section, "bpqFc"), section, "bpqFc",
                  fmt::format("变频器{}和{}的设定频率功能码都是{:02x}", it->second, b->sbdm, b->fc30));
        }
      }
    }
    // Thermocouple names that no header produces.
    for (const std::string& piece : Split(gl.rdoDats, ',')) {
      const std::string name(TrimSpaceView(piece));
      if (!name.empty() && !plan.produced.count(name)) {
        Problem(FileOf(section, "rdodats"), section, "rdoDats",
                fmt::format("{}不是此控制板任何解析项的名称", name));
      }
    }
    boilers_.push_back(std::move(plan));
  }

  // [labels]: what does not read is named; the rest of the line is used.
  void CheckLabels() {
    // Works in three passes: what does not parse, labels for keys that are not written, and scales
    // that disagree with the computed power. The second needs the planned boards and the problems
    // they left.
    for (const std::string& key : merged_.Keys("labels")) {
      std::vector<std::string> problems;
      ParseLabelLine(merged_.Get("labels", key), &problems);
      for (const std::string& p : problems) Problem(FileOf("labels", key), "labels", key, p);
    }
    // A label (and its limits) for a key the master never writes is never used.
    // Besides the table's keys: a drive's own line names its card, and
    // "boilers" and "shifts" are read by /gl/meta.
    std::vector<std::string> written = {"com", "comReadTimeout", "boilers", "shifts"};
    for (BoilerPlan& p : boilers_) {
      for (const std::string& k : KeysOf(p)) written.push_back(k);
      // A drive's own key is board and drive code, such as "l1_xhb1".
      for (const auto& d : p.gl->Drives()) written.push_back(p.gl->code + "_" + d->sbdm);
    }
    // A board whose drive list or a header does not read leaves its lines
    // unmatched: that is said of the list or the header.
    std::vector<std::string> unread;
    for (const CheckProblem& p : problems_) {
      const std::string key = ToLowerAscii(p.key);
      if (StartsWith(p.section, "kzb:") && (key == "bpqfc" || StartsWith(key, "res4"))) {
        // Section "kzb:4" gives the prefix "l4_". Any reported problem with the drive list or a
        // header puts the board here, so labels beginning with it are not judged.
        unread.push_back("l" + p.section.substr(4) + "_");
      }
    }
    for (const std::string& key : merged_.Keys("labels")) {
      bool drivesUnread = false;
      for (const std::string& prefix : unread) drivesUnread = drivesUnread || StartsWith(key, prefix);
      // The key is tried as written and in lower case, so a label in capitals still finds a
      // written key in small letters.
      if (drivesUnread || std::find(written.begin(), written.end(), key) != written.end() ||
          std::find(written.begin(), written.end(), ToLowerAscii(key)) != written.end()) {
        continue;
      }
      const std::string near = NearestWord(key, written);
      Problem(FileOf("labels", key), "labels", key,
              fmt::format("没有解析项产生此键，此标签{}不会被使用{}",
                          merged_.Get("labels", key).find('=') != std::string::npos ? "和它的限值" : "",
                          near.empty() ? "" : fmt::format("；是否应为{}?", near)));
    }
    // The power is 1.163 × flow × (supply − return) / 10 of the table's
    // values: flow in m³/h, temperatures in 0.1 ℃. The page agrees with
    // itself when the flow's scale times the temperatures' is 0.1.
    const LabelTable labels = ParseLabels(merged_);
    for (const BoilerPlan& p : boilers_) {
      const std::string& code = p.gl->code;
      const auto flow = labels.find(code + "_gls_ll");
      const auto supply = labels.find(code + "_glgs_wd");
      const auto ret = labels.find(code + "_glhs_wd");
      // The comparison needs all three labels; a board that lacks one is passed over.
      if (flow == labels.end() || supply == labels.end() || ret == labels.end()) continue;
      const double product = flow->second.scale * supply->second.scale;
      // Flow scale 1 with temperature scale 0.1 gives 0.1 and fits; 0.1 with 0.1 gives 0.01 and
      // brings a notice. The tolerance is there because decimal scales are not exact in binary.
      // The two temperature scales must be equal.
      if (std::fabs(product - 0.1) <= 0.001 && supply->second.scale == ret->second.scale) continue;
      notices_.push_back(fmt::format(
          "{} [labels] {}_gls_ll: 输出功率按表中流量（m³/h）和温度（0.1 ℃）计算，流量的比例 {} 与温度的比例 {}/{} "
          "使页面上的功率与流量、温差不一致（流量比例 × 温度比例应为 0.1，供回水温度比例相同）",
          FileOf("labels", flow->first), code, flow->second.scale, supply->second.scale,
          ret->second.scale));
    }
  }

  void CheckFormulas() {
    std::set<std::string> produced;
    std::map<std::string, DatItem> items;  // the reading each name decodes from
    for (const BoilerPlan& p : boilers_) {
      produced.insert(p.produced.begin(), p.produced.end());
      // One formula table serves all boards, so their names are pooled. Where two boards produce
      // the same name, insert keeps the first board's reading for the range test.
      items.insert(p.items.begin(), p.items.end());
    }
    for (const std::string& key : merged_.Keys("formular")) {
      const std::string value(TrimSpaceView(merged_.Get("formular", key)));
      if (value.empty()) continue;
      const std::string file = FileOf("formular", key);
      std::vector<std::string> pieces = Split(value, ',');
      // Stays true only when each piece reads as an operator with an integer. The range test needs
      // that, since it takes the pieces apart without checking them again.
      bool whole = true;
      for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        const std::string_view operand = p.empty() ? std::string_view() : std::string_view(p).substr(1);
        // Tested before the general case to give the more helpful message: "*0.1" is an operator
        // with a number, only not an integer, and the text points to "/10".
        if (!p.empty() && std::string_view("+-*/").find(p[0]) != std::string_view::npos &&
            operand.find('.') != std::string_view::npos) {
          whole = false;
          Problem(file, "formular", key,
                  fmt::format("公式\"{}\"的第{}段\"{}\"不是整数：公式按整数计算，只允许运算符(+-*/)加整数，"
                              "如乘0.1应写作/10，会被跳过",
                              value, i + 1, p));
        } else if (p.empty() || std::string_view("+-*/").find(p[0]) == std::string_view::npos ||
                   !IsFormulaOperand(operand)) {
          whole = false;
          Problem(file, "formular", key,
                  fmt::format("公式\"{}\"的第{}段\"{}\"不是运算符(+-*/)加数，会被跳过", value, i + 1, p));
        } else if (p[0] == '/' && parseInt(operand) == 0) {
          Problem(file, "formular", key,
                  fmt::format("公式\"{}\"的第{}段\"{}\"除以0：这一步不起作用", value, i + 1, p));
        }
      }
      // What the formula computes over the reading's whole range must fit the
      // table's 32-bit integers.
      if (auto it = items.find(key); whole && it != items.end()) {
        const DatItem& item = it->second;
        // items holds only byte and word readings, so whatever is not a byte is 16 bits wide. A
        // signed word spans -32768 to 32767, an unsigned byte 0 to 255.
        const int bits = item.kind == DatItem::Kind::kByte ? 8 : 16;
        const int64_t lo = item.is_signed ? -(int64_t{1} << (bits - 1)) : 0;
        const int64_t hi = item.is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
        // Trying the two ends is enough: each step adds, multiplies or divides by a constant and
        // so keeps or reverses the order of values, which puts the extremes at the ends. For an
        // unsigned word, "*40000" turns 65535 into 2621400000, above 2147483647.
        for (int64_t raw : {lo, hi}) {
          int64_t v = raw;
          bool over = false;
          for (const std::string& p : pieces) {
            const int64_t n = parseInt(std::string_view(p).substr(1));
            switch (p[0]) {
              case '+': v += n; break;
              case '-': v -= n; break;
              case '*': v *= n; break;
              // Division by zero leaves the value as it is, in line with the message above that
              // the step has no effect.
              case '/': v = n == 0 ? v : v / n; break;
            }
            // Tested after each step and not just at the end, so "*40000,/40000" is reported
            // although its result would fit. Stopping at once also keeps later steps from growing
            // the value further.
            over = over || v > INT32_MAX || v < INT32_MIN;
            if (over) break;
          }
          if (over) {
            Problem(file, "formular", key,
                    fmt::format("公式\"{}\"在读数{}时超出32位整数范围（此项取值{}…{}），结果会错",
                                value, raw, lo, hi));
            // One report for a formula is enough; the low end is tried first.
            break;
          }
        }
      }
      if (!produced.count(key)) {
        Problem(file, "formular", key, "没有解析项产生此名称，公式不会被使用");
      }
    }
  }

  // Every key the master writes into the table for a boiler.
  std::vector<std::string> KeysOf(BoilerPlan& plan) {
    // The set removes duplicates and sorts the keys, so the report lists them in a stable order.
    // CheckLabels and Finish both rely on this list, so a key newly written by the service has to
    // be added here.
    GuoLu& gl = *plan.gl;
    std::set<std::string> keys;
    for (const std::string& name : plan.produced) {
      keys.insert(name);
      // A name with a formula also gets ":0", and ":1" if it is a thermocouple: "t" then yields
      // "t", "t:0" and "t:1". Without a formula there is just "t", even when rdoDats lists it.
      if (formulas_.Find(name)) {
        keys.insert(name + ":0");
        if (gl.IsRdoDats(name)) keys.insert(name + ":1");
      }
    }
    for (int n = 0; n < 8; ++n) {
      keys.insert(fmt::format("{}_f{:02x}_rtime", gl.code, 0x40 + n));
      keys.insert(fmt::format("{}_f{:02x}_res", gl.code, 0x40 + n));
    }
    for (const auto& b : gl.Drives()) {
      for (const char* item : {"sdpl", "sxpl", "xxpl", "stoped", "runing", "warning"}) {
        keys.insert(fmt::format("{}_{}_{}", gl.code, b->sbdm, item));
      }
    }
    // These two keys count as written only when the flow and both temperatures come from this
    // board's own headers.
    if (plan.produced.count(gl.code + "_gls_ll") && plan.produced.count(gl.code + "_glgs_wd") &&
        plan.produced.count(gl.code + "_glhs_wd")) {
      keys.insert(gl.code + "_sc_gl");
      keys.insert(gl.code + "_sc_nl");
    }
    return std::vector<std::string>(keys.begin(), keys.end());
  }

  Json ItemJson(const GuoLu& gl, const DatItem& item) {
    Json j;
    j["name"] = item.name;
    j["offset"] = item.offset;
    j["width"] = item.length;
    j["type"] = item.type ? std::string(1, item.type) : std::string();
    // The same test as in PlanBoiler. Items that are not stored stay in the JSON, while Text
    // leaves them out.
    j["stored"] = item.kind == DatItem::Kind::kByte || item.kind == DatItem::Kind::kWord;
    const std::string* f = formulas_.Find(item.name);
    j["formula"] = f ? *f : std::string();
    // Being listed in rdoDats is not enough; as in KeysOf, the name needs a formula as well.
    j["thermocouple"] = f != nullptr && gl.IsRdoDats(item.name);
    return j;
  }

  // Also reached from the early exits in Run, so it must cope with no boards and empty plans.
  // Follow-on problems are dropped first, so that the list, the count and the exit status agree.
  int Finish() {
    DropWhatRootCausesExplain();
    Json out;
    // There are always two entries, the second empty when the file is absent, because Text reads
    // both by position.
    out["files"] = {iniName_, std::filesystem::exists("formular.ini") ? "formular.ini" : ""};
    out["start-485"] = start485Value_;
    Json boilers = Json::array();
    // Starts with the two keys that belong to no board; each board then adds its own.
    std::set<std::string> allKeys = {"com", "comReadTimeout"};
    for (BoilerPlan& plan : boilers_) {
      GuoLu& gl = *plan.gl;
      Json b;
      b["code"] = gl.code;
      b["address"] = gl.addr;
      Json headers = Json::array();
      for (int n = 0; n < 8; ++n) {
        Json h;
        h["code"] = fmt::format("{:02x}", 0x40 + n);
        // The header texts may be absent as a whole, which shows as an empty string.
        h["header"] = gl.fc40ResHdr ? (*gl.fc40ResHdr)[n] : std::string();
        Json items = Json::array();
        for (const DatItem& item : gl.fc40Hdr[n].items) items.push_back(ItemJson(gl, item));
        h["items"] = items;
        headers.push_back(h);
      }
      b["headers"] = headers;
      b["replyCheck"] = std::string(ReplyCheckModeName(gl.replyCheck));
      Json drives = Json::array();
      uint8_t bit = 0x80;  // the running and alarm bits, in the order of the drives
      for (const auto& d : gl.Drives()) {
        // Two bytes become four hex digits, 0x01 and 0x2c giving "012c"; a register that is not
        // set gives an empty string.
        auto reg = [](const std::optional<std::array<uint8_t, 2>>& r) {
          return r ? fmt::format("{:02x}{:02x}", (*r)[0], (*r)[1]) : std::string();
        };
        Json dj;
        dj["code"] = d->sbdm;
        dj["bit"] = fmt::format("{:08b}", bit);
        // One place to the right for each drive: the first has 10000000, the second 01000000.
        // After eight drives no bit is left.
        bit = static_cast<uint8_t>(bit >> 1);
        dj["fc40"] = d->fc40 ? fmt::format("{:02x}", d->fc40) : std::string();
        dj["fc30"] = d->fc30 ? fmt::format("{:02x}", d->fc30) : std::string();
        dj["sxpl_register"] = reg(d->fc56Sxpl);
        dj["xxpl_register"] = reg(d->fc56Xxpl);
        dj["sdpl"] = d->sdpl.load();
        dj["sxpl"] = d->sxpl.load();
        dj["xxpl"] = d->xxpl.load();
        dj["stopped"] = d->anzt_stopped.load();
        drives.push_back(dj);
      }
      b["drives"] = drives;
      // The total is capped at 9.2e18 before the cast, because converting a floating value beyond
      // the 64-bit range, about 9.22e18, is undefined.
      auto [total, time] = gl.Zscnl();
      b["energy"] = {{"file", gl.ZscnlPath()},
                     {"kJ", static_cast<int64_t>(std::min(total, 9.2e18))},
                     {"time", time ? FormatRfc3339(*time) : std::string()}};
      plan.keys = KeysOf(plan);
      b["keys"] = plan.keys;
      allKeys.insert(plan.keys.begin(), plan.keys.end());
      boilers.push_back(b);
    }
    out["mqtt"] = mqtt_;
    out["notify"] = notify_;
    out["modbus"] = modbus_;
    // Every other section as it will be read, secrets masked.
    Json settings = Json::object();
    for (const std::string& section : merged_.Sections()) {
      // Boards and formulas have been shown in decoded form above, so their raw sections are left
      // out.
      if (StartsWith(section, "kzb:") || section == "formular") continue;
      Json keys = Json::object();
      for (const std::string& key : merged_.Keys(section)) {
        // The list of keys whose values are replaced by "***". Other values are printed as they
        // stand, so a new key that holds a secret has to be added here. An empty secret stays
        // empty, which shows that it is not set.
        const bool secret = (section == "redis" && key == "auth") ||
                            (section == "mqtt" && key == "password") ||
                            (section == "weather" && key == "key") ||
                            (StartsWith(section, "notify:") &&
                             (key == "secret" || key == "password"));
        std::string value = merged_.Get(section, key);
        if (StartsWith(section, "notify:") && key == "url") {
          // How a url is masked depends on the channel's kind; whatever is not "feishu" is masked
          // as a webhook.
          value = MaskUrl(value, ToLowerAscii(Trim(merged_.Get(section, "kind"))) == "feishu"
                                     ? NotifyKind::kFeishu
                                     : NotifyKind::kWebhook);
        }
        keys[key] = secret && !value.empty() ? "***" : value;
      }
      // Keys before the first section have an empty section name and appear under "(top)".
      settings[section.empty() ? "(top)" : section] = keys;
    }
    out["settings"] = settings;
    out["notices"] = notices_;
    out["version"] = kVersion;
    out["pl.csv"] = std::filesystem::exists(filePl_) ? filePl_ : std::string();
    out["boilers"] = boilers;
    out["keys"] = std::vector<std::string>(allKeys.begin(), allKeys.end());
    Json problems = Json::array();
    for (const CheckProblem& p : problems_) {
      problems.push_back(
          {{"file", p.file}, {"line", p.line}, {"section", p.section}, {"key", p.key}, {"text", p.text}});
    }
    out["problems"] = problems;

    // Quiet runs return the same status and differ only in printing nothing.
    if (quiet_) return problems_.empty() ? 0 : 1;
    std::string text = json_ ? out.dump(2) + "\n" : Text(out);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return problems_.empty() ? 0 : 1;
  }

  // Reads from the finished JSON alone, so both outputs show the same state. Each field used here
  // must have been set by Finish with the type asked for: get throws on a wrong type, and reading
  // a missing key of a const object is undefined.
  static std::string Text(const Json& out) {
    std::string t = fmt::format("配置检查: {} {}\n", out["files"][0].get<std::string>(),
                                out["files"][1].get<std::string>());
    t += fmt::format("版本: {}\n", out["version"].get<std::string>());
    t += fmt::format("start-485 = {} (端口由扫描COM1..COM9找到)\n", out["start-485"].get<std::string>());
    for (const Json& b : out["boilers"]) {
      t += fmt::format("\n锅炉 {} 地址 {}\n", b["code"].get<std::string>(), b["address"].get<int>());
      t += fmt::format("  replyCheck = {} (固定读回复的CRC和功能码: auto 从回复中学习)\n",
                       b["replyCheck"].get<std::string>());
      for (const Json& h : b["headers"]) {
        t += fmt::format("  res{} = {}\n", h["code"].get<std::string>(), h["header"].get<std::string>());
        for (const Json& i : h["items"]) {
          if (!i["stored"].get<bool>()) continue;
          t += fmt::format("    {:<16} 偏移{:>2} 宽{} 类型{:<1} {}{}\n", i["name"].get<std::string>(),
                           i["offset"].get<uint64_t>(), i["width"].get<uint64_t>(),
                           i["type"].get<std::string>(),
                           i["formula"].get<std::string>().empty()
                               ? std::string()
                               : "公式 " + i["formula"].get<std::string>(),
                           i["thermocouple"].get<bool>() ? " 热电偶" : "");
        }
      }
      for (const Json& d : b["drives"]) {
        t += fmt::format(
            "  变频器 {:<6} 启停位{} 固定读{} 设定频率{} 上限寄存器{} 下限寄存器{} | pl.csv: sdpl={} "
            "sxpl={} xxpl={} {}\n",
            d["code"].get<std::string>(), d["bit"].get<std::string>(), d["fc40"].get<std::string>(),
            d["fc30"].get<std::string>(), d["sxpl_register"].get<std::string>(),
            d["xxpl_register"].get<std::string>(), d["sdpl"].get<int>(), d["sxpl"].get<int>(),
            d["xxpl"].get<int>(), d["stopped"].get<bool>() ? "已停止" : "");
      }
      const Json& e = b["energy"];
      t += fmt::format("  总输出能量 {} kJ {} ({})\n", e["kJ"].get<int64_t>(),
                       e["time"].get<std::string>(), e["file"].get<std::string>());
      std::string keys;
      for (const Json& k : b["keys"]) {
        keys += ' ';
        keys += k.get<std::string>();
      }
      t += "  写入的键:" + keys + "\n";
    }
    if (!out["mqtt"].get<std::string>().empty()) {
      t += "\nMQTT " + out["mqtt"].get<std::string>() + "\n";
    }
    if (!out["modbus"].get<std::string>().empty()) {
      t += "\nModbus TCP " + out["modbus"].get<std::string>() + "\n";
    }
    if (!out["notify"].empty()) t += "\n通知通道:\n";
    for (const Json& n : out["notify"]) t += "  " + n.get<std::string>() + "\n";
    if (!out["settings"].empty()) t += "\n其他设置:\n";
    // ordered_json keeps the order of insertion, so sections and keys appear in the order in which
    // merged_ lists them.
    for (const auto& [section, keys] : out["settings"].items()) {
      t += fmt::format("  [{}]\n", section);
      for (const auto& [key, value] : keys.items()) {
        t += fmt::format("    {} = {}\n", key, value.get<std::string>());
      }
    }
    t += "\n";
    for (const Json& n : out["notices"]) t += "提示: " + n.get<std::string>() + "\n";
    if (out["problems"].empty()) {
      t += "没有发现问题\n";
    } else {
      for (const Json& p : out["problems"]) {
        // Rebuilt in the order of CheckProblem's fields, with the line last, although the JSON
        // places it second.
        t += "问题: " +
             ProblemText({p["file"].get<std::string>(), p["section"].get<std::string>(),
                          p["key"].get<std::string>(), p["text"].get<std::string>(),
                          p["line"].get<size_t>()}) +
             "\n";
      }
      t += fmt::format("{} 个问题\n", out["problems"].size());
    }
    return t;
  }

  std::string start485_;
  bool json_;
  // The value in effect, from the files or the constructor; empty in the report when loading
  // failed.
  std::string start485Value_;
  std::string port_;
  std::string iniName_;
  // Values are read from merged_. The other two hold one file each and serve to check its keys and
  // to tell in which file and line a key stands.
  IniFile merged_, own_, form_;
  std::string dirData_, filePl_;
  std::string mqtt_;
  std::string modbus_;
  ModbusMap modbusMap_;
  std::vector<std::string> notify_;
  Rtd rtd_;
  SdplTable pending_;
  Formulars formulas_;
  // tx_ and debug_ must stay declared before bus_, which is built from them, because members are
  // initialised in the order of their declaration.
  MyFileLog tx_{"tx.log", Clock::Real(), WriteFn()};
  DebugLog debug_{Clock::Real(), WriteFn(), DebugLog::Header::kNone};
  // The check opens no port and writes nowhere: a bus on no port, a mirror
  // that keeps nothing.
  Tx485Server bus_{SerialConfig{"", 9600, std::chrono::milliseconds(40)}, tx_, Clock::Real(),
                   debug_};
  DiscardMirror mirror_;
  const std::vector<int32_t> thermocouples_;
  DatErrTimes faultCounts_;
  // Held by pointer so that each log keeps its address while the vector grows with further boards.
  std::vector<std::unique_ptr<ErrLog>> errLogs_;
  std::vector<BoilerPlan> boilers_;
  std::vector<CheckProblem> problems_;
  std::vector<std::string> notices_;  // worth knowing, not wrong
  bool quiet_ = false;
  bool formularHasKeys_ = false;  // formular.ini is there and holds a key
  bool noFormular_ = false;       // and without it the boards have no headers
};

}  // namespace

// `merged` may be null. Otherwise it receives whatever was loaded, also after a failed load, so
// the caller has to look at the returned problems before relying on it.
std::vector<CheckProblem> ConfigProblems(const std::string& start485, IniFile* merged) {
  Checker c(start485, false);
  c.SetQuiet();
  c.Run();
  if (merged != nullptr) *merged = c.merged();
  return c.problems();
}

// Only the map goes to the standard output, so it can be redirected into a file; problems go to
// the error output and leave the status at 0. Without a [modbus] section the status is 1.
int PrintModbusMap(const std::string& start485) {
  Checker c(start485, false);
  c.SetQuiet();
  c.Run();
  bool configured = false;
  // Only the presence of the section counts. With [modbus] there but not enabled, the run goes on
  // and prints the empty map.
  for (const std::string& s : c.merged().Sections()) configured = configured || s == "modbus";
  if (!configured) {
    std::fprintf(stderr, "配置中没有[modbus]节，Modbus TCP未启用 / no [modbus] section\n");
    return 1;
  }
  for (const CheckProblem& p : c.problems()) {
    if (p.section == "modbus" || p.section == "modbus.map") {
      std::fprintf(stderr, "问题: %s\n", ProblemText(p).c_str());
    }
  }
  const std::string csv = c.modbusMap().Csv();
  std::fwrite(csv.data(), 1, csv.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Sends a real message through the named channel. The status is 0 only when it was delivered, and
// 1 for an unknown name or a failed delivery.
int RunNotifyTest(const std::string& start485, const std::string& name) {
  Checker c(start485, false);
  c.SetQuiet();
  c.Run();
  std::vector<std::string> problems;
  // Read again from the merged settings because the Checker keeps only the channels' descriptions,
  // with their secrets masked.
  const NotifySettings s = NotifySettingsFromIni(c.merged(), &problems);
  const ChannelSettings* ch = s.Find(name);
  if (ch == nullptr) {
    std::fprintf(stderr, "配置中没有[notify:%s]节 / no such notification channel\n", name.c_str());
    // Lists the configured names, so that a mistyped one is easy to correct.
    for (const ChannelSettings& other : s.channels) std::fprintf(stderr, "  %s\n", other.name.c_str());
    return 1;
  }
  for (const std::string& p : problems) {
    // The closing bracket is part of the comparison, so channel "a" does not pick up the problems
    // of "ab". Problems are printed, but the message is still sent.
    if (p.rfind("[notify:" + name + "]", 0) == 0) std::fprintf(stderr, "问题: %s\n", p.c_str());
  }
  std::fprintf(stdout, "发送测试消息：%s\n", ch->Describe().c_str());
  std::fflush(stdout);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::Real()->Now().time_since_epoch()).count();
  const SendResult r = SendNotification(*ch, s.site, s.page, TestMessage(name, now), *Clock::Real());
  std::fprintf(stdout, "%s：%s\n", r.answer == Answer::kOk ? "已送达" : "未送达", r.text.c_str());
  std::fflush(stdout);
  return r.answer == Answer::kOk ? 0 : 1;
}

// The status is that of Run: 1 as soon as one problem is left, whether the output is JSON or text.
int RunConfigCheck(const std::string& start485, bool json) {
  return Checker(start485, json).Run();
}

}  // namespace torvane

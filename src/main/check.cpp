#include "main/check.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/labels.h"
#include "config/config.h"
#include "config/ini_file.h"
#include "funcs/decode.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "main/app.h"
#include "tx485/logs.h"
#include "tx485/mirror.h"
#include "tx485/rtd.h"
#include "tx485/services.h"
#include "tx485/tx485_server.h"
#include "updata/mqtt_settings.h"

namespace torvane {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint64_t kReplyBytes = 23;

// Text collected from a writer.
struct Collect {
  std::string text;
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
  size_t at = line.find(" msg=");
  if (at == std::string_view::npos) return std::string(line);
  at += 5;
  if (at < line.size() && line[at] == '"') {
    std::string out;
    for (size_t i = at + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        out += line[++i];
      } else if (line[i] == '"') {
        break;
      } else {
        out += line[i];
      }
    }
    return out;
  }
  const size_t end = line.find(' ', at);
  return std::string(line.substr(at, end == std::string_view::npos ? end : end - at));
}

// An operand of a formula: a decimal integer, "0x" and hex digits, or hex
// digits and "H"; the forms parseInt reads.
bool IsFormulaOperand(std::string_view s) {
  s = TrimSpaceView(s);
  auto all = [](std::string_view t, bool hex) {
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
  return fmt::format("{}{}{}", named ? item.name + ":" : "", item.length,
                     item.type ? std::string(1, item.type) : std::string());
}

struct BoilerPlan {
  std::shared_ptr<GuoLu> gl;
  std::set<std::string> produced;  // names of stored items of every header
  std::vector<std::string> keys;   // table keys the master writes for it
};

class Checker {
 public:
  Checker(const std::string& start485, bool json) : start485_(start485), json_(json) {}

  int Run() {
    if (!Load()) return Finish();
    std::string port;
    std::vector<uint8_t> addrs;
    const std::string value =
        merged_.HasKey("", "start-485") ? merged_.Get("", "start-485") : start485_;
    start485Value_ = value;
    if (!ParseStart485(value, &port, &addrs)) {
      Problem(FileOf("", "start-485"), "", "start-485",
              fmt::format("无效参数:start-485server={}", value));
      return Finish();
    }
    port_ = port;
    std::vector<std::string> sections = merged_.Sections();
    std::set<uint8_t> seen;
    for (uint8_t a : addrs) {
      if (!seen.insert(a).second) {
        Problem(FileOf("", "start-485"), "", "start-485", fmt::format("地址{}重复", a));
        continue;
      }
      PlanBoiler(a);
    }
    CheckFormulas();
    CheckLabels();
    CheckMqtt();
    for (const std::string& s : sections) {
      if (s.rfind("kzb:", 0) != 0) continue;
      const std::string n = s.substr(4);
      bool listed = false;
      for (uint8_t a : addrs) listed = listed || std::to_string(a) == n;
      if (!listed) {
        Problem(FileOf(s, merged_.Keys(s).empty() ? "" : merged_.Keys(s)[0]), s, "",
                fmt::format("控制板{}不在start-485({})中，此节不会被使用", n, value));
      }
    }
    return Finish();
  }

 private:
  bool Load() {
    Collect console;
    IniLoadStatus status = LoadIniFiles(exePath, ".", merged_, console.Writer());
    iniName_ = IniNameFromExe(exePath);
    if (status != IniLoadStatus::kOk) {
      for (const std::string& line : Split(console.text, '\n')) {
        if (line.rfind("启动失败", 0) == 0) Problem(iniName_, "", "", line);
      }
      return false;
    }
    // Each file on its own, to name the one a key comes from.
    own_.LoadFile(JoinPath(".", iniName_));
    if (std::filesystem::exists("formular.ini")) form_.LoadFile("formular.ini");
    dirData_ = merged_.Get("common", "dirData");
    if (dirData_.empty()) dirData_ = "data/";
    filePl_ = JoinPath(dirData_, "pl.csv");
    return true;
  }

  // [mqtt]: the link's plan (the password only as "***") and its problems.
  void CheckMqtt() {
    std::vector<std::string> problems;
    MqttSettings s = MqttSettingsFromIni(merged_, &problems);
    if (s.enabled) mqtt_ = s.Describe();
    for (const std::string& p : problems) Problem(FileOf("mqtt", "url"), "mqtt", "", p);
  }

  std::string FileOf(std::string_view section, std::string_view key) const {
    if (own_.HasKey(section, key)) return iniName_;
    if (form_.HasKey(section, key)) return "formular.ini";
    return iniName_;
  }

  void Problem(std::string file, std::string section, std::string key, std::string text) {
    problems_.push_back({std::move(file), std::move(section), std::move(key), std::move(text)});
  }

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
    gl.code = fmt::format("l{}", addr);
    gl.InitLoadMetaConfig();
    // The replay reads pl.csv only when it is there: the check creates nothing.
    if (std::filesystem::exists(filePl_)) gl.InitLoadSettingDat();
    gl.InitLoadZscnl();
    const std::string section = fmt::format("kzb:{}", addr);
    for (const std::string& line : Split(errText.text, '\n')) {
      if (line.empty()) continue;
      std::string msg = ErrLogMessage(line);
      std::string key = msg.find("bpqFc") != std::string::npos        ? "bpqFc"
                        : msg.find("replyCheck") != std::string::npos ? "replyCheck"
                                                                      : "";
      Problem(FileOf(section, key), section, key, msg);
    }
    if (!merged_.HasSection(section)) {
      Problem(iniName_, section, "", "没有此控制板的节：它的回复不会被解析，也没有变频器");
    }

    // Headers.
    for (int n = 0; n < 8; ++n) {
      const std::string key = fmt::format("res{:02x}", 0x40 + n);
      const DatHeader& hdr = gl.fc40Hdr[n];
      const bool own = merged_.HasKey(section, key);
      if (!own && n >= 4) continue;  // the same header as res4(n-4), checked there
      if (hdr.err) {
        Problem(FileOf(section, key), section, key, hdr.err->message());
        continue;
      }
      if (hdr.size > kReplyBytes) {
        Problem(FileOf(section, key), section, key,
                fmt::format("解析项共{}字节，超出回复的{}字节", hdr.size, kReplyBytes));
      }
      std::set<std::string> seen;
      for (const DatItem& item : hdr.items) {
        const bool named = item.text.find(':') != std::string::npos;
        const std::string canon = CanonicalItem(item, named);
        if (item.text != canon) {
          Problem(FileOf(section, key), section, key,
                  fmt::format("第{}数据项\"{}\"有被忽略的字符，读作\"{}\"", item.index,
                              item.text, canon));
        }
        if (item.kind != DatItem::Kind::kByte && item.kind != DatItem::Kind::kWord) continue;
        if (item.offset + item.length > kReplyBytes) continue;  // reported above
        if (!seen.insert(item.name).second) {
          Problem(FileOf(section, key), section, key,
                  fmt::format("名称{}在同一解析项中出现两次，后者覆盖前者", item.name));
        }
        plan.produced.insert(item.name);
      }
    }

    // Drives.
    std::map<std::string, int> codes;
    std::map<uint8_t, std::string> fc40s, fc30s;
    for (const auto& b : gl.Drives()) {
      if (++codes[b->sbdm] == 2) {
        Problem(FileOf(section, "bpqFc"), section, "bpqFc", fmt::format("变频器{}重复", b->sbdm));
      }
      if (b->fc40 != 0) {
        if (auto [it, fresh] = fc40s.emplace(b->fc40, b->sbdm); !fresh) {
          Problem(FileOf(section, "bpqFc"), section, "bpqFc",
                  fmt::format("变频器{}和{}的固定读功能码都是{:02x}", it->second, b->sbdm, b->fc40));
        }
      }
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
    for (const std::string& key : merged_.Keys("labels")) {
      std::vector<std::string> problems;
      ParseLabelLine(merged_.Get("labels", key), &problems);
      for (const std::string& p : problems) Problem(FileOf("labels", key), "labels", key, p);
    }
  }

  void CheckFormulas() {
    std::set<std::string> produced;
    for (const BoilerPlan& p : boilers_) produced.insert(p.produced.begin(), p.produced.end());
    for (const std::string& key : merged_.Keys("formular")) {
      const std::string value(TrimSpaceView(merged_.Get("formular", key)));
      if (value.empty()) continue;
      const std::string file = FileOf("formular", key);
      std::vector<std::string> pieces = Split(value, ',');
      for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        if (p.empty() || std::string_view("+-*/").find(p[0]) == std::string_view::npos ||
            !IsFormulaOperand(std::string_view(p).substr(1))) {
          Problem(file, "formular", key,
                  fmt::format("公式\"{}\"的第{}段\"{}\"不是运算符(+-*/)加数，会被跳过", value, i + 1, p));
        }
      }
      if (!produced.count(key)) {
        Problem(file, "formular", key, "没有解析项产生此名称，公式不会被使用");
      }
    }
  }

  // Every key the master writes into the table for a boiler.
  std::vector<std::string> KeysOf(BoilerPlan& plan) {
    GuoLu& gl = *plan.gl;
    std::set<std::string> keys;
    for (const std::string& name : plan.produced) {
      keys.insert(name);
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
    j["stored"] = item.kind == DatItem::Kind::kByte || item.kind == DatItem::Kind::kWord;
    const std::string* f = formulas_.Find(item.name);
    j["formula"] = f ? *f : std::string();
    j["thermocouple"] = f != nullptr && gl.IsRdoDats(item.name);
    return j;
  }

  int Finish() {
    Json out;
    out["files"] = {iniName_, std::filesystem::exists("formular.ini") ? "formular.ini" : ""};
    out["start-485"] = start485Value_;
    Json boilers = Json::array();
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
        auto reg = [](const std::optional<std::array<uint8_t, 2>>& r) {
          return r ? fmt::format("{:02x}{:02x}", (*r)[0], (*r)[1]) : std::string();
        };
        Json dj;
        dj["code"] = d->sbdm;
        dj["bit"] = fmt::format("{:08b}", bit);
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
    out["version"] = kVersion;
    out["pl.csv"] = std::filesystem::exists(filePl_) ? filePl_ : std::string();
    out["boilers"] = boilers;
    out["keys"] = std::vector<std::string>(allKeys.begin(), allKeys.end());
    Json problems = Json::array();
    for (const CheckProblem& p : problems_) {
      problems.push_back({{"file", p.file}, {"section", p.section}, {"key", p.key}, {"text", p.text}});
    }
    out["problems"] = problems;

    std::string text = json_ ? out.dump(2) + "\n" : Text(out);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return problems_.empty() ? 0 : 1;
  }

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
    t += "\n";
    if (out["problems"].empty()) {
      t += "没有发现问题\n";
    } else {
      for (const Json& p : out["problems"]) {
        t += fmt::format("问题: {} [{}] {}: {}\n", p["file"].get<std::string>(),
                         p["section"].get<std::string>(), p["key"].get<std::string>(),
                         p["text"].get<std::string>());
      }
      t += fmt::format("{} 个问题\n", out["problems"].size());
    }
    return t;
  }

  std::string start485_;
  bool json_;
  std::string start485Value_;
  std::string port_;
  std::string iniName_;
  IniFile merged_, own_, form_;
  std::string dirData_, filePl_;
  std::string mqtt_;
  Rtd rtd_;
  SdplTable pending_;
  Formulars formulas_;
  MyFileLog tx_{"tx.log", Clock::Real(), WriteFn()};
  DebugLog debug_{Clock::Real(), WriteFn(), DebugLog::Header::kNone};
  // The check opens no port and writes nowhere: a bus on no port, a mirror
  // that keeps nothing.
  Tx485Server bus_{SerialConfig{"", 9600, std::chrono::milliseconds(40)}, tx_, Clock::Real(),
                   debug_};
  DiscardMirror mirror_;
  const std::vector<int32_t> thermocouples_;
  DatErrTimes faultCounts_;
  std::vector<std::unique_ptr<ErrLog>> errLogs_;
  std::vector<BoilerPlan> boilers_;
  std::vector<CheckProblem> problems_;
};

}  // namespace

int RunConfigCheck(const std::string& start485, bool json) {
  return Checker(start485, json).Run();
}

}  // namespace torvane

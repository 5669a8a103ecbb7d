/*
 * Reads the [labels] lines into a table and uses it to word readings and keys for the operator.
 * ParseLabels hands each line to ParseLabelLine, and the table goes into a LabelStore, whose lock
 * guards only the pointer to an unchanging table. For names, OperatorName splits a key with
 * BoilerCodeOf and puts BoilerName in front of the rest; for values, ShownText scales the raw
 * number and lets the scale decide the digits. SiteLabels reads ini_file at its first call, so the
 * configuration has to be loaded before that.
 */
#include "config/labels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/ini_file.h"
#include "funcs/text.h"

namespace torvane {

namespace {

std::optional<double> ParseNumber(std::string_view s) {
  s = TrimView(s);
  if (s.empty()) return std::nullopt;
  // std::from_chars takes a leading "-" but no "+".
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "0.1x" is no number; std::from_chars does read "inf" and
  // "nan", which the last test refuses.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";  // "，"

// Whether a full-width comma in the line stands where a comma was meant:
// after one of them comes a scale or a limit ("，0.1", "，high=150"). In a
// label's text ("炉膛温度，上部") it is text.
bool FullWidthCommaMeant(std::string_view value) {
  size_t at = value.find(kFullWidthComma);
  while (at != std::string_view::npos) {
    std::string_view rest = value.substr(at + kFullWidthComma.size());
    // A comma not found gives npos, the largest size_t, so the minimum is the nearer comma, or the
    // rest of the line when there is none.
    const size_t next = std::min(rest.find(kFullWidthComma), rest.find(','));
    const std::string_view piece = TrimView(rest.substr(0, next));
    // In "炉膛温度，℃，0.1" the first piece, "℃", decides nothing; the second, "0.1", is a number, so
    // the commas were meant.
    if (ParseNumber(piece) || piece.find('=') != std::string_view::npos) return true;
    at = value.find(kFullWidthComma, at + 1);
  }
  return false;
}

// The line with each full-width comma a comma and one blank after each.
std::string WithAsciiCommas(std::string_view value) {
  std::string text(value);
  for (size_t at = text.find(kFullWidthComma); at != std::string::npos; at = text.find(kFullWidthComma)) {
    text.replace(at, kFullWidthComma.size(), ",");
  }
  std::string out;
  for (const std::string& part : Split(text, ',')) {
    if (!out.empty()) out += ", ";
    out += Trim(part);
  }
  return out;
}

}  // namespace

ReadingLabel ParseLabelLine(std::string_view value, std::vector<std::string>* problems) {
  auto problem = [&](const std::string& text) {
    if (problems) problems->push_back(text);
  };
  ReadingLabel out;
  // Refused rather than read as commas: a label's own text may hold one.
  if (FullWidthCommaMeant(value)) {
    // Parsing goes on after this message: a line without any half-width comma is one part and
    // becomes the label as a whole.
    problem(fmt::format("全角逗号\"，\"不分隔各项（标签、单位、比例和限值用半角逗号分隔），此行没有单位、比例和限值；"
                        "是否应为: {}",
                        WithAsciiCommas(value)));
  }
  std::vector<std::string> parts = Split(value, ',');
  // Label, unit and scale go by position, but a part with "=" in the second or third place is
  // taken as a limit. "炉膛温度, high=150" thus sets the limit and leaves the unit empty and the scale
  // 1.
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string part = Trim(parts[i]);
    if (i == 0) {
      out.label = part;
    } else if (i == 1 && part.find('=') == std::string::npos) {
      out.unit = part;
    } else if (i == 2 && part.find('=') == std::string::npos) {
      if (part.empty()) continue;
      std::optional<double> s = ParseNumber(part);
      // A scale of 0 would show every reading as 0, so it is refused and the scale stays 1.
      if (s && *s != 0) {
        out.scale = *s;
      } else {
        problem("比例不是非零数字：" + part);
      }
    } else {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      const std::string name = eq == std::string::npos ? part : ToLowerAscii(TrimView(part.substr(0, eq)));
      // "HIGH = 160" gives the name "high"; a part without "=" this far along is unknown even if
      // it reads "low". When a limit is given twice, the later one stands.
      if (eq == std::string::npos || (name != "low" && name != "high")) {
        problem("未知项：" + part);
        continue;
      }
      std::optional<double> v = ParseNumber(std::string_view(part).substr(eq + 1));
      if (!v) {
        problem(name + " 不是数字：" + part.substr(eq + 1));
        continue;
      }
      (name == "low" ? out.low : out.high) = *v;
    }
  }
  // Equal limits are reported as well. This only adds a problem; both limits stay in the result.
  if (out.low && out.high && *out.low >= *out.high) {
    problem(fmt::format("low={} 不小于 high={}：读数总有一个限值越过，报警不会正确；low 应小于 high", *out.low,
                        *out.high));
  }
  return out;
}

LabelTable ParseLabels(const IniFile& ini, std::vector<std::string>* problems) {
  LabelTable out;
  int order = 0;
  for (const std::string& key : ini.Keys("labels")) {
    std::vector<std::string> mine;
    out[key] = ParseLabelLine(ini.Get("labels", key), &mine);
    // The map sorts by key, so the place in the section is kept as a number: 0 for the first key,
    // counting up. A line with problems still takes its place.
    out[key].order = order++;
    if (problems) {
      for (const std::string& p : mine) problems->push_back(key + ": " + p);
    }
  }
  return out;
}

std::string LabelsJson(const LabelTable& labels) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, l] : labels) {
    nlohmann::json e = {{"label", l.label}, {"unit", l.unit}, {"scale", l.scale}, {"order", l.order}};
    if (l.low) e["low"] = *l.low;
    if (l.high) e["high"] = *l.high;
    j[key] = std::move(e);
  }
  // By default dump throws on text that is not valid UTF-8; with this handler a bad byte in a
  // label becomes the replacement character and the rest still goes out.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BoilerCodeOf(std::string_view key) {
  // "l" and the decimal address, then "_" or the end.
  if (key.size() < 2 || (key[0] != 'l' && key[0] != 'L')) return "";
  size_t i = 1;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
  // At least one digit is needed, and after the digits "_" or the end: "L12_lt_wd" gives "l12",
  // while "line" and "l1x" give nothing.
  if (i == 1 || (i < key.size() && key[i] != '_')) return "";
  return ToLowerAscii(key.substr(0, i));
}

namespace {

// An entry with an empty label counts as absent, so callers fall back to their own words. The
// pointer leads into `labels` and is good only as long as that table.
const ReadingLabel* Find(const LabelTable& labels, std::string_view key) {
  auto it = labels.find(ToLowerAscii(key));
  return it == labels.end() || it->second.label.empty() ? nullptr : &it->second;
}

}  // namespace

std::string BoilerName(const LabelTable& labels, std::string_view code) {
  if (const ReadingLabel* l = Find(labels, code)) return l->label;
  // Without a label of its own "l02" becomes "2#锅炉"; the loop leaves the last digit, so "l0" keeps
  // its 0.
  std::string_view addr = code.size() > 1 ? code.substr(1) : code;
  while (addr.size() > 1 && addr.front() == '0') addr.remove_prefix(1);
  return std::string(addr) + "#锅炉";
}

std::string OperatorName(const LabelTable& labels, std::string_view key) {
  const std::string code = BoilerCodeOf(key);
  if (code.empty()) {
    if (key == "line") return "RS-485 总线";
    if (key == "disk") return "数据磁盘";
    if (key == "config") return "配置文件";
    return std::string(key);
  }
  const std::string boiler = BoilerName(labels, code);
  // The code is as long as the key's own beginning, so one more character skips the "_": "l2_xhb1"
  // leaves "xhb1".
  std::string_view rest = key.size() > code.size() ? key.substr(code.size() + 1) : std::string_view();
  if (rest.empty() || rest == "comm") return boiler;
  std::string what;
  // The key's own label comes first, so a [labels] line overrides the built-in words below.
  if (const ReadingLabel* l = Find(labels, key)) {
    what = l->label;
  } else if (EndsWith(key, "_warning")) {
    // 8 is the length of "_warning": "l2_xhb1_warning" takes the label of "l2_xhb1", or "xhb1"
    // when that has none.
    const ReadingLabel* drive = Find(labels, key.substr(0, key.size() - 8));
    what = drive ? drive->label : std::string(rest.substr(0, rest.size() - 8));
  } else if (rest == "yx_ztw") {
    what = "变频器运行状态";
  } else if (rest == "bj_ztw") {
    what = "变频器报警状态";
  } else if (rest == "sc_gl") {
    what = "输出功率";
  } else if (rest == "sc_nl") {
    what = "总输出能量";
  } else {
    what = std::string(rest);
  }
  if (StartsWith(what, boiler)) return what;
  return boiler + " " + what;
}

// The copied pointer keeps its table alive after a later Set, and as the table is const it can be
// read without the lock.
std::shared_ptr<const LabelTable> LabelStore::Get() const {
  MutexLock lock(mu_);
  return table_;
}

void LabelStore::Set(LabelTable table) {
  // Built before the lock is taken, so that readers in Get do not wait for the allocation.
  auto next = std::make_shared<const LabelTable>(std::move(table));
  MutexLock lock(mu_);
  table_ = std::move(next);
}

// The static is set up once even if several threads arrive together. Later calls do not look at
// ini_file again; new labels come in through Set. No problem list is passed, so bad parts are
// dropped silently here.
LabelStore& SiteLabels() {
  static LabelStore* labels = new LabelStore(ParseLabels(ini_file));  // for the whole process
  return *labels;
}

int LabelDecimals(double scale) {
  // fmt writes the shortest text that reads back as the same double, so 0.25 has four characters
  // with the point at index 1: 4 - 1 - 1 = 2 decimals.
  const std::string s = fmt::format("{}", std::fabs(scale));
  const size_t e = s.find('e');
  if (e != std::string::npos) {
    const int exp = std::atoi(s.c_str() + e + 1);
    const size_t dot = s.find('.');
    const int frac = dot == std::string::npos || dot > e ? 0 : static_cast<int>(e - dot - 1);
    // Small scales are written with an exponent: 2.5e-05 has one digit after the point and
    // exponent -5, giving 1 + 5 = 6. A large scale would go below zero and is held at 0.
    return std::clamp(frac - exp, 0, 6);
  }
  const size_t dot = s.find('.');
  return dot == std::string::npos ? 0 : std::min<int>(static_cast<int>(s.size() - dot - 1), 6);
}

std::string FixedText(double v, int decimals) {
  const double p = std::pow(10.0, decimals);
  // Formatting alone would turn the exact half 984.25 into "984.2"; here 9842.5 rounds to 9843 and
  // gives 984.3. Huge values skip the step, including those whose product overflows to infinity.
  if (std::isfinite(v) && std::fabs(v * p) < 1e15) v = std::round(v * p) / p;
  std::string s = fmt::format("{:.{}f}", v, decimals);
  // -0.04 at one decimal has become "-0.0" by now; text made only of "-", "0" and "." is zero, so
  // its sign goes.
  if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);  // no "-0.0"
  return s;
}

std::string ShownText(const ReadingLabel& l, double raw) {
  // The digits follow from the scale and not from the value, so a reading keeps its number of
  // decimals as it changes.
  const std::string v = FixedText(Scaled(l, raw), LabelDecimals(l.scale));
  return l.unit.empty() ? v : v + " " + l.unit;
}

}  // namespace torvane

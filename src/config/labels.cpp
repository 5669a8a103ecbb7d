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
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

ReadingLabel ParseLabelLine(std::string_view value, std::vector<std::string>* problems) {
  auto problem = [&](const std::string& text) {
    if (problems) problems->push_back(text);
  };
  ReadingLabel out;
  std::vector<std::string> parts = Split(value, ',');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string part = Trim(parts[i]);
    if (i == 0) {
      out.label = part;
    } else if (i == 1 && part.find('=') == std::string::npos) {
      out.unit = part;
    } else if (i == 2 && part.find('=') == std::string::npos) {
      if (part.empty()) continue;
      std::optional<double> s = ParseNumber(part);
      if (s && *s != 0) {
        out.scale = *s;
      } else {
        problem("比例不是非零数字：" + part);
      }
    } else {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      const std::string name = eq == std::string::npos ? part : ToLowerAscii(TrimView(part.substr(0, eq)));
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
  return out;
}

LabelTable ParseLabels(const IniFile& ini, std::vector<std::string>* problems) {
  LabelTable out;
  for (const std::string& key : ini.Keys("labels")) {
    std::vector<std::string> mine;
    out[key] = ParseLabelLine(ini.Get("labels", key), &mine);
    if (problems) {
      for (const std::string& p : mine) problems->push_back(key + ": " + p);
    }
  }
  return out;
}

std::string LabelsJson(const LabelTable& labels) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, l] : labels) {
    nlohmann::json e = {{"label", l.label}, {"unit", l.unit}, {"scale", l.scale}};
    if (l.low) e["low"] = *l.low;
    if (l.high) e["high"] = *l.high;
    j[key] = std::move(e);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<const LabelTable> LabelStore::Get() const {
  MutexLock lock(mu_);
  return table_;
}

void LabelStore::Set(LabelTable table) {
  auto next = std::make_shared<const LabelTable>(std::move(table));
  MutexLock lock(mu_);
  table_ = std::move(next);
}

LabelStore& SiteLabels() {
  static LabelStore* labels = new LabelStore(ParseLabels(ini_file));  // for the whole process
  return *labels;
}

int LabelDecimals(double scale) {
  const std::string s = fmt::format("{}", std::fabs(scale));
  const size_t e = s.find('e');
  if (e != std::string::npos) {
    const int exp = std::atoi(s.c_str() + e + 1);
    const size_t dot = s.find('.');
    const int frac = dot == std::string::npos || dot > e ? 0 : static_cast<int>(e - dot - 1);
    return std::clamp(frac - exp, 0, 6);
  }
  const size_t dot = s.find('.');
  return dot == std::string::npos ? 0 : std::min<int>(static_cast<int>(s.size() - dot - 1), 6);
}

std::string FixedText(double v, int decimals) {
  const double p = std::pow(10.0, decimals);
  if (std::isfinite(v) && std::fabs(v * p) < 1e15) v = std::round(v * p) / p;
  std::string s = fmt::format("{:.{}f}", v, decimals);
  if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);  // no "-0.0"
  return s;
}

std::string ShownText(const ReadingLabel& l, double raw) {
  const std::string v = FixedText(Scaled(l, raw), LabelDecimals(l.scale));
  return l.unit.empty() ? v : v + " " + l.unit;
}

}  // namespace torvane

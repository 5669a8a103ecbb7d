// What the operator sees for a reading: the optional [labels] section of
// formular.ini, one line per table key:
//
//   l1_lt_wd = 炉膛温度, ℃, 0.1, low=20, high=160
//
// label, unit, scale (the displayed value is the raw integer times the scale;
// empty means 1) and optional alarm limits in displayed units. The table,
// Redis and the history files keep the raw integers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace torvane {

class IniFile;

struct ReadingLabel {
  std::string label;
  std::string unit;
  double scale = 1;
  std::optional<double> low;
  std::optional<double> high;
  // Where its line stands in [labels] (0 the first): the order the engineer
  // wrote them in, the order the page lists readings in.
  int order = 0;
};

// Keys in lower case (as the INI reader gives them).
using LabelTable = std::map<std::string, ReadingLabel, std::less<>>;

// One line's value; the parts that do not read (a scale or limit that is not
// a number, an unknown name=) are left out and described in `problems`.
ReadingLabel ParseLabelLine(std::string_view value, std::vector<std::string>* problems = nullptr);
// The [labels] section of `ini`; problems are named "key: text".
LabelTable ParseLabels(const IniFile& ini, std::vector<std::string>* problems = nullptr);

// {"l1_lt_wd":{"label":"炉膛温度","unit":"℃","scale":0.1,"order":0,"low":20,"high":160}}
// (keys in byte order; "low"/"high" only when set).
std::string LabelsJson(const LabelTable& labels);

// The labels in use: replaced whole when the configuration is reloaded;
// a reader takes the table as it stands (Get) and keeps it as long as it
// needs it.
class LabelStore {
 public:
  explicit LabelStore(LabelTable table = {})
      : table_(std::make_shared<const LabelTable>(std::move(table))) {}
  LabelStore(const LabelStore&) = delete;
  LabelStore& operator=(const LabelStore&) = delete;

  std::shared_ptr<const LabelTable> Get() const EXCLUDES(mu_);
  void Set(LabelTable table) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const LabelTable> table_ GUARDED_BY(mu_);
};

// The service's labels, parsed from ini_file at the first call (after the
// configuration is loaded); a reload replaces them.
LabelStore& SiteLabels();

// Names as the operator reads them, always with their boiler: the same words
// on the page, in alarms, events, the shift log sheet and notifications.
//
// The boiler of a table key or event target: "l2" for "l2_xhb1_warning";
// empty when the key names no boiler ("line", "disk", "config").
std::string BoilerCodeOf(std::string_view key);
// A boiler's name: its own [labels] line ("l2 = 2号炉"), else "2#锅炉".
std::string BoilerName(const LabelTable& labels, std::string_view code);
// What a key names, with its boiler first: "2#锅炉 1#循环泵" (l2_xhb1, a
// drive, and l2_xhb1_warning, its alarm bit), "2#锅炉 炉膛温度" (l2_lt_wd),
// "2#锅炉 变频器运行状态" (l2_yx_ztw), "2#锅炉" (l2 and l2_comm, the boiler
// itself), "2#锅炉 xyz" (a key without a label); a label that already
// begins with the boiler's name is not named twice. Keys of no boiler:
// "RS-485 总线" (line), "数据磁盘" (disk), "配置文件" (config), else the key.
std::string OperatorName(const LabelTable& labels, std::string_view key);

// `raw` in displayed units.
inline double Scaled(const ReadingLabel& l, double raw) { return raw * l.scale; }

// Decimals a label's scale gives (0.1: 1, 1: 0, 0.25: 2).
int LabelDecimals(double scale);
// `v` with `decimals` digits after the point; halves round away from zero,
// as on paper and in the page (984.25 is "984.3"), not to even; never "-0.0".
std::string FixedText(double v, int decimals);
// A raw reading in the label's unit and decimals: "156.6 ℃" (1566 at 0.1),
// "157.0 ℃" (1570); the number alone when the label has no unit.
std::string ShownText(const ReadingLabel& l, double raw);

}  // namespace torvane

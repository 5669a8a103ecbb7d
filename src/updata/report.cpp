/*
 * Builds the running record of a shift or of whole days and writes it as JSON or CSV. Shift
 * starts, as minutes after midnight, turn a date and shift number into a half-open span of unix
 * seconds; BuildReport then gathers hourly readings, energy and events for that span. Every
 * per-hour vector has one slot per entry of the report's hours, and an hour without data is an
 * empty slot rather than a missing one. The two writers depend on that alignment, and both take
 * event wording from DescribeEvent.
 */
#include "updata/report.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "config/ini_file.h"
#include "funcs/csv.h"
#include "funcs/text.h"
#include "platform/time_parts.h"
#include "tx485/rtd.h"
#include "updata/event_text.h"

namespace torvane {

namespace {

// Minutes after midnight, in working order rather than sorted: the 0 comes last, so the third
// shift begins at the midnight that ends the named day.
const std::vector<int> kDefaultShifts = {8 * 60, 16 * 60, 0};

long OffsetAt(int64_t t) {
  std::tm tm{};
  long off = 0;
  platform::LocalTimeParts(static_cast<std::time_t>(t), &tm, &off);
  return off;
}

// The unix time of a local wall time given as seconds since 1970 on the wall.
int64_t FromLocal(int64_t wall) {
  // The wall time is not an instant yet, so the first offset may be read on the wrong side of a
  // clock change; the second line reads it again at the estimate. At a steady UTC+8, wall 28800
  // gives 0 both times.
  int64_t t = wall - OffsetAt(wall);
  return wall - OffsetAt(t);
}

std::string LocalText(int64_t t, const char* format) {
  std::tm tm{};
  long off = 0;
  platform::LocalTimeParts(static_cast<std::time_t>(t), &tm, &off);
  char buf[64];
  // strftime returns 0 when the text does not fit in `buf`, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string Hhmm(int minutes) {
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

std::string OptFixed(const std::optional<double>& v, int decimals, const char* none) {
  return v ? FixedText(*v, decimals) : std::string(none);
}

const ReadingLabel* LabelOf(const LabelTable& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? nullptr : &it->second;
}

constexpr int kEnergyDecimals = 1;

}  // namespace

std::optional<std::vector<int>> ParseShifts(std::string_view text, std::string* problem) {
  std::vector<int> out;
  for (const std::string& part : Split(text, ',')) {
    const std::string t = Trim(part);
    int h = -1, m = -1;
    const size_t colon = t.find(':');
    // One or two characters before the colon and exactly two after it: "8:00" (colon at 1, size 4)
    // and "08:00" pass, "08:0" does not.
    if (colon != std::string::npos && colon >= 1 && colon <= 2 && t.size() == colon + 3) {
      std::optional<int32_t> hv = ParseDecimalInt32(t.substr(0, colon));
      std::optional<int32_t> mv = ParseDecimalInt32(t.substr(colon + 1));
      if (hv && mv) h = *hv, m = *mv;
    }
    if (h < 0 || h > 23 || m < 0 || m > 59) {
      if (problem) *problem = "班次开始时间应为 HH:MM：" + t;
      return std::nullopt;
    }
    // Compared as minutes, so "8:00" and "08:00" are the same start. ReportPeriodOf would place
    // the second of two equal starts a full day later.
    if (std::find(out.begin(), out.end(), h * 60 + m) != out.end()) {
      if (problem) *problem = "班次开始时间重复：" + t;
      return std::nullopt;
    }
    out.push_back(h * 60 + m);
  }
  if (out.empty()) {
    if (problem) *problem = "没有班次";
    return std::nullopt;
  }
  return out;
}

std::vector<int> ShiftsFromIni(const IniFile& ini, std::vector<std::string>* problems) {
  if (!ini.HasKey("common", "shifts")) return kDefaultShifts;
  const std::string text = ini.Get("common", "shifts");
  std::string why;
  std::optional<std::vector<int>> s = ParseShifts(text, &why);
  if (!s) {
    if (problems) problems->push_back("shifts " + why + "（用 08:00, 16:00, 00:00）");
    return kDefaultShifts;
  }
  return *s;
}

std::optional<ReportPeriod> ReportPeriodOf(std::string_view date, int shift, int days,
                                           const std::vector<int>& shifts, std::string* problem) {
  auto fail = [&](std::string why) -> std::optional<ReportPeriod> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  const std::string d = Trim(date);
  std::optional<int32_t> y, mo, da;
  if (d.size() == 10 && d[4] == '-' && d[7] == '-') {
    y = ParseDecimalInt32(d.substr(0, 4));
    mo = ParseDecimalInt32(d.substr(5, 2));
    da = ParseDecimalInt32(d.substr(8, 2));
  }
  if (!y || !mo || !da || *y < 1970 || *y > 2200 || *mo < 1 || *mo > 12 || *da < 1 || *da > 31) {
    return fail("日期应为 YYYY-MM-DD：" + d);
  }
  const int64_t day = DaysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*da));
  // A day past the month's end (02-30) is refused, not carried over.
  const int64_t next = DaysFromCivil(*mo == 12 ? *y + 1 : *y, *mo == 12 ? 1 : *mo + 1, 1);
  if (day >= next) return fail("日期应为 YYYY-MM-DD：" + d);
  if (days < 1 || days > kMaxReportDays)
    return fail(fmt::format("天数应为1到{}：{}", kMaxReportDays, days));
  ReportPeriod p;
  // Shift 0 means whole days. Both midnights are converted on their own, so a day with a clock
  // change may last 23 or 25 hours.
  if (shift == 0) {
    p.from = FromLocal(day * 86400);
    p.to = FromLocal((day + days) * 86400);
    p.title = days == 1 ? d : fmt::format("{} 起 {} 天", d, days);
    return p;
  }
  if (shift < 1 || static_cast<size_t>(shift) > shifts.size()) {
    return fail(fmt::format("班次应为1到{}：{}", shifts.size(), shift));
  }
  // Each start after the one before it; one not after it is on the next day.
  int64_t wall = day * 86400 + shifts[0] * 60;
  std::vector<int64_t> starts = {wall};
  // Yields one start more than there are shifts, wrapping to the first, so that each shift ends
  // where the next begins. With 480, 960, 0 the loop gives 16:00, then 00:00 and 08:00 of the next
  // day; shift 3 is therefore the night after the named date. A single shift meets its own start
  // again and lasts 24 hours.
  for (size_t i = 1; i <= shifts.size(); ++i) {
    const int m = shifts[i % shifts.size()];
    int64_t t = (wall / 86400) * 86400 + m * 60;
    if (t <= wall) t += 86400;
    starts.push_back(t);
    wall = t;
  }
  const size_t i = static_cast<size_t>(shift - 1);
  // Converted only now: the steps above are in wall time, so shift starts keep their clock times
  // across a clock change.
  p.from = FromLocal(starts[i]);
  p.to = FromLocal(starts[i + 1]);
  p.title = fmt::format("{} 第{}班 {}–{}", d, shift, Hhmm(shifts[i]),
                        Hhmm(shifts[(i + 1) % shifts.size()]));
  return p;
}

ShiftReport BuildReport(HistoryStore& history, const std::vector<std::string>& files,
                        const LabelTable& labels, const std::vector<ReportBoiler>& boilers,
                        const ReportPeriod& period, const EventLog* events) {
  ShiftReport r;
  r.period = period;
  // Rounded up so that a last part hour gets its own slot: 28800 seconds give 8, 30600 give 9.
  // Slots count from the period's start, not from full clock hours.
  const int64_t n = std::max<int64_t>(1, (period.to - period.from + 3599) / 3600);
  for (int64_t h = 0; h < n; ++h) r.hours.push_back(period.from + h * 3600);

  // One pass over the files for every boiler's items and power.
  std::vector<std::string> keys;
  for (const ReportBoiler& b : boilers) {
    // The underscore keeps a boiler "l1" from taking the keys of an "l10".
    const std::string prefix = b.code + "_";
    const size_t first = keys.size();
    for (const auto& [key, l] : labels) {
      if (!StartsWith(key, prefix) || l.label.empty()) continue;
      const std::string rest = key.substr(prefix.size());
      if (std::find(b.drives.begin(), b.drives.end(), rest) != b.drives.end()) continue;
      keys.push_back(key);
    }
    // Items in the order the engineer wrote their [labels] lines.
    std::stable_sort(keys.begin() + static_cast<std::ptrdiff_t>(first), keys.end(),
                     [&](const std::string& x, const std::string& y) {
                       return labels.find(x)->second.order < labels.find(y)->second.order;
                     });
    // Energy needs the power series even when it has no label; the search keeps a labelled one
    // from being queried twice. Without a label it stays out of the items below.
    const std::string power = prefix + "sc_gl";
    if (std::find(keys.begin(), keys.end(), power) == keys.end()) keys.push_back(power);
  }
  HistoryResult h = history.Query(files, keys, period.from, period.to, 3600);
  auto seriesOf = [&](const std::string& key) -> const std::vector<std::optional<HistoryBucket>>* {
    for (const auto& s : h.series)
      if (s.first == key) return &s.second;
    return nullptr;
  };

  for (const ReportBoiler& b : boilers) {
    BoilerReport br;
    br.boiler = b;
    const std::string prefix = b.code + "_";
    for (const std::string& key : keys) {
      if (!StartsWith(key, prefix)) continue;
      const ReadingLabel* l = LabelOf(labels, key);
      if (!l || l->label.empty()) continue;
      const auto* s = seriesOf(key);
      ReportItem item{key, l->label, l->unit, LabelDecimals(l->scale), {}, {}, {}, {}};
      double sum = 0;
      int64_t count = 0;
      for (int64_t i = 0; i < n; ++i) {
        // Index i stands for hour i only while buckets are 3600 seconds wide. With another step,
        // or a series that ends early, the hour is treated as missing.
        const std::optional<HistoryBucket>* bk =
            s && h.step == 3600 && static_cast<size_t>(i) < s->size()
                ? &(*s)[static_cast<size_t>(i)]
                : nullptr;
        if (!bk || !*bk) {
          item.hours.push_back(std::nullopt);
          continue;
        }
        const HistoryBucket& v = **bk;
        // The hourly figure is the last reading of the hour, not its average.
        item.hours.push_back(Scaled(*l, v.last));
        const double lo = Scaled(*l, std::min(v.min, v.max)),
                     hi = Scaled(*l, std::max(v.min, v.max));
        const double a = std::min(lo, hi),
                     z = std::max(lo, hi);  // a negative scale turns them round
        item.min = item.min ? std::min(*item.min, a) : a;
        item.max = item.max ? std::max(*item.max, z) : z;
        // Summing readings and counts weights each hour by its readings: 60 readings of 10 and 30
        // of 40 give 1800 / 90 = 20, where averaging the two hours would give 25.
        sum += Scaled(*l, v.sum);
        count += v.count;
      }
      if (count > 0) item.mean = sum / static_cast<double>(count);
      br.items.push_back(std::move(item));
    }
    const auto* power = seriesOf(prefix + "sc_gl");
    for (int64_t i = 0; i < n; ++i) {
      const std::optional<HistoryBucket>* bk =
          power && h.step == 3600 && static_cast<size_t>(i) < power->size()
              ? &(*power)[static_cast<size_t>(i)]
              : nullptr;
      if (!bk || !*bk) {
        br.energy.push_back(std::nullopt);
        continue;
      }
      // Sixty snapshots of 120 kW sum to 7200, which is 120 kWh. Minutes without a snapshot add
      // nothing. The stored sum is used without the label's scale.
      const double kwh = (*bk)->sum / 60;  // each snapshot's kW for one minute
      br.energy.push_back(kwh);
      br.energyTotal += kwh;
    }
    r.boilers.push_back(std::move(br));
  }
  if (events) {
    const auto at = [](int64_t s) { return Clock::WallTime(std::chrono::seconds(s)); };
    // [from, to): a line stamped at `to` belongs to the next period.
    for (EventRecord& e : events->Read(at(period.from), at(period.to - 1))) {
      if (e.event == "alarm" || e.event == "cmd") r.events.push_back(std::move(e));
    }
  }
  return r;
}

std::string EventValueText(const EventRecord& e, const LabelTable& labels) {
  if (e.value.empty()) return e.value;
  std::optional<int32_t> v = ParseDecimalInt32(e.value);
  if (!v) return e.value;
  // Drive frequencies are recorded in hundredths of a hertz: 4550 becomes 45.50 Hz.
  if (e.event == "cmd" && (e.action == "sdpl" || e.action == "sxpl" || e.action == "xxpl")) {
    return FixedText(*v / 100.0, 2) + " Hz";
  }
  // Tested before the label lookup, so a warning flag reads as a word even when it has a label: 0
  // is normal, anything else an alarm.
  if (e.event == "alarm" && EndsWith(e.target, "_warning")) return *v ? "报警" : "正常";
  if (e.event == "alarm") {
    if (const ReadingLabel* l = LabelOf(labels, e.target)) {
      return FixedText(Scaled(*l, *v), LabelDecimals(l->scale)) +
             (l->unit.empty() ? "" : " " + l->unit);
    }
  }
  return e.value;
}

namespace {

// JSON has no empty number, so a missing value is written as null and array positions still match
// the hours.
void JsonNumber(std::string& out, const std::optional<double>& v, int decimals) {
  out += v ? FixedText(*v, decimals) : "null";
}

}  // namespace

std::string ReportJson(const ShiftReport& r, const LabelTable& labels) {
  std::string out = fmt::format("{{\"from\":{},\"to\":{},\"title\":", r.period.from, r.period.to);
  AppendJsonString(out, r.period.title);
  out += ",\"hours\":[";
  for (size_t i = 0; i < r.hours.size(); ++i) out += (i ? "," : "") + std::to_string(r.hours[i]);
  out += "],\"boilers\":[";
  for (size_t bi = 0; bi < r.boilers.size(); ++bi) {
    const BoilerReport& b = r.boilers[bi];
    if (bi) out += ",";
    out += fmt::format("{{\"addr\":{},\"code\":", b.boiler.addr);
    AppendJsonString(out, b.boiler.code);
    out += ",\"items\":[";
    for (size_t ii = 0; ii < b.items.size(); ++ii) {
      const ReportItem& it = b.items[ii];
      if (ii) out += ",";
      out += "{\"key\":";
      AppendJsonString(out, it.key);
      out += ",\"label\":";
      AppendJsonString(out, it.label);
      out += ",\"unit\":";
      AppendJsonString(out, it.unit);
      out += fmt::format(",\"decimals\":{},\"hours\":[", it.decimals);
      for (size_t i = 0; i < it.hours.size(); ++i) {
        if (i) out += ",";
        JsonNumber(out, it.hours[i], it.decimals);
      }
      out += "],\"min\":";
      JsonNumber(out, it.min, it.decimals);
      out += ",\"max\":";
      JsonNumber(out, it.max, it.decimals);
      out += ",\"mean\":";
      JsonNumber(out, it.mean, it.decimals);
      out += "}";
    }
    out += "],\"energy\":[";
    for (size_t i = 0; i < b.energy.size(); ++i) {
      if (i) out += ",";
      JsonNumber(out, b.energy[i], kEnergyDecimals);
    }
    out += "],\"energyTotal\":" + FixedText(b.energyTotal, kEnergyDecimals) + "}";
  }
  out += "],\"events\":[";
  for (size_t i = 0; i < r.events.size(); ++i) {
    const EventRecord& e = r.events[i];
    if (i) out += ",";
    out += "{\"time\":";
    AppendJsonString(out, e.time);
    // Each event carries both its recorded fields and their readable wording; the names are fixed
    // literals, so only the values are escaped.
    const EventText t = DescribeEvent(e, labels);
    for (const auto& [name, value] :
         {std::pair{"event", e.event}, std::pair{"source", e.source}, std::pair{"target", e.target},
          std::pair{"action", e.action}, std::pair{"value", e.value}, std::pair{"result", e.result},
          std::pair{"targetText", t.target}, std::pair{"actionText", t.action},
          std::pair{"valueText", t.value}, std::pair{"resultText", t.result},
          std::pair{"detail", t.detail}}) {
      out += fmt::format(",\"{}\":", name);
      AppendJsonString(out, value);
    }
    out += "}";
  }
  return out + "]}";
}

std::string ReportCsv(const ShiftReport& r, const LabelTable& labels) {
  // UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of the Chinese
  // text.
  std::string out = "\xEF\xBB\xBF";
  auto row = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ",";
      out += CsvField(fields[i]);
    }
    out += "\r\n";
  };
  row({"运行记录", r.period.title, LocalText(r.period.from, "%Y-%m-%d %H:%M"),
       LocalText(r.period.to, "%Y-%m-%d %H:%M")});
  for (const BoilerReport& b : r.boilers) {
    out += "\r\n";
    row({fmt::format("{}#锅炉", b.boiler.addr)});
    std::vector<std::string> head = {"时间"};
    for (const ReportItem& it : b.items)
      head.push_back(it.unit.empty() ? it.label : it.label + " (" + it.unit + ")");
    head.push_back("能量 (kWh)");
    row(head);
    for (size_t h = 0; h < r.hours.size(); ++h) {
      // Beyond 24 hours a clock time alone would repeat, so the date is added.
      std::vector<std::string> f = {
          LocalText(r.hours[h], r.hours.size() > 24 ? "%Y-%m-%d %H:%M" : "%H:%M")};
      for (const ReportItem& it : b.items) f.push_back(OptFixed(it.hours[h], it.decimals, ""));
      f.push_back(OptFixed(b.energy[h], kEnergyDecimals, ""));
      row(f);
    }
    // Pointers to members let one loop write the three summary rows. The blank at the end fills
    // the energy column, which has only a total.
    for (const auto& [name, pick] :
         {std::pair{"最小", &ReportItem::min}, std::pair{"最大", &ReportItem::max},
          std::pair{"平均", &ReportItem::mean}}) {
      std::vector<std::string> f = {name};
      for (const ReportItem& it : b.items) f.push_back(OptFixed(it.*pick, it.decimals, ""));
      f.push_back("");
      row(f);
    }
    // One heading plus a blank under each item; the energy total then lands in the last column.
    // Three items give four cells here and the total as the fifth.
    std::vector<std::string> total(b.items.size() + 1, "");
    total[0] = "合计";
    total.push_back(FixedText(b.energyTotal, kEnergyDecimals));
    row(total);
  }
  out += "\r\n";
  row({"报警与操作"});
  row({"时间", "锅炉", "来源", "对象", "动作", "值", "结果"});
  for (const EventRecord& e : r.events) {
    const std::string code = BoilerCodeOf(e.target);
    const EventText t = DescribeEvent(e, labels);
    // The source stays as recorded, while target, action, value and result use the readable
    // wording. A target that yields no boiler code leaves that cell empty.
    row({e.time, code.empty() ? "" : BoilerName(labels, code),
         e.source, t.target, t.action, t.value, t.result});
  }
  return out;
}

}  // namespace torvane

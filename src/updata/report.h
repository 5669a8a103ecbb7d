// The shift log sheet: for a day or one shift, per boiler the hourly
// readings of its labelled items from the minute snapshots, the energy of
// each hour and of the whole period, each item's minimum, maximum and mean,
// and the alarms and drive commands of the period from the event log.
//
// Shifts are the [common] key `shifts`, their start times in the order of
// the working day ("08:00, 16:00, 00:00": the first shift from 08:00 to
// 16:00, the second to 00:00, the third from 00:00 of the next day to 08:00);
// a start not after the one before it falls on the next day.
//
// Hour rows begin at the period's start; the reading of an hour is the last
// snapshot value within it, in the label's unit and decimals. The energy of
// an hour counts each snapshot's power (l<N>_sc_gl, kW) for one minute: a
// minute without a snapshot counts nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/labels.h"
#include "updata/event_log.h"
#include "updata/history.h"

namespace torvane {

class IniFile;

// The longest report: 31 days.
inline constexpr int kMaxReportDays = 31;

// Shift starts in minutes after midnight, in the order written; none when
// the text does not read (the reason in `problem`).
std::optional<std::vector<int>> ParseShifts(std::string_view text, std::string* problem = nullptr);
// [common] shifts, or 08:00, 16:00, 00:00 when absent or not readable (then
// named in `problems`).
std::vector<int> ShiftsFromIni(const IniFile& ini, std::vector<std::string>* problems);

struct ReportPeriod {
  int64_t from = 0, to = 0;  // unix seconds, [from, to)
  std::string title;         // "2026-12-15" or "2026-12-15 第1班 08:00–16:00"
};

// The local day `date` ("YYYY-MM-DD") and `days` - 1 after it (shift 0), or
// shift `shift` (1-based) of that day; none with the reason in `problem`.
std::optional<ReportPeriod> ReportPeriodOf(std::string_view date, int shift, int days,
                                           const std::vector<int>& shifts, std::string* problem);

struct ReportBoiler {
  std::string code;  // "l1"
  int addr = 0;
  std::vector<std::string> drives;  // drive codes: their labels are no readings
};

struct ReportItem {
  std::string key, label, unit;
  int decimals = 0;
  std::vector<std::optional<double>> hours;  // in the label's unit; none: no snapshot
  std::optional<double> min, max, mean;
};

struct BoilerReport {
  ReportBoiler boiler;
  std::vector<ReportItem> items;
  std::vector<std::optional<double>> energy;  // kWh per hour; none: no power read
  double energyTotal = 0;                     // kWh
};

struct ShiftReport {
  ReportPeriod period;
  std::vector<int64_t> hours;  // each row's start
  std::vector<BoilerReport> boilers;
  std::vector<EventRecord> events;  // alarms and drive commands, oldest first
};


ShiftReport BuildReport(HistoryStore& history, const std::vector<std::string>& files,
                        const LabelTable& labels, const std::vector<ReportBoiler>& boilers,
                        const ReportPeriod& period, const EventLog* events);

// An event's value as the operator reads it: frequencies in Hz (the boards
// count 0.01 Hz), a reading through its label and unit, a drive's alarm bit
// as 报警/正常.
std::string EventValueText(const EventRecord& e, const LabelTable& labels);

std::string ReportJson(const ShiftReport& r, const LabelTable& labels);
// UTF-8 with a byte order mark (spreadsheets read the Chinese text then).
std::string ReportCsv(const ShiftReport& r, const LabelTable& labels);

}  // namespace torvane

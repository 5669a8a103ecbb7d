/*
 * Builds one CSV line from the clock's time and the quoted fields; CanKeep passes just its size to
 * the held appender, while Append passes the line itself.
 */
#include "updata/drive_log.h"

#include <utility>

#include "funcs/csv.h"

namespace torvane {

DriveLog::DriveLog(std::string file, Clock& clock, ErrLog& err, std::chrono::nanoseconds retry,
                   HeldLimits limits)
    : file_(std::move(file)), clock_(clock), held_(err, retry, limits) {}

bool DriveLog::CanKeep(const std::string& gldm, const std::string& sbdm,
                       const std::vector<std::string>& infos) {
  // The whole line is built so that quoting and the line end count; the stamp has a fixed width,
  // so Append's later time leaves the size unchanged.
  return held_.CanKeep(Line(gldm, sbdm, infos).size());
}

bool DriveLog::Append(const std::string& gldm, const std::string& sbdm,
                      const std::vector<std::string>& infos) {
  return held_.Append(file_, Line(gldm, sbdm, infos));
}

std::string DriveLog::Line(const std::string& gldm, const std::string& sbdm,
                           const std::vector<std::string>& infos) const {
  std::string line = FormatDateTime(clock_.Now()) + "," + CsvField(gldm) + "," + CsvField(sbdm);
  for (const std::string& i : infos) {
    line += ',';
    line += CsvField(i);
  }
  line += "\n";
  return line;
}

}  // namespace torvane

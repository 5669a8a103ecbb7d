#include "updata/drive_log.h"

#include <utility>

#include "funcs/csv.h"

namespace torvane {

DriveLog::DriveLog(std::string file, Clock& clock, ErrLog& err, std::chrono::nanoseconds retry)
    : file_(std::move(file)), clock_(clock), held_(err, retry) {}

bool DriveLog::Append(const std::string& gldm, const std::string& sbdm,
                      const std::vector<std::string>& infos) {
  std::string line = FormatDateTime(clock_.Now()) + "," + CsvField(gldm) + "," + CsvField(sbdm);
  for (const std::string& i : infos) {
    line += ',';
    line += CsvField(i);
  }
  line += "\n";
  return held_.Append(file_, std::move(line));
}

}  // namespace torvane

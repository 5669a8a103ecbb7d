#include "updata/drive_log.h"

#include <utility>

#include "funcs/append_file.h"
#include "funcs/clock.h"
#include "funcs/csv.h"
#include "tx485/logs.h"

namespace torvane {

namespace {

// Records of the drive-control log wait here while the file cannot be written.
HeldAppender& HeldDriveRecords() {
  static HeldAppender* held = new HeldAppender(logErr);  // used until the process ends
  return *held;
}

}  // namespace

bool AppendDriveRecord(const std::string& file, const std::string& gldm, const std::string& sbdm,
                       const std::vector<std::string>& infos) {
  std::string line =
      FormatDateTime(Clock::Real()->Now()) + "," + CsvField(gldm) + "," + CsvField(sbdm);
  for (const std::string& i : infos) {
    line += ',';
    line += CsvField(i);
  }
  line += "\n";
  return HeldDriveRecords().Append(file, std::move(line));
}

}  // namespace torvane

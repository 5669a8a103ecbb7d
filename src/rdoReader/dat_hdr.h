// The decoding-header generator start mode.
#pragma once

#include <string>

namespace torvane {

// Reads the sheet "固定读回复" of the workbook at `xfile` and prints the
// decoding headers per board address. Ends the process with status 1 when the
// workbook cannot be read.
void ParseDatHdr(const std::string& xfile);

}  // namespace torvane

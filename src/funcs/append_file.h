// Appends to history files.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

// Writes all of `data` to `fd`, continuing after short writes and EINTR.
// Returns 0, or the errno of the failed write.
int WriteFully(int fd, std::string_view data);

// Appends `dat` to `file` in one write, creating the file when missing
// (rw-r--r--). Failures are written to the error log ("打开文件失败：" or
// "写文件失败：" with the path and the error text) and not reported.
void AppendFile(const std::string& file, std::string_view dat);

}  // namespace torvane

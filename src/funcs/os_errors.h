// The operating system's error texts an operator meets most (a port or file
// that is not there, no access, a full disk, a refused or silent peer), in
// Chinese. One table for every place that shows such a text; what it does
// not know stays as the system wrote it.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

// `text` with each known English error phrase (POSIX strerror and Windows
// FormatMessage wording, any letter case) replaced by its Chinese words:
// "open COM3: No such file or directory" → "open COM3: 文件或设备不存在".
std::string TranslateOsErrors(std::string_view text);

// Whether `text` holds a phrase of the table.
bool HasOsError(std::string_view text);

}  // namespace torvane

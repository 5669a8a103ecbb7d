// A small file written whole: a copy beside it ("<path>.new", readable by its
// owner only where the system has such modes), synced, renamed over it, the
// folder synced. A kill at any step leaves the old file or the new one.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

// Empty when written; otherwise what failed, naming the file and the
// system's reason ("<path>.new: No space left on device").
std::string ReplaceFile(const std::string& path, std::string_view text);

}  // namespace torvane

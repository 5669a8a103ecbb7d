// The process's console.
#pragma once

namespace torvane::platform {

// Makes the console show the program's UTF-8 text (operator messages are
// Chinese). Nothing to do where terminals take UTF-8 as it is.
void PrepareConsole();

}  // namespace torvane::platform

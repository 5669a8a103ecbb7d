// The Windows console shows bytes in its own code page: switch it to UTF-8.
// Standard output and error are binary, so that the program writes the same
// bytes as on Linux (no "\r" added before each "\n"; the console shows a
// bare "\n" as a line end).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console.h"

namespace torvane::platform {

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace torvane::platform

#include "funcs/process_exit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/service.h"

namespace torvane {

void ExitProcess(int status) {
  platform::NoteProcessEnd(status);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace torvane

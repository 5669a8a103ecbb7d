#include "funcs/process_exit.h"

#include <cstdio>
#include <cstdlib>

namespace torvane {

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace torvane

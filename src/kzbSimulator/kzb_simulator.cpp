#include "kzbSimulator/kzb_simulator.h"

#include <cstdio>
#include <cstdlib>

namespace torvane {

void StartKzbSimulator() {
  std::fputs("torvane: the control-board simulator is not available in this build\n", stderr);
  std::exit(1);
}

}  // namespace torvane

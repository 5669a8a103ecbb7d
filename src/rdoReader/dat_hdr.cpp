#include "rdoReader/dat_hdr.h"

#include <cstdio>
#include <cstdlib>

namespace torvane {

void ParseDatHdr(const std::string&) {
  std::fputs("torvane: the decoding-header generator is not available in this build\n", stderr);
  std::exit(1);
}

}  // namespace torvane

// Boilers: one GuoLu per control board on the bus, in the order of the
// addresses of the start-485 setting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvane {

struct GuoLu {
  uint8_t addr = 0;
  std::string code;  // "l" and the decimal address

  const std::string& String() const { return code; }
};

// Filled once by the start of master mode, read afterwards without a lock.
extern std::vector<std::shared_ptr<GuoLu>> glList;

// The boiler list is complete: tasks that need it (snapshots, the HTTP
// redirect) wait for this.
void MarkGlListReady();
void WaitGlListReady();
bool GlListReady();

}  // namespace torvane

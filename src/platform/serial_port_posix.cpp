#include <cstdlib>

#include "platform/serial_port.h"

namespace torvane {

std::string SerialDevicePath(const std::string& name) {
  if (name.size() > 3 && name.compare(0, 3, "COM") == 0) {
    std::string env = "TORVANE_" + name;
    if (const char* dev = std::getenv(env.c_str()); dev && *dev) return dev;
    return "/dev/ttyS" + std::to_string(std::atoi(name.c_str() + 3) - 1);
  }
  return name;
}

ErrorRef OpenSerialPort(const SerialConfig&, std::unique_ptr<SerialPort>*) {
  return MakeError("serial ports are not available in this build");
}

}  // namespace torvane

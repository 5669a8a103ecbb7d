// The serial port as the bus master and the simulator need it: 9600 baud,
// 8N1, no flow control, DTR on, exclusive use, and reads with a total timeout.
//
// On POSIX a port name "COMn" opens the device named by the environment
// variable TORVANE_COMn when set, else /dev/ttyS<n-1>; any other name is
// opened as a device path. On Windows "COMn" opens \\.\COMn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "funcs/error.h"

namespace torvane {

struct SerialConfig {
  std::string name;  // "COM3"
  int baud = 9600;
  std::chrono::milliseconds read_timeout{40};
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Writes all of `data`. A serial line without flow control always drains,
  // so a write only waits for the bytes to go out; a line that stops taking
  // bytes altogether (a stalled pseudo-terminal) fails after one second plus
  // the time the bytes need at the configured speed.
  virtual ErrorRef Write(const uint8_t* data, size_t size) = 0;
  // Reads until `size` bytes have arrived or the read timeout has passed since
  // the call began; returns the count, possibly 0 (not an error). A hang-up or
  // I/O failure of the port is an error, never "no data"; `got` then still
  // holds the bytes that came before it.
  virtual ErrorRef Read(uint8_t* buf, size_t size, size_t* got) = 0;
  // Releases the port; Read and Write fail afterwards. Safe to call twice.
  virtual void Close() = 0;
};

// Opens a port by name with the given settings.
ErrorRef OpenSerialPort(const SerialConfig& cfg, std::unique_ptr<SerialPort>* port);

// The device that a port name maps to on this platform.
std::string SerialDevicePath(const std::string& name);

}  // namespace torvane

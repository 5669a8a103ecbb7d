// The serial port as the bus master and the simulator need it: 9600 baud,
// 8N1, no flow control, DTR on, exclusive use, and reads with a total timeout.
//
// Port names are "COM1" to "COM255" (IsComPortName). On POSIX a port name
// "COMn" opens the device named by the environment variable TORVANE_COMn when
// set, else /dev/ttyS<n-1>; an absolute path is opened as the device itself.
// On Windows "COMn" opens \\.\COMn. Any other name is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace torvane {

// The number n of a serial port name "COMn", for n from 1 to 255 written in
// decimal without leading zeros ("COM1" ... "COM255"); nothing for any other
// text ("COM0", "COM256", "COM01", "COM4294967297", "com3"). Every option and
// setting that names a port is checked with this; an option that accepts
// lower case ("com3:1") upper-cases its text first.
constexpr std::optional<int> ComPortNumber(std::string_view name) {
  if (name.size() < 4 || name.size() > 6 || name.substr(0, 3) != "COM") return std::nullopt;
  std::string_view digits = name.substr(3);
  if (digits[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 255) return std::nullopt;
  return n;
}

constexpr bool IsComPortName(std::string_view name) {
  return ComPortNumber(name).has_value();
}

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
  // Discards whatever input is waiting on the receive side, without waiting
  // for more; the bytes that were taken are appended to `discarded`.
  virtual ErrorRef PurgeInput(std::vector<uint8_t>* discarded) = 0;
  // Releases the port; Read and Write fail afterwards. Safe to call twice.
  virtual void Close() = 0;
};

// Why a port did not open, as an operator is told.
enum class PortProblem { kNone, kNotFound, kInUse, kAccessDenied, kOther };

// Opens a port by name with the given settings; on failure `problem`, when
// given, says why.
ErrorRef OpenSerialPort(const SerialConfig& cfg, std::unique_ptr<SerialPort>* port,
                        PortProblem* problem = nullptr);

// The device that a port name maps to on this platform; empty for a name
// that is refused.
std::string SerialDevicePath(const std::string& name);

}  // namespace torvane

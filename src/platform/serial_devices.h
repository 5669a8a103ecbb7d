// Device paths that the site's configuration gives to port names
// ([serial] COM3 = /dev/serial/by-id/usb-FTDI_...-if00-port0): a USB adapter
// keeps its name when it comes back as another /dev/ttyUSBn after a replug.
// A mapped name takes precedence over every other rule of the platform
// (TORVANE_COMn, /dev/ttyS<n-1>, \\.\COMn). Set once at start, before any
// port is opened; read by every open afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/mutex.h"

namespace torvane::platform {

namespace internal {
struct SerialDeviceTable {
  Mutex mu;
  std::map<std::string, std::string> byName GUARDED_BY(mu);
};
inline SerialDeviceTable& SerialDevices() {
  static SerialDeviceTable* table = new SerialDeviceTable;  // used until the process ends
  return *table;
}
}  // namespace internal

// Replaces the mapping: port name ("COM3") to device path.
inline void SetSerialDeviceMap(std::map<std::string, std::string> byName) {
  internal::SerialDeviceTable& t = internal::SerialDevices();
  MutexLock lock(t.mu);
  t.byName = std::move(byName);
}

// The device mapped to `name`, if any.
inline std::optional<std::string> MappedSerialDevice(const std::string& name) {
  internal::SerialDeviceTable& t = internal::SerialDevices();
  MutexLock lock(t.mu);
  auto it = t.byName.find(name);
  if (it == t.byName.end()) return std::nullopt;
  return it->second;
}

}  // namespace torvane::platform

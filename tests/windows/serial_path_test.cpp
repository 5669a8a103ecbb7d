// Windows names every COM port through the device namespace, so that ports
// above COM9 open as well as COM1 to COM9.
#include <gtest/gtest.h>

#include "platform/serial_port.h"

namespace torvane {
namespace {

TEST(SerialDevicePath, EveryComPortThroughTheDeviceNamespace) {
  const char* cases[][2] = {
      {"COM1", "\\\\.\\COM1"},
      {"COM9", "\\\\.\\COM9"},
      {"COM10", "\\\\.\\COM10"},
      {"COM12", "\\\\.\\COM12"},
      {"COM255", "\\\\.\\COM255"},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialDevicePath(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace torvane

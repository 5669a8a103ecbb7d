#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "funcs/text.h"
#include "platform/serial_port.h"
#include "support/pty_board.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::ByteVec;
using testing::FromHex;
using testing::PtyPair;

std::unique_ptr<SerialPort> OpenPath(const std::string& path, std::chrono::milliseconds timeout) {
  SerialConfig cfg;
  cfg.name = path;
  cfg.read_timeout = timeout;
  std::unique_ptr<SerialPort> port;
  ErrorRef err = OpenSerialPort(cfg, &port);
  EXPECT_EQ(err, nullptr) << err;
  return port;
}

long ElapsedMs(steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - since).count());
}

TEST(SerialDevicePath, ComNamesMapToEnvironmentOrTtyS) {
  ::unsetenv("TORVANE_COM4");
  EXPECT_EQ(SerialDevicePath("COM4"), "/dev/ttyS3");
  EXPECT_EQ(SerialDevicePath("COM1"), "/dev/ttyS0");
  ::setenv("TORVANE_COM4", "/dev/pts/77", 1);
  EXPECT_EQ(SerialDevicePath("COM4"), "/dev/pts/77");
  ::setenv("TORVANE_COM4", "", 1);  // empty: as if unset
  EXPECT_EQ(SerialDevicePath("COM4"), "/dev/ttyS3");
  ::unsetenv("TORVANE_COM4");
  EXPECT_EQ(SerialDevicePath("COM255"), "/dev/ttyS254");
  EXPECT_EQ(SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

TEST(SerialDevicePath, PortNamesOutsideCom1ToCom255AreRefused) {
  struct Case {
    const char* name;
    std::optional<int> number;
  } cases[] = {
      {"COM1", 1},   {"COM9", 9},    {"COM10", 10},  {"COM255", 255},
      {"COM0", {}},  {"COM256", {}}, {"COM01", {}},  {"COM4294967297", {}},
      {"COM-1", {}}, {"COM", {}},    {"COM1 ", {}},  {"com3", {}},
      {"LPT1", {}},  {"", {}},       {"COM2:1", {}}, {"COM+1", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComPortNumber(c.name), c.number) << c.name;
    EXPECT_EQ(IsComPortName(c.name), c.number.has_value()) << c.name;
    if (c.number) continue;
    // The serial layer maps none of them to a device, not even a wrapped-round one.
    EXPECT_EQ(SerialDevicePath(c.name), "") << c.name;
    SerialConfig cfg;
    cfg.name = c.name;
    std::unique_ptr<SerialPort> port;
    ErrorRef err = OpenSerialPort(cfg, &port);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->message(), std::string("open ") + c.name + ": invalid port name");
    EXPECT_FALSE(port);
  }
}

TEST(SerialPort, ReadsWithATotalTimeout) {
  PtyPair pty;
  auto port = OpenPath(pty.slave_path(), 100ms);
  ASSERT_TRUE(port);
  uint8_t buf[8];
  size_t got = 99;

  // Quiet line: nothing after the whole timeout, and that is not an error.
  auto t0 = steady_clock::now();
  EXPECT_EQ(port->Read(buf, sizeof buf, &got), nullptr);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(ElapsedMs(t0), 100);
  EXPECT_LT(ElapsedMs(t0), 250);

  // A full buffer returns at once.
  pty.Write("0102030405060708");
  t0 = steady_clock::now();
  EXPECT_EQ(port->Read(buf, sizeof buf, &got), nullptr);
  EXPECT_EQ(got, 8u);
  EXPECT_LT(ElapsedMs(t0), 80);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(buf, got)), "0102030405060708");

  // Bytes that trickle in are collected until the timeout ends the read.
  std::thread writer([&] {
    pty.Write("aa");
    std::this_thread::sleep_for(30ms);
    pty.Write("bbcc");
  });
  t0 = steady_clock::now();
  EXPECT_EQ(port->Read(buf, sizeof buf, &got), nullptr);
  writer.join();
  EXPECT_EQ(ToHex(std::span<const uint8_t>(buf, got)), "aabbcc");
  EXPECT_GE(ElapsedMs(t0), 100);
}

// The purge takes what is waiting at once, without waiting for the read
// timeout, and leaves the line empty for the next read.
TEST(SerialPort, PurgeTakesWhatIsWaitingWithoutWaiting) {
  PtyPair pty;
  auto port = OpenPath(pty.slave_path(), 100ms);
  ASSERT_TRUE(port);
  std::vector<uint8_t> gone;
  ASSERT_EQ(port->PurgeInput(&gone), nullptr);  // a quiet line
  EXPECT_TRUE(gone.empty());
  pty.Write("0a0b" + std::string(600, 'e'));  // more than one chunk of the driver
  std::this_thread::sleep_for(20ms);
  auto t0 = steady_clock::now();
  ASSERT_EQ(port->PurgeInput(&gone), nullptr);
  EXPECT_LT(ElapsedMs(t0), 50);
  EXPECT_EQ(ToHex(gone), "0a0b" + std::string(600, 'e'));
  uint8_t buf[8];
  size_t got = 9;
  ASSERT_EQ(port->Read(buf, sizeof buf, &got), nullptr);
  EXPECT_EQ(got, 0u);
}

TEST(SerialPort, RawEightBitLineBothWays) {
  PtyPair pty;
  auto port = OpenPath(pty.slave_path(), 50ms);
  ASSERT_TRUE(port);
  // Line ends, interrupt, XON/XOFF, escape and high bytes pass unchanged and
  // unechoed.
  const std::string bytes = "0a0d03111318137f80ff00041a";
  pty.Write(bytes);
  uint8_t buf[32];
  size_t got = 0;
  ASSERT_EQ(port->Read(buf, bytes.size() / 2, &got), nullptr);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(buf, got)), bytes);

  ByteVec out = FromHex(bytes);
  ASSERT_EQ(port->Write(out.data(), out.size()), nullptr);
  EXPECT_EQ(ToHex(pty.Read(out.size(), 500ms)), bytes);
  EXPECT_TRUE(pty.ReadUntilQuiet(50ms).empty());  // no echo, nothing added
}

TEST(SerialPort, HangUpIsAnErrorNotSilence) {
  PtyPair pty;
  auto port = OpenPath(pty.slave_path(), 1000ms);
  ASSERT_TRUE(port);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    pty.CloseMaster();
  });
  uint8_t buf[4];
  size_t got = 0;
  auto t0 = steady_clock::now();
  ErrorRef err = port->Read(buf, sizeof buf, &got);
  closer.join();
  ASSERT_NE(err, nullptr);
  EXPECT_LT(ElapsedMs(t0), 500);  // at the hang-up, not at the end of the timeout
  EXPECT_NE(port->Read(buf, sizeof buf, &got), nullptr);
  EXPECT_NE(port->Write(buf, 1), nullptr);
}

TEST(SerialPort, ExclusiveUseAndOpenErrors) {
  PtyPair pty;
  auto first = OpenPath(pty.slave_path(), 40ms);
  ASSERT_TRUE(first);
  SerialConfig cfg;
  cfg.name = pty.slave_path();
  std::unique_ptr<SerialPort> second;
  ErrorRef err = OpenSerialPort(cfg, &second);
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(second);
  EXPECT_NE(err->message().find(pty.slave_path()), std::string::npos) << err;

  // Released by Close: the port opens again.
  first->Close();
  err = OpenSerialPort(cfg, &second);
  EXPECT_EQ(err, nullptr) << err;

  testing::TempDir dir;
  testing::WriteFileText(dir.File("plain"), "x");
  cfg.name = dir.File("plain");
  EXPECT_NE(OpenSerialPort(cfg, &second), nullptr);  // not a serial port
  EXPECT_FALSE(second);
  cfg.name = dir.File("missing");
  err = OpenSerialPort(cfg, &second);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("No such file"), std::string::npos) << err;
}

}  // namespace
}  // namespace torvane

// The control-board simulator start mode: plays one control board on a serial
// port and answers a bus master's requests (no CRC checked or sent; only the
// link check looks at the address).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "funcs/clock.h"
#include "funcs/error.h"
#include "funcs/text.h"
#include "platform/serial_port.h"
#include "tx485/logs.h"

namespace torvane {

// Parses a start-kzb value "COMn:addr" (any case; the port COM1 to COM255,
// see IsComPortName). The address keeps its low 8 bits (COM2:257 plays
// address 1). False when the value has another form.
bool ParseKzbArgs(const std::string& text, std::string* port, uint8_t* addr);

class KzbSimulator {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{100};
  static constexpr std::chrono::seconds kOpenRetryPause{2};

  // `console` prints the service lines (time-of-day prefix); `plain` gets the
  // open failure without a prefix.
  KzbSimulator(std::string port, uint8_t addr, DebugLog& console, WriteFn plain = StdoutWriter(),
               Clock* clock = Clock::Real());

  bool Open();
  void Close();
  // Bytes read; on an error the port is closed and 0 is reported.
  size_t Read(std::span<uint8_t> buf, ErrorRef* err);
  // Bytes written; on an error the port is closed and 0 is reported.
  size_t Send(std::span<const uint8_t> buf, ErrorRef* err);
  // Prints the start line, sets the initial state and serves for ever.
  [[noreturn]] void Start();

  // The initial state: limit registers 0x48..0x4e hold 244, 0x50..0x56 255.
  void InitState();
  // One pass of the service loop: open, read one request, answer it.
  void ServeOnce();
  // Request length by function code (2 for a code that is not simulated).
  static size_t RequestLength(uint8_t fc);
  // The reply to a complete request, with its state change applied; none when
  // the request is not answered.
  std::optional<Bytes> Answer(std::span<const uint8_t> req);
  // A stored value; an absent key reads as 0.
  int32_t Value(const std::string& key) const;

  std::string com;  // unused: the port name lives in cfg
  uint8_t addr;
  SerialConfig cfg;
  std::unique_ptr<SerialPort> sp;
  std::map<std::string, int32_t> sxxpl;
  uint8_t yxzt = 0;  // running-state bits
  uint8_t bjzt = 0;  // alarm-state bits

 private:
  DebugLog& console_;
  WriteFn plain_;
  Clock* clock_;
};

// The simulator start mode: parses startMode_KzbSimulatorArgs and serves for
// ever. An invalid value prints "无效参数:start-kzb=<value>" and the option
// usage, and ends the process with status 1.
void StartKzbSimulator();

}  // namespace torvane

// The control-board simulator start mode: plays one control board on a serial
// port and answers a bus master's requests (no CRC checked; none sent unless
// crcReplies; only the link check looks at the address).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "funcs/clock.h"
#include "platform/error.h"
#include "funcs/text.h"
#include "platform/serial_port.h"
#include "tx485/logs.h"

namespace torvane {

// Parses a start-kzb value "COMn:addr" (any case; the port COM1 to COM255,
// see IsComPortName). The address keeps its low 8 bits (COM2:257 plays
// address 1). False when the value has another form.
bool ParseKzbArgs(const std::string& text, std::string* port, uint8_t* addr);

// Faults the simulator injects on purpose, to test bus masters against the
// ways real lines misbehave. Each probability is rolled per answered request.
struct KzbFaults {
  double late = 0;                               // the reply waits `lateDelay` first
  std::chrono::milliseconds lateDelay{300};
  double repeat = 0;                             // the reply is sent twice
  double echo = 0;                               // the request comes back before the reply
  double before = 0;                             // a noise byte (the address) before the reply
  double after = 0;                              // noise bytes after the reply
  double truncate = 0;                           // the reply is cut short
  double flip = 0;                               // one bit of the reply (not byte 0) flipped
  double silent = 0;                             // no reply
  uint64_t downAfter = 0;                        // after this many requests (0: never) ...
  uint64_t downFor = 0;                          // ... this many get no reply
  uint64_t seed = 0;                             // 0: a new sequence every start
  uint64_t from = 0;                             // faults only from this request on (0: at once)
  uint8_t alarmBits = 0;                         // alarm bits reported by the state blocks ...
  uint64_t alarmAfter = 0;                       // ... after this many state replies ...
  uint64_t alarmFor = 0;                         // ... in this many of them
  bool Any() const {
    return late > 0 || repeat > 0 || echo > 0 || before > 0 || after > 0 || truncate > 0 ||
           flip > 0 || silent > 0 || downAfter > 0;
  }
};

// Parses a -kzb-faults value: comma-separated settings
//   late=P[@MSms] repeat=P echo=P before=P after=P truncate=P flip=P silent=P
//   down=N/M (after N requests the next M get no reply) seed=S
//   from=N (the faults begin with the N-th request answered; the line was
//   clean until then)
//   alarm=BB@N/M (after N replies to the state blocks 43 and 47, the next M
//   report the alarm bits BB, two hexadecimal digits, besides their own)
// with probabilities P from 0 to 1 ("late=0.1@300ms,echo=0.05,down=200/40").
// An empty value injects nothing. Null, or the reason the value is refused.
ErrorRef ParseKzbFaults(std::string_view text, KzbFaults* out);

// The -kzb-faults option of the simulator mode.
extern std::string startMode_KzbFaults;
// The -kzb-crc option: the simulator plays a board whose fixed-read replies
// repeat the function code in byte 1 and end with the CRC-16/MODBUS of their
// first 21 bytes (bytes 21 and 22, low byte first).
extern bool startMode_KzbCrc;

class KzbSimulator {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{100};
  static constexpr std::chrono::seconds kOpenRetryPause{2};

  // `console` prints the service lines (time-of-day prefix); `plain` gets the
  // open failure without a prefix; `clock` paces the retries.
  KzbSimulator(std::string port, uint8_t addr, DebugLog& console, WriteFn plain, Clock* clock);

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
  // Faults to inject from now on; each one injected is written to the
  // console with the request it hit ("故障:echo <-0140...").
  void SetFaults(const KzbFaults& faults);
  // Writes `reply` to the request `req` as the faults say.
  void SendReply(std::span<const uint8_t> req, const Bytes& reply);

  std::string com;  // unused: the port name lives in cfg
  uint8_t addr;
  SerialConfig cfg;
  std::unique_ptr<SerialPort> sp;
  std::map<std::string, int32_t> sxxpl;
  uint8_t yxzt = 0;  // running-state bits
  uint8_t bjzt = 0;  // alarm-state bits
  // Fixed-read replies as a board that checks them sends them (-kzb-crc). The
  // state blocks then report the set frequencies of two drives: the third
  // pair of bytes carries the CRC.
  bool crcReplies = false;

 private:
  // The reply of a board that sends no CRC.
  std::optional<Bytes> AnswerPlain(std::span<const uint8_t> req);

  DebugLog& console_;
  WriteFn plain_;
  Clock* clock_;
  KzbFaults faults_;
  std::mt19937_64 rng_;
  uint64_t requests_ = 0;
  uint64_t stateReplies_ = 0;
};

// The simulator start mode: parses `args` (the start-kzb option's value) and
// serves for ever. An invalid value prints "无效参数:start-kzb=<value>" and the option
// usage, and ends the process with status 1.
void StartKzbSimulator(const std::string& args);

}  // namespace torvane

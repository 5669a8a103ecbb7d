// How the fixed read turns a board's reply into named readings: the decoding
// header of each block, the counts of the board's fault reports, the
// correction formula of a reading, and which readings are thermocouple
// voltages converted to temperatures. The boilers
// (gl/guolu.h) implement it from their definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "funcs/decode.h"
#include "tx485/reply_check.h"

namespace torvane {

class ReadDecoding {
 public:
  virtual ~ReadDecoding() = default;
  // The decoding header of block `idx` (0..7, fixed-read code 0x40 + idx).
  virtual const DatHeader& Header(uint8_t idx) const = 0;
  // Where the fault reports of each reading are counted, and the count past
  // which a reported fault shows as its marker (funcs/decode.h).
  virtual DatErrTimes& FaultCounts() const = 0;
  virtual int64_t FaultLimit() const = 0;
  // The correction formula of reading `name`; null when it has none.
  virtual const std::string* Formula(const std::string& name) const = 0;
  // The temperature of reading `name` whose corrected value is `corrected`
  // microvolts, when `name` is a thermocouple; none otherwise.
  virtual std::optional<int32_t> Thermocouple(const std::string& name, int32_t corrected) const = 0;
  // What the board's replies are held to (tx485/reply_check.h): learned from
  // them unless the board's settings pin it.
  virtual ReplyCheckMode ReplyChecks() const { return ReplyCheckMode::kAuto; }
};

}  // namespace torvane

// What a fixed-read reply of 23 bytes may carry besides its readings, and
// which of it the master holds a board to. Boards differ: many end the reply
// with the CRC-16/MODBUS of its first 21 bytes and repeat the request's
// function code in byte 1; others (the simulator by default) do neither, and
// their replies are judged by length and address only.
//
// Each board's replies teach the master what that board sends: after
// kLearnRun replies in a row that all carry a trait, the board is held to it
// (a reply without it is a failed read, ErrTxCrc or ErrTxFc, and none of its
// values is stored); after kUnlearnRun replies in a row that all lack it (new
// firmware), the board is no longer held to it. `[kzb:N] replyCheck` pins
// the choice instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace torvane {

enum class ReplyCheckMode : uint8_t { kAuto, kCrc, kFc, kCrcFc, kNone };

// "auto", "crc", "fc", "crc+fc" (or "fc+crc"), "none"; any case, blanks
// around the value ignored. False for anything else.
bool ParseReplyCheckMode(std::string_view text, ReplyCheckMode* out);
std::string_view ReplyCheckModeName(ReplyCheckMode mode);

// The two traits of one reply.
bool ReplyCarriesCrc(std::span<const uint8_t> reply);                // 23 bytes
bool ReplyRepeatsCode(std::span<const uint8_t> reply, uint8_t code);  // byte 1 == code

// One board's learning. Not locked: its owner serialises the calls.
class ReplyLearner {
 public:
  static constexpr int kLearnRun = 8;
  static constexpr int kUnlearnRun = 32;

  // Judges a 23-byte reply to the fixed read `code` that has passed the
  // length and address checks, and learns from it. Null when it may be
  // decoded; ErrTxCrc or ErrTxFc when it breaks what the board is held to.
  // `*change` gets a line for the log when the learning changed ("learned
  // crc", "unlearned fc"), and stays as it was otherwise.
  ErrorRef Judge(std::span<const uint8_t> reply, uint8_t code, ReplyCheckMode mode,
                 std::string* change);

  // What the board was learned to send.
  bool CarriesCrc() const { return crc_.learned; }
  bool RepeatsCode() const { return fc_.learned; }
  uint64_t crcFailures = 0;
  uint64_t fcFailures = 0;

 private:
  struct Trait {
    bool learned = false;
    int carried = 0;  // replies in a row with it, while not learned
    int lacked = 0;   // replies in a row without it, while learned
    // Learns from one reply; true when `learned` changed.
    bool Observe(bool has);
  };
  Trait crc_;
  Trait fc_;
};

}  // namespace torvane

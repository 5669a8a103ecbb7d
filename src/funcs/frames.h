// Frames of the control-board line. Every request is address, function code,
// a payload (none for the link check, two bytes otherwise) and the CRC-16,
// low byte first. Replies carry no check the master verifies: the master takes
// exactly the expected number of bytes and judges them by the function code.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error.h"
#include "funcs/text.h"

namespace torvane {

// Reply lengths by function code.
inline constexpr size_t kOkReplyLen = 3;  // address, 'O', 'K'
inline constexpr size_t kFixReadReplyLen = 23;
inline constexpr size_t kRegReadReplyLen = 4;

inline constexpr uint8_t kFcLinkCheck = 0x80;
inline constexpr uint8_t kFcStartStop = 0x37;
inline constexpr uint8_t kFcRegRead = 0x50;
inline constexpr uint8_t kFcRegWrite = 0x60;

// The highest set frequency ever sent; larger requests are sent as this.
inline constexpr int32_t kMaxSetFreq = 5000;

// Link check: address, 0x80, CRC (4 bytes).
Bytes LinkCheckFrame(uint8_t addr);
// Set frequency: address, the drive's code, the low 16 bits of `freq`, low
// byte first (no cap here; see kMaxSetFreq).
Bytes SetFreqFrame(uint8_t addr, uint8_t fc, int32_t freq);
// Start/stop: address, 0x37, the new running-state byte, 0x00.
Bytes StartStopFrame(uint8_t addr, uint8_t yxzt);
// Fixed read 0x40..0x47 carrying the low 16 bits of `sdpl`, low byte first.
Bytes FixReadFrame(uint8_t addr, uint8_t fc, int32_t sdpl);
// Register read: address, 0x50 | selector, sub-address, 0x02.
Bytes RegReadFrame(uint8_t addr, uint8_t selector, uint8_t subaddr);
// Register write: address, 0x60 | selector, sub-address, data byte.
Bytes RegWriteFrame(uint8_t addr, uint8_t selector, uint8_t subaddr, uint8_t data);

// Judgements of the bytes that came back (`reply` holds only the bytes
// received). Each returns the first failed check's transport error, or null.

// The board `addr` answered a link check: exactly addr, 'O', 'K'.
bool IsLinkCheckOk(uint8_t addr, std::span<const uint8_t> reply);
// OK replies (set frequency, start/stop, register write): 3 bytes, bytes 1
// and 2 "OK"; byte 0 is not examined.
ErrorRef JudgeOkReply(std::span<const uint8_t> reply);
// Fixed read: 23 bytes and byte 0 = addr; byte 1 is not examined.
ErrorRef JudgeFixReadReply(uint8_t addr, std::span<const uint8_t> reply);
// Register read of function code `fc` (0x50 | selector): 4 bytes, byte 0 =
// addr, byte 1 = fc, and not the fault pair FE EF. The value is byte 3 alone
// for code 0x51, else byte 2 * 256 + byte 3; 0 on failure.
ErrorRef JudgeRegReadReply(uint8_t addr, uint8_t fc, std::span<const uint8_t> reply,
                           uint16_t* value);

}  // namespace torvane

/*
 * Builds the requests for a control board and judges the bytes that come back, keeping no state
 * and doing no input or output. Builders lay out address, function code and payload, then have
 * SetCrc16 complete the frame. The judges test the length first, because their later checks index
 * into the reply.
 */
#include "funcs/frames.h"

#include "funcs/crc.h"
#include "funcs/tx_errors.h"

namespace torvane {

namespace {

Bytes Frame6(uint8_t addr, uint8_t fc, uint8_t b2, uint8_t b3) {
  // The two trailing zeros are room for the CRC, so it is set only after the other bytes are in
  // place.
  Bytes f{addr, fc, b2, b3, 0, 0};
  SetCrc16(f);
  return f;
}

uint8_t Low(int32_t v) {
  return static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFF);
}
uint8_t High(int32_t v) {
  return static_cast<uint8_t>((static_cast<uint32_t>(v) >> 8) & 0xFF);
}

}  // namespace

Bytes LinkCheckFrame(uint8_t addr) {
  Bytes f{addr, kFcLinkCheck, 0, 0};
  SetCrc16(f);
  return f;
}

Bytes SetFreqFrame(uint8_t addr, uint8_t fc, int32_t freq) {
  // 3500 is 0x0DAC and goes out as AC 0D.
  return Frame6(addr, fc, Low(freq), High(freq));
}

Bytes StartStopFrame(uint8_t addr, uint8_t yxzt) {
  return Frame6(addr, kFcStartStop, yxzt, 0);
}

Bytes FixReadFrame(uint8_t addr, uint8_t fc, int32_t sdpl) {
  return Frame6(addr, fc, Low(sdpl), High(sdpl));
}

Bytes RegReadFrame(uint8_t addr, uint8_t selector, uint8_t subaddr) {
  // The selector shares the byte with the code: selector 1 gives 0x51.
  return Frame6(addr, static_cast<uint8_t>(kFcRegRead | selector), subaddr, 0x02);
}

Bytes RegWriteFrame(uint8_t addr, uint8_t selector, uint8_t subaddr, uint8_t data) {
  return Frame6(addr, static_cast<uint8_t>(kFcRegWrite | selector), subaddr, data);
}

bool IsLinkCheckOk(uint8_t addr, std::span<const uint8_t> reply) {
  return reply.size() == kOkReplyLen && reply[0] == addr && reply[1] == 'O' && reply[2] == 'K';
}

ErrorRef JudgeOkReply(std::span<const uint8_t> reply) {
  if (reply.size() != kOkReplyLen) return ErrTxResSize;
  if (reply[1] != 'O' || reply[2] != 'K') return ErrTxResDat;
  return nullptr;
}

ErrorRef JudgeFixReadReply(uint8_t addr, std::span<const uint8_t> reply) {
  if (reply.size() != kFixReadReplyLen) return ErrTxResSize;
  if (reply[0] != addr) return ErrTxAddrNotMatch;
  return nullptr;
}

ErrorRef JudgeRegReadReply(uint8_t addr, uint8_t fc, std::span<const uint8_t> reply,
                           uint16_t* value) {
  *value = 0;
  if (reply.size() != kRegReadReplyLen) return ErrTxResSize;
  if (reply[0] != addr) return ErrTxAddrNotMatch;
  if (reply[1] != fc) return ErrTxResDat;
  // Applies to code 0x51 too, although its value does not use byte 2.
  if (reply[2] == 0xFE && reply[3] == 0xEF) return ErrTxResDat;
  *value = fc == 0x51 ? reply[3] : static_cast<uint16_t>(reply[2] * 256 + reply[3]);
  return nullptr;
}

}  // namespace torvane

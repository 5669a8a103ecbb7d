/*
 * Computes a bitwise CRC-16 for frames and a table-driven CRC-32 that can run over data in pieces.
 */
#include "funcs/crc.h"

#include <array>

namespace torvane {

uint16_t Crc16_rtu_A001(std::span<const uint8_t> dat) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : dat) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
      if (crc & 1) {
        crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
      } else {
        crc = static_cast<uint16_t>(crc >> 1);
      }
    }
  }
  return crc;
}

void SetCrc16(std::span<uint8_t> buf) {
  size_t n = buf.size();
  uint16_t crc = Crc16_rtu_A001(buf.first(n - 2));
  // A CRC of 0x1234 is stored as 0x34, 0x12; Crc16_rtu_A001 over the whole buffer then gives 0.
  buf[n - 2] = static_cast<uint8_t>(crc & 0xFF);
  buf[n - 1] = static_cast<uint8_t>(crc >> 8);
}

uint32_t Crc32(std::span<const uint8_t> dat, uint32_t crc) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Undoes the final inversion of an earlier call, so Crc32(b, Crc32(a)) equals the CRC of a
  // followed by b.
  crc = ~crc;
  for (uint8_t b : dat) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace torvane

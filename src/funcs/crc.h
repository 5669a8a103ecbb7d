// CRC-16/MODBUS, the frame check of the control-board line; CRC-32 for
// records on disk.
#pragma once

#include <cstdint>
#include <span>

namespace torvane {

// CRC of all bytes: start 0xFFFF, reflected polynomial 0xA001, no final xor.
uint16_t Crc16_rtu_A001(std::span<const uint8_t> dat);

// Stores the CRC of all bytes but the last two into the last two, low byte
// first. `buf` must be at least 2 bytes long.
void SetCrc16(std::span<uint8_t> buf);

// CRC-32 (IEEE 802.3, as zlib computes it) of all bytes, continuing `crc`.
uint32_t Crc32(std::span<const uint8_t> dat, uint32_t crc = 0);

}  // namespace torvane

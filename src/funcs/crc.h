// CRC-16/MODBUS, the frame check of the control-board line.
#pragma once

#include <cstdint>
#include <span>

namespace torvane {

// CRC of all bytes: start 0xFFFF, reflected polynomial 0xA001, no final xor.
uint16_t Crc16_rtu_A001(std::span<const uint8_t> dat);

// Stores the CRC of all bytes but the last two into the last two, low byte
// first. `buf` must be at least 2 bytes long.
void SetCrc16(std::span<uint8_t> buf);

}  // namespace torvane

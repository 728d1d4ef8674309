#pragma once

#include <cstdint>
#include <span>

namespace crc {

/// CRC-16/XMODEM: polynomial 0x1021, MSB first, initial value 0, no reflection, no final XOR.
/// Check value: 0x31C3 for "123456789"; 0x0000 for an empty block.
std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> data, std::uint16_t crc = 0);

}  // namespace crc

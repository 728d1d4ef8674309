/*
 * Computes the CRC one byte at a time through a 256-entry table built at compile time.
 */
#include "crc/Crc16.h"

#include <array>

namespace crc {
namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1;
        // Bits shifted past the low 16 pile up in c until this cast drops them: i = 1 ends as
        // 0x11021 and is stored as 0x1021.
        table[i] = static_cast<std::uint16_t>(c);
    }
    return table;
}

constexpr auto kTable = makeTable();

}  // namespace

std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> data, std::uint16_t crc) {
    for (std::uint8_t byte : data)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xFFu]);
    return crc;
}

}  // namespace crc

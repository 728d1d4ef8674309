/*
 * Pins the CRC to known values and checks that a block can be fed in pieces.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "crc/Crc16.h"

namespace crc {
namespace {

// The span borrows the characters, so their storage must outlive it, as string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc16Test, KnownVectors) {
    EXPECT_EQ(Crc16Xmodem(bytes("123456789")), 0x31C3);
    EXPECT_EQ(Crc16Xmodem(bytes("")), 0x0000);
    EXPECT_EQ(Crc16Xmodem(bytes("A")), 0x58E5);
}

TEST(Crc16Test, CanBeComputedInPieces) {
    auto whole = Crc16Xmodem(bytes("123456789"));
    auto first = Crc16Xmodem(bytes("1234"));
    // The first piece's result seeds the second.
    EXPECT_EQ(Crc16Xmodem(bytes("56789"), first), whole);
}

}  // namespace
}  // namespace crc

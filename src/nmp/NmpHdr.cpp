/*
 * Converts the header between its struct and its 8-byte wire form, with the 16-bit fields low byte
 * first. Bytes and DecodeNmpHdr must keep the same order.
 */
#include "nmp/NmpHdr.h"

#include <fmt/format.h>

namespace nmp {

std::array<std::uint8_t, NMP_HDR_SIZE> NmpHdr::Bytes() const {
    return {Op,
            Flags,
            static_cast<std::uint8_t>(Len & 0xFFu),
            static_cast<std::uint8_t>(Len >> 8),
            static_cast<std::uint8_t>(Group & 0xFFu),
            static_cast<std::uint8_t>(Group >> 8),
            Seq,
            Id};
}

common::Result<NmpHdr> DecodeNmpHdr(std::span<const std::uint8_t> bytes) {
    // Longer input is accepted, so a whole message can be passed.
    if (bytes.size() < NMP_HDR_SIZE) {
        return common::Error(fmt::format("Mgmt request buffer too small {} bytes", bytes.size()));
    }
    NmpHdr h;
    h.Op = bytes[0];
    h.Flags = bytes[1];
    // The bytes 2C 01 give 44 + 256 = 300.
    h.Len = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
    h.Group = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
    h.Seq = bytes[6];
    h.Id = bytes[7];
    return h;
}

}  // namespace nmp

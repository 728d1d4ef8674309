#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/Result.h"

namespace nmp {

/// Operation codes of the header.
inline constexpr std::uint8_t NMP_OP_READ = 0;
inline constexpr std::uint8_t NMP_OP_READ_RSP = 1;
inline constexpr std::uint8_t NMP_OP_WRITE = 2;
inline constexpr std::uint8_t NMP_OP_WRITE_RSP = 3;

/// Command groups.
inline constexpr std::uint16_t NMP_GROUP_DEFAULT = 1;  // device identity
inline constexpr std::uint16_t NMP_GROUP_IMAGE = 2;    // firmware image
inline constexpr std::uint16_t NMP_GROUP_PASSWORD = 3;
inline constexpr std::uint16_t NMP_GROUP_TUNE = 65;  // tuning and device control
inline constexpr std::uint16_t NMP_GROUP_DLT = 67;   // device log stream, sent by the device only

inline constexpr std::size_t NMP_HDR_SIZE = 8;

/// The 8-byte message header; `Len` and `Group` travel little-endian.
struct NmpHdr {
    std::uint8_t Op = 0;
    std::uint8_t Flags = 0;
    std::uint16_t Len = 0;
    std::uint16_t Group = 0;
    std::uint8_t Seq = 0;
    std::uint8_t Id = 0;

    /// The 8 header bytes as they go on the wire.
    std::array<std::uint8_t, NMP_HDR_SIZE> Bytes() const;

    bool operator==(const NmpHdr&) const = default;
};

/// Reads a header from the first 8 bytes; `Len` is not checked against what follows.
/// Fails with "Mgmt request buffer too small %d bytes" when fewer than 8 bytes are given.
common::Result<NmpHdr> DecodeNmpHdr(std::span<const std::uint8_t> bytes);

}  // namespace nmp

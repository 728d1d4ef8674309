#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nmserial {

/// The frame being reassembled by the receiver: what follows the length field of a frame's
/// first line, collected until `expectedLen` bytes (message plus CRC) are there.
/// Used by the receive task alone.
class Packet {
public:
    explicit Packet(std::uint16_t expectedLen) : expectedLen_(expectedLen) {}

    /// Appends; true once at least `expectedLen` unread bytes are held (extra bytes stay).
    bool AddBytes(std::span<const std::uint8_t> bytes);
    /// The unread bytes.
    std::span<const std::uint8_t> GetBytes() const;
    /// Drops the last n unread bytes, or all of them when fewer are held.
    void TrimEnd(std::size_t n);
    /// Advances the read position by n, or to the end when fewer are held.
    void TrimStart(std::size_t n);

    std::uint16_t ExpectedLen() const { return expectedLen_; }
    /// Every byte appended so far, whether still held or trimmed since.
    std::size_t Received() const { return received_; }

private:
    std::uint16_t expectedLen_;
    std::vector<std::uint8_t> buffer_;
    std::size_t readPos_ = 0;
    std::size_t received_ = 0;
};

}  // namespace nmserial

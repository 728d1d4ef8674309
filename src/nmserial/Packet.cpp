/*
 * Collects the bytes of one frame and exposes those from the read position to the end.
 */
#include "nmserial/Packet.h"

#include <algorithm>

namespace nmserial {

bool Packet::AddBytes(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    received_ += bytes.size();
    return buffer_.size() - readPos_ >= expectedLen_;
}

std::span<const std::uint8_t> Packet::GetBytes() const {
    return std::span<const std::uint8_t>(buffer_).subspan(readPos_);
}

void Packet::TrimEnd(std::size_t n) {
    // Limiting n to the unread count keeps the buffer from shrinking below readPos_, which
    // GetBytes relies on.
    std::size_t unread = buffer_.size() - readPos_;
    buffer_.resize(buffer_.size() - std::min(n, unread));
}

void Packet::TrimStart(std::size_t n) { readPos_ += std::min(n, buffer_.size() - readPos_); }

}  // namespace nmserial

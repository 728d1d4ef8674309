#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/Result.h"

namespace nmserial {

/// Marker of a frame's first line and of every further line, in wire order.
inline constexpr std::uint8_t kFirstMarker[2] = {0x09, 0x06};
inline constexpr std::uint8_t kNextMarker[2] = {0x14, 0x04};
/// Base64 characters per line at most (a multiple of 4, so every line decodes on its own).
inline constexpr std::size_t kMaxLineChars = 124;
/// Bytes that one line of at most kMaxLineChars characters decodes to.
inline constexpr std::size_t kMaxLineBytes = kMaxLineChars / 4 * 3;
/// Pause before each continuation line: the device needs it between the lines of a frame.
inline constexpr std::chrono::milliseconds kLinePause{20};

/// length (n + 2, little-endian), message, CRC-16/XMODEM of the message (little-endian).
std::vector<std::uint8_t> EncodeFrame(std::span<const std::uint8_t> msg);

using WriteFn = std::function<common::Status(std::span<const std::uint8_t>)>;
using PauseFn = std::function<void(std::chrono::milliseconds)>;

/// Writes one message as base64 lines: marker, piece and line feed as three writes per line,
/// `pause(linePause)` before every continuation line. Stops at the first failed write and
/// returns its error. The caller holds whatever lock keeps frames from interleaving.
common::Status WriteFrame(std::span<const std::uint8_t> msg, const WriteFn& write,
                          const PauseFn& pause, std::chrono::milliseconds linePause = kLinePause);

/// Writes an already built frame as lines, by the same rules as WriteFrame.
common::Status WriteFrameLines(std::span<const std::uint8_t> frame, const WriteFn& write,
                               const PauseFn& pause, std::chrono::milliseconds linePause);

}  // namespace nmserial

/*
 * Sends a message over the serial line as text. The length, the message and its CRC are packed
 * into a frame, which is Base64-encoded, cut into lines and written piece by piece through the
 * caller's functions.
 */
#include "nmserial/Frame.h"

#include <string>

#include "crc/Crc16.h"
#include "nmserial/Base64.h"

namespace nmserial {

std::vector<std::uint8_t> EncodeFrame(std::span<const std::uint8_t> msg) {
    // The length counts the message and the two CRC bytes but not itself: 9 bytes give 11, sent as
    // 0B 00, in a frame of 13.
    const auto len = static_cast<std::uint16_t>(msg.size() + 2);
    const std::uint16_t crc = crc::Crc16Xmodem(msg);
    std::vector<std::uint8_t> frame;
    frame.reserve(msg.size() + 4);
    frame.push_back(static_cast<std::uint8_t>(len & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(len >> 8));
    frame.insert(frame.end(), msg.begin(), msg.end());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

common::Status WriteFrame(std::span<const std::uint8_t> msg, const WriteFn& write,
                          const PauseFn& pause, std::chrono::milliseconds linePause) {
    return WriteFrameLines(EncodeFrame(msg), write, pause, linePause);
}

common::Status WriteFrameLines(std::span<const std::uint8_t> frame, const WriteFn& write,
                               const PauseFn& pause, std::chrono::milliseconds linePause) {
    static constexpr std::uint8_t kLineFeed[1] = {0x0A};
    const std::string text = Base64Encode(frame);
    for (std::size_t off = 0; off < text.size(); off += kMaxLineChars) {
        std::span<const std::uint8_t> marker = kFirstMarker;
        if (off > 0) {
            // Pauses between lines, so a frame that fits on one line goes out without delay.
            pause(linePause);
            marker = kNextMarker;
        }
        const std::size_t n = std::min(kMaxLineChars, text.size() - off);
        std::span<const std::uint8_t> piece(
            reinterpret_cast<const std::uint8_t*>(text.data()) + off, n);
        // Marker, text and line feed go out in this order. The first failed write ends the
        // transfer, so a line may be left incomplete.
        if (auto st = write(marker); !st) return st;
        if (auto st = write(piece); !st) return st;
        if (auto st = write(kLineFeed); !st) return st;
    }
    return common::Ok();
}

}  // namespace nmserial

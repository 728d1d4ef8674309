#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/Result.h"
#include "nmserial/LineReader.h"
#include "nmserial/Packet.h"
#include "platform/SerialPort.h"

namespace nmserial {

/// Text of the error that ends a read when the port's input ended.
inline constexpr std::string_view kRxEndOfInput = "Timeout reading from serial connection";
inline constexpr std::string_view kRxCrcError = "CRC error";

/// The receiving half of the line framing: reads lines from a port until one complete frame
/// with a correct CRC has arrived. Console text and lines without a marker are skipped. A packet
/// that failed its CRC takes further continuation lines only until it has received a whole line
/// beyond its announced length; then it is dropped.
///
/// Threads: used by the receive task alone; no lock.
class FrameReader {
public:
    explicit FrameReader(platform::SerialPort& port,
                         std::chrono::milliseconds readSlice = platform::kWaitForever);

    /// Blocks until one checked message arrives. Errors:
    /// - kind Closed, kRxEndOfInput: the port's input ended; the line reader is renewed;
    /// - kind Io: a read error of the port or an over-long line; returned again at once on
    ///   every later call;
    /// - kind InvalidArgument: a marked line that is not base64 ("Couldn't decode base64
    ///   string: ..."), or kRxCrcError (the console line "CRC Error 0x%x" is printed).
    common::Result<std::vector<std::uint8_t>> Rx();

private:
    platform::SerialPort& port_;
    std::chrono::milliseconds readSlice_;
    std::unique_ptr<LineReader> scanner_;
    std::optional<Packet> pkt_;
    bool pktSecret_ = false;  // the current packet carries a password message
};

}  // namespace nmserial

#include "nmserial/FrameReader.h"

#include <cstdio>
#include <string>

#include "Diag.h"
#include "crc/Crc16.h"
#include "nmserial/Base64.h"
#include "nmserial/Frame.h"

namespace nmserial {

FrameReader::FrameReader(platform::SerialPort& port, std::chrono::milliseconds readSlice)
    : port_(port), readSlice_(readSlice), scanner_(std::make_unique<LineReader>(port, readSlice)) {}

common::Result<std::vector<std::uint8_t>> FrameReader::Rx() {
    for (;;) {
        auto next = scanner_->Next();
        if (!next) {
            if (next.Err().Is(common::ErrorKind::Closed)) {
                scanner_ = std::make_unique<LineReader>(port_, readSlice_);
                return common::Error(common::ErrorKind::Closed, std::string(kRxEndOfInput));
            }
            return next.Err();
        }
        std::span<const std::uint8_t> line = *next;
        // Leading carriage returns go, but never the last byte of the line.
        while (line.size() > 1 && line[0] == 0x0D) line = line.subspan(1);

        const bool first =
            line.size() >= 2 && line[0] == kFirstMarker[0] && line[1] == kFirstMarker[1];
        const bool cont =
            line.size() >= 2 && line[0] == kNextMarker[0] && line[1] == kNextMarker[1];
        if (!first && !cont) {
            diag::DebugDump("Rx serial:", line, false);
            continue;
        }
        const auto text = line.subspan(2);
        auto decoded =
            Base64Decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        // A password frame shows in the log only as the redaction mark: its first line names
        // the group, its further lines belong to the current packet.
        bool secret = cont ? (pkt_ && pktSecret_)
                           : (decoded.Ok() && decoded->size() >= 2 &&
                              nmp::IsSecretMessage(std::span(*decoded).subspan(2)));
        diag::DebugDump("Rx serial:", line, secret);
        if (!decoded) {
            return common::Error(
                common::ErrorKind::InvalidArgument,
                "Couldn't decode base64 string: " +
                    std::string(reinterpret_cast<const char*>(text.data()), text.size()) +
                    "\nPacket hex dump:\n" + nmp::HexDump(line));
        }
        std::span<const std::uint8_t> bytes = *decoded;
        if (first) {
            if (bytes.size() < 2) continue;
            pkt_.emplace(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
            pktSecret_ = secret;
            bytes = bytes.subspan(2);
        }
        if (!pkt_) continue;
        const bool complete = pkt_->AddBytes(bytes);
        // A packet that failed its CRC stays current, since a continuation line may still
        // complete it; but a well-formed frame never carries more than its announced length,
        // so once a packet holds a whole line beyond that it is damaged for good. Dropping it
        // bounds both the buffer and the CRC work per line, and the lines that follow are
        // ignored until the next first line.
        if (pkt_->Received() > pkt_->ExpectedLen() + kMaxLineBytes) {
            pkt_.reset();
            continue;
        }
        if (!complete) continue;

        if (pkt_->GetBytes().size() < 2) {
            pkt_.reset();
            continue;
        }
        auto held = pkt_->GetBytes();
        const auto received =
            static_cast<std::uint16_t>(held[held.size() - 2] | (held[held.size() - 1] << 8));
        pkt_->TrimEnd(2);
        auto msg = pkt_->GetBytes();
        if (crc::Crc16Xmodem(msg) == received) {
            std::vector<std::uint8_t> out(msg.begin(), msg.end());
            pkt_.reset();
            return out;
        }
        char console[32];
        std::snprintf(console, sizeof console, "CRC Error 0x%x\n", unsigned{received});
        nmxutil::Console(console);
        return common::Error(common::ErrorKind::InvalidArgument, std::string(kRxCrcError));
    }
}

}  // namespace nmserial

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nmp/NmpMsg.h"

namespace nmp {

/// The mark printed instead of the bytes of a password message (group 3) in console and debug
/// output, so that the device password never reaches a log.
inline constexpr std::string_view kRedacted = "<redacted>";

/// True when `message` (a whole management message, header first) belongs to the password
/// group, i.e. its group bytes 4 and 5 read 3.
bool IsSecretMessage(std::span<const std::uint8_t> message);

enum class DataFormat {
    Hex,      // a hex dump: offset, 16 bytes in hex, their printable characters
    Decimal,  // "[0 0 1 0 1 0 126 0 160]"
};

/// The bytes of a whole message for a log line, or kRedacted for a password message.
/// Every protocol layer formats message data for its logs through this.
std::string LogDataOf(std::span<const std::uint8_t> message, DataFormat format);

/// A hex dump of `data`: lines of "%08x  " + 16 hex bytes + "  |text|".
std::string HexDump(std::span<const std::uint8_t> data);

/// The bytes in decimal, separated by blanks, in square brackets.
std::string DecimalList(std::span<const std::uint8_t> data);

/// A record with its field names, e.g.
/// "&{hdr:{Op:0 Flags:0 Len:0 Group:65 Seq:7 Id:1} Address:0 Len:200}"; byte fields of a
/// password record are shown as kRedacted.
std::string Describe(const NmpBase& rec);

/// A header with its field names: "{Op:0 Flags:0 Len:0 Group:65 Seq:7 Id:1}".
std::string Describe(const NmpHdr& hdr);

}  // namespace nmp

#pragma once

// Diagnostics of the serial layer: debug entries, console lines and hex dumps.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nmserial::diag {

/// A hex dump: offset, 16 bytes in two groups of 8, and their printable characters.
std::string HexDump(std::span<const std::uint8_t> data);

/// True for a message of group 3 (password): its data never appears in a log.
bool IsSecret(std::span<const std::uint8_t> msg);

/// The hex dump of a message, or the redaction mark for a secret one.
std::string SafeDump(std::span<const std::uint8_t> data, bool secret);

/// A debug entry of the protocol log (hidden at the default level).
void Debug(const std::string& text);

/// A console line on standard output (no line end added).
void Console(std::string_view text);

}  // namespace nmserial::diag

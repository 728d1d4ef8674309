#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace ovractl {

/// A command byte as typed: decimal 0 to 255 or hexadecimal 0x00 to 0xff. Fails with
/// ErrorKind::InvalidArgument and a text that quotes the argument.
common::Result<std::uint8_t> ParseCommandByte(std::string_view text);

/// The bytes of a bridge request: the command byte followed by the JSON text, unchanged.
std::string BuildRequest(std::uint8_t commandByte, std::string_view json);

/// How a reply of the service is shown, without a line end: "(empty reply)" for zero bytes,
/// JSON pretty-printed with its members in the order received, other UTF-8 text as it is, and
/// anything else as hexadecimal bytes.
std::string FormatReply(std::string_view reply);

/// The bytes as two-digit lower-case hexadecimal numbers separated by blanks.
std::string HexBytes(std::string_view bytes);

}  // namespace ovractl

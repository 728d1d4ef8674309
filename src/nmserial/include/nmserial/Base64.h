#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace nmserial {

/// RFC 4648 base64 with the standard alphabet and "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> data);

/// Decodes padded standard base64. Carriage returns and line feeds inside the text are
/// skipped; any other character outside the alphabet, a misplaced "=" or a length that is not
/// a whole number of groups fails (kind InvalidArgument) naming the offending input byte.
common::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace nmserial

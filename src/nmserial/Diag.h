#pragma once

// Diagnostics of the serial layer, through the shared protocol logger and console.

#include <string>

#include "nmp/LogData.h"
#include "nmxutil/Console.h"
#include "nmxutil/Log.h"

namespace nmserial::diag {

inline bool DebugOn() { return nmxutil::Log().should_log(spdlog::level::debug); }

/// Writes "<title>\n<hex dump>" at debug level; a secret's bytes show as the redaction mark.
inline void DebugDump(std::string_view title, std::span<const std::uint8_t> data, bool secret) {
    if (!DebugOn()) return;
    nmxutil::Log().debug("{}\n{}", title,
                         secret ? std::string(nmp::kRedacted) : nmp::HexDump(data));
}

}  // namespace nmserial::diag

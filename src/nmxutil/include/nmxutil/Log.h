#pragma once

#include <spdlog/logger.h>

#include <string_view>

#include "nmxutil/SourceLocation.h"

namespace nmxutil {

/// The debug log of the protocol layers: a plain-text leveled logger named "nmp" on standard
/// error, at the informational level unless lowered, so debug entries stay hidden by default.
/// Thread-safe; every protocol module (codec, dispatcher, serial transport) writes here.
spdlog::logger& Log();

/// The listener debug entry "{event} [file:line] detail", with the base name of the source file
/// of `where` ("." when unknown). Written at debug level.
void LogListener(const SourceLocation& where, std::string_view event, std::string_view detail);

/// The source-location part of LogListener: "file:line" with the file's base name.
std::string SourceLocationText(const SourceLocation& where);

}  // namespace nmxutil

#pragma once

#include <string_view>

#include "common/Console.h"

namespace nmxutil {

/// The fixed trace lines of the protocol layers go to standard output through here, exactly as
/// given (the caller includes any line end); the service's one console (common::ConsolePrint).
void Console(std::string_view text);

/// Replaces where console lines go (tests capture them); see common::SetConsoleSink.
using ConsoleSink = common::ConsoleSink;
ConsoleSink SetConsoleSink(ConsoleSink sink);

}  // namespace nmxutil

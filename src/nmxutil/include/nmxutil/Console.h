#pragma once

#include <functional>
#include <string_view>

namespace nmxutil {

/// The fixed trace lines of the protocol layers go to standard output through here, exactly as
/// given (the caller includes any line end). Thread-safe; one line is never torn by another.
void Console(std::string_view text);

/// Replaces where console lines go (tests capture them); an empty function restores standard
/// output. Returns the previous sink. Not meant to be changed while other threads print.
using ConsoleSink = std::function<void(std::string_view)>;
ConsoleSink SetConsoleSink(ConsoleSink sink);

}  // namespace nmxutil

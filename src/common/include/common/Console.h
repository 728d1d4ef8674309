#pragma once

#include <functional>
#include <string_view>

namespace common {

/// Writes `text` to standard output as one piece under a process-wide lock, so that trace
/// lines from different tasks never interleave. No line end is added.
void ConsolePrint(std::string_view text);

/// Replaces where console text goes (tests capture it); an empty function restores standard
/// output. Returns the previous sink.
using ConsoleSink = std::function<void(std::string_view)>;
ConsoleSink SetConsoleSink(ConsoleSink sink);

}  // namespace common

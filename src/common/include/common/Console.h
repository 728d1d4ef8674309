#pragma once

#include <string_view>

namespace common {

/// Writes `text` to standard output as one piece under a process-wide lock, so that trace
/// lines from different tasks never interleave. No line end is added.
void ConsolePrint(std::string_view text);

}  // namespace common

#pragma once

#include <string>

namespace util {

/// The calling thread's stack as text, one frame a line, at most kMaxStackTrace bytes; empty
/// when the system cannot say. The implementation is chosen by the build per system.
std::string stackDump();

}  // namespace util

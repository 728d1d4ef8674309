#pragma once

#include <string>

#include "common/Error.h"

namespace util {

/// Largest stack dump kept with a management error.
inline constexpr std::size_t kMaxStackTrace = 64 * 1024;

/// A management error (`ErrorKind::Mgmt`) with `text`, no parent, and a dump of the calling
/// thread's stack in `Detail()`, cut at 64 KiB.
common::Error NewMgmtError(std::string text);

/// Follows the parents of `err` downwards while it is a management error with a parent, and
/// wraps the innermost error reached in a new management error with that error's text.
common::Error ChildMgmtError(const common::Error& err);

}  // namespace util

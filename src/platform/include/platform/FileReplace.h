#pragma once

#include <string>
#include <string_view>

#include "common/Result.h"

namespace platform {

/// Writes `content` to `path` through a temporary file beside it that is flushed to the disk and
/// then put in the place of `path`, so that a reader never sees half a file and a crash leaves
/// either the old or the new one. The file gets the permissions a newly created file gets.
/// Errors (kind Io): "<what> <path>: <reason>", e.g. "write /x/a.hex: No space left on device".
common::Status SaveFileAtomically(const std::string& path, std::string_view content);

}  // namespace platform

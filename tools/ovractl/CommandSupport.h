#pragma once

// What the command files of ovractl share: the names they all use and the error of a misused
// command. Private to the library: only its own sources include it.

#include <span>
#include <string>

#include "common/Result.h"

namespace ovractl {

using common::Error;
using common::ErrorKind;
using common::Status;
using Args = std::span<const std::string>;

/// A usage error (exit status 2): a command or option given the wrong arguments.
inline Error usage(std::string text) { return Error(ErrorKind::InvalidArgument, std::move(text)); }

}  // namespace ovractl

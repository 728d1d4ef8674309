#pragma once

#include <string>

namespace common {

/// The local date and time as "2006/01/02 15:04:05": the prefix of lines the service writes to
/// standard error.
std::string LocalDateTime();

}  // namespace common

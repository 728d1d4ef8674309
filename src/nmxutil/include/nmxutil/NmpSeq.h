#pragma once

#include <cstdint>

namespace nmxutil {

/// The next management sequence number from the one process-wide 8-bit counter: seeded with a
/// random byte on the first call, then consecutive, wrapping from 255 to 0. Thread-safe.
std::uint8_t NextNmpSeq();

}  // namespace nmxutil

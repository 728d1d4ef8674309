#pragma once

// Where the amplifier runs, as the image session read reports it and a mode switch asks.

namespace amp::link {

/// Image modes of the device ("session" values).
inline constexpr int kModeApplication = 1;
inline constexpr int kModeBootLoader = 2;

}  // namespace amp::link

#pragma once
// Windows system error texts for the platform module's Win32 pieces.
#include <windows.h>

#include <string>

namespace platform {

/// The system's text for an error code from GetLastError(), without its trailing line break;
/// "error N" when the system has none.
std::string SystemMessage(DWORD code);

}  // namespace platform

#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string_view>

#include "logger/RotatingFile.h"

namespace logger {

/// One device-link log line: local time with milliseconds and zone offset, tab, level name
/// (lower case, or capitals when `upperLevel`), tab, message, line feed.
std::string TextLine(std::chrono::system_clock::time_point t, spdlog::level::level_enum level,
                     std::string_view message, bool upperLevel);

/// The device link's logger: every call goes to the rotating file at `filePath` (at the level
/// named by `fileLevel`: "debug", "info", "warn" or "error" exactly, anything else info) and
/// to `console` at debug and above. Format calls use the fmt syntax ("{}").
std::shared_ptr<spdlog::logger> NewDeviceLogger(const std::filesystem::path& filePath,
                                                std::string_view fileLevel, std::ostream& console,
                                                RotationPolicy policy = {});

}  // namespace logger

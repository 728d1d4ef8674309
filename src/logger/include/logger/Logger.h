#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace logger {

/// Severity of the service logger; a message is written when the configured level is at
/// least the message's level.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4 };

/// Parses a level name in any letter case; fails with "unrecognized log level".
common::Result<Level> UnmarshalText(std::string_view text);
/// The level's lower-case name.
std::string_view String(Level level);

/// The service logger: one JSON object per line, members "level", "message", "ts".
/// Threads: any thread may log; each line is written whole under the logger's lock.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void Debug(std::string_view text) = 0;
    virtual void Info(std::string_view text) = 0;
    virtual void Warn(std::string_view text) = 0;
    virtual void Error(std::string_view text) = 0;
};

/// A logger writing to `out` at the level named by `levelText`. An unknown level fails with
/// an error whose text is a complete JSON error line naming the level text.
common::Result<std::unique_ptr<Logger>> New(std::ostream& out, std::string_view levelText);

}  // namespace logger

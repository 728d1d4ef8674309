#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace logger {

/// Appends `text` as a JSON string (with quotes). Besides the escapes JSON needs, <, > and &
/// become \u003c, \u003e and \u0026 so that a log line pasted into HTML stays inert; bytes
/// that are not valid UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

/// RFC 3339 time in UTC with up to nine fractional digits, trailing zeros of the fraction
/// dropped (no dot at all for a whole second), "Z" as zone.
std::string Rfc3339NanoUtc(std::chrono::system_clock::time_point t);

/// {"level":...,"message":...,"ts":...} without the line end.
std::string JsonLine(std::string_view level, std::string_view message,
                     std::chrono::system_clock::time_point t);

}  // namespace logger

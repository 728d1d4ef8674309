#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace common {

/// The local date and time as "2006/01/02 15:04:05": the prefix of lines the service writes to
/// standard error.
std::string LocalDateTime();

enum class TimeZone { Local, Utc };

/// A time point split into its calendar fields and the part below the whole second.
struct TimeFields {
    std::tm calendar{};                   // as the C library fills it for the zone
    std::time_t seconds = 0;              // the whole seconds since the epoch
    std::chrono::nanoseconds fraction{};  // in [0, 1 s)
    long long Millis() const { return fraction.count() / 1'000'000; }
};
TimeFields SplitTime(std::chrono::system_clock::time_point t, TimeZone zone);

/// "2006-01-02", then `between`, then the time as "15:04:05" with `timeSeparator` for ':'.
std::string DateTimeText(const std::tm& calendar, char between, char timeSeparator);

}  // namespace common

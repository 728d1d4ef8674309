/*
 * Turns clock readings into calendar fields and date text, for local time or UTC.
 */
#include "common/LocalTime.h"

#include <cstdio>

namespace common {

std::string LocalDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
    return text;
}

TimeFields SplitTime(std::chrono::system_clock::time_point t, TimeZone zone) {
    using namespace std::chrono;
    // floor, not a cast: before the epoch the fraction stays positive.
    const auto whole = floor<seconds>(t);
    TimeFields f;
    f.seconds = system_clock::to_time_t(whole);
    // For a time 0.25 s before the epoch, seconds is -1 and fraction 750,000,000 ns, so the two
    // still add up to the time.
    f.fraction = duration_cast<nanoseconds>(t - whole);
    if (zone == TimeZone::Local) {
        localtime_r(&f.seconds, &f.calendar);
    } else {
        gmtime_r(&f.seconds, &f.calendar);
    }
    return f;
}

std::string DateTimeText(const std::tm& calendar, char between, char timeSeparator) {
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 106 and 0 print as 2006-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d%c%02d%c%02d", calendar.tm_year + 1900,
                  calendar.tm_mon + 1, calendar.tm_mday, between, calendar.tm_hour, timeSeparator,
                  calendar.tm_min, timeSeparator, calendar.tm_sec);
    return text;
}

}  // namespace common

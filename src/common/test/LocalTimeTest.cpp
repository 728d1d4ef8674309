// Splitting a time point into calendar fields and the part below the second, and the
// date-and-time text the service's log lines and file names are built from.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/LocalTime.h"

namespace common {
namespace {

using namespace std::chrono;

struct SplitCase {
    const char* name;
    system_clock::time_point t;
    const char* text;  // DateTimeText(calendar, 'T', ':') in UTC
    long long millis;
    long long nanos;
};

TEST(LocalTimeTest, SplitTimeInUtcGivesTheFieldsAndTheFraction) {
    const auto day = sys_days{year{2026} / March / 1};
    const SplitCase cases[] = {
        {"whole second", day + 14h + 5min + 9s, "2026-03-01T14:05:09", 0, 0},
        {"milliseconds", day + 14h + 5min + 9s + 42ms, "2026-03-01T14:05:09", 42, 42'000'000},
        {"nanoseconds", day + 23h + 59min + 59s + 999'999'999ns, "2026-03-01T23:59:59", 999,
         999'999'999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TimeFields f = SplitTime(c.t, TimeZone::Utc);
        EXPECT_EQ(DateTimeText(f.calendar, 'T', ':'), c.text);
        EXPECT_EQ(f.Millis(), c.millis);
        EXPECT_EQ(f.fraction.count(), c.nanos);
        EXPECT_EQ(system_clock::from_time_t(f.seconds) + f.fraction, c.t);
    }
}

TEST(LocalTimeTest, DateTimeTextTakesItsSeparators) {
    const TimeFields f =
        SplitTime(sys_days{year{2006} / January / 2} + 15h + 4min + 5s, TimeZone::Utc);
    EXPECT_EQ(DateTimeText(f.calendar, ' ', ':'), "2006-01-02 15:04:05");
    EXPECT_EQ(DateTimeText(f.calendar, 'T', '-'), "2006-01-02T15-04-05");
}

}  // namespace
}  // namespace common

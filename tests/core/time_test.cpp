/*
 * Tests the conversions between calendar fields and seconds since 1970, in UTC and in local time.
 * from_utc is checked against fixed values and, outside Windows, against the system's timegm. The
 * local tests set TZ through a scoped TimeZone object, call local_time, and feed the fields back
 * through from_utc to recover the zone's offset. Because TZ belongs to the whole process, each
 * change has to be undone before the next zone is tried.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/time.hpp"

namespace velkor::core {
namespace {

// Takes the calendar year and a month counted from 1, and converts them to tm's offsets. Nothing
// is range-checked, so month 13 passes through as tm_mon 12 and lets the table test carrying.
std::tm fields(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

struct UtcCase {
    const char* what;
    std::tm fields;
    long long time;
};

TEST(FromUtc, CountsSecondsOfTheGregorianCalendar) {
    const UtcCase cases[] = {
        {"epoch", fields(1970, 1, 1), 0},
        {"a second before the epoch", fields(1969, 12, 31, 23, 59, 59), -1},
        {"leap day of a year divisible by 400", fields(2000, 2, 29, 12), 951825600},
        {"the day after 1900-02-28 (1900 is no leap year)", fields(1900, 3, 1), -2203891200},
        {"the ZIP format's last second", fields(2107, 12, 31, 23, 59, 58), 4354819198},
        {"year 1", fields(1, 1, 1), -62135596800},
        {"year 9999", fields(9999, 12, 31, 23, 59, 59), 253402300799},
        {"month 13 is January of the next year", fields(2021, 13, 1), 1640995200},
        {"month 0 is December of the year before", fields(2021, 0, 1), 1606780800},
        {"day 0 is the last day of the month before", fields(2021, 3, 0), 1614470400},
        {"hours, minutes and seconds past their range carry", fields(2021, 1, 1, 24, 60, 60), 1609549260},
        {"negative seconds borrow", fields(2021, 1, 1, 0, 0, -1), 1609459199},
    };
    // Out-of-range fields carry: 24:60:60 on 2021-01-01 adds 86400 + 3600 + 60 = 90060 seconds to
    // 1609459200, giving 1609549260.
    for (const auto& c : cases) EXPECT_EQ(static_cast<long long>(from_utc(c.fields)), c.time) << c.what;
}

#ifndef _WIN32
TEST(FromUtc, AgreesWithTimegmFromYear1600To2400) {
    // The step is 37 days plus 3607 seconds, so the time of day shifts along with the date.
    for (long long t = -11676096000LL; t < 13569465600LL; t += 37 * 86400 + 3607) {
        const auto time = static_cast<std::time_t>(t);
        std::tm utc{};
        ASSERT_NE(::gmtime_r(&time, &utc), nullptr);
        // timegm may rewrite the structure it is given, so it gets a copy.
        std::tm copy = utc;
        ASSERT_EQ(from_utc(utc), ::timegm(&copy)) << t;
    }
}
#endif

// Sets TZ for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // The old value is copied because changing the variable can invalidate the pointer from
        // getenv. If TZ was unset, old_ stays empty and the destructor unsets it again.
        if (const char* old = std::getenv("TZ")) old_ = old;
        set(tz);
    }
    ~TimeZone() { set(old_ ? old_->c_str() : nullptr); }

private:
    static void set(const char* tz) {
#ifdef _WIN32
        ::_putenv_s("TZ", tz != nullptr ? tz : "");
        ::_tzset();
#else
        // The 1 makes setenv replace an existing value. tzset must follow so that the C library
        // picks up the new zone.
        if (tz != nullptr) ::setenv("TZ", tz, 1); else ::unsetenv("TZ");
        ::tzset();
#endif
    }
    std::optional<std::string> old_;
};

TEST(LocalTime, FollowsAFixedZoneBeforeAndAfter1970) {
    // Zones without daylight-saving time, east and west of Greenwich.
    const struct {
        const char* tz;
        // Seconds east of Greenwich. TZ strings use the opposite sign, so "XYZ-3" is three hours
        // east and "XYZ+5:30" is 19800 seconds west.
        long east;
    } zones[] = {{"UTC0", 0}, {"XYZ-3", 3 * 3600}, {"XYZ+5:30", -(5 * 3600 + 1800)}};
    const long long times[] = {0, -1, 951825600, -2203891200, -11676096000LL, 4354819198,
                               32503680000LL /* year 3000 */, 253402300799};
    for (const auto& zone : zones) {
        TimeZone tz(zone.tz);
        for (const long long t : times) {
            const std::optional<std::tm> local = local_time(static_cast<std::time_t>(t));
            ASSERT_TRUE(local.has_value()) << zone.tz << " " << t;
            // Reading local fields as if they were UTC gives the original time plus the zone's
            // offset.
            EXPECT_EQ(static_cast<long long>(from_utc(*local)), t + zone.east) << zone.tz << " " << t;
            const long long shifted = t + zone.east;
            // Division truncates toward zero, so a negative remainder needs one day less: -1 gives
            // 0 - 1 = -1, the day before the epoch.
            const long long days = shifted / 86400 - (shifted % 86400 < 0 ? 1 : 0);
            // Day 0 was a Thursday, weekday 4; adding 11 (4 + 7) keeps the sum positive for
            // negative days. Day -1 gives 10 % 7 = 3, Wednesday.
            EXPECT_EQ(local->tm_wday, ((days % 7) + 11) % 7) << zone.tz << " " << t;  // from a Thursday
        }
    }
}

TEST(LocalTime, GivesTheCalendarFieldsOfTheZone) {
    TimeZone tz("XYZ-3");
    const std::optional<std::tm> local = local_time(1740837909);  // 2025-03-01T14:05:09Z
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->tm_year, 125);
    EXPECT_EQ(local->tm_mon, 2);
    EXPECT_EQ(local->tm_mday, 1);
    EXPECT_EQ(local->tm_hour, 17);
    EXPECT_EQ(local->tm_min, 5);
    EXPECT_EQ(local->tm_sec, 9);
    EXPECT_EQ(local->tm_wday, 6);  // a Saturday
    // Counted from 0: 31 days of January plus 28 of February precede 1 March.
    EXPECT_EQ(local->tm_yday, 59);
}

}  // namespace
}  // namespace velkor::core

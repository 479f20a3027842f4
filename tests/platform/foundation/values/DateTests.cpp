/*
 * Checks date conversion, formatting, parsing and calendar arithmetic against fixed instants,
 * along with the choice of default time zone and the adjustable clock. Most tests compare with
 * kSample, and name their locale and zone so that the machine's settings do not matter. Two tests
 * change state shared by the whole process, the TZ variable and the clock's test setting, and each
 * puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Date.h"

namespace {

// 2021-03-04 05:06:07 UTC.
const ns::Date kSample = ns::Date::fromUnix(1614834367);

TEST(Date, ReferenceDateAndUnixConversions) {
    // Date counts seconds from 2001-01-01 00:00:00 UTC, which is 978307200 in Unix time. kSample
    // therefore holds 1614834367 - 978307200 = 636527167.
    EXPECT_EQ(ns::Date::fromUnix(978307200).seconds, 0);
    EXPECT_EQ(ns::Date{0}.toUnix(), 978307200);
    EXPECT_LT(ns::Date{1}, ns::Date{2});
    EXPECT_EQ(ns::formatDate(ns::Date{0}, "yyyy-MM-dd HH:mm:ss", "en_US_POSIX", "UTC"), "2001-01-01 00:00:00");
}

TEST(Date, FormatsInTheGivenZoneAndLocale) {
    // Each row shows the same instant. New York is five hours behind UTC, so 05:06:07 becomes
    // 00:06:07, still on 4 March. The last row checks that a locale carrying a calendar keyword is
    // accepted.
    struct Case {
        std::string pattern, locale, zone, expected;
    } cases[] = {
        {"yyyy-MM-dd HH:mm:ss", "en_US_POSIX", "UTC", "2021-03-04 05:06:07"},
        {"yyyy-MM-dd HH:mm:ss ZZZ", "en_US_POSIX", "America/New_York", "2021-03-04 00:06:07 -0500"},
        {"EEE, d MMM yyyy", "en_US_POSIX", "Asia/Tokyo", "Thu, 4 Mar 2021"},
        {"EEEE d MMMM", "fr_FR", "Europe/Paris", "jeudi 4 mars"},
        {"yyyy-MM-dd HH:mm:ss Z", "en_US_POSIX@calendar=gregorian", "UTC", "2021-03-04 05:06:07 +0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(ns::formatDate(kSample, c.pattern, c.locale, c.zone), c.expected) << c.zone;
    // The per-second form: each case after another (pattern, locale or zone changed), later in the
    // same second, and a second later.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            // The second round makes the first case follow the last one too, so each case is also
            // asked for right after a different pattern, locale or zone.
            EXPECT_EQ(ns::formatDateToTheSecond(kSample, c.pattern, c.locale, c.zone), c.expected) << c.zone;
            // None of the patterns shows a fraction, so half a second later the text must be
            // identical.
            EXPECT_EQ(ns::formatDateToTheSecond(ns::Date{kSample.seconds + 0.5}, c.pattern, c.locale, c.zone),
                      c.expected);
        }
    EXPECT_EQ(ns::formatDateToTheSecond(ns::Date{kSample.seconds + 1}, "HH:mm:ss", "en_US_POSIX", "UTC"), "05:06:08");
    // Time steps back here, so text made for 05:06:08 must not be given out again for the earlier
    // second.
    EXPECT_EQ(ns::formatDateToTheSecond(kSample, "HH:mm:ss", "en_US_POSIX", "UTC"), "05:06:07");
}

TEST(Date, ParsesStrictlyOrLeniently) {
    const std::string pattern = "yyyy-MM-dd HH:mm:ss";
    struct Case {
        std::string text;
        bool strictOk, lenientOk;
    } cases[] = {
        {"2021-03-04 05:06:07", true, true},
        {"2021-03-04 05:06:07 trailing", false, true},  // strict wants the whole text
        {"2021-02-30 05:06:07", false, true},           // out of range: rolls over when lenient
        {"2021-03-04", false, false},
        {"garbage", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // Without the last argument parsing is strict; true makes it lenient. Leniency forgives
        // trailing text and out-of-range days but not missing fields, so a date without its time
        // fails both ways.
        EXPECT_EQ(ns::parseDate(c.text, pattern, "en_US_POSIX", "UTC").has_value(), c.strictOk) << c.text;
        EXPECT_EQ(ns::parseDate(c.text, pattern, "en_US_POSIX", "UTC", true).has_value(), c.lenientOk) << c.text;
    }
    EXPECT_EQ(ns::parseDate("2021-03-04 05:06:07", pattern, "en_US_POSIX", "UTC"), kSample);
    // Midnight and six minutes in New York, at -0500, is 05:06:07 UTC, the same instant as above.
    EXPECT_EQ(ns::parseDate("2021-03-04 00:06:07", pattern, "en_US_POSIX", "America/New_York"), kSample);
    // February 2021 has 28 days, so day 30 runs two days over, into 2 March.
    EXPECT_EQ(ns::parseDate("2021-02-30 00:00:00", pattern, "en_US_POSIX", "UTC", true),
              ns::parseDate("2021-03-02 00:00:00", pattern, "en_US_POSIX", "UTC"));
}

TEST(Date, CalendarHelpersAcrossDaylightSaving) {
    const std::string zone = "Europe/Berlin";
    // 2021-03-27 12:00 local, the day before clocks go forward.
    const ns::Date noon = ns::dateFromComponents({2021, 3, 27, 12, 0, 0}, zone);
    auto c = ns::components(noon, zone);
    // Saturday is 7, so weekdays are numbered from Sunday as 1.
    EXPECT_EQ(std::tie(c.year, c.month, c.day, c.hour, c.minute, c.second, c.weekday),
              std::make_tuple(2021, 3, 27, 12, 0, 0, 7));  // a Saturday

    const ns::Date next = ns::addDays(noon, 1, zone);
    // Noon on the 27th is 11:00 UTC and noon on the 28th is 10:00 UTC, because the offset grows
    // from one hour to two. Adding a flat 86400 seconds would land on 13:00 local time.
    EXPECT_EQ(next.seconds - noon.seconds, 23 * 3600);  // the same wall-clock time on a 23-hour day
    EXPECT_EQ(ns::components(next, zone).hour, 12);
    // Going back must also subtract 23 hours, not 24, to reach the same noon.
    EXPECT_EQ(ns::addDays(next, -1, zone), noon);

    EXPECT_EQ(ns::startOfDay(noon, zone), ns::dateFromComponents({2021, 3, 27, 0, 0, 0}, zone));
    EXPECT_EQ(ns::formatDate(ns::startOfDay(noon, zone), "HH:mm", "en_US_POSIX", zone), "00:00");
    // Fields out of range roll over.
    EXPECT_EQ(ns::dateFromComponents({2020, 13, 1}, "UTC"), ns::dateFromComponents({2021, 1, 1}, "UTC"));
}

TEST(Date, DefaultZoneComesFromTZ) {
    const char* old = std::getenv("TZ");
    // The value is copied because the setenv calls below may invalidate the pointer from getenv.
    // After them, old is only tested for null, which tells an unset TZ from an empty one; the two
    // differ, since empty means UTC and unset means the system's zone.
    std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        const char* expected;
    } cases[] = {{"Asia/Tokyo", "Asia/Tokyo"},
                 {":Europe/Paris", "Europe/Paris"},
                 {"/usr/share/zoneinfo/America/Chicago", "America/Chicago"},
                 {"", "UTC"}};
    // A leading colon and the zoneinfo folder are both stripped, leaving the bare zone name.
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        EXPECT_EQ(ns::defaultTimeZoneName(), c.expected) << c.tz;
    }
    // The system's zone, kept between calls, never hides a $TZ set or unset meanwhile.
    unsetenv("TZ");
    const std::string system = ns::defaultTimeZoneName();
    EXPECT_FALSE(system.empty());
    setenv("TZ", "Asia/Tokyo", 1);
    EXPECT_EQ(ns::defaultTimeZoneName(), "Asia/Tokyo");
    unsetenv("TZ");
    EXPECT_EQ(ns::defaultTimeZoneName(), system);
    setenv("TZ", "Asia/Tokyo", 1);
    // With no locale or zone given, TZ decides: 05:06 UTC is 14:06 in Tokyo.
    EXPECT_EQ(ns::formatDate(kSample, "HH:mm"), "14:06");
    // The checks above are all EXPECT, which do not return on failure, so this restore is still
    // reached and later tests see the original zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

TEST(Clock, CanBeFixedAndAdvanced) {
    ns::Clock::setNowForTesting(ns::Date{1000});
    EXPECT_EQ(ns::Clock::now(), ns::Date{1000});
    // On a fixed clock the advance moves the fixed instant, so exactly 1005 is expected.
    ns::Clock::advanceForTesting(5);
    EXPECT_EQ(ns::Clock::now(), ns::Date{1005});

    // Passing nullopt returns to real time. The limit of 6e8 seconds after the reference date
    // falls on 2020-01-06.
    ns::Clock::setNowForTesting(std::nullopt);
    const ns::Date real = ns::Clock::now();
    EXPECT_GT(real.seconds, 6e8);  // after 2020
    ns::Clock::advanceForTesting(3600);
    // On the real clock the advance is an offset added to running time, so the result is at least
    // an hour ahead, not exactly one.
    EXPECT_GE(ns::Clock::now().seconds, real.seconds + 3600);
    // This also leaves real time in place for whatever test runs next in the process.
    ns::Clock::setNowForTesting(std::nullopt);  // drops the advance
    EXPECT_LT(ns::Clock::now().seconds, real.seconds + 3600);
}

}  // namespace

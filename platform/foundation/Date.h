#pragma once
// Points in time and calendar arithmetic. A Date counts seconds since the reference date,
// 2001-01-01 00:00:00 UTC, as property lists store them. Formatting, parsing and calendar
// helpers use ICU's Gregorian calendar. A time-zone argument "" means defaultTimeZoneName().
#include <compare>
#include <optional>
#include <string>

namespace ns {

struct Date {
    double seconds = 0;  // since 2001-01-01 00:00:00 UTC

    // Seconds between the Unix epoch (1970) and the reference date (2001).
    static constexpr double kUnixToReference = 978307200.0;

    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kUnixToReference}; }
    double toUnix() const { return seconds + kUnixToReference; }

    friend auto operator<=>(const Date&, const Date&) = default;
    friend bool operator==(const Date&, const Date&) = default;
};

// The clock every part of the system reads "now" from, so tests can fix or move time.
// Thread safe.
class Clock {
public:
    // The current time: the real clock, plus any advance made for testing, or the fixed time set.
    static Date now();
    // Fixes now() at the given date; nullopt returns to the real clock (and drops any advance).
    static void setNowForTesting(std::optional<Date> date);
    // Moves now() forward: the fixed date when one is set, else adds an offset to the real clock.
    static void advanceForTesting(double seconds);
};

// The zone used when a function gets "": $TZ when set (a leading ':' dropped), else the
// system's zone (/etc/localtime), else "UTC".
std::string defaultTimeZoneName();

// Formats with an ICU/Unicode date pattern ("yyyy-MM-dd HH:mm:ss").
std::string formatDate(Date date, const std::string& pattern, const std::string& locale = "en_US_POSIX",
                       const std::string& timeZone = "");

// formatDate for a pattern with no field finer than a second: a thread stamping many things within
// one second formats each text once (the last few short texts are kept per thread, keyed by the second,
// pattern, locale and zone).
std::string formatDateToTheSecond(Date date, const std::string& pattern, const std::string& locale,
                                  const std::string& timeZone);

// Parses text with a date pattern. Strict (the default) requires the whole text to match the
// pattern exactly and the fields to be in range; lenient accepts what ICU's lenient parser accepts
// (out-of-range fields roll over, trailing text is ignored). nullopt when the text does not parse.
std::optional<Date> parseDate(const std::string& text, const std::string& pattern,
                              const std::string& locale = "en_US_POSIX", const std::string& timeZone = "",
                              bool lenient = false);

// Calendar fields of a date in a zone. weekday: 1 = Sunday … 7 = Saturday.
struct DateComponents {
    int year = 1;
    int month = 1;  // 1…12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 0;      // ignored by dateFromComponents
    int millisecond = 0;  // 0…999, ignored by dateFromComponents
};

DateComponents components(Date date, const std::string& timeZone = "");
// The date for the fields in the zone; out-of-range fields roll over (month 13 = January next year).
Date dateFromComponents(const DateComponents& parts, const std::string& timeZone = "");
// Midnight at the start of the date's day in the zone.
Date startOfDay(Date date, const std::string& timeZone = "");
// The same wall-clock time n calendar days later (earlier when n < 0), across daylight-saving changes.
Date addDays(Date date, int days, const std::string& timeZone = "");

}  // namespace ns

#pragma once
// The current locale and time zone, and the locale-dependent calendar helpers that date input
// needs: full weekday and month names, the short date style, a strict parse of a whole text in
// that style, and calendar arithmetic in a zone. Backed by ICU. Thread safe.
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"

namespace ns {

class Locale {
public:
    // The ICU locale name in force: the one set for testing, else $LC_ALL, $LC_TIME or $LANG
    // (encoding and modifier dropped; "C" and "POSIX" read as "en_US_POSIX"), else "en_US".
    static std::string current();
    static void setCurrentForTesting(std::optional<std::string> locale);
    // The user's languages, most wanted first: the one set for testing, else the host's
    // "AppleLanguages" launch argument (an array, or comma-separated text), else the language of
    // current(). Always at least one.
    static std::vector<std::string> preferredLanguages();
    static void setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages);
};

class TimeZone {
public:
    // The zone in force: the one set for testing, else defaultTimeZoneName().
    static std::string current();
    static void setCurrentForTesting(std::optional<std::string> zone);
};

// Full names, Sunday … Saturday (7 entries) and January … December (12 entries), as the locale
// writes them inside a date.
std::vector<std::string> weekdayNames(const std::string& locale);
std::vector<std::string> monthNames(const std::string& locale);
// Abbreviated weekday names, Sunday … Saturday ("Sun" … "Sat" for en_US).
std::vector<std::string> shortWeekdayNames(const std::string& locale);

// The locale's short date pattern ("M/d/yy" for en_US, "dd.MM.yy" for de_DE).
std::string shortDatePattern(const std::string& locale);
// The date in the short style, without time.
std::string shortDateText(Date date, const std::string& locale, const std::string& timeZone);
// The whole text read in the short style, strictly (no trailing text, no out-of-range fields);
// the date at 00:00 of that day in the zone. nullopt when it does not read.
std::optional<Date> parseShortDate(const std::string& text, const std::string& locale, const std::string& timeZone);

// Number of days of the month (1…12) in the year.
int daysInMonth(int year, int month, const std::string& timeZone);
// The same wall-clock time n calendar months later; a day the target month lacks becomes its last.
Date addMonths(Date date, int months, const std::string& timeZone);

}  // namespace ns

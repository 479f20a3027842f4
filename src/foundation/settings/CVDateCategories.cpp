/*
 * Counts calendar days, finds the ends of a month and writes dates and times for display. Day
 * differences subtract day numbers made from civil dates in the chosen zone, so the clock time
 * within a day plays no part. Month ends are made by changing date components and turning them
 * back into a date at noon. The texts come from an ICU formatter built at each call from the
 * setting "dateFormat", and the relative form puts a localized word in place of the text for today
 * and tomorrow.
 */
#include "src/foundation/settings/CVDateCategories.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long daysFromCivil(long y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its end. For 1970-01-01 this gives year 1969, era 4, day 306 of the year and a
    // sum of 719468, so the result is 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

long dayNumber(ns::Date date, const std::string& tz) {
    ns::DateComponents c = ns::components(date, tz);
    return daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
}

icu::Locale currentLocale() {
    const char* lang = std::getenv("LANG");
    std::string name = lang && *lang ? lang : "en_US";
    // The encoding is cut off before the comparison, so "C.UTF-8" is recognised as "C" too, and
    // "de_DE.UTF-8" becomes "de_DE".
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    if (name == "C" || name == "POSIX") name = "en_US";
    return icu::Locale(name.c_str());
}

enum class Which { Date, Time };

// One formatter per operation for the whole process, set up again from "dateFormat" at each call.
std::string formatted(ns::Date date, Which which) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> g(mutex);
    ns::Value setting = CVDefaults::sharedDefaults().defaultForKey("dateFormat");
    icu::DateFormat::EStyle style = icu::DateFormat::kShort;
    std::optional<std::string> pattern;
    if (setting.isString()) {
        const std::string& s = setting.asString();
        if (s == "medium")
            style = icu::DateFormat::kMedium;
        else if (s == "long" || s == "full")
            style = icu::DateFormat::kLong;
        else if (which == Which::Date)
            pattern = s;
        else
            style = icu::DateFormat::kMedium;
    }
    icu::Locale locale = currentLocale();
    std::unique_ptr<icu::DateFormat> f;
    if (pattern) {
        UErrorCode status = U_ZERO_ERROR;
        f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(*pattern), locale, status);
        // A pattern ICU turns down leaves no formatter, and the caller then gets an empty text
        // instead of a default style.
        if (U_FAILURE(status)) f.reset();
    } else if (which == Which::Date) {
        f.reset(icu::DateFormat::createDateInstance(style, locale));
    } else {
        f.reset(icu::DateFormat::createTimeInstance(style, locale));
    }
    if (!f) return {};
    // The formatter takes ownership of the new time zone, so it must not be deleted here. ICU
    // counts time in milliseconds since 1970, hence the factor in the format call.
    f->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(ns::defaultTimeZoneName())));
    icu::UnicodeString out;
    f->format(date.toUnix() * 1000.0, out);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

std::string localized(const std::string& key) {
    // The bundle is looked up on the first call and kept. Without a bundle the key itself, such as
    // "Today", is shown.
    static std::shared_ptr<ns::Bundle> bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
    if (!bundle) return key;
    return bundle->localizedString(key, "", "CorvaneStrings");
}

}  // namespace

long numberOfDaysBetweendDate(ns::Date first, ns::Date second, const std::string& timeZone) {
    return dayNumber(second, timeZone) - dayNumber(first, timeZone);
}

ns::Date firstDayOfMonth(ns::Date date) {
    ns::DateComponents c = ns::components(date);
    c.day = 1;
    c.hour = 12;
    c.minute = 0;
    c.second = 0;
    return ns::dateFromComponents(c);
}

ns::Date lastDayOfMonth(ns::Date date) {
    ns::DateComponents c = ns::components(firstDayOfMonth(date));
    // December becomes month 13 here; the code counts on dateFromComponents to carry that over
    // together with day 0, giving 31 December.
    c.month += 1;
    c.day = 0;  // day 0 of next month rolls back to the last day of this one
    c.hour = 12;
    return ns::dateFromComponents(c);
}

int numberOfDaysInMonth(ns::Date date) { return ns::components(lastDayOfMonth(date)).day; }

std::string CVformattedDateString(ns::Date date) { return formatted(date, Which::Date); }

std::string CVformattedTimeString(ns::Date date) { return formatted(date, Which::Time); }

std::string CVrelativeDateString(ns::Date date) {
    std::string text = CVformattedDateString(date);
    ns::Date todayStart = ns::startOfDay(ns::Clock::now());
    // Seconds since the start of today: 0 up to 86400 is today, from there up to 172800 tomorrow.
    // Earlier dates are negative and keep the plain text.
    double d = date.seconds - todayStart.seconds;
    if (d >= 0 && d < 86400) return localized("Today");
    if (d > 0 && d < 172800) return localized("Tomorrow");
    return text;
}

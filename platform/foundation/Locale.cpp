/*
 * Answers locale, language and time zone questions from a mutex-guarded test override first, then
 * from the environment, the launch argument or the default zone. Names and date patterns come from
 * ICU objects built on each call, while month arithmetic reuses a Gregorian calendar cached per
 * thread. Short dates are written and parsed with the same pattern, so both sides agree on the
 * layout. ICU failures checked here end in a fallback value, not an error.
 */
#include "platform/foundation/Locale.h"

#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/foundation/ProcessInfo.h"

namespace ns {

namespace {

// Allocated once and never freed, so a thread still running during exit finds it intact; the same
// holds for the two overrides below.
std::mutex& overrideMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::optional<std::string>& localeOverride() {
    static auto* v = new std::optional<std::string>;
    return *v;
}
std::optional<std::string>& zoneOverride() {
    static auto* v = new std::optional<std::string>;
    return *v;
}

// An unset or empty variable passes to the next one. "de_DE.UTF-8" is cut at the first "." or "@"
// to "de_DE"; a value such as ".UTF-8" leaves nothing, and the loop moves on.
std::string localeFromEnvironment() {
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(var);
        if (!value || !*value) continue;
        std::string name = value;
        name = name.substr(0, name.find_first_of(".@"));
        if (name == "C" || name == "POSIX") return "en_US_POSIX";
        if (!name.empty()) return name;
    }
    return "en_US";
}

std::string toUTF8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The result is empty when ICU cannot load the symbols, so callers must not index it blindly. The
// abbreviated flag affects weekdays only; months come in full either way.
std::vector<std::string> names(const std::string& locale, bool months, bool abbreviated = false) {
    UErrorCode status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(icu::Locale(locale.c_str()), status);
    std::vector<std::string> out;
    if (U_FAILURE(status)) return out;
    int32_t count = 0;
    const icu::UnicodeString* list =
        months ? symbols.getMonths(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE)
               : symbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT,
                                     abbreviated ? icu::DateFormatSymbols::ABBREVIATED : icu::DateFormatSymbols::WIDE);
    // ICU's weekday list starts with an empty entry so that UCAL_SUNDAY (1) indexes Sunday.
    for (int32_t i = months ? 0 : 1; i < count && out.size() < (months ? 12u : 7u); ++i) out.push_back(toUTF8(list[i]));
    return out;
}

// Built on the root locale, so results depend on the zone alone. The cache holds one calendar per
// thread: the pointer is good only until the same thread asks for another zone, and it is null
// when ICU failed. The calendar still carries the fields of its last use, so callers clear it or
// set a time first.
icu::Calendar* localeCalendarFor(const std::string& zone) {
    // Calendars are not safe to share between threads; one per thread and zone is plenty here.
    thread_local std::string cachedZone;
    thread_local std::unique_ptr<icu::Calendar> calendar;
    if (!calendar || cachedZone != zone) {
        UErrorCode status = U_ZERO_ERROR;
        // The calendar adopts the zone object and deletes it.
        calendar = std::make_unique<icu::GregorianCalendar>(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.empty() ? defaultTimeZoneName() : zone)),
            icu::Locale::getRoot(), status);
        // Leaving it null makes the next call try again, even for the same zone.
        if (U_FAILURE(status)) calendar.reset();
        cachedZone = zone;
    }
    return calendar.get();
}

}  // namespace

std::string Locale::current() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex());
        if (localeOverride()) return *localeOverride();
    }
    return localeFromEnvironment();
}

void Locale::setCurrentForTesting(std::optional<std::string> locale) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    localeOverride() = std::move(locale);
}

namespace {
std::optional<std::vector<std::string>>& languagesOverride() {
    static std::optional<std::vector<std::string>> languages;
    return languages;
}
}  // namespace

std::vector<std::string> Locale::preferredLanguages() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex());
        // An empty override list counts as none, which keeps the result from being empty.
        if (languagesOverride() && !languagesOverride()->empty()) return *languagesOverride();
    }
    std::vector<std::string> out;
    const Value argument = UserDefaults::argumentDomain()["AppleLanguages"];
    if (argument.isArray()) {
        for (const auto& v : argument.asArray())
            if (v.isString() && !v.stringValue().empty()) out.push_back(v.stringValue());
    } else if (argument.isString()) {
        std::string text = argument.stringValue();
        // Reads plain comma-separated text as well as a parenthesised, quoted list: (en, "de")
        // splits into (en and "de"), and the trimming below leaves en and de.
        for (size_t start = 0; start <= text.size();) {
            size_t comma = text.find(',', start);
            std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            item.erase(0, item.find_first_not_of(" \t\"("));
            // For an emptied item the search gives npos, and npos + 1 wraps to 0, so the erase
            // stays in range.
            item.erase(item.find_last_not_of(" \t\")") + 1);
            if (!item.empty()) out.push_back(item);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (out.empty()) {
        std::string current = Locale::current();
        // "en_US" gives "en"; without an underscore, find returns npos and the whole name is kept.
        out.push_back(current.substr(0, current.find('_')));
    }
    return out;
}

void Locale::setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    languagesOverride() = std::move(languages);
}

std::string TimeZone::current() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex());
        if (zoneOverride()) return *zoneOverride();
    }
    return defaultTimeZoneName();
}

void TimeZone::setCurrentForTesting(std::optional<std::string> zone) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    zoneOverride() = std::move(zone);
}

std::vector<std::string> weekdayNames(const std::string& locale) { return names(locale, false); }
std::vector<std::string> monthNames(const std::string& locale) { return names(locale, true); }
std::vector<std::string> shortWeekdayNames(const std::string& locale) { return names(locale, false, true); }

std::string shortDatePattern(const std::string& locale) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kShort, icu::Locale(locale.c_str())));
    // Only a SimpleDateFormat can give its pattern. The cast also yields null when ICU returned no
    // format, so both cases take the fallback.
    auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format.get());
    if (!simple) return "yyyy-MM-dd";
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    return toUTF8(pattern);
}

std::string shortDateText(Date date, const std::string& locale, const std::string& timeZone) {
    return formatDate(date, shortDatePattern(locale), locale, timeZone);
}

std::optional<Date> parseShortDate(const std::string& text, const std::string& locale, const std::string& timeZone) {
    return parseDate(text, shortDatePattern(locale), locale, timeZone, false);
}

int daysInMonth(int year, int month, const std::string& timeZone) {
    icu::Calendar* calendar = localeCalendarFor(timeZone);
    if (!calendar) return 30;
    // Drops what the last use left in the shared calendar; a leftover day 31 would turn February
    // into March.
    calendar->clear();
    calendar->set(UCAL_EXTENDED_YEAR, year);
    // ICU counts months from 0, so December (12) is set as 11.
    calendar->set(UCAL_MONTH, month - 1);
    calendar->set(UCAL_DATE, 1);
    UErrorCode status = U_ZERO_ERROR;
    // Depends on the year set above: February gives 29 for 2024 and 28 for 2023.
    int32_t days = calendar->getActualMaximum(UCAL_DATE, status);
    return U_FAILURE(status) ? 30 : days;
}

Date addMonths(Date date, int months, const std::string& timeZone) {
    icu::Calendar* calendar = localeCalendarFor(timeZone);
    if (!calendar) return date;
    UErrorCode status = U_ZERO_ERROR;
    double ms = date.toUnix() * 1000.0;
    // ICU calendars count whole milliseconds, so the fraction is set aside and added back at the
    // end: 1500.25 moves as 1500 and regains 0.25. Using floor keeps the fraction non-negative
    // before 1970 too, as -0.25 splits into -1 and 0.75.
    double whole = std::floor(ms);
    calendar->setTime(whole, status);
    // Because the day is pinned to the target month's length, moving there and back can lose days:
    // January 31 plus 1 is February 28 in 2023, and minus 1 from there is January 28.
    calendar->add(UCAL_MONTH, months, status);
    UDate result = calendar->getTime(status);
    // ICU calls do nothing once the status holds a failure, so this one check covers all three
    // calls above.
    return U_FAILURE(status) ? date : Date::fromUnix((result + (ms - whole)) / 1000.0);
}

}  // namespace ns

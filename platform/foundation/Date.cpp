/*
 * Turns dates into text, text into dates, and dates into calendar fields and back, using ICU, and
 * supplies the current time that tests can fix or move. Calendar and text functions follow one
 * path: an empty zone name is replaced by the default zone, a formatter or calendar is fetched
 * from the calling thread's cache, and the result is converted between ICU's milliseconds since
 * 1970 and a Date's seconds since 2001. Cached objects are changed in place, so each function sets
 * the state it relies on before reading a result. The clock and the remembered system zone are
 * shared by all threads, each behind its own mutex.
 */
#include "platform/foundation/Date.h"

#include <unistd.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace ns {

namespace {

// The mutex guards both other fields. While fixed holds a date, offset stays 0: setting a date
// clears it, and advancing then moves the date itself.
struct ClockState {
    std::mutex mutex;
    std::optional<Date> fixed;
    double offset = 0;
};

ClockState& clockState() {
    static auto* state = new ClockState;  // never freed: read by threads during process exit
    return *state;
}

Date realNow() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date::fromUnix(std::chrono::duration<double>(since).count());
}

// ICU counts milliseconds from 1970, so Date{0} becomes 978307200 seconds and then 978307200000
// ms. The value is a double, so fractions of a millisecond pass through.
UDate toUDate(Date date) { return date.toUnix() * 1000.0; }
Date fromUDate(UDate ms) { return Date::fromUnix(ms / 1000.0); }

// The zone's name after ".../zoneinfo/" in a zoneinfo path, else "".
std::string zoneFromZoneinfoPath(const std::string& path) {
    // Searching from the end makes the last marker count, and relative links work too:
    // "../usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
    const std::string marker = "zoneinfo/";
    size_t at = path.rfind(marker);
    return at == std::string::npos ? "" : path.substr(at + marker.size());
}

// The system's zone: the link /etc/localtime, else /etc/timezone, else "UTC".
std::string systemTimeZoneName() {
    char link[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. It
    // answers -1 when the path is missing or is not a link, and the text file is tried next.
    ssize_t n = ::readlink("/etc/localtime", link, sizeof link - 1);
    if (n > 0) {
        std::string zone = zoneFromZoneinfoPath(std::string(link, static_cast<size_t>(n)));
        if (!zone.empty()) return zone;
    }
    std::ifstream file("/etc/timezone");
    std::string name;
    if (file && std::getline(file, name) && !name.empty()) return name;
    return "UTC";
}

std::string resolvedZone(const std::string& timeZone) { return timeZone.empty() ? defaultTimeZoneName() : timeZone; }

icu::UnicodeString toUnicode(const std::string& s) { return icu::UnicodeString::fromUTF8(s); }

// Formatters and calendars are costly to make and not safe to share between threads; keep a few
// per thread, keyed by what configures them.
constexpr size_t kCacheLimit = 32;

// The thread's cache owns the returned formatter. A later call that finds 32 entries clears them
// all, so use the pointer at once and do not keep it. Null means ICU refused the pattern or a
// setting; failures are not cached, so the next call tries again.
icu::SimpleDateFormat* formatterFor(const std::string& pattern, const std::string& locale, const std::string& zone,
                                    bool lenient) {
    using Key = std::tuple<std::string, std::string, std::string, bool>;
    thread_local std::map<Key, std::unique_ptr<icu::SimpleDateFormat>> cache;
    Key key{pattern, locale, zone, lenient};
    auto it = cache.find(key);
    if (it != cache.end()) return it->second.get();
    if (cache.size() >= kCacheLimit) cache.clear();
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(toUnicode(pattern), icu::Locale(locale.c_str()), status);
    if (U_FAILURE(status)) return nullptr;
    // The formatter takes ownership of the zone object. ICU gives an unknown zone name a zone that
    // behaves as GMT, not an error.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(toUnicode(zone)));
    format->setLenient(lenient);
    if (!lenient) {
        // Beyond setLenient(false), ICU still forgives whitespace, literal and numeric mismatches.
        for (auto attr : {UDAT_PARSE_ALLOW_WHITESPACE, UDAT_PARSE_ALLOW_NUMERIC, UDAT_PARSE_PARTIAL_LITERAL_MATCH,
                          UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH}) {
            format->setBooleanAttribute(attr, false, status);
        }
        if (U_FAILURE(status)) return nullptr;
    }
    return cache.emplace(key, std::move(format)).first->second.get();
}

// Same ownership and lifetime as formatterFor. The calendar still holds the fields of its previous
// use, so callers must set a time or clear it first. It keeps ICU's default leniency, which lets
// out-of-range fields roll over.
icu::Calendar* calendarFor(const std::string& zone) {
    thread_local std::map<std::string, std::unique_ptr<icu::Calendar>> cache;
    auto it = cache.find(zone);
    if (it != cache.end()) return it->second.get();
    if (cache.size() >= kCacheLimit) cache.clear();
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createTimeZone(toUnicode(zone)),
                                                             icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) return nullptr;
    return cache.emplace(zone, std::move(calendar)).first->second.get();
}

}  // namespace

Date Clock::now() {
    auto& s = clockState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fixed) return *s.fixed;
    return Date{realNow().seconds + s.offset};
}

void Clock::setNowForTesting(std::optional<Date> date) {
    auto& s = clockState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fixed = date;
    // Cleared in both cases, so returning to the real clock starts without an earlier advance.
    s.offset = 0;
}

void Clock::advanceForTesting(double seconds) {
    auto& s = clockState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fixed)
        s.fixed->seconds += seconds;
    else
        s.offset += seconds;
}

std::string defaultTimeZoneName() {
    if (const char* tz = std::getenv("TZ")) {
        std::string name = tz;
        // ":Europe/Paris" becomes "Europe/Paris", and ":" alone becomes empty and so means UTC.
        if (!name.empty() && name.front() == ':') name.erase(0, 1);
        if (name.empty()) return "UTC";  // an empty TZ means UTC
        // An absolute path is reduced to its zone name. One without "zoneinfo/" falls through to
        // the system's zone.
        if (name.front() == '/') {
            std::string zone = zoneFromZoneinfoPath(name);
            if (!zone.empty()) return zone;
        } else {
            return name;
        }
    }
    // The system's zone is asked for by every time stamp written (one per message file updated),
    // and reading it is a file-system call: it is read again at most once a second. $TZ above is
    // an environment read, looked at on every call.
    struct SystemZone {
        std::mutex lock;
        std::string name;  // "" until read
        std::chrono::steady_clock::time_point readAt;
    };
    static auto* seen = new SystemZone;  // never freed: asked for by threads during process exit
    // Taken before the lock: if another thread refreshed the name during the wait, the difference
    // may be negative, which still counts as recent. The steady clock keeps wall-clock changes
    // from affecting the interval.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(seen->lock);
    if (seen->name.empty() || now - seen->readAt >= std::chrono::seconds(1)) {
        seen->name = systemTimeZoneName();
        seen->readAt = now;
    }
    return seen->name;
}

std::string formatDate(Date date, const std::string& pattern, const std::string& locale, const std::string& timeZone) {
    // Strictness matters only when parsing; passing false lets this share a cached formatter with
    // strict parseDate calls.
    icu::SimpleDateFormat* format = formatterFor(pattern, locale, resolvedZone(timeZone), false);
    if (!format) return "";
    icu::UnicodeString out;
    format->format(toUDate(date), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

namespace {
// One kept text. Plain arrays: the memo is thread-local, and a thread's exit handlers may still
// stamp after its non-trivial thread-locals are gone.
struct SecondText {
    bool used = false;
    double second = 0;
    char pattern[48], locale[48], zone[48], text[64];
};

template <size_t N>
bool fits(const std::string& text) {
    // Strictly less, to leave room for the terminating zero: a 48-byte array takes at most 47
    // bytes of text.
    return text.size() < N;
}

template <size_t N>
bool same(const char (&kept)[N], const std::string& text) {
    return std::strncmp(kept, text.c_str(), N) == 0;
}

template <size_t N>
void keep(char (&into)[N], const std::string& text) {
    // The caller must have checked fits first, as nothing here limits the copy. The extra byte is
    // the terminating zero that same relies on.
    std::memcpy(into, text.c_str(), text.size() + 1);
}
}  // namespace

std::string formatDateToTheSecond(Date date, const std::string& pattern, const std::string& locale,
                                  const std::string& timeZone) {
    // A few texts per thread: one writer stamps in more than one form (a file's and a header's).
    thread_local SecondText kept[4];
    thread_local unsigned next = 0;
    // Rounding down puts 12.0 and 12.9 under 12, and -0.5 under -1, so dates before 2001 also
    // group by whole second.
    const double second = std::floor(date.seconds);
    if (!fits<sizeof kept[0].pattern>(pattern) || !fits<sizeof kept[0].locale>(locale) ||
        !fits<sizeof kept[0].zone>(timeZone))
        return formatDate(date, pattern, locale, timeZone);
    // The zone is compared as it was passed, so a match on "" returns without looking up the
    // default zone.
    for (const auto& k : kept)
        if (k.used && k.second == second && same(k.pattern, pattern) && same(k.locale, locale) &&
            same(k.zone, timeZone))
            return k.text;
    // One return of the one text (no copy or move on the way out).
    std::string text = formatDate(date, pattern, locale, timeZone);
    if (fits<sizeof kept[0].text>(text)) {
        // The four slots are overwritten in turn, so a fifth text replaces the oldest.
        SecondText& slot = kept[next++ % std::size(kept)];
        slot.used = true;
        slot.second = second;
        keep(slot.pattern, pattern);
        keep(slot.locale, locale);
        keep(slot.zone, timeZone);
        keep(slot.text, text);
    }
    return text;
}

std::optional<Date> parseDate(const std::string& text, const std::string& pattern, const std::string& locale,
                              const std::string& timeZone, bool lenient) {
    icu::SimpleDateFormat* format = formatterFor(pattern, locale, resolvedZone(timeZone), lenient);
    if (!format) return std::nullopt;
    const icu::UnicodeString input = toUnicode(text);
    icu::ParsePosition position(0);
    UDate ms = format->parse(input, position);
    // ICU reports failure through the position, not the returned time: an error index of 0 or
    // more, or no progress from the start.
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0) return std::nullopt;
    // Both numbers count UTF-16 units, which is why the converted input is measured and not text.
    // With "yyyy-MM-dd", "2024-01-02x" stops at 10 of 11: strict parsing rejects it, lenient
    // parsing accepts it.
    if (!lenient && position.getIndex() != input.length()) return std::nullopt;
    return fromUDate(ms);
}

DateComponents components(Date date, const std::string& timeZone) {
    DateComponents parts;
    icu::Calendar* calendar = calendarFor(resolvedZone(timeZone));
    if (!calendar) return parts;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toUDate(date), status);
    // The extended year needs no era: 1 BC is 0 and 2 BC is -1.
    parts.year = calendar->get(UCAL_EXTENDED_YEAR, status);
    // ICU months start at 0, hence the 1 added here and taken off in dateFromComponents.
    parts.month = calendar->get(UCAL_MONTH, status) + 1;
    parts.day = calendar->get(UCAL_DATE, status);
    parts.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    parts.minute = calendar->get(UCAL_MINUTE, status);
    parts.second = calendar->get(UCAL_SECOND, status);
    parts.weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
    parts.millisecond = calendar->get(UCAL_MILLISECOND, status);
    return parts;
}

Date dateFromComponents(const DateComponents& parts, const std::string& timeZone) {
    icu::Calendar* calendar = calendarFor(resolvedZone(timeZone));
    if (!calendar) return Date{};
    // Removes what the last use left, including milliseconds, which are not set below and so come
    // out as 0.
    calendar->clear();
    calendar->set(UCAL_EXTENDED_YEAR, parts.year);
    calendar->set(UCAL_MONTH, parts.month - 1);
    calendar->set(UCAL_DATE, parts.day);
    calendar->set(UCAL_HOUR_OF_DAY, parts.hour);
    calendar->set(UCAL_MINUTE, parts.minute);
    calendar->set(UCAL_SECOND, parts.second);
    UErrorCode status = U_ZERO_ERROR;
    UDate ms = calendar->getTime(status);
    return U_FAILURE(status) ? Date{} : fromUDate(ms);
}

// Only the time fields change, so the calendar works out the zone's offset at midnight itself; it
// can differ from the one at date on a day when daylight saving changes. On failure the date comes
// back unchanged.
Date startOfDay(Date date, const std::string& timeZone) {
    icu::Calendar* calendar = calendarFor(resolvedZone(timeZone));
    if (!calendar) return date;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toUDate(date), status);
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    UDate ms = calendar->getTime(status);
    return U_FAILURE(status) ? date : fromUDate(ms);
}

Date addDays(Date date, int days, const std::string& timeZone) {
    icu::Calendar* calendar = calendarFor(resolvedZone(timeZone));
    if (!calendar) return date;
    UErrorCode status = U_ZERO_ERROR;
    // Keep the sub-millisecond part that the calendar does not carry.
    double ms = toUDate(date);
    // For 1000.25 ms the calendar gets 1000 and 0.25 is added back at the end. Rounding down keeps
    // the remainder from 0 up to 1 for negative times too.
    double whole = std::floor(ms);
    calendar->setTime(whole, status);
    calendar->add(UCAL_DATE, days, status);
    UDate result = calendar->getTime(status);
    return U_FAILURE(status) ? date : fromUDate(result + (ms - whole));
}

}  // namespace ns

#include "src/calendar/CVCalendarDateText.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

icu::Locale currentLocale() {
    const char* lang = std::getenv("LANG");
    std::string name = lang && *lang ? lang : "en_US";
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    if (name == "C" || name == "POSIX") name = "en_US";
    return icu::Locale(name.c_str());
}

struct StyledFormatter {
    std::mutex lock;
    std::unique_ptr<icu::DateFormat> format;
    std::string zone;  // the zone the formatter was last given
};

StyledFormatter& formatter(bool withShortTime) {
    // Made once per style and never freed; the style of a formatter never changes.
    static StyledFormatter* dateOnly = [] {
        auto* f = new StyledFormatter;
        f->format.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, currentLocale()));
        return f;
    }();
    static StyledFormatter* dateAndTime = [] {
        auto* f = new StyledFormatter;
        f->format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                                                currentLocale()));
        return f;
    }();
    return withShortTime ? *dateAndTime : *dateOnly;
}

}  // namespace

std::string CVCalendarMediumDateString(ns::Date date, bool withShortTime) {
    StyledFormatter& f = formatter(withShortTime);
    std::lock_guard g(f.lock);
    if (!f.format) return {};
    // The zone is read at each call, so a changed default zone shows at once.
    std::string zone = ns::defaultTimeZoneName();
    if (zone != f.zone) {
        f.format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
        f.zone = zone;
    }
    icu::UnicodeString out;
    f.format->format(date.toUnix() * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

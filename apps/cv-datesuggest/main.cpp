// cv-datesuggest [--now ISO] [--locale L] [--tz Z] TEXT: lists the date suggestions for TEXT as
// the date field would, one row a line: the display, a tab, then the date (in the zone) or "no date".
// Exit status: 0 with suggestions (or the usage asked for with --help), 1 when there are none (said
// on standard error), 2 for a command line it cannot take.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/foundation/Locale.h"
#include "src/controls/DateCompletions.h"

namespace {

constexpr const char* kUsage =
    "usage: cv-datesuggest [--now 2025-05-14T10:30] [--locale de_DE] [--tz Europe/Berlin] TEXT\n"
    "  Lists the date suggestions for TEXT as the date field would; exits 1 when it finds none.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string nowText, text;
    bool haveText = false;
    for (int i = 1; i < argc; ++i) {
        auto value = [&](const char* name) -> const char* {
            if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) return nullptr;
            return argv[++i];
        };
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (const char* v = value("--now")) {
            nowText = v;
        } else if (const char* v = value("--locale")) {
            ns::Locale::setCurrentForTesting(std::string(v));
        } else if (const char* v = value("--tz")) {
            ns::TimeZone::setCurrentForTesting(std::string(v));
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            // "--now" and the like without their value, or an option this program does not know.
            std::fprintf(stderr, "cv-datesuggest: unknown option or missing value: %s\n%s", argv[i], kUsage);
            return 2;
        } else if (!haveText) {
            text = argv[i];
            haveText = true;
        } else {
            std::fprintf(stderr, "cv-datesuggest: a second text \"%s\"; give the text as one argument\n%s", argv[i],
                         kUsage);
            return 2;
        }
    }
    if (!haveText) {
        std::fprintf(stderr, "cv-datesuggest: no text to read dates in\n%s", kUsage);
        return 2;
    }
    const std::string zone = ns::TimeZone::current();
    if (!nowText.empty()) {
        std::optional<ns::Date> now;
        for (const char* pattern : {"yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd"})
            if (!now) now = ns::parseDate(nowText, pattern, "en_US_POSIX", zone);
        if (!now) {
            std::fprintf(stderr, "cv-datesuggest: cannot read --now %s\n", nowText.c_str());
            return 2;
        }
        ns::Clock::setNowForTesting(now);
    }
    const auto suggestions = DateCompletions::dateSuggestionsForString(text);
    for (const auto& s : suggestions) {
        std::string date = s.representedDate
                               ? ns::formatDate(*s.representedDate, "EEE yyyy-MM-dd HH:mm zzz", "en_US_POSIX", zone)
                               : "no date";
        std::printf("%s\t%s\n", s.displayString.c_str(), date.c_str());
    }
    if (suggestions.empty()) {
        std::fprintf(stderr, "cv-datesuggest: no date in \"%s\"\n", text.c_str());
        return 1;
    }
    return 0;
}

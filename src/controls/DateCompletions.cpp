/*
 * Turns the text typed so far into a list of date suggestions. dateSuggestionsForString first
 * tries the text as a short date, with or without its year, and a hit there is the only row.
 * Otherwise it splits the text at spaces and sends it to the word branch (weekdays, months,
 * relative phrases) or, when it starts with a digit, to the number branch (day or month numbers,
 * counts of days, weeks and months). A row carries a date, a text to go on typing from, or
 * neither. The helpers keep no state between calls except one formatter per thread.
 */
#include "src/controls/DateCompletions.h"

#include <cctype>
#include <climits>

#include "platform/foundation/Locale.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

constexpr const char* kStringsTable = "DateStrings";

// The locale and zone of one call, read once so that every row of a list agrees.
struct Context {
    std::string locale = ns::Locale::current();
    std::string zone = ns::TimeZone::current();
    ns::Date now = ns::Clock::now();
    ns::DateComponents today = ns::components(now, zone);
};

// The per-thread formatter: remembers nothing but is re-pointed at the current locale before each
// use, so a thread sees a change of locale at once.
struct DateCompletionFormatter {
    std::string locale;
    std::string dateFormat() const { return ns::shortDatePattern(locale); }
    std::string shortText(ns::Date date, const std::string& zone) const {
        return ns::shortDateText(date, locale, zone);
    }
};

// The thread's dictionary owns the formatter, so the reference outlives this call. A later call on
// the same thread returns the same object and changes its locale under anyone still holding the
// reference.
DateCompletionFormatter& threadFormatter(const std::string& locale) {
    ns::Dictionary& dict = ns::Thread::current().threadDictionary();
    auto formatter = dict[DateCompletions::kFormatterKey].asObject<DateCompletionFormatter>();
    if (!formatter) {
        formatter = std::make_shared<DateCompletionFormatter>();
        dict[DateCompletions::kFormatterKey] = ns::Value::object(formatter);
    }
    formatter->locale = locale;
    return *formatter;
}

std::string lower(const std::string& s) { return ns::toLower(s); }

// The matching rule: the candidate in lower case begins with T in lower case; "" matches nothing.
bool matches(const std::string& candidate, const std::string& text) {
    return !text.empty() && lower(candidate).starts_with(lower(text));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// The value of the leading ASCII digits; a long run saturates at LONG_MAX instead of overflowing.
long leadingNumber(const std::string& s) {
    long value = 0;
    for (char c : s) {
        if (!isDigit(c)) break;
        int digit = c - '0';
        // The test comes before the multiplication because signed overflow is undefined. Once the
        // value is LONG_MAX it fails the test for each further digit and stays there.
        value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
    }
    return value;
}

// The platform's integer value of a string: leading blanks, an optional sign, then digits; 0 when
// none. Saturates.
long integerValue(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    // The sign is consumed whether it is plus or minus, so the digits start right after it: "-5"
    // gives -5, "+5" gives 5 and "-" alone gives 0. Negating cannot overflow, as the value is at
    // most LONG_MAX.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long value = leadingNumber(s.substr(i));
    return negative ? -value : value;
}

// Fills the first "%@" of a localized format.
std::string fill(const std::string& format, const std::string& value) {
    std::string out = format;
    size_t at = out.find("%@");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// With twoDigits the precision sets a minimum of two figures: 5 becomes "05", 12 stays "12".
std::string padded(long n, bool twoDigits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, twoDigits ? "%.2ld" : "%ld", n);
    return buf;
}

// Callers may pass a month past 12, such as month + 1 in December, and leave the carry into the
// next year to dateFromComponents. A replacement for that call must keep the carry.
ns::Date midnight(int year, long month, long day, const std::string& zone) {
    ns::DateComponents parts;
    parts.year = year;
    parts.month = static_cast<int>(month);
    parts.day = static_cast<int>(day);
    return ns::dateFromComponents(parts, zone);
}

// Days ahead from today's weekday w (1 = Sunday) to the weekday of index i (0 = Sunday): 1…7,
// today's own weekday a week ahead.
int daysAhead(int i, int w) { return i >= w ? i - w + 1 : 7 - w + i + 1; }

int clampInt(long n) { return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n); }

}  // namespace

std::string DateCompletions::localizedPhrase(const std::string& key) {
    return CVPluginLocalizedString(key, kStringsTable);
}

// Splits at each single space and puts " " where a word would be empty, so the list and its words
// are never empty and callers may read front()[0] unchecked. "may " gives "may" and " ", which is
// how monthWithDateFromPrefix sees that the month is finished but no day is typed; "" gives one "
// ".
DateCompletions::Words DateCompletions::wordsOfString(const std::string& text) {
    Words words;
    size_t start = 0;
    while (true) {
        size_t space = text.find(' ', start);
        std::string word = text.substr(start, space == std::string::npos ? std::string::npos : space - start);
        words.push_back(word.empty() ? " " : word);
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return words;
}

// Counts bytes, which equal characters here because only ASCII digits are taken. The range is
// empty when the text does not begin with a digit.
appkit::Range DateCompletions::integerRangeForString(const std::string& text) {
    size_t n = 0;
    while (n < text.size() && isDigit(text[n])) ++n;
    return {0, n};
}

DateCompletions::List DateCompletions::dateSuggestionsForString(const std::string& text) {
    Context c;
    const int year = c.today.year;

    // A date in the short style, whole, ends the search at once.
    if (auto date = ns::parseShortDate(text, c.locale, c.zone))
        return {DateSuggestion::dateSuggestionWithDisplayString(text, date)};
    // The same without its year: this year's, or next year's when this year's has passed.
    for (const char* joiner : {"", "-"}) {
        // The empty joiner serves a text that already ends in its separator, such as "3/4/", and
        // the hyphen one that does not, such as "3-4". The locale's short style decides whether
        // either parses.
        if (auto date = ns::parseShortDate(text + joiner + std::to_string(year), c.locale, c.zone)) {
            if (*date < c.now) date = ns::parseShortDate(text + joiner + std::to_string(year + 1), c.locale, c.zone);
            return {DateSuggestion::dateSuggestionWithDisplayString(text, date)};
        }
    }

    Words words = wordsOfString(text);
    const std::string& first = words.front();
    List list;
    // A first word of exactly "0" leaves the list empty, and the typed text is not put at the head
    // of an empty list, so nothing is returned. "05" is not caught here and goes to the number
    // branch.
    if (first == "0") {
        // no grammar suggestions
    } else if (!isDigit(first[0])) {
        list = timeStringsForWordWithPrefix(text, words);
    } else {
        list = timeStringsForNumber(leadingNumber(first), words, text);
    }

    // T itself heads a list it does not begin, when it starts with a figure; a text of figures and
    // date separators always does.
    bool head = !text.empty() && isDigit(text[0]);
    for (const auto& s : list)
        if (lower(s.displayString).starts_with(text)) head = false;
    if (!head && !text.empty() && text.find_first_not_of("0123456789-/.") == std::string::npos) head = true;
    if (head && !list.empty())
        list.insert(list.begin(), DateSuggestion::dateSuggestionWithDisplayString(text, std::nullopt));

    // Rows with the same display string are merged and the earliest wins, so the order in which
    // the helpers append decides which date survives. For "2 months from today" the number branch
    // offers the today row twice, first at midnight and then at the present time of day; the
    // midnight one stays.
    List unique;
    for (auto& s : list) {
        bool seen = false;
        for (const auto& u : unique) seen = seen || u.displayString == s.displayString;
        if (!seen) unique.push_back(std::move(s));
    }
    return unique;
}

// A lone word may be the start of a weekday or month name; with more words only a full month name
// followed by a day can fit. The relative and "next" phrases contain spaces themselves, so they
// are matched against the whole text in both cases.
DateCompletions::List DateCompletions::timeStringsForWordWithPrefix(const std::string& text, const Words& words) {
    List list;
    auto append = [&list](List more) { list.insert(list.end(), more.begin(), more.end()); };
    if (words.size() == 1) {
        append(daysMatchingPrefix(text));
        append(monthsMatchingPrefix(text));
    } else if (auto s = monthWithDateFromPrefix(text, words)) {
        list.push_back(*s);
    }
    append(relativeDatesForPrefix(text));
    append(nextDaysMatchingPrefix(text));
    return list;
}

DateCompletions::List DateCompletions::daysMatchingPrefix(const std::string& text) {
    Context c;
    List list;
    auto names = ns::weekdayNames(c.locale);
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        if (!matches(names[i], text)) continue;
        list.push_back(DateSuggestion::dateSuggestionWithDisplayString(
            names[i], ns::addDays(c.now, daysAhead(i, c.today.weekday), c.zone)));
    }
    return list;
}

DateCompletions::List DateCompletions::monthsMatchingPrefix(const std::string& text) {
    List list;
    // A month name alone is no date yet, so the row carries the name and a space instead. That
    // text splits into the name and " ", for which monthWithDateFromPrefix offers the first of the
    // month.
    for (const auto& name : ns::monthNames(ns::Locale::current()))
        if (matches(name, text)) list.push_back(DateSuggestion::dateSuggestionWithDisplayString(name, name + " "));
    return list;
}

DateCompletions::List DateCompletions::relativeDatesForPrefix(const std::string& text) {
    Context c;
    const auto& t = c.today;
    // On the last day of a month the next month's last day: its length read from tomorrow.
    ns::Date lastOfMonth;
    int length = ns::daysInMonth(t.year, t.month, c.zone);
    if (t.day != length) {
        lastOfMonth = midnight(t.year, t.month, length, c.zone);
    } else {
        // On 31 January tomorrow lies in February, so its length, 28 or 29, becomes the day in
        // month 2. On 31 December tomorrow lies in January, and month 13 with day 31 relies on the
        // carry in midnight.
        ns::DateComponents next = ns::components(ns::addDays(c.now, 1, c.zone), c.zone);
        lastOfMonth = midnight(t.year, t.month + 1, ns::daysInMonth(next.year, next.month, c.zone), c.zone);
    }
    const std::pair<const char*, ns::Date> phrases[] = {
        {"TODAY", c.now},
        {"TOMORROW", ns::addDays(c.now, 1, c.zone)},
        {"FORTNIGHT", ns::addDays(c.now, 14, c.zone)},
        {"FIRST OF THE MONTH", midnight(t.year, t.month + 1, 1, c.zone)},
        {"LAST OF THE MONTH", lastOfMonth},
        {"END OF THE MONTH", lastOfMonth},
    };
    List list;
    for (const auto& [key, date] : phrases) {
        std::string phrase = localizedPhrase(key);
        if (matches(phrase, text)) list.push_back(DateSuggestion::dateSuggestionWithDisplayString(phrase, date));
    }
    return list;
}

// "Next" means the coming such weekday, 1 to 7 days ahead; "next week" means that day in the week
// starting on the coming Sunday, 1 to 13 days ahead. On a Wednesday (w = 4) next Friday is 2 days
// away and Friday next week 7 - 4 + 5 + 1 = 9, while for Monday both give 5.
DateCompletions::List DateCompletions::nextDaysMatchingPrefix(const std::string& text) {
    Context c;
    const int w = c.today.weekday;
    const std::string next = localizedPhrase("NEXT %@");
    const std::string nextWeek = localizedPhrase("NEXT WEEK %@");
    auto names = ns::weekdayNames(c.locale);
    List list;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        std::string a = fill(next, names[i]);
        if (matches(a, text))
            list.push_back(
                DateSuggestion::dateSuggestionWithDisplayString(a, ns::addDays(c.now, daysAhead(i, w), c.zone)));
        std::string b = fill(nextWeek, names[i]);
        if (matches(b, text))
            list.push_back(
                DateSuggestion::dateSuggestionWithDisplayString(b, ns::addDays(c.now, 7 - w + i + 1, c.zone)));
    }
    return list;
}

std::optional<DateSuggestion> DateCompletions::monthWithDateFromPrefix(const std::string& text, const Words& words) {
    if (words.size() < 2) return std::nullopt;
    Context c;
    auto months = ns::monthNames(c.locale);
    int m = 0;
    // The month must be typed in full, in any case; the loop stops at the first hit, and m stays 0
    // when there is none.
    for (int i = 0; i < static_cast<int>(months.size()) && !m; ++i)
        if (ns::compareCaseInsensitive(words[0], months[i]) == 0) m = i + 1;
    if (!m) return std::nullopt;
    const int Y = c.today.year, M = c.today.month, D = c.today.day;
    // The current month counts as passed until a day later than today is known, when the year is
    // set back below. On 10 June, May and June start at next year and July at this year; "June 20"
    // then returns to this year.
    const int firstGuess = m <= M ? Y + 1 : Y;
    int year = firstGuess;

    if (words[1] == " ") {
        return DateSuggestion::dateSuggestionWithDisplayString(text + "1 " + std::to_string(year),
                                                               midnight(year, m, 1, c.zone));
    }
    if (words[1].size() > 2 || !allDigits(words[1])) return std::nullopt;
    const int day = static_cast<int>(leadingNumber(words[1]));
    if (day > D && m == M) year = Y;
    if (day < 1 || day > ns::daysInMonth(year, m, c.zone)) return std::nullopt;

    std::string display;
    if (words.size() != 3) {
        display = words[0] + " " + words[1] + " " + std::to_string(year);
    } else if (allDigits(words[2])) {
        long typed = leadingNumber(words[2]);
        // A number from firstGuess upwards is taken as a finished year; a smaller one must be the
        // beginning of the year worked out above. With 2026 worked out, "20" is completed to 2026
        // and "19" gives no suggestion.
        if (typed >= firstGuess) {
            if (typed > 999999) return std::nullopt;  // beyond any calendar the platform forms
            year = static_cast<int>(typed);
        } else if (!std::to_string(year).starts_with(words[2])) {
            return std::nullopt;
        }
        display = words[0] + " " + words[1] + " " + std::to_string(year);
    } else if (words[2] == " ") {
        display = text + std::to_string(year);
    } else {
        return std::nullopt;
    }
    return DateSuggestion::dateSuggestionWithDisplayString(display, midnight(year, m, day, c.zone));
}

DateCompletions::List DateCompletions::timeStringsForNumber(long, const Words& words, const std::string& text) {
    const long n = leadingNumber(words.front());
    List list;
    // The exact date goes in before the counted rows, so it leads them in the list.
    if (auto exact = suggestionForExactDateFromUser(n, text, words)) list.push_back(*exact);
    List counts = variableTimeFromWeekdayForNumber(n, text, words);
    list.insert(list.end(), counts.begin(), counts.end());
    return list;
}

std::optional<DateSuggestion> DateCompletions::suggestionForExactDateFromUser(long n, const std::string& text,
                                                                              const Words& words) {
    if (words.size() != 1) return std::nullopt;
    const std::string& f = words.front();
    std::string separator = "/";
    for (const char* candidate : {"/", "-", "."}) {
        if (f.find(candidate) != std::string::npos) {
            separator = candidate;
            break;
        }
    }
    // A separator at the end leaves an empty second part: "5/" gives "5" and "", read below as a
    // day without a month. Three parts or more are refused, as the caller has already tried the
    // text as a short date, with and without an added year.
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t at = f.find(separator, start);
        parts.push_back(f.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    if (parts.size() >= 3) return std::nullopt;

    Context c;
    const int D = c.today.day, M = c.today.month, Y = c.today.year;
    const int L = ns::daysInMonth(Y, M, c.zone);
    const int Q = 12;
    DateCompletionFormatter& formatter = threadFormatter(c.locale);
    const std::u16string pattern = ns::utf8ToUtf16(formatter.dateFormat());

    bool dayFirst = true, yearFirst = false;
    int dCount = 0, mCount = 0;
    for (char16_t ch : pattern) {
        // Only ASCII counts as punctuation: ispunct on other code units is undefined.
        if (ch < 0x80 && std::ispunct(static_cast<unsigned char>(ch))) continue;
        if ((ch == u'y' || ch == u'Y') && !yearFirst && dCount == 0 && mCount == 0) yearFirst = true;
        // A number above 12 cannot be a month, so the scan stops at the first character that is
        // not punctuation. Day-first then stands unless the pattern starts with the year, and both
        // counts stay 0, which makes dayText and monthText pad to two digits.
        if (n > Q) break;
        if (ch == u'm' || ch == u'M') {
            if (dCount == 0) dayFirst = false;
            ++mCount;
        }
        if (ch == u'd' || ch == u'D') ++dCount;
    }

    if (!yearFirst && dayFirst) {
        auto dayText = [&](long v) { return padded(v, dCount != 1); };
        auto monthText = [&](long v) { return padded(v, mCount != 1); };
        DateSuggestion s;
        if (parts.size() == 1) {
            if (n > L) return std::nullopt;
            long month = M, year = Y;
            // A day before today's moves to the next month, and from December into January of the
            // next year. On 20 June "25" stays in June and "5" goes to July.
            if (n < D) {
                month = M == 12 ? 1 : M + 1;
                year = M == 12 ? Y + 1 : Y;
            }
            s = DateSuggestion::dateSuggestionWithDisplayString(
                parts[0] + separator + monthText(month) + separator + std::to_string(year),
                midnight(static_cast<int>(year), month, n, c.zone));
        } else {
            long m = integerValue(parts[1]);
            bool numericMonth = m != 0;
            // With no month typed the current one is assumed, and the test below moves it on if
            // the day has passed. On 20 June, with the pattern dd/MM/y, "5/" becomes 5 July and
            // shows as "5/07/" and the year.
            if (m == 0) m = M;
            long year = Y;
            if (m < M) {
                year = Y + 1;
            } else if (n < D && m == M) {
                m = m + 1;
            }
            // Beyond these no short text can begin with the typed form; they would only overflow.
            if (n > 99 || m > 99 || m < -99) return std::nullopt;
            std::string typed = dayText(n) + separator + monthText(m);
            ns::Date date = midnight(static_cast<int>(year), m, n, c.zone);
            // The date is written back in the short style and must begin with the typed day and
            // month. This also drops a separator the locale does not use: "05-06" does not begin
            // "05/06/2025".
            if (!lower(formatter.shortText(date, c.zone)).starts_with(lower(typed))) return std::nullopt;
            std::string display = numericMonth ? text + separator + std::to_string(year)
                                               : parts[0] + separator + monthText(m) + separator + std::to_string(year);
            s = DateSuggestion::dateSuggestionWithDisplayString(display, date);
        }
        s.showExtraInfo = false;
        return s;
    }

    // From here the number is a month, since the pattern puts the month or the year before the
    // day. The row shows the month's name but carries the figures to go on typing from: "7" shows
    // July and carries "7/", or the year, "/7/" when the year comes first.
    if (n == 0 || n > Q) return std::nullopt;
    auto months = ns::monthNames(c.locale);
    if (static_cast<size_t>(n) > months.size()) return std::nullopt;
    const long year = n < M ? Y + 1 : Y;
    std::string replacement =
        yearFirst ? std::to_string(year) + separator + std::to_string(n) + separator : std::to_string(n) + separator;
    // A bare number always passes. Once a separator is typed, the text must be the beginning of
    // the replacement, so for a month-first pattern "7/" passes and "7/1" does not.
    if (!allDigits(f) && !lower(replacement).starts_with(lower(text))) return std::nullopt;
    DateSuggestion s = DateSuggestion::dateSuggestionWithDisplayString(months[n - 1], replacement);
    return s;
}

DateCompletions::List DateCompletions::variableTimeFromWeekdayForNumber(long n, const std::string& text,
                                                                        const Words& words) {
    Context c;
    // The count is written without leading zeros and each phrase is matched against the text as
    // typed, so "3" finds its phrases but "03" finds none.
    const std::string count = std::to_string(n);
    const bool one = n == 1;
    const std::string dayPhrase = fill(localizedPhrase(one ? "%@ DAY FROM" : "%@ DAYS FROM"), count);
    const std::string weekPhrase = fill(localizedPhrase(one ? "%@ WEEK FROM" : "%@ WEEKS FROM"), count);
    const std::string monthPhrase = fill(localizedPhrase(one ? "%@ MONTH FROM" : "%@ MONTHS FROM"), count);
    const std::string todayWord = localizedPhrase("TODAY");
    const int k = clampInt(n);  // only read below the limits of 32, 52 and 48

    List list;
    auto offer = [&](const std::string& display, std::optional<ns::Date> date) {
        if (matches(display, text)) list.push_back(DateSuggestion::dateSuggestionWithDisplayString(display, date));
    };
    if (n < 32) offer(dayPhrase + " " + todayWord, ns::addDays(c.now, k, c.zone));
    if (n < 52) offer(weekPhrase + " " + todayWord, ns::addDays(c.now, 7 * k, c.zone));
    // The month may run well past 12: from October, 5 months ahead is month 15, which midnight
    // leaves to the calendar to carry into March.
    if (n < 48) offer(monthPhrase + " " + todayWord, midnight(c.today.year, c.today.month + k, c.today.day, c.zone));

    // Until a fourth word begins, the week and month phrases are also offered unfinished, carrying
    // a trailing space. With a three-word phrase such as "2 weeks from", that space makes
    // wordsOfString return four words, so the next call goes on to offer the weekdays below.
    if (words.size() != 4) {
        for (const auto* phrase : {&weekPhrase, &monthPhrase}) {
            if (n < 13 && matches(*phrase, text))
                list.push_back(DateSuggestion::dateSuggestionWithDisplayString(*phrase, *phrase + " "));
        }
        return list;
    }

    const std::string t = lower(text);
    // Counts of days have today as their only anchor, and that row was offered above, so nothing
    // is added for them.
    if (t.starts_with(lower(dayPhrase)) && n < 32) return list;
    const bool weeks = t.starts_with(lower(weekPhrase)) && n < 13;
    const bool months = !weeks && t.starts_with(lower(monthPhrase)) && n < 13;
    if (!weeks && !months) return list;
    std::vector<std::string> anchors{todayWord};
    for (auto& name : ns::weekdayNames(c.locale)) anchors.push_back(name);
    for (size_t a = 0; a < anchors.size(); ++a) {
        // Anchor 0 is today and anchor a is weekday a - 1. On a Wednesday "2 weeks from Friday" is
        // 2 + 14 = 16 days ahead. For months the weekday is found first and the months added
        // after: from Wednesday 11 June, one month from Friday is 13 July, whatever weekday that
        // is.
        const int offset = a == 0 ? 0 : daysAhead(static_cast<int>(a - 1), c.today.weekday);
        ns::Date date = weeks ? ns::addDays(c.now, offset + 7 * k, c.zone)
                              : ns::addMonths(ns::addDays(c.now, offset, c.zone), k, c.zone);
        offer((weeks ? weekPhrase : monthPhrase) + " " + anchors[a], date);
    }
    return list;
}

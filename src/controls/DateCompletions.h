#pragma once
// Turns the text typed into a date field into an ordered list of date suggestions: a date typed
// in the locale's short style (completed with the year), fixed phrases, weekday and month names,
// weekdays of this or next week, a month name with a day and a year, and for text that begins with
// a figure an exact date from figures and counts of days, weeks or months from today or a weekday.
//
// Phrases come from the plug-in bundle's "DateStrings" table, the key standing in for a missing
// entry; names, patterns, now and the calendar are those of ns::Locale::current(),
// ns::TimeZone::current() and ns::Clock::now() at the moment of the call. Safe on any thread.
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "src/controls/DateSuggestion.h"

class DateCompletions {
public:
    using Words = std::vector<std::string>;
    using List = std::vector<DateSuggestion>;

    // The entry point: the suggestions for the typed text T, in the order they are listed.
    static List dateSuggestionsForString(const std::string& text);

    // Location 0, length the number of ASCII digits at the start of the string.
    static appkit::Range integerRangeForString(const std::string& text);

    // Word-led suggestions (text that does not begin with a digit).
    static List timeStringsForWordWithPrefix(const std::string& text, const Words& words);
    static List daysMatchingPrefix(const std::string& text);
    static List monthsMatchingPrefix(const std::string& text);
    static List relativeDatesForPrefix(const std::string& text);
    static List nextDaysMatchingPrefix(const std::string& text);
    static std::optional<DateSuggestion> monthWithDateFromPrefix(const std::string& text, const Words& words);

    // Number-led suggestions. The number argument is not read: the leading digits of the first
    // word are, saturating instead of overflowing.
    static List timeStringsForNumber(long number, const Words& words, const std::string& text);
    static std::optional<DateSuggestion> suggestionForExactDateFromUser(long number, const std::string& text,
                                                                        const Words& words);
    static List variableTimeFromWeekdayForNumber(long number, const std::string& text, const Words& words);

    // The thread-dictionary key of the per-thread formatter.
    static constexpr const char* kFormatterKey = "quenbry.Corvane.dateCompletionFormatter";
    // The localized text of a phrase key from "DateStrings"; the key when the table lacks it.
    static std::string localizedPhrase(const std::string& key);
    // The words of T: split at every single space, an empty word becoming " ".
    static Words wordsOfString(const std::string& text);
};

// Date suggestions at a fixed now, locale and zone: every row's display and date, in order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Thread.h"
#include "src/controls/DateCompletions.h"

namespace {

// A row as written in the tables: the display and the local "yyyy-MM-dd HH:mm", or "-" for none.
struct Row {
    std::string display;
    std::string date;
    // Memberwise equality lets EXPECT_EQ compare whole vectors of rows, so a missing, extra or
    // reordered row fails as surely as a wrong date.
    bool operator==(const Row&) const = default;
};
// GoogleTest finds this operator by argument lookup and prints rows with it when a comparison
// fails. The output has the form of the tables below, such as {"Friday", "2025-05-16 10:30"}.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{\"" << r.display << "\", \"" << r.date << "\"}";
}

struct Case {
    const char* now;  // local wall-clock time in the zone
    const char* locale;
    const char* zone;
    const char* text;
    // The full expected answer in order; an empty list means that the text must give no
    // suggestions at all.
    std::vector<Row> rows;
};

// A bundle whose "DateStrings" table translates one phrase; every other key stands for itself.
class DateCompletionsTest : public ::testing::Test {
protected:
    // Builds the bundle on disk before the environment variable points to it. The stream is a
    // temporary, so the strings file is flushed and closed by the end of its statement.
    void SetUp() override {
        bundle_ = ns::makeTemporaryDirectory("cv-datestrings-");
        std::filesystem::create_directories(bundle_ + "/Contents/Resources/en.lproj");
        std::ofstream(bundle_ + "/Contents/Resources/en.lproj/DateStrings.strings") << "\"TOMORROW\" = \"MORGEN\";\n";
        // The old value is copied before setenv, because the pointer from getenv may no longer be
        // valid once the variable changes.
        if (const char* old = getenv("CORVANE_PLUGIN_BUNDLE")) savedBundle_ = old;
        setenv("CORVANE_PLUGIN_BUNDLE", bundle_.c_str(), 1);
    }
    // Puts back what SetUp and setUp changed for the whole process: the variable gets its former
    // value, or is removed if it had none, and the overrides of clock, locale and zone are given
    // nullopt.
    void TearDown() override {
        if (savedBundle_)
            setenv("CORVANE_PLUGIN_BUNDLE", savedBundle_->c_str(), 1);
        else
            unsetenv("CORVANE_PLUGIN_BUNDLE");
        ns::Clock::setNowForTesting(std::nullopt);
        ns::Locale::setCurrentForTesting(std::nullopt);
        ns::TimeZone::setCurrentForTesting(std::nullopt);
        std::filesystem::remove_all(bundle_);
    }

    // Called for each case, unlike the SetUp hook that GoogleTest runs once per test. ASSERT_TRUE
    // returns from the function it stands in, so this helper has to stay void.
    static void setUp(const char* now, const char* locale, const char* zone) {
        ns::Locale::setCurrentForTesting(std::string(locale));
        ns::TimeZone::setCurrentForTesting(std::string(zone));
        // The time is read with a fixed locale but in the case's own zone, so "10:30" means half
        // past ten there whatever language the case tests.
        auto date = ns::parseDate(now, "yyyy-MM-dd HH:mm", "en_US_POSIX", zone);
        ASSERT_TRUE(date) << now;
        ns::Clock::setNowForTesting(date);
    }

    // Runs the query and turns each suggestion into a Row without sorting, so the order is tested
    // too. The zone has to be the one given to setUp, or the dates would come out shifted.
    static std::vector<Row> rowsFor(const std::string& text, const char* zone) {
        std::vector<Row> rows;
        for (const auto& s : DateCompletions::dateSuggestionsForString(text))
            rows.push_back({s.displayString, s.representedDate ? ns::formatDate(*s.representedDate, "yyyy-MM-dd HH:mm",
                                                                                "en_US_POSIX", zone)
                                                               : "-"});
        return rows;
    }

    // Sets up clock, locale and zone afresh for each case, so cases with different settings can
    // share a table. EXPECT_EQ lets the remaining cases run after a failure, and the message names
    // the case that failed.
    static void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            setUp(c.now, c.locale, c.zone);
            EXPECT_EQ(rowsFor(c.text, c.zone), c.rows)
                << c.locale << " " << c.zone << " at " << c.now << ": \"" << c.text << "\"";
        }
    }

    std::string bundle_;
    // Stays empty when the variable was not set, which TearDown must tell apart from a variable
    // set to an empty string.
    std::optional<std::string> savedBundle_;
};

// Wednesday 14 May 2025, half past ten.
constexpr const char* kNow = "2025-05-14 10:30";
// This zone has daylight saving changes, which the calendar-day test below relies on.
constexpr const char* kNY = "America/New_York";

// Matches come as weekdays, then months, then phrases, and case is ignored. A phrase for the first
// or last of the month looks ahead: on 31 May the last of the month is 30 June, and on 31 December
// it falls in the next year.
TEST_F(DateCompletionsTest, WordsListWeekdaysMonthsPhrasesAndNextDaysInOrder) {
    std::vector<Row> n{{"November", "-"}};
    const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    // The first such weekday after Wednesday 14 May, listed from Sunday. Thursday is tomorrow, the
    // 15th, while Wednesday is a full week off, the 21st.
    const char* next[] = {"2025-05-18", "2025-05-19", "2025-05-20", "2025-05-21",
                          "2025-05-15", "2025-05-16", "2025-05-17"};
    // The weekdays of the week that begins on Sunday 18 May. They equal the dates above from
    // Sunday to Wednesday and lie seven days later from Thursday on: the 22nd instead of the 15th.
    const char* nextWeek[] = {"2025-05-18", "2025-05-19", "2025-05-20", "2025-05-21",
                              "2025-05-22", "2025-05-23", "2025-05-24"};
    // The two phrases alternate for each weekday, so the list runs NEXT Sunday, NEXT WEEK Sunday,
    // NEXT Monday and so on, after November.
    for (int i = 0; i < 7; ++i) {
        n.push_back({std::string("NEXT ") + days[i], std::string(next[i]) + " 10:30"});
        n.push_back({std::string("NEXT WEEK ") + days[i], std::string(nextWeek[i]) + " 10:30"});
    }
    // Empty text and "0" give nothing. Weekdays and FORTNIGHT keep the current time of day, while
    // the first and last of the month are at midnight. In the German cases "to" finds TODAY alone,
    // since the phrase for tomorrow is now matched as MORGEN.
    check({
        {kNow, "en_US", kNY, "", {}},
        {kNow, "en_US", kNY, "0", {}},
        {kNow,
         "en_US",
         kNY,
         "t",
         {{"Tuesday", "2025-05-20 10:30"}, {"Thursday", "2025-05-15 10:30"}, {"TODAY", "2025-05-14 10:30"}}},
        {kNow, "en_US", kNY, "n", n},
        // Today's own weekday is a week ahead, at the current time of day.
        {kNow, "en_US", kNY, "WEDNESDAY", {{"Wednesday", "2025-05-21 10:30"}}},
        {kNow,
         "en_US",
         "UTC",
         "f",
         {{"Friday", "2025-05-16 10:30"},
          {"February", "-"},
          {"FORTNIGHT", "2025-05-28 10:30"},
          {"FIRST OF THE MONTH", "2025-06-01 00:00"}}},
        {kNow, "en_US", kNY, "l", {{"LAST OF THE MONTH", "2025-05-31 00:00"}}},
        {"2025-05-31 09:00", "en_US", kNY, "e", {{"END OF THE MONTH", "2025-06-30 00:00"}}},
        {"2025-12-31 09:00", "en_US", "UTC", "last", {{"LAST OF THE MONTH", "2026-01-31 00:00"}}},
        {"2025-12-05 09:00", "en_US", "UTC", "first", {{"FIRST OF THE MONTH", "2026-01-01 00:00"}}},
        // The table's one translation replaces its key; the other keys stand for themselves.
        {kNow, "de_DE", "Europe/Berlin", "mo", {{"Montag", "2025-05-19 10:30"}, {"MORGEN", "2025-05-15 10:30"}}},
        {kNow, "de_DE", "Europe/Berlin", "to", {{"TODAY", "2025-05-14 10:30"}}},
    });
}

// The display keeps the typed letter case and gains the missing day and year. A missing day
// becomes 1, and a missing year becomes the one that puts the date after today: on 14 May 2025,
// "may 20" is in 2025, but "MAY 14" and "may 3" are in 2026.
TEST_F(DateCompletionsTest, MonthNameWithDayAndYear) {
    // An unfinished year such as "20" is completed like a missing one, but a full year in the past
    // gives no row. Neither do a day the month lacks, a letter stuck to the day, or a year with
    // too many digits to be a number.
    check({
        {kNow, "en_US", kNY, "june ", {{"june 1 2025", "2025-06-01 00:00"}}},
        {kNow, "en_US", kNY, "April ", {{"April 1 2026", "2026-04-01 00:00"}}},
        {kNow, "en_US", kNY, "may 20", {{"may 20 2025", "2025-05-20 00:00"}}},
        {kNow, "en_US", kNY, "MAY 14", {{"MAY 14 2026", "2026-05-14 00:00"}}},
        {kNow, "en_US", kNY, "may 3", {{"may 3 2026", "2026-05-03 00:00"}}},
        {kNow, "en_US", kNY, "may 3 ", {{"may 3 2026", "2026-05-03 00:00"}}},
        {kNow, "en_US", kNY, "may 3 2030", {{"may 3 2030", "2030-05-03 00:00"}}},
        {kNow, "en_US", kNY, "may 3 20", {{"may 3 2026", "2026-05-03 00:00"}}},
        {kNow, "en_US", kNY, "may 3 2020", {}},
        {kNow, "en_US", kNY, "may 3x", {}},
        {kNow, "en_US", kNY, "february 30", {}},
        {kNow, "en_US", kNY, "may 3 99999999999999999999999", {}},
        {kNow, "de_DE", "UTC", "März 7", {{"März 7 2026", "2026-03-07 00:00"}}},
    });
}

// The display stays exactly as typed and only the date gets the year. Today counts as past, so
// "5/14/" means 2026 while "5/20/" is still in 2025. The locale decides the order of the parts:
// "14.05." is day first in German.
TEST_F(DateCompletionsTest, TypedShortDatesGiveOneRowCompletedWithTheYear) {
    check({
        {kNow, "en_US", kNY, "5/20/25", {{"5/20/25", "2025-05-20 00:00"}}},
        {kNow, "en_US", kNY, "5/20/", {{"5/20/", "2025-05-20 00:00"}}},
        {kNow, "en_US", kNY, "5/14/", {{"5/14/", "2026-05-14 00:00"}}},
        {kNow, "de_DE", "UTC", "14.05.", {{"14.05.", "2026-05-14 00:00"}}},
        {kNow, "de_DE", "UTC", "20.06.25", {{"20.06.25", "2025-06-20 00:00"}}},
        {kNow, "ja_JP", "Asia/Tokyo", "2025/06/20", {{"2025/06/20", "2025-06-20 00:00"}}},
    });
}

// What a figure offers depends on its size, on the locale's order of day, month and year, and on
// whether a separator follows. "3" alone gives counts as well, whereas "12/" gives only itself and
// December.
TEST_F(DateCompletionsTest, FiguresGiveExactDatesAndCounts) {
    // Counts of days and weeks keep the time of day, while months from today land on midnight.
    // Each unit has its own limit: 40 gives weeks and months but no days, and 60 gives nothing.
    // Counts from a weekday start at its next occurrence: Friday is 16 May, so three weeks from it
    // is 6 June. Today being Wednesday, that day starts from the 21st and gives 11 June.
    check({
        // A lone figure: itself, the exact-date row, counts from today, unfinished counts.
        {kNow,
         "en_US",
         kNY,
         "3",
         {{"3", "-"},
          {"March", "-"},
          {"3 DAYS FROM TODAY", "2025-05-17 10:30"},
          {"3 WEEKS FROM TODAY", "2025-06-04 10:30"},
          {"3 MONTHS FROM TODAY", "2025-08-14 00:00"},
          {"3 WEEKS FROM", "-"},
          {"3 MONTHS FROM", "-"}}},
        {kNow,
         "en_US",
         kNY,
         "1",
         {{"1", "-"},
          {"January", "-"},
          {"1 DAY FROM TODAY", "2025-05-15 10:30"},
          {"1 WEEK FROM TODAY", "2025-05-21 10:30"},
          {"1 MONTH FROM TODAY", "2025-06-14 00:00"},
          {"1 WEEK FROM", "-"},
          {"1 MONTH FROM", "-"}}},
        {kNow,
         "en_US",
         kNY,
         "40",
         {{"40", "-"}, {"40 WEEKS FROM TODAY", "2026-02-18 10:30"}, {"40 MONTHS FROM TODAY", "2028-09-14 00:00"}}},
        {kNow, "en_US", kNY, "60", {}},
        {kNow, "en_US", kNY, "99999999999999999999999999", {}},
        {kNow, "en_US", kNY, "3 w", {{"3 WEEKS FROM TODAY", "2025-06-04 10:30"}, {"3 WEEKS FROM", "-"}}},
        {kNow,
         "en_US",
         kNY,
         "3 weeks from ",
         {{"3 WEEKS FROM TODAY", "2025-06-04 10:30"},
          {"3 WEEKS FROM Sunday", "2025-06-08 10:30"},
          {"3 WEEKS FROM Monday", "2025-06-09 10:30"},
          {"3 WEEKS FROM Tuesday", "2025-06-10 10:30"},
          {"3 WEEKS FROM Wednesday", "2025-06-11 10:30"},
          {"3 WEEKS FROM Thursday", "2025-06-05 10:30"},
          {"3 WEEKS FROM Friday", "2025-06-06 10:30"},
          {"3 WEEKS FROM Saturday", "2025-06-07 10:30"}}},
        // Calendar months after the weekday, at the current time of day.
        {kNow, "en_US", kNY, "2 months from fr", {{"2 MONTHS FROM Friday", "2025-07-16 10:30"}}},
        {kNow, "en_US", kNY, "3 days from m", {}},
        // Month-first: a figure up to 12 is a month; above 12 a day.
        {kNow, "en_US", kNY, "12/", {{"12/", "-"}, {"December", "-"}}},
        {kNow, "en_US", kNY, "5/6", {}},
        // Day-first: this month's day when still to come, else next month's; none past the month's end.
        {kNow,
         "de_DE",
         "UTC",
         "20",
         {{"20", "-"},
          {"20/05/2025", "2025-05-20 00:00"},
          {"20 DAYS FROM TODAY", "2025-06-03 10:30"},
          {"20 WEEKS FROM TODAY", "2025-10-01 10:30"},
          {"20 MONTHS FROM TODAY", "2027-01-14 00:00"}}},
        {kNow, "de_DE", "UTC", "10.", {{"10.", "-"}, {"10.06.2025", "2025-06-10 00:00"}}},
        {"2025-06-14 10:30",
         "de_DE",
         "UTC",
         "31",
         {{"31", "-"},
          {"31 DAYS FROM TODAY", "2025-07-15 10:30"},
          {"31 WEEKS FROM TODAY", "2026-01-17 10:30"},
          {"31 MONTHS FROM TODAY", "2028-01-14 00:00"}}},
        {kNow, "de_DE", "UTC", "20.5", {{"20.5", "-"}, {"20.5.2025", "2025-05-20 00:00"}}},
        {kNow, "de_DE", "UTC", "3.6", {{"3.6", "-"}, {"3.6.2025", "2025-06-03 00:00"}}},
        {kNow, "de_DE", "UTC", "20/5", {}},
        {kNow, "de_DE", "UTC", "31.6", {}},
        // On January 31 a bare 30 is February 30, which rolls over into March; with a separator the
        // locale's text of that date no longer starts with the typed day and month.
        {"2025-01-31 10:30",
         "de_DE",
         "UTC",
         "30",
         {{"30", "-"},
          {"30/02/2025", "2025-03-02 00:00"},
          {"30 DAYS FROM TODAY", "2025-03-02 10:30"},
          {"30 WEEKS FROM TODAY", "2025-08-29 10:30"},
          {"30 MONTHS FROM TODAY", "2027-07-31 00:00"}}},
        {"2024-01-31 10:30",
         "de_DE",
         "UTC",
         "30",
         {{"30", "-"},
          {"30/02/2024", "2024-03-01 00:00"},
          {"30 DAYS FROM TODAY", "2024-03-01 10:30"},
          {"30 WEEKS FROM TODAY", "2024-08-28 10:30"},
          {"30 MONTHS FROM TODAY", "2026-07-31 00:00"}}},
        {"2025-01-31 10:30", "de_DE", "UTC", "30.", {}},
        // Year-first: a month with the year in its replacement; above 12 no exact-date row.
        {kNow,
         "ja_JP",
         "Asia/Tokyo",
         "20",
         {{"20", "-"},
          {"20 DAYS FROM TODAY", "2025-06-03 10:30"},
          {"20 WEEKS FROM TODAY", "2025-10-01 10:30"},
          {"20 MONTHS FROM TODAY", "2027-01-14 00:00"}}},
    });
}

// Row holds only display and date, so the replacement text is checked here by calling the
// functions directly.
TEST_F(DateCompletionsTest, UnfinishedMonthsCarryTheirReplacement) {
    setUp(kNow, "ja_JP", "Asia/Tokyo");
    auto month = DateCompletions::suggestionForExactDateFromUser(5, "5", {"5"});
    ASSERT_TRUE(month);
    EXPECT_EQ(month->displayString, "5月");
    // In a year-first locale the year has to come before the month, so the replacement supplies it
    // and ends with a separator, ready for the day.
    EXPECT_EQ(month->replacementString, "2025/5/");
    // A month alone is not a date yet, so there is nothing to represent.
    EXPECT_FALSE(month->representedDate);
    setUp(kNow, "en_US", kNY);
    month = DateCompletions::suggestionForExactDateFromUser(4, "4", {"4"});
    ASSERT_TRUE(month);
    EXPECT_EQ(month->replacementString, "4/");
    // March comes before May in calendar order, hence index 0. The trailing space leaves text of
    // the form "june ", which the month-name test shows being completed with a day and year.
    EXPECT_EQ(DateCompletions::monthsMatchingPrefix("ma")[0].replacementString, "March ");
}

// The night of 8 to 9 March is an hour short, so adding 24 hours to 23:30 on the 8th would give
// 00:30 on the 10th. The expected 23:30 on the 9th holds only if days are counted on the calendar
// and the wall-clock time is kept.
TEST_F(DateCompletionsTest, DaysAreCalendarDaysAcrossDaylightSavingChanges) {
    // 8 March 2025 is the Saturday before clocks in New York go forward.
    check({
        {"2025-03-08 23:30", "en_US", kNY, "morg", {{"MORGEN", "2025-03-09 23:30"}}},
        {"2025-03-08 10:00", "en_US", kNY, "mon", {{"Monday", "2025-03-10 10:00"}}},
        {"2025-03-08 10:00", "en_US", kNY, "next week m", {{"NEXT WEEK Monday", "2025-03-10 10:00"}}},
        {"2025-03-01 10:00", "en_US", kNY, "fo", {{"FORTNIGHT", "2025-03-15 10:00"}}},
        {"2025-03-08 10:00", "en_US", kNY, "2 days from today", {{"2 DAYS FROM TODAY", "2025-03-10 10:00"}}},
        {"2025-03-08 10:00",
         "en_US",
         kNY,
         "1 week from s",
         {{"1 WEEK FROM Sunday", "2025-03-16 10:00"}, {"1 WEEK FROM Saturday", "2025-03-22 10:00"}}},
    });
}

TEST_F(DateCompletionsTest, FormatterFollowsTheCurrentLocaleOnOneThread) {
    setUp(kNow, "de_DE", "UTC");
    // The German reading gives two rows, the figure itself and the completed date. It also makes
    // the formatter that the next line looks for in the thread's dictionary.
    EXPECT_EQ(rowsFor("20.5", "UTC").size(), 2u);
    EXPECT_TRUE(ns::Thread::current().threadDictionary().count(DateCompletions::kFormatterKey));
    setUp(kNow, "en_US", "UTC");
    // Same thread, new locale: a German formatter still in use would read "20.5" as 20 May and
    // return rows here.
    EXPECT_EQ(rowsFor("20.5", "UTC"), std::vector<Row>{});
    EXPECT_EQ(rowsFor("5/20/", "UTC"), (std::vector<Row>{{"5/20/", "2025-05-20 00:00"}}));
}

TEST_F(DateCompletionsTest, PatternsWithLettersOutsideASCIIAreReadSafely) {
    // Bulgarian writes a Cyrillic letter into its short pattern; the reading still sees a day first.
    setUp(kNow, "bg_BG", "UTC");
    auto rows = rowsFor("20", "UTC");
    // Guards the index below, since reading rows[1] from a shorter vector would be undefined.
    ASSERT_GE(rows.size(), 2u);
    // Row 0 is the figure itself. The date in row 1 shows the order that was read: with a
    // year-first reading that row would be 20 days from today, 3 June.
    EXPECT_EQ(rows[1].date, "2025-05-20 00:00");
}

// These helpers work on plain strings, so the test needs neither the fixture's bundle nor a fixed
// clock.
TEST(DateCompletionsHelpers, IntegerRangeWordsAndDescription) {
    EXPECT_EQ(DateCompletions::integerRangeForString("12ab"), (appkit::Range{0, 2}));
    // Only digits at the very start count; without them the range is empty and located at 0.
    EXPECT_EQ(DateCompletions::integerRangeForString("x1"), (appkit::Range{0, 0}));
    // White space is kept as words of its own, and the double space between the letters comes back
    // as one " ".
    EXPECT_EQ(DateCompletions::wordsOfString(" a  b "), (std::vector<std::string>{" ", "a", " ", "b", " "}));
    auto s = DateSuggestion::dateSuggestionWithDisplayString("May", std::nullopt);
    // Only the tail of the description is searched for, which leaves what stands before the ">"
    // open.
    EXPECT_NE(s.description().find("> May - (null)"), std::string::npos);
}

}  // namespace

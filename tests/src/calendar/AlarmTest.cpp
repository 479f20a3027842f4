// Alarms: the offset split, the alarm forms, merges, the default alarm date and the guard on
// trigger intervals read from message files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/calendar/CVCalendarAlarm.h"
#include "tests/src/calendar/CalendarTestSupport.h"
#include "tests/support/CapturedLog.h"

using caltest::CalendarTest;

namespace {

// One row serves both directions: the first test goes from seconds to trigger type and count, the
// second from type and count back to seconds.
struct Split {
    double seconds;
    int32_t triggerType;
    int64_t count;
};

// The base fixture sets the zone to New York and starts from fresh settings. The -0400 texts and
// the hours expected below rest on that zone.
class AlarmTest : public CalendarTest {};

// Days are tried before hours and hours before minutes, and a unit is taken when it divides the
// offset evenly. -5400 seconds is an hour and a half, so it becomes 90 minutes before. What
// doesn't fill a minute is dropped: 89.9 and 119 both give 1, and -59 gives 0. Zero counts as
// minutes before.
TEST_F(AlarmTest, RelativeOffsetPicksTheLargestUnitThatDividesIt) {
    const Split cases[] = {
        {-900, kCVTriggerMinutesBefore, 15},  {-3600, kCVTriggerHoursBefore, 1}, {-86400, kCVTriggerDaysBefore, 1},
        {-5400, kCVTriggerMinutesBefore, 90}, {7200, kCVTriggerHoursAfter, 2},   {0, kCVTriggerMinutesBefore, 0},
        {-30, kCVTriggerMinutesBefore, 0},    {-59, kCVTriggerMinutesBefore, 0}, {89.9, kCVTriggerMinutesAfter, 1},
        {119, kCVTriggerMinutesAfter, 1},     {172800, kCVTriggerDaysAfter, 2},  {-172800, kCVTriggerDaysBefore, 2},
    };
    for (const Split& c : cases) {
        CVCalendarAlarm alarm;
        alarm.setAlarmType(kCVAlarmTypeMessage);
        // Type and date are set before the offset, so the checks at the end of the loop can show
        // that setting an offset touches neither.
        alarm.setAbsoluteTime(caltest::march14_0930());
        alarm.setRelativeOffset(c.seconds);
        EXPECT_EQ(alarm.triggerType(), c.triggerType) << c.seconds;
        EXPECT_EQ(alarm.timeOffset(), c.count) << c.seconds;
        // Type and absolute date are left alone.
        EXPECT_EQ(alarm.alarmType(), kCVAlarmTypeMessage);
        EXPECT_EQ(alarm.absoluteTime(), caltest::march14_0930());
    }
}

// Types 1 to 3 are minutes, hours and days before, and 4 to 6 the same units after: with a count
// of 3, type 2 gives -3 * 3600 = -10800. Types 10 and 0 give 0 whatever the count.
TEST_F(AlarmTest, RelativeOffsetOfEachTriggerTypeInSeconds) {
    const Split cases[] = {{-180, 1, 3},  {-10800, 2, 3}, {-259200, 3, 3}, {180, 4, 3},
                           {10800, 5, 3}, {259200, 6, 3}, {0, 10, 3},      {0, 0, 3}};
    for (const Split& c : cases) {
        CVCalendarAlarm alarm;
        alarm.setTriggerType(c.triggerType);
        alarm.setTimeOffset(c.count);
        EXPECT_EQ(alarm.relativeOffset(), c.seconds) << c.triggerType;
        // 0.0 and -0.0 compare equal, so the check above can't tell them apart and the sign bit
        // has to be looked at.
        if (c.seconds == 0) {
            EXPECT_FALSE(std::signbit(alarm.relativeOffset())) << "no -0 for " << c.triggerType;
        }
    }
    // Counts set from outside never overflow: the arithmetic is not integer arithmetic.
    CVCalendarAlarm huge;
    // The largest 64-bit count, about 9.22e18, times 86400 seconds is about 7.97e23. That is far
    // beyond a 64-bit integer but well within a double.
    huge.setTriggerType(kCVTriggerDaysAfter);
    huge.setTimeOffset(std::numeric_limits<int64_t>::max());
    EXPECT_GT(huge.relativeOffset(), 7e23);
}

// Each dictionary is read into an alarm and written out in two forms. They differ in the date: the
// alarm dictionary holds a date value, the JSON one holds text.
TEST_F(AlarmTest, AlarmFormsWrittenAndRead) {
    struct Form {
        const char* name;
        ns::Dictionary given;
        int32_t type, triggerType;
        int64_t count;
        ns::Dictionary dictionary, json;
    };
    // This is march14_0930() in its text form, with the offset that New York has on that day.
    const std::string text = "@2016-03-14 09:30:00 -0400@";
    // Intervals are in minutes, while the alarm works in seconds: -1440 becomes -86400, which
    // splits into one day before and is written as -1440 again. "-15" is read from text but
    // written as a number. An unreadable date still makes the trigger absolute, with no date to
    // write. An unknown type leaves type 0, and both written forms are empty although the interval
    // was read.
    const Form forms[] = {
        {"empty", {}, 0, 1, 0, {}, {}},
        {"sound only",
         {{"type", "soundAlarm"}},
         2,
         1,
         0,
         {{"type", "soundAlarm"}, {"triggerInterval", 0}},
         {{"type", "soundAlarm"}, {"triggerInterval", 0}}},
        {"a day before",
         {{"type", "displayAlarm"}, {"triggerInterval", -1440}},
         1,
         3,
         1,
         {{"type", "displayAlarm"}, {"triggerInterval", -1440}},
         {{"type", "displayAlarm"}, {"triggerInterval", -1440}}},
        {"90 minutes after",
         {{"type", "displayAlarm"}, {"triggerInterval", 90}, {"id", "A1"}},
         1,
         4,
         90,
         {{"type", "displayAlarm"}, {"triggerInterval", 90}, {"id", "A1"}},
         {{"type", "displayAlarm"}, {"triggerInterval", 90}, {"id", "A1"}}},
        {"minutes as text",
         {{"type", "displayAlarm"}, {"triggerInterval", "-15"}},
         1,
         1,
         15,
         {{"type", "displayAlarm"}, {"triggerInterval", -15}},
         {{"type", "displayAlarm"}, {"triggerInterval", -15}}},
        {"date as text",
         {{"type", "soundAlarm"}, {"triggerDate", text}},
         2,
         10,
         0,
         {{"type", "soundAlarm"}, {"triggerDate", caltest::march14_0930()}},
         {{"type", "soundAlarm"}, {"triggerDate", text}}},
        {"date as date",
         {{"type", "soundAlarm"}, {"triggerDate", caltest::march14_0930()}},
         2,
         10,
         0,
         {{"type", "soundAlarm"}, {"triggerDate", caltest::march14_0930()}},
         {{"type", "soundAlarm"}, {"triggerDate", text}}},
        {"unreadable date",
         {{"type", "soundAlarm"}, {"triggerDate", "tomorrow"}},
         2,
         10,
         0,
         {{"type", "soundAlarm"}},
         {{"type", "soundAlarm"}}},
        {"unknown type", {{"type", "emailAlarm"}, {"triggerInterval", -5}}, 0, 1, 5, {}, {}},
    };
    for (const Form& f : forms) {
        CVCalendarAlarm alarm(f.given);
        EXPECT_EQ(alarm.alarmType(), f.type) << f.name;
        EXPECT_EQ(alarm.triggerType(), f.triggerType) << f.name;
        // For an absolute trigger the count has no part in the result, so the 0 in those rows is
        // not compared.
        if (f.triggerType != kCVTriggerAbsolute) {
            EXPECT_EQ(alarm.timeOffset(), f.count) << f.name;
        }
        // Whole dictionaries are compared, so a key too many fails just as a missing one does.
        EXPECT_EQ(ns::Value(alarm.corvaneDictionaryRepresentation()), ns::Value(f.dictionary)) << f.name;
        EXPECT_EQ(ns::Value(alarm.jsonDictionary()), ns::Value(f.json)) << f.name;
    }
}

// Two days are 2 * 1440 = 2880 minutes in the dictionary and 172800 seconds in the alarm. Read
// back, 172800 divides evenly by a day, which is how the copy ends up with days again.
TEST_F(AlarmTest, TwoDaysBeforeIsWrittenInMinutes) {
    CVCalendarAlarm alarm;
    alarm.setAlarmType(kCVAlarmTypeMessage);
    alarm.setTriggerType(kCVTriggerDaysBefore);
    alarm.setTimeOffset(2);
    EXPECT_EQ(alarm.relativeOffset(), -172800);
    EXPECT_EQ(alarm.corvaneDictionaryRepresentation().at("triggerInterval"), ns::Value(-2880));
    // A copy goes through the alarm dictionary and keeps the unit.
    auto copy = alarm.copy();
    EXPECT_NE(copy.get(), &alarm);
    EXPECT_EQ(copy->triggerType(), kCVTriggerDaysBefore);
    EXPECT_EQ(copy->timeOffset(), 2);
}

// A null entry counts as a change and turns the alarm into one waiting to be deleted. Its
// dictionary keeps the interval and identifier but has no type, and its JSON form is empty.
TEST_F(AlarmTest, MergingNoEntryMarksPendingDelete) {
    CVCalendarAlarm alarm({{"type", "soundAlarm"}, {"triggerInterval", -15}, {"id", "A"}});
    EXPECT_TRUE(alarm.updateFromDictionaryRepresentation(nullptr));
    EXPECT_EQ(alarm.alarmType(), kCVAlarmTypePendingDelete);
    EXPECT_EQ(ns::Value(alarm.corvaneDictionaryRepresentation()),
              ns::Value(ns::Dictionary{{"triggerInterval", -15}, {"id", "A"}}));
    EXPECT_TRUE(alarm.jsonDictionary().empty());
    // Read back, it has no type: the item leaves it out from then on.
    EXPECT_EQ(CVCalendarAlarm(alarm.corvaneDictionaryRepresentation()).alarmType(), kCVAlarmTypeNone);
    // The copy of a type-0 alarm is type 0, trigger type 1, count 0.
    auto none = CVCalendarAlarm::alarm()->copy();
    EXPECT_EQ(none->alarmType(), kCVAlarmTypeNone);
    EXPECT_EQ(none->triggerType(), kCVTriggerMinutesBefore);
    EXPECT_EQ(none->timeOffset(), 0);
}

// A merge takes over what the entry holds and keeps the rest, and it returns true only if
// something differed. A type name it doesn't know, such as "email", leaves the type as it was.
TEST_F(AlarmTest, MergingEntries) {
    struct Merge {
        const char* name;
        ns::Dictionary entry;
        bool changed;
        int32_t type;
        double offset;
    };
    // Offsets are in seconds, so the starting -15 minutes shows as -900 and the merged -60 as
    // -3600. Merging a date makes the trigger absolute, whose relative offset is 0.
    const Merge merges[] = {
        {"own dictionary", {{"type", "soundAlarm"}, {"triggerInterval", -15}, {"id", "A"}}, false, 2, -900},
        {"other type name keeps the type", {{"type", "email"}, {"triggerInterval", -15}}, false, 2, -900},
        {"no type keeps the type", {{"triggerInterval", -60}}, true, 2, -3600},
        {"display", {{"type", "displayAlarm"}}, true, 1, -900},
        {"new identifier", {{"id", "B"}}, true, 2, -900},
        {"absolute date", {{"triggerDate", "@2016-03-14 09:30:00 -0400@"}}, true, 2, 0},
    };
    for (const Merge& m : merges) {
        // Every merge starts from a new alarm, so no row builds on the one before.
        CVCalendarAlarm alarm({{"type", "soundAlarm"}, {"triggerInterval", -15}, {"id", "A"}});
        EXPECT_EQ(alarm.updateFromDictionaryRepresentation(m.entry), m.changed) << m.name;
        EXPECT_EQ(alarm.alarmType(), m.type) << m.name;
        EXPECT_EQ(alarm.relativeOffset(), m.offset) << m.name;
    }
}

// The date is today plus the day offset, at the set time. A missing offset means today, and a
// missing or empty time means 8:00. Text needs exactly two parts around a colon: "9" and "9:15:00"
// both end at midnight. A number counts minutes since midnight, so 540 is 9:00. The offset may be
// text too, and March 31 plus "2" runs on to April 2.
TEST_F(AlarmTest, DefaultAlarmDateAtAFixedClock) {
    struct Case {
        const char* name;
        ns::Date now;
        ns::Value offset, time;
        int year, month, day, hour, minute;
    };
    const ns::Date march31 = ns::Date::fromUnix(1459431000);  // 2016-03-31 09:30 in New York
    const Case cases[] = {
        {"17:45, two days on", caltest::march14_0930(), 2, "17:45", 2016, 3, 16, 17, 45},
        {"no colon", caltest::march14_0930(), 2, "9", 2016, 3, 16, 0, 0},
        {"three parts", caltest::march14_0930(), ns::Value(), "9:15:00", 2016, 3, 14, 0, 0},
        {"neither setting", caltest::march14_0930(), ns::Value(), ns::Value(), 2016, 3, 14, 8, 0},
        {"stored minutes", caltest::march14_0930(), ns::Value(), 540, 2016, 3, 14, 9, 0},
        {"empty text", caltest::march14_0930(), ns::Value(), "", 2016, 3, 14, 8, 0},
        {"into the next month", march31, "2", "7:05", 2016, 4, 2, 7, 5},
    };
    for (const Case& c : cases) {
        // A new settings object drops the values of the case before; without it, "neither setting"
        // would still find "9:15:00".
        CVDefaults::resetSharedDefaultsForTesting();
        // The clock stays fixed after the loop; the base fixture's TearDown sets it free again.
        ns::Clock::setNowForTesting(c.now);
        CVDefaults& defaults = CVDefaults::sharedDefaults();
        // The bundle's initial settings, when found, hold both keys: start without them.
        defaults.setObject(ns::Value(), kDefaultDueDateOffset);
        defaults.setObject(ns::Value(), kDefaultAlarmTime);
        // A null in the table means that the setting is absent, so it isn't set at all.
        if (!c.offset.isNull()) defaults.setVolatileDefault(c.offset, kDefaultDueDateOffset);
        if (!c.time.isNull()) defaults.setVolatileDefault(c.time, kDefaultAlarmTime);
        ns::DateComponents got = ns::components(CVCalendarAlarm::defaultAlarmDate());
        EXPECT_EQ(got.year, c.year) << c.name;
        EXPECT_EQ(got.month, c.month) << c.name;
        EXPECT_EQ(got.day, c.day) << c.name;
        EXPECT_EQ(got.hour, c.hour) << c.name;
        EXPECT_EQ(got.minute, c.minute) << c.name;
        EXPECT_EQ(got.second, 0) << c.name;
    }
}

// Minutes are multiplied by 60 before the range check matters: -2e17 is a plausible double, but
// -1.2e19 seconds lies below the 64-bit minimum of about -9.22e18. The text "nan" is refused like
// the number. Each of these alarms ends up at zero minutes before.
TEST_F(AlarmTest, TriggerIntervalsThatAreNoCountOfSecondsReadAsZeroAndAreLogged) {
    const ns::Value bad[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e300,
                             -2e17,
                             "nan"};
    for (const ns::Value& interval : bad) {
        // The log is emptied for each interval, so a line found below belongs to this one.
        ns::SystemLog::clearCaptured();
        CVCalendarAlarm alarm({{"type", "displayAlarm"}, {"triggerInterval", interval}});
        EXPECT_EQ(alarm.triggerType(), kCVTriggerMinutesBefore) << interval.description();
        EXPECT_EQ(alarm.timeOffset(), 0) << interval.description();
        EXPECT_TRUE(cvtest::logged("is not a 64-bit count of seconds")) << interval.description();
    }
    // The largest counts that fit are kept.
    CVCalendarAlarm big({{"triggerInterval", -1.44e14}});
    // -1.44e14 minutes are -8.64e15 seconds, a whole 1e11 days, so the split picks days and
    // nothing is lost.
    EXPECT_EQ(big.triggerType(), kCVTriggerDaysBefore);
    EXPECT_EQ(big.relativeOffset(), -8.64e15);
}

TEST_F(AlarmTest, DebuggingText) {
    CVCalendarAlarm relative({{"type", "soundAlarm"}, {"triggerInterval", -15}});
    // MatchesRegex has to match the whole text, so it also covers the address, which differs from
    // run to run. The later checks look at the end or the middle and leave the address out.
    EXPECT_THAT(relative.description(),
                testing::MatchesRegex("CVCalendarAlarm <0x[0-9a-f]+> Sound trigger: relative -900"));
    CVCalendarAlarm absolute({{"type", "displayAlarm"}, {"triggerDate", caltest::march14_0930()}});
    EXPECT_THAT(absolute.description(), testing::EndsWith("Message trigger: absolute 2016-03-14 09:30:00 -0400"));
    CVCalendarAlarm none;
    EXPECT_THAT(none.description(), testing::EndsWith("None trigger: relative 0"));
    // The merge marks even an alarm that had no type.
    none.updateFromDictionaryRepresentation(nullptr);
    EXPECT_THAT(none.description(), testing::HasSubstr(" PendingDelete trigger: "));
}

}  // namespace

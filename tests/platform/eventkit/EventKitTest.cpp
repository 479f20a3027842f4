// The in-memory calendar store objects: the alarm's two kinds of trigger, a reminder's completion
// and dates from partial date components.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/eventkit/EventKit.h"

namespace {

TEST(EventKitTest, AnAlarmIsEitherRelativeOrAbsolute) {
    auto alarm = ek::Alarm::alarmWithRelativeOffset(-900);
    alarm->setAbsoluteDate(ns::Date{1000});
    EXPECT_EQ(alarm->relativeOffset(), 0);
    EXPECT_EQ(alarm->absoluteDate(), ns::Date{1000});
    alarm->setRelativeOffset(-60);
    EXPECT_FALSE(alarm->absoluteDate());
    alarm->setAbsoluteDate(std::nullopt);
    EXPECT_EQ(alarm->relativeOffset(), -60);
}

TEST(EventKitTest, ReminderCompletionFollowsItsDate) {
    ns::Clock::setNowForTesting(ns::Date{5000});
    auto reminder = ek::Reminder::reminder();
    EXPECT_FALSE(reminder->isCompleted());
    reminder->setCompleted(true);
    EXPECT_EQ(reminder->completionDate(), ns::Date{5000});
    reminder->setCompletionDate(ns::Date{10});
    reminder->setCompleted(true);
    EXPECT_EQ(reminder->completionDate(), ns::Date{10}) << "an earlier completion is kept";
    reminder->setCompleted(false);
    EXPECT_FALSE(reminder->completionDate());
    ns::Clock::setNowForTesting(std::nullopt);
}

TEST(EventKitTest, DatesFromComponents) {
    setenv("TZ", "America/New_York", 1);
    // A day without a time is its midnight; a zone in the components wins over the current one.
    EXPECT_EQ(ek::dateFromComponents(ek::DateComponents::dayOnly(2016, 3, 14)), ns::Date::fromUnix(1457928000));
    ek::DateComponents utc = ek::DateComponents::dayOnly(2016, 3, 14);
    utc.timeZone = "UTC";
    EXPECT_EQ(ek::dateFromComponents(utc), ns::Date::fromUnix(1457913600));
    ns::Date when = ns::Date::fromUnix(1457962200);
    EXPECT_EQ(ek::dateFromComponents(ek::DateComponents::fromDate(when)), when);
}

}  // namespace

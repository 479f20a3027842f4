// The conversions between the system calendar store's objects and linked items.
#include <gtest/gtest.h>

#include "src/calendar/EKCalendarItem+CorvaneAdditions.h"
#include "tests/src/calendar/CalendarTestSupport.h"

using caltest::CalendarTest;
using caltest::march14_0930;

namespace {

class EventKitConversionTest : public CalendarTest {
protected:
    // Its identifier "cal-1" is what the dictionaries and to-dos below refer to; the title "Work"
    // doesn't appear in them.
    std::shared_ptr<ek::Calendar> calendar_ = std::make_shared<ek::Calendar>("cal-1", "Work");
};

// The first comparison covers the whole dictionary, so it also shows that an unset location and
// URL leave no key, while allDay is written even when false.
TEST_F(EventKitConversionTest, EventDictionary) {
    auto event = ek::Event::event();
    event->setCalendar(calendar_);
    event->setCalendarItemIdentifier("E1");
    event->setTitle("Review");
    event->setStartDate(march14_0930());
    ns::Dictionary d = cvDictionaryRepresentation(*event);
    EXPECT_EQ(ns::Value(d), ns::Value(ns::Dictionary{{"calendarIdentifier", "cal-1"},
                                                     {"uid", "E1"},
                                                     {"title", "Review"},
                                                     {"storeType", "EVENTKIT"},
                                                     {"startDate", march14_0930()},
                                                     {"allDay", false}}));
    EXPECT_FALSE(CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(d)->allDay());
    event->setLocation("Room 4");
    event->setAllDay(true);
    event->setURL("message:%3Cx@y%3E");
    d = cvDictionaryRepresentation(*event);
    EXPECT_EQ(d.at("location"), ns::Value("Room 4"));
    EXPECT_EQ(d.at("allDay"), ns::Value(true));
    EXPECT_EQ(d.at("url"), ns::Value("message:%3Cx@y%3E"));
}

// A reminder with nothing but an identifier gives just that and the store type, and a to-do made
// from it has no due date.
TEST_F(EventKitConversionTest, ReminderDictionary) {
    auto reminder = ek::Reminder::reminder();
    reminder->setCalendarItemIdentifier("R1");
    ns::Dictionary bare = cvDictionaryRepresentation(*reminder);
    EXPECT_EQ(ns::Value(bare), ns::Value(ns::Dictionary{{"uid", "R1"}, {"storeType", "EVENTKIT"}}));
    EXPECT_FALSE(CVCalendarTask::taskWithCorvaneDictionaryRepresentation(bare)->dueDate());

    // A day without a time becomes midnight in the fixture's zone: 1457928000 is 04:00 UTC, which
    // is 00:00 at -0400. The start date, made from a full date, keeps its 09:30.
    reminder->setDueDateComponents(ek::DateComponents::dayOnly(2016, 3, 14));
    reminder->setStartDateComponents(ek::DateComponents::fromDate(march14_0930()));
    reminder->setPriority(5);
    reminder->setCalendarItemExternalIdentifier("EXT-9");
    reminder->setCompleted(true);
    ns::Dictionary d = cvDictionaryRepresentation(*reminder);
    EXPECT_EQ(d.at("dueDate"), ns::Value(ns::Date::fromUnix(1457928000)));  // midnight in New York
    EXPECT_EQ(d.at("startDate"), ns::Value(march14_0930()));
    EXPECT_EQ(d.at("priority"), ns::Value(5));
    EXPECT_EQ(d.at("appleReminderUrl"), ns::Value("x-apple-reminder://EXT-9"));
    // No completion date was set here; marking the reminder completed supplies one. Its exact
    // moment isn't known to the test, so only its kind is checked.
    EXPECT_TRUE(d.at("completionDate").isDate());
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(d);
    EXPECT_EQ(task->priority(), 5u);
    // The reminder link is in the store's dictionary, but the to-do doesn't write it back out.
    EXPECT_EQ(task->corvaneDictionaryRepresentation().count("appleReminderUrl"), 0u);
    // Priority 0 stands for none, so its key is left out instead of being written as 0.
    reminder->setPriority(0);
    EXPECT_EQ(cvDictionaryRepresentation(*reminder).count("priority"), 0u);
}

// The store's alarm is changed to agree with the linked one, and the answer tells whether anything
// had to change. A sound alarm ends with "Sosumi", even in place of another sound, and a display
// alarm ends with no sound. An e-mail address is cleared, which counts as a change by itself.
// Linked intervals are minutes, so -60 turns the store's -900 seconds into -3600.
TEST_F(EventKitConversionTest, BringingAStoreAlarmInLine) {
    struct Case {
        const char* name;
        ns::Dictionary linked;
        std::optional<std::string> sound, email;
        double offset;
        bool changed;
        std::optional<std::string> soundAfter;
        double offsetAfter;
    };
    const Case cases[] = {
        {"in line already",
         {{"type", "soundAlarm"}, {"triggerInterval", -15}},
         "Sosumi",
         {},
         -900,
         false,
         "Sosumi",
         -900},
        {"display loses the sound",
         {{"type", "displayAlarm"}, {"triggerInterval", -15}},
         "Sosumi",
         {},
         -900,
         true,
         {},
         -900},
        {"other sound", {{"type", "soundAlarm"}, {"triggerInterval", -15}}, "Basso", {}, -900, true, "Sosumi", -900},
        {"an hour before", {{"type", "displayAlarm"}, {"triggerInterval", -60}}, {}, {}, -900, true, {}, -3600},
        {"e-mail cleared", {{"type", "displayAlarm"}, {"triggerInterval", -15}}, {}, "a@b.c", -900, true, {}, -900},
    };
    for (const Case& c : cases) {
        ek::Alarm alarm;
        alarm.setRelativeOffset(c.offset);
        alarm.setSoundName(c.sound);
        alarm.setEmailAddress(c.email);
        EXPECT_EQ(updateFromCVCalendarAlarm(alarm, CVCalendarAlarm(c.linked)), c.changed) << c.name;
        EXPECT_EQ(alarm.soundName(), c.soundAfter) << c.name;
        EXPECT_EQ(alarm.relativeOffset(), c.offsetAfter) << c.name;
        EXPECT_FALSE(alarm.emailAddress()) << c.name;
        EXPECT_FALSE(alarm.absoluteDate()) << c.name;
    }
    // An alarm with a date takes the place of a relative one: the date is set and the old -900 no
    // longer shows.
    ek::Alarm absolute;
    absolute.setRelativeOffset(-900);
    EXPECT_TRUE(updateFromCVCalendarAlarm(absolute, CVCalendarAlarm({{"triggerDate", march14_0930()}})));
    EXPECT_EQ(absolute.absoluteDate(), march14_0930());
    EXPECT_EQ(absolute.relativeOffset(), 0);
}

// The store's notes may end with the message link in its decoded form, which the to-do's notes
// lack, so the comparison allows for it. Reminder and to-do agree in everything else at first,
// which leaves the notes to decide each case.
TEST_F(EventKitConversionTest, ReminderComparedWithAToDo) {
    auto reminder = ek::Reminder::reminder();
    reminder->setCalendar(calendar_);
    reminder->setTitle("Pay");
    reminder->setURL("message:%3Cx@y%3E");
    reminder->setDueDateComponents(ek::DateComponents::fromDate(march14_0930()));
    reminder->setPriority(1);
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"calendarIdentifier", "cal-1"},
                                                                         {"title", "Pay"},
                                                                         {"url", "message:%3Cx@y%3E"},
                                                                         {"dueDate", march14_0930()},
                                                                         {"priority", 1},
                                                                         {"notes", "first line"}});
    struct Case {
        const char* notes;
        bool equal;
    };
    // The line break before the link isn't required, and notes without the link are equal too.
    // Anything after the link, even a single line break, makes the notes differ.
    const Case cases[] = {
        {"first line\nmessage:<x@y>", true},           {"first linemessage:<x@y>", true}, {"first line", true},
        {"first line\nmessage:<x@y>\n", false},  // the link line must end the text
        {"first line\nmessage:<x\ny>", false},   // "." never crosses a line break
        {"first line\nmessage:<x@y> and more", false},
    };
    for (const Case& c : cases) {
        reminder->setNotes(c.notes);
        EXPECT_EQ(isEqualToCVCalendarTask(*reminder, *task), c.equal) << c.notes;
    }
    // The last case left notes that differ. They are put back first, because otherwise the
    // priority check would pass whatever the priority was.
    reminder->setNotes("first line");
    reminder->setPriority(2);
    EXPECT_FALSE(isEqualToCVCalendarTask(*reminder, *task));
    // The priority is restored for the same reason, so that completion is the one difference left
    // to find.
    reminder->setPriority(1);
    reminder->setCompleted(true);
    EXPECT_FALSE(isEqualToCVCalendarTask(*reminder, *task));
}

}  // namespace

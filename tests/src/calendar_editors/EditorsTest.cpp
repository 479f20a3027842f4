// The to-do, event and alarm editors on their own, with a delegate that records what it hears.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "platform/appkit/PopUpButton.h"
#include "platform/eventkit/EventStore.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "tests/support/TestHome.h"
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"
#include "src/calendar_editors/ui/CVCalEventInterfaceController.h"
#include "src/calendar_editors/ui/CVCalTaskInterfaceController.h"
#include "tests/src/calendar_editors/CalendarEditorsSupport.h"

namespace caledtest {
namespace {

// Each delegate call becomes one entry in heard, in call order, so tests can check what was said
// first or last. Nothing is laid out in response, so a test that needs new heights calls tileView
// itself.
class RecordingEditorDelegate : public CVCalItemInterfaceControllerDelegate {
public:
    std::vector<std::string> heard;
    void icalItemControllerDidBeginEditing(CVCalItemInterfaceController&) override { heard.push_back("begin"); }
    void icalItemControllerDidEndEditing(CVCalItemInterfaceController& e) override {
        // The header is read during the call, which shows whether it was already up to date when
        // editing ended.
        heard.push_back("end:" + e.headerString());
    }
    void icalItemControllerDidChange(CVCalItemInterfaceController&) override { heard.push_back("change"); }
    void deleteTask(CVCalItemInterfaceController&) override { heard.push_back("deleteTask"); }
    void deleteEvent(CVCalItemInterfaceController&) override { heard.push_back("deleteEvent"); }
    void retile() override { heard.push_back("retile"); }
    void tellDelegateDataWasChanged() override { heard.push_back("data"); }
};

class EditorsTest : public CalendarEditorsTest {
protected:
    // The editors of a test share this one delegate, so heard mixes their calls and a test clears
    // it before looking at the first entry.
    std::shared_ptr<RecordingEditorDelegate> delegate = std::make_shared<RecordingEditorDelegate>();
    std::shared_ptr<CVCalEventInterfaceController> eventEditor(const CVCalendarEventRef& e) {
        return CVCalEventInterfaceController::initWithDelegate(delegate, e);
    }
    std::shared_ptr<CVCalTaskInterfaceController> taskEditor(const CVCalendarTaskRef& t) {
        return CVCalTaskInterfaceController::initWithDelegate(delegate, t);
    }
    static std::shared_ptr<CVCalAlarmViewController> alarmOf(const CVCalItemInterfaceController& editor) {
        // The lookup throws if an editor has no alarm row, where plain indexing would read past
        // the vector.
        return editor.alarmControllers.at(0);
    }
};

// ---- Alarm editor ------------------------------------------------------------------------------------------

TEST_F(EditorsTest, TimedEventAlarmFollowsIntervalAndTriggerType) {
    // The start lies off the hour, so the base time of 15:00 shows the rounding up.
    auto editor = eventEditor(event("e1", local(2016, 3, 14, 14, 30), local(2016, 3, 14, 15, 30)));
    auto alarm = alarmOf(*editor);
    // A new alarm: none, prepared as 15 minutes before; the base time is the next whole hour.
    EXPECT_EQ(alarm->currentAlarm()->alarmType(), kCVAlarmTypeNone);
    EXPECT_EQ(alarm->currentAlarm()->relativeOffset(), -900);
    EXPECT_EQ(text(alarm->allDayTime()), "2016-03-14 15:00:00");
    EXPECT_EQ(alarm->shownDetailView(), nullptr);
    // Switching the alarm on keeps the prepared -900 seconds and brings in the view where the
    // interval is edited.
    alarm->setAlarmType(kCVAlarmTypeMessage);
    EXPECT_EQ(alarm->currentAlarm()->relativeOffset(), -900);
    EXPECT_EQ(alarm->shownDetailView(), alarm->eventAlarmIntervalView);

    struct Case {
        int32_t type;
        int64_t count;
        double interval;
        int32_t alarmTrigger;
        int64_t alarmCount;
    } cases[] = {
        {kCVTriggerMinutesBefore, 60, -3600, kCVTriggerHoursBefore, 1},
        {kCVTriggerDaysAfter, 2, 172800, kCVTriggerDaysAfter, 2},
        {kCVTriggerHoursBefore, 3, -10800, kCVTriggerHoursBefore, 3},
        {kCVTriggerMinutesAfter, 90, 5400, kCVTriggerMinutesAfter, 90},
    };
    // The interval is the count times the unit in seconds, negative for "before": 60 minutes
    // before is -3600. The alarm then restates it, so 60 minutes read back as 1 hour, while 90
    // minutes, no whole number of hours, stay 90 minutes. The cases run on one alarm, so each must
    // also overwrite what the last one left.
    for (const auto& c : cases) {
        alarm->setTriggerType(c.type);
        alarm->setDisplayInterval(c.count);
        EXPECT_EQ(alarm->triggerInterval(), c.interval) << c.type << " × " << c.count;
        EXPECT_EQ(alarm->currentAlarm()->triggerType(), c.alarmTrigger) << c.type << " × " << c.count;
        EXPECT_EQ(alarm->currentAlarm()->timeOffset(), c.alarmCount) << c.type << " × " << c.count;
        EXPECT_FALSE(alarm->currentAlarm()->absoluteTime());
    }
    // Trigger type 10 only shows the date; the alarm becomes absolute when the date changes.
    alarm->setTriggerType(kCVTriggerAbsolute);
    // Laid out by hand, since the recording delegate only notes the request. The height measured
    // further down depends on this call.
    editor->tileView();
    EXPECT_EQ(alarm->shownDetailView(), alarm->eventAlarmOnDateView);
    alarm->setAbsoluteDate(local(2016, 3, 14, 12, 0));
    EXPECT_EQ(alarm->currentAlarm()->triggerType(), kCVTriggerAbsolute);
    EXPECT_EQ(text(alarm->currentAlarm()->absoluteTime()), "2016-03-14 12:00:00");
    // Setting the type to none removes the detail view, and the editor shrinks.
    const double tall = editor->editingView->frame().height();
    alarm->setAlarmType(kCVAlarmTypeNone);
    EXPECT_EQ(alarm->shownDetailView(), nullptr);
    editor->tileView();
    // The height was taken with the date view showing, so it falls from 172 to 148: 24 points for
    // the detail view go, and 125 for the editor and 23 for the alarm's own row remain.
    EXPECT_EQ(editor->editingView->frame().height(), tall - 24);
    EXPECT_EQ(editor->editingView->frame().height(), 125 + 23);
}

// An all-day event has no start time to count from, so its alarm is an absolute date made of the
// start's day, the scheme with its count, and the time of day in allDayTime.
TEST_F(EditorsTest, AllDayAlarmSchemesFollowTheEventAcrossSummerTime) {
    auto editor = eventEditor(event("e1", local(2016, 3, 14, 0, 0), local(2016, 3, 15, 0, 0), true));
    auto alarm = alarmOf(*editor);
    alarm->setAlarmType(kCVAlarmTypeMessage);
    // The January date lies in winter time and the event in summer time; 09:00 must stay 09:00 all
    // the same.
    alarm->setAllDayTime(local(2016, 1, 1, 9, 0));
    struct Case {
        int32_t scheme;
        int64_t count;
        std::string date;
        // A pointer to member lets the table name the expected view, which is read from the alarm
        // only after the scheme has been set.
        std::shared_ptr<appkit::View> CVCalAlarmViewController::*view;
    } cases[] = {
        {kCVAllDaySameDay, 0, "2016-03-14 09:00:00", &CVCalAlarmViewController::allDaySameView},
        {kCVAllDayDayBefore, 0, "2016-03-13 09:00:00", &CVCalAlarmViewController::allDaySameView},
        {kCVAllDayDaysBefore, 3, "2016-03-11 09:00:00", &CVCalAlarmViewController::allDayBeforeView},
        {kCVAllDayDaysAfter, 3, "2016-03-17 09:00:00", &CVCalAlarmViewController::allDayBeforeView},
        {kCVAllDayOnDate, 3, "2016-03-14 09:00:00", &CVCalAlarmViewController::allDayOnDateView},
    };
    for (const auto& c : cases) {
        // Count and scheme together make the date: 3 days before 14 March is the 11th. The last
        // scheme shows the count of 3 being ignored.
        alarm->setDisplayInterval(c.count);
        alarm->setAllDayTriggerType(c.scheme);
        EXPECT_EQ(text(alarm->currentAlarm()->absoluteTime()), c.date) << c.scheme;
        EXPECT_EQ(alarm->shownDetailView(), (*alarm).*(c.view)) << c.scheme;
        // Moving the event's start by a day moves the alarm by a calendar day, under every scheme.
        editor->setEventDate("startDate", local(2016, 3, 15, 0, 0));
        // The optional is checked before use, because a scheme that lost its absolute time would
        // otherwise crash the loop.
        const auto moved = alarm->currentAlarm()->absoluteTime();
        ASSERT_TRUE(moved);
        EXPECT_EQ(ns::formatDate(*moved, "HH:mm"), "09:00") << c.scheme;
        // Going back one calendar day must give the first date again, even where the two lie on
        // either side of the time change.
        EXPECT_EQ(text(ns::addDays(*moved, -1)), c.date) << c.scheme;
        // The start is put back, since the next case's date counts from 14 March again.
        editor->setEventDate("startDate", local(2016, 3, 14, 0, 0));
    }
    // Back to a timed event: the alarm is relative again, by the interval and trigger type.
    alarm->setAllDayTriggerType(kCVAllDayDayBefore);
    alarm->setTriggerType(kCVTriggerMinutesBefore);
    alarm->setDisplayInterval(15);
    // This call, not the two setters before it, turns the alarm relative. An absolute time left
    // behind would hold it to the old day.
    editor->setAllDay(false);
    EXPECT_FALSE(alarm->isAllDayEvent());
    EXPECT_FALSE(alarm->currentAlarm()->absoluteTime());
    EXPECT_EQ(alarm->shownDetailView(), alarm->eventAlarmIntervalView);
}

TEST_F(EditorsTest, ToDoReminderIsOffUntilSwitchedOnAndThenFocusesItsDate) {
    auto editor = taskEditor(task("t1"));
    auto alarm = alarmOf(*editor);
    // The to-do has no due date and the clock stands at 14 March, so the suggestion is 09:00 on
    // the next day. It is only shown: the alarm itself has no type and no time yet.
    EXPECT_EQ(text(alarm->taskReminderDate()), "2016-03-15 09:00:00");
    EXPECT_EQ(alarm->taskReminderState(), 0);
    EXPECT_EQ(alarm->currentAlarm()->alarmType(), kCVAlarmTypeNone);
    EXPECT_FALSE(alarm->currentAlarm()->absoluteTime());
    // Focus belongs to a window, so the reminder's view is placed in one before the switch is
    // used.
    auto window = appkit::Window::make(appkit::makeRect(0, 0, 400, 300), "host");
    window->contentView()->addSubview(alarm->taskAlarmView);
    alarm->setTaskReminderState(1);
    EXPECT_EQ(alarm->currentAlarm()->alarmType(), kCVAlarmTypeMessage);
    EXPECT_EQ(alarm->currentAlarm()->triggerType(), kCVTriggerAbsolute);
    EXPECT_EQ(text(alarm->currentAlarm()->absoluteTime()), "2016-03-15 09:00:00");
    // Tag 3 is the control for the reminder's date, so it can be typed over right after switching
    // on.
    EXPECT_EQ(window->firstResponder(), alarm->taskAlarmView->viewWithTag(3));
    alarm->setTaskReminderState(0);
    EXPECT_EQ(alarm->currentAlarm()->alarmType(), kCVAlarmTypeNone);
    // Focus must leave the date again, or keys would go on reaching a reminder that is off.
    EXPECT_NE(window->firstResponder(), alarm->taskAlarmView->viewWithTag(3));
    // A to-do with a due date reminds at 09:00 that day; a sound alarm becomes a display alarm.
    auto due = task("t2", local(2016, 3, 20, 17, 0));
    // The alarm's own time, 08:00 on the 19th, differs from the 09:00 on the 20th that the due
    // date would give, so the check shows that a stored alarm wins.
    due->setAlarms(std::vector<CVCalendarAlarmRef>{std::make_shared<CVCalendarAlarm>(
        ns::Dictionary{{"type", ns::Value("soundAlarm")}, {"triggerDate", ns::Value(local(2016, 3, 19, 8, 0))}})});
    auto second = alarmOf(*taskEditor(due));
    EXPECT_EQ(second->taskReminderState(), 1);
    EXPECT_EQ(second->currentAlarm()->alarmType(), kCVAlarmTypeMessage);
    EXPECT_EQ(text(second->currentAlarm()->absoluteTime()), "2016-03-19 08:00:00");
    // Without an alarm the reminder is derived from the due date: the 20th is kept and 17:00
    // becomes 09:00.
    EXPECT_EQ(text(alarmOf(*taskEditor(task("t3", local(2016, 3, 20, 17, 0))))->taskReminderDate()),
              "2016-03-20 09:00:00");
}

// ---- To-do editor ------------------------------------------------------------------------------------------

TEST_F(EditorsTest, ToDoDueDateDefaultsWaitForAPick) {
    // The date shown for a to-do without one is a suggestion made from the default offset in days:
    // unset means tomorrow, 0 today, and 3 from 30 April gives 3 May. It must not become a due
    // date by saving alone.
    struct Case {
        ns::Value offset;
        ns::Date now;
        std::string presented;
    } cases[] = {
        {ns::Value(), local(2016, 3, 14, 10, 7), "2016-03-15 09:00:00"},
        {ns::Value(0), local(2016, 3, 14, 10, 7), "2016-03-14 09:00:00"},
        {ns::Value(3), local(2016, 4, 30, 10, 7), "2016-05-03 09:00:00"},
    };
    for (const auto& c : cases) {
        // Clock and default are in place before the editor is made, so the suggestion cannot come
        // from the case before.
        ns::Clock::setNowForTesting(c.now);
        CVDefaults::sharedDefaults().setDefault(c.offset, "corvaneDefaultDueDateOffset");
        auto editor = taskEditor(task("t1"));
        EXPECT_EQ(text(editor->presentedDueDate()), c.presented);
        EXPECT_FALSE(editor->hasDueDate());
        // Saving is where a suggestion could slip into the working copy, so the due date is
        // checked after it.
        editor->changesWillBeSaved();
        EXPECT_FALSE(editor->currentTask()->dueDate());
        EXPECT_EQ(editor->item(), editor->originalTask()) << "an untouched to-do is handed back as it was";
    }
    // The picker starts from the stored due date, else the default alarm date; any pick counts.
    CVDefaults::sharedDefaults().setDefault(ns::Value(), "corvaneDefaultDueDateOffset");
    auto editor = taskEditor(task("t1"));
    auto button = editor->editingView->viewWithTag(3);
    editor->showCalendar(button.get());
    EXPECT_EQ(editor->calendarDatePicker->dateValue(), CVCalendarAlarm::defaultAlarmDate());
    // Picks the very date already presented. A comparison of old and new values would see no
    // change, so the pick itself has to count.
    editor->calendarDatePicker->pickDate(*editor->presentedDueDate());
    EXPECT_TRUE(editor->hasDueDate());
    // The bubble is closed before the next editor opens its own.
    editor->windowWillClose();
    auto stored = taskEditor(task("t2", local(2016, 3, 20, 17, 0)));
    // The first editor's button serves again as the sender; the date comes from the editor asked
    // and not from the button.
    stored->showCalendar(button.get());
    EXPECT_EQ(text(stored->calendarDatePicker->dateValue()), "2016-03-20 17:00:00");
    stored->windowWillClose();
}

// One field is changed per fresh editor. On saving, the editor compares its working copy with the
// original and hands back the copy if they differ, so a field left out of that comparison would
// lose the user's edit without notice.
TEST_F(EditorsTest, ToDoHandsBackTheWorkingCopyForEachChangedField) {
    // The calendar is changed directly on the working copy, past the controls, so the difference
    // must be found by comparing and not by a control reporting it.
    const std::vector<std::pair<std::string, std::function<void(CVCalTaskInterfaceController&)>>> changes = {
        {"title", [](auto& e) { e.titleField->setStringValue("Renamed"); }},
        {"due date", [](auto& e) { e.dueDateTextPicker->pickDate(local(2016, 3, 30, 9, 0)); }},
        {"completion", [](auto& e) { e.setIsCompleted(true); }},
        {"calendar", [](auto& e) { e.currentTask()->setCalendarIdentifier(std::string("other")); }},
        {"alarm", [](auto& e) { e.alarmControllers[0]->setTaskReminderState(1); }},
    };
    for (const auto& [field, change] : changes) {
        auto original = task("t1", local(2016, 3, 20, 17, 0));
        auto editor = taskEditor(original);
        change(*editor);
        // item is asked after this call, which carries the alarm's state into the working copy.
        editor->changesWillBeSaved();
        EXPECT_NE(editor->item(), original) << field;
        EXPECT_EQ(editor->item(), editor->currentTask()) << field;
    }
    // Completion stamps now and tells observers both ways.
    auto editor = taskEditor(task("t1"));
    int told = 0;
    // Setting true and then false must notify once each, which makes 2; bound controls depend on
    // both.
    editor->addObserver("isCompleted", 0, [&](const std::string&, const ns::KeyValueChange&) { ++told; });
    editor->setIsCompleted(true);
    // Exact equality works because the test clock stands still between the two readings.
    EXPECT_EQ(editor->currentTask()->completionDate(), ns::Clock::now());
    editor->setIsCompleted(false);
    EXPECT_FALSE(editor->currentTask()->completionDate());
    EXPECT_EQ(told, 2);
    // Of two alarms only the first (as edited) is kept.
    auto two = task("t2");
    two->setAlarms(std::vector<CVCalendarAlarmRef>{
        std::make_shared<CVCalendarAlarm>(
            ns::Dictionary{{"type", ns::Value("displayAlarm")}, {"triggerDate", ns::Value(local(2016, 3, 16, 8, 0))}}),
        std::make_shared<CVCalendarAlarm>(ns::Dictionary{{"type", ns::Value("displayAlarm")},
                                                         {"triggerDate", ns::Value(local(2016, 3, 17, 8, 0))}})});
    auto kept = taskEditor(two);
    // Saving rewrites the alarm list from the single alarm editor, so the alarm of 17 March drops
    // out even though nothing was edited.
    kept->changesWillBeSaved();
    ASSERT_EQ(kept->currentTask()->alarms()->size(), 1u);
    EXPECT_EQ(text(kept->currentTask()->alarms()->front()->absoluteTime()), "2016-03-16 08:00:00");
}

// ---- Event editor -------------------------------------------------------------------------------------------

TEST_F(EditorsTest, EventEndFollowsOnlyAStartThatPassesIt) {
    // From 10:00 to 11:00, a start of 12:00 pulls the end to 12:00, leaving no length and not the
    // former hour. A start of 09:00 leaves the end alone, so the event grows. An end of 08:00 is
    // stored as given and does not push the start back.
    struct Case {
        const char* key;
        ns::Date set;
        std::string start, end;
    } cases[] = {
        {"startDate", local(2016, 3, 14, 12, 0), "2016-03-14 12:00:00", "2016-03-14 12:00:00"},
        {"startDate", local(2016, 3, 14, 9, 0), "2016-03-14 09:00:00", "2016-03-14 11:00:00"},
        {"endDate", local(2016, 3, 14, 8, 0), "2016-03-14 10:00:00", "2016-03-14 08:00:00"},
    };
    for (const auto& c : cases) {
        auto editor = eventEditor(event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0)));
        editor->setEventDate(c.key, c.set);
        EXPECT_EQ(text(editor->currentEvent()->startDate()), c.start) << c.key;
        EXPECT_EQ(text(editor->currentEvent()->endDate()), c.end) << c.key;
    }
    // A replaced working copy whose end lies before its start has its end moved at once.
    auto editor = eventEditor(event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0)));
    // The whole object is replaced here and no setter for the start runs, so the order of the
    // dates has to be checked on this way in as well.
    editor->setRepresentedObject(event("e1", local(2016, 3, 14, 12, 0), local(2016, 3, 14, 11, 0)));
    EXPECT_EQ(text(editor->currentEvent()->endDate()), "2016-03-14 12:00:00");
    // The working copy is handed back without changesWillBeSaved having been called.
    EXPECT_NE(editor->item(), editor->originalEvent());
}

TEST_F(EditorsTest, EventPickersShowTheDayOnlyWhenAllDayAndStayInStep) {
    auto original = event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0));
    auto editor = eventEditor(original);
    // In AppKit's picker flags 0xE0 stands for year, month and day, and 0x0C adds hour and minute,
    // which together make 0xEC.
    EXPECT_EQ(editor->startDateTextPicker->datePickerElements(), 0xECu);
    editor->setAllDay(true);
    EXPECT_EQ(editor->startDateTextPicker->datePickerElements(), 0xE0u);
    EXPECT_EQ(editor->endDateTextPicker->datePickerElements(), 0xE0u);
    // All-day only hides the time, so switching it off again brings back 10:00 and not midnight.
    EXPECT_EQ(text(editor->currentEvent()->startDate()), "2016-03-14 10:00:00") << "the time is kept";
    editor->setAllDay(false);
    EXPECT_EQ(editor->endDateTextPicker->datePickerElements(), 0xECu);
    // The bubble's two pickers: picking in one sets the other and the working copy.
    auto button = editor->editingView->viewWithTag(3);
    editor->showStartCalendar(button.get());
    // Start and end share one bubble and its pickers, so the label is what tells the user which
    // date is being set.
    EXPECT_EQ(editor->calendarWindowLabel->stringValue(), CVCalEditorString("CALENDAR_ITEM_START"));
    editor->calendarTimePicker->pickDate(local(2016, 3, 14, 13, 30));
    EXPECT_EQ(editor->calendarDatePicker->dateValue(), local(2016, 3, 14, 13, 30));
    // 13:30 lies past the old end of 11:00, so the end follows: picking in the bubble obeys the
    // same rule as setEventDate.
    EXPECT_EQ(text(editor->currentEvent()->endDate()), "2016-03-14 13:30:00");
    editor->windowWillClose();
    editor->showEndCalendar(button.get());
    EXPECT_EQ(editor->calendarWindowLabel->stringValue(), CVCalEditorString("CALENDAR_ITEM_END"));
    // Now the picking goes the other way, from the day to the time picker, and must reach the end
    // date and not the start.
    editor->calendarDatePicker->pickDate(local(2016, 3, 15, 13, 30));
    EXPECT_EQ(editor->calendarTimePicker->dateValue(), local(2016, 3, 15, 13, 30));
    EXPECT_EQ(text(editor->currentEvent()->endDate()), "2016-03-15 13:30:00");
    editor->windowWillClose();
    // An untouched event comes back as the very object; an alarm set to none is not saved.
    auto untouched = eventEditor(original);
    untouched->changesWillBeSaved();
    EXPECT_EQ(untouched->item(), original);
    // No list and an empty list both count as having no alarm.
    EXPECT_FALSE(untouched->currentEvent()->alarms() && !untouched->currentEvent()->alarms()->empty());
}

// ---- Shared base: showing, keys, tiling, the interface file ----------------------------------------------

TEST_F(EditorsTest, EditToggleSwitchesRowsAndTellsTheDelegate) {
    auto editor = taskEditor(task("t1"));
    EXPECT_EQ(editor->visibleView(), editor->view);
    // Making the editor may already have reached the delegate, so the list is emptied before its
    // first entry is checked.
    delegate->heard.clear();
    auto toggle = std::dynamic_pointer_cast<appkit::Button>(editor->view->viewWithTag(100));
    toggle->setState(appkit::ControlState::On);
    // editItem goes by the sender's state, so the state is set first, as a real click would do.
    editor->editItem(toggle.get());
    EXPECT_EQ(editor->visibleView(), editor->editingView);
    // Both rows have their own toggle with tag 100. The one now visible must be on too, or the
    // next click on it would ask to open what is already open.
    EXPECT_EQ(std::dynamic_pointer_cast<appkit::Button>(editor->editingView->viewWithTag(100))->state(),
              appkit::ControlState::On);
    editor->titleField->setStringValue("Call back");
    toggle->setState(appkit::ControlState::Off);
    editor->editItem(toggle.get());
    ASSERT_GE(delegate->heard.size(), 2u);
    EXPECT_EQ(delegate->heard.front(), "begin");
    // The header string ends in two spaces here, and the comparison includes them. The new title
    // is in it although nothing has been saved yet.
    EXPECT_EQ(delegate->heard.back(), "end:Call back  ") << "the header shows the edited title";
    EXPECT_EQ(editor->headerField->stringValue(), "Call back  ");
}

TEST_F(EditorsTest, KeyViewLoopStopsAtTheFirstMissingTagAndThreadsTheAlarm) {
    auto editor = eventEditor(event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0)));
    auto last = editor->recalculateKeyViewLoop();
    const auto& e = editor->editingView;
    // Tags 1 to 5 are linked in number order, and the last one then leads into the alarm's
    // controls.
    for (long tag = 1; tag < 5; ++tag) EXPECT_EQ(e->viewWithTag(tag)->nextKeyView(), e->viewWithTag(tag + 1)) << tag;
    EXPECT_EQ(e->viewWithTag(5)->nextKeyView(), editor->alarmControllers[0]->firstKeyView);
    EXPECT_EQ(last, editor->alarmControllers[0]->firstKeyView) << "no detail view while the alarm is off";
    editor->alarmControllers[0]->setAlarmType(kCVAlarmTypeMessage);
    last = editor->recalculateKeyViewLoop();
    // With the alarm on, its detail view joins the chain, and the control with tag 100 becomes the
    // end.
    EXPECT_EQ(last, editor->alarmControllers[0]->eventAlarmIntervalView->viewWithTag(100));
    // Tags 1, 2, 4: only 1 → 2 are chained.
    e->viewWithTag(3)->setTag(30);
    // The first pass linked tag 2 to the view just renumbered. That link is cleared, because the
    // next pass stops at the missing 3 and would leave the old one in place.
    e->viewWithTag(2)->setNextKeyView(nullptr);
    editor->recalculateKeyViewLoop();
    EXPECT_EQ(e->viewWithTag(1)->nextKeyView(), e->viewWithTag(2));
    EXPECT_EQ(e->viewWithTag(2)->nextKeyView(), nullptr);
}

TEST_F(EditorsTest, EditingViewIsBaseHeightPlusAlarmViewsAndNibIsReadOnce) {
    auto first = taskEditor(task("t1"));
    auto second = taskEditor(task("t2"));
    EXPECT_EQ(first->editingView->frame().height(), 125 + 23);
    // The nib is read once but makes new views for each editor; shared views would show one to-do
    // in both rows.
    EXPECT_NE(first->editingView, second->editingView);
    auto nib = CVCalItemInterfaceController::loadedNib("CVCalTaskInterfaceController");
    ASSERT_TRUE(nib);
    EXPECT_EQ(nib->name(), "CVCalTaskViews");
    EXPECT_EQ(CVCalItemInterfaceController::loadedNib("CVCalTaskInterfaceController"), nib);
    // The count stays at 1 after several editors, each with an alarm controller of its own,
    // because the nib is kept once it has been read.
    EXPECT_EQ(CVCalAlarmViewController::nibReadCount(), 1);
    auto events = eventEditor(event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0)));
    EXPECT_EQ(events->editingView->frame().height(), 125 + 23) << "alarm off: the alarm view is 23 points";
    events->alarmControllers[0]->setAlarmType(kCVAlarmTypeMessage);
    // Switching the alarm on only asks for a new layout. The heights change in tileView, so the
    // order of these calls matters.
    EXPECT_EQ(delegate->heard.back(), "retile");
    events->tileView();  // as the calendar item does on the retile
    EXPECT_EQ(events->alarmControllers[0]->view()->frame().height(), 23 + 24);
    // 125 for the editor, 23 for the alarm's row and 24 for its detail view make 172.
    EXPECT_EQ(events->editingView->frame().height(), 125 + 23 + 24);
    // The alarm area keeps its origin near the bottom left corner while the editing view grows.
    EXPECT_EQ(events->alarmSubviewArea->frame().origin, (appkit::Point{8, 4}));
}

// ---- Calendar buttons, the calendar pop-up, showing in Calendar or Reminders, debug lines ---------------

std::shared_ptr<appkit::Button> buttonWithAction(const CVCalItemInterfaceController& editor,
                                                 const std::string& action) {
    // Looks at direct subviews only and takes the first match. Without a match the result is null,
    // so callers check it before clicking.
    for (const auto& view : editor.editingView->subviews())
        if (auto button = std::dynamic_pointer_cast<appkit::Button>(view); button && button->action() == action)
            return button;
    return nullptr;
}

TEST_F(EditorsTest, CalendarButtonsShowAPressAsPushedInOnly) {
    auto toDo = taskEditor(task("t1"));
    auto ev = eventEditor(event("e1", local(2016, 3, 14, 14, 30), local(2016, 3, 14, 15, 30)));
    // The to-do has one calendar button and the event has two, for its start and its end; any
    // other button counts as an ordinary one that also turns grey when pressed.
    const std::pair<CVCalItemInterfaceController*, std::vector<std::string>> editors[] = {
        {toDo.get(), {"showCalendar:"}}, {ev.get(), {"showStartCalendar:", "showEndCalendar:"}}};
    for (const auto& [editor, calendarActions] : editors) {
        int calendarButtons = 0;
        for (const auto& view : editor->editingView->subviews()) {
            auto button = std::dynamic_pointer_cast<appkit::Button>(view);
            if (!button) continue;
            const bool calendar = std::count(calendarActions.begin(), calendarActions.end(), button->action()) > 0;
            calendarButtons += calendar;
            EXPECT_EQ(button->highlightsBy(),
                      calendar ? uint64_t{appkit::CellPushIn} : uint64_t{appkit::CellPushIn | appkit::CellChangeGray})
                << button->action();
        }
        // Without this count, a calendar button that is missing or has another action would go
        // unnoticed by the loop above.
        EXPECT_EQ(calendarButtons, static_cast<int>(calendarActions.size()));
    }
}

// The pop-up is filled afresh at each opening, grouped by account, with the working copy's calendar
// selected; choosing an entry moves the working copy to that calendar.
TEST_F(EditorsTest, CalendarPopUpIsRefilledAtEachOpening) {
    {
        cvtest::TestHome home;  // the shared calendar store is made under it on first use
        auto calendars = CVEventKitCalendarStore::defaultStore()->storeManager();
        // ASSERT_TRUE needs a function that returns nothing and leaves only this lambda, so a
        // failed save is reported but the test runs on.
        auto add = [&](const std::string& id, const std::string& title, const std::string& account) {
            auto calendar = std::make_shared<ek::Calendar>(id, title, ek::EntityType::Reminder);
            calendar->setSource(std::make_shared<ek::Source>(account, account));
            ASSERT_TRUE(calendars->saveCalendar(calendar, true));
        };
        add("home-list", "Home", "iCloud");
        auto editor = taskEditor(task("t1"));
        editor->currentTask()->setCalendarIdentifier(std::string("home-list"));
        auto popUp = editor->calendarPopupButton;
        ASSERT_TRUE(popUp);
        auto open = [&](std::optional<std::string> choice = std::nullopt) {
            // The choice is handed over first, because the pop-up takes it while mouseDown runs.
            // Without one the menu is filled and nothing is picked.
            appkit::PopUpButton::setPendingChoice(std::move(choice));
            popUp->mouseDown(*appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {0, 0}));
        };
        auto titles = [&] {
            std::vector<std::string> out;
            for (const auto& item : popUp->popUpMenu()->itemArray()) out.push_back(item->title());
            return out;
        };
        auto indexOf = [&](const std::string& title) {
            const auto all = titles();
            return static_cast<int64_t>(std::find(all.begin(), all.end(), title) - all.begin());
        };
        open();
        const int64_t homeAt = indexOf("Home");
        // A heading stands before its calendars, so the index of one is at least 1. Stopping here
        // also keeps the subtraction below from going under zero.
        ASSERT_GT(homeAt, 0);
        EXPECT_EQ(titles()[static_cast<size_t>(homeAt) - 1], "iCloud") << "the account's heading comes first";
        // The index counts headings as well as calendars, since it refers to entries of the menu.
        EXPECT_EQ(editor->selectedCalendarIndex(), homeAt);
        EXPECT_EQ(popUp->indexOfSelectedItem(), homeAt);

        // A calendar added meanwhile shows at the next opening; nothing is listed twice.
        add("work-list", "Work", "Office");
        // Opens and chooses in one go: the new entry can be picked only if this opening has
        // refilled the menu.
        open("Work");
        EXPECT_GE(indexOf("Work"), 0);
        const auto listed = titles();
        // A refill that only appended would list "Home" a second time.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "Home"), 1);
        EXPECT_EQ(editor->currentTask()->calendarIdentifier(), std::optional<std::string>("work-list"));
        // A calendar the store does not have: nothing selected.
        editor->currentTask()->setCalendarIdentifier(std::string("gone"));
        // Both indexes must drop to -1; keeping the old selection would show the to-do in a
        // calendar it is not in.
        open();
        EXPECT_EQ(editor->selectedCalendarIndex(), -1);
        EXPECT_EQ(popUp->indexOfSelectedItem(), -1);
        // The store is shared by the whole process, so calendars left in it would turn up in later
        // tests.
        for (const char* id : {"home-list", "work-list"}) calendars->removeCalendar(id, true);
    }
    // The shared store outlives the home it was made under, and reports the removal of its folder and
    // refreshes after it: that work must be done while this test's own settings are in place, not at
    // some later moment under another home.
    auto store = CVEventKitCalendarStore::defaultStore();
    // The order matters: file events can start fetches, and fetches can leave answers on the
    // global queue. Waiting in reverse could return before the later work had even been queued.
    store->storeManager()->flushFileEvents();
    store->calendarFetchQueue()->waitUntilIdle();
    ns::DispatchQueue::global()->waitUntilIdle();  // its access answers, logged there
}

// A store that records pushes and reveals with the item's title at that moment.
class RevealRecordingStore : public DeletionStore {
public:
    void pushTaskUpdates(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) override {
        for (const auto& t : tasks) note("push " + t->title().value_or(""));
    }
    void pushEventsUpdates(const std::vector<std::shared_ptr<CVCalendarEvent>>& events) override {
        for (const auto& e : events) note("push " + e->title().value_or(""));
    }
    void viewItemExternally(const std::shared_ptr<CVCalendarItem>& item) override {
        note("show " + item->title().value_or(""));
    }
    // What was recorded up to the first reveal (waits for it).
    std::vector<std::string> untilShown() {
        std::unique_lock hold(lock_);
        // The reveal comes from another thread. The condition also holds if it happened before the
        // wait began, and after 60 seconds the wait gives up, so a missing reveal makes the test
        // fail instead of hanging.
        shown_.wait_for(hold, std::chrono::seconds(60), [&] { return shows_ > 0; });
        std::vector<std::string> out;
        for (const auto& line : notes_) {
            out.push_back(line);
            // Whatever came after the reveal is cut off, so a push found in the result must have
            // come before it.
            if (line.rfind("show ", 0) == 0) break;
        }
        return out;
    }

private:
    void note(const std::string& line) {
        std::lock_guard hold(lock_);
        notes_.push_back(line);
        // Searching backwards from position 0 only matches at the start, so a title containing
        // "show " is not counted as a reveal.
        if (line.rfind("show ", 0) == 0) ++shows_;
        shown_.notify_all();
    }
    // Separate from the lock of DeletionStore, which is private there and guards only the
    // deletions.
    std::mutex lock_;
    std::condition_variable shown_;
    std::vector<std::string> notes_;
    int shows_ = 0;
};

TEST_F(EditorsTest, ShowInCalendarOrRemindersPushesTheWorkingCopyFirst) {
    for (const bool isTask : {true, false}) {
        SCOPED_TRACE(isTask ? "to-do" : "event");
        auto recorder = std::make_shared<RevealRecordingStore>();
        // Takes the place of the fixture's store under the same identifier, and each round gets a
        // new one, so no notes are carried over.
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", recorder);
        std::shared_ptr<CVCalItemInterfaceController> editor;
        if (isTask) {
            auto t = taskEditor(task("t1"));
            // The new title is set on the working copy only. The original still says "T t1", so
            // "Renamed" in the notes shows which of the two was sent.
            t->currentTask()->setTitle(std::string("Renamed"));
            editor = t;
        } else {
            auto e = eventEditor(event("e1", local(2016, 3, 14, 14, 30), local(2016, 3, 14, 15, 30)));
            e->currentEvent()->setTitle(std::string("Renamed"));
            editor = e;
        }
        auto show = buttonWithAction(*editor, isTask ? "viewTaskExternally:" : "viewEventExternally:");
        ASSERT_TRUE(show);
        ASSERT_TRUE(show->performClick());
        const auto seen = recorder->untilShown();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "show Renamed");
        EXPECT_NE(std::find(seen.begin(), seen.end(), "push Renamed"), seen.end()) << "pushed before it is shown";
    }
}

// The bug builds' debug lines (what follows the logger's prefix).
std::vector<std::string> bugLines(int64_t bug) {
    // The logger's prefix ends with this mark, for example "#1233] ", which also keeps the lines
    // of different bugs apart.
    const std::string mark = "#" + std::to_string(bug) + "] ";
    std::vector<std::string> out;
    for (std::string line : ns::SystemLog::capturedLines()) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        line = line.substr(at + mark.size());
        while (!line.empty() && line.back() == '\n') line.pop_back();
        // Keeps what follows the last line break, for messages that start on a line below the
        // prefix. Trailing breaks are removed first, or this would return an empty string.
        if (const size_t nl = line.rfind('\n'); nl != std::string::npos) line = line.substr(nl + 1);
        out.push_back(line);
    }
    return out;
}

TEST_F(EditorsTest, BugBuildsWriteTheEditorsDebugLines) {
    cvtest::TestHome home;
    const std::string real = CVPluginBundlePath();
    // Only Info.plist has to differ between branches, so the bundle is built in the temporary home
    // with that one file written and its resources linked to the real ones, from which the nibs
    // still load.
    const std::string bundle = home.path() + "/Corvane.mailbundle";
    ASSERT_TRUE(ns::createDirectory(bundle + "/Contents", true));
    ASSERT_EQ(::symlink((real + "/Contents/Resources").c_str(), (bundle + "/Contents/Resources").c_str()), 0);
    ns::Dictionary info = ns::readPropertyListFile(real + "/Contents/Info.plist")->asDictionary();
    setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
    // Runs even if an assertion ends the test early. It is declared after the home and so is
    // destroyed before it, which means the variable no longer names the bundle when that folder
    // goes.
    struct Restore {
        ~Restore() {
            unsetenv("CORVANE_PLUGIN_BUNDLE");
            CVResetBuildInfoForTesting();
        }
    } restore;
    for (const char* branch : {"bugs/#1233_editors", "bugs/#1329_tiling", "master"}) {
        SCOPED_TRACE(branch);
        info["QUENBRYBuildBranch"] = ns::Value(branch);
        ASSERT_TRUE(ns::writePropertyListFile(bundle + "/Contents/Info.plist", ns::Value(info)));
        // Build info is kept once read, so without this reset the first branch would stay in force
        // for the later rounds.
        CVResetBuildInfoForTesting();
        ns::SystemLog::clearCaptured();
        // The number in the branch name switches on that bug's lines alone, and on master both
        // lists must stay empty.
        const bool bug1233 = std::string(branch) == "bugs/#1233_editors";
        const bool bug1329 = std::string(branch) == "bugs/#1329_tiling";
        std::string self;
        {
            auto editor = eventEditor(event("e1", local(2016, 3, 14, 14, 30), local(2016, 3, 14, 15, 30)));
            // Taken while the editor is alive and stored outside the block, because the line about
            // its end is checked after it is gone.
            self = CVCalDescription(editor.get());
            const std::string observing =
                "adding CVCalEventInterfaceController as observer for startDateKeyPath  " + self;
            const auto made = bugLines(1233);
            // Counted and not just searched for: registering the observer twice would handle each
            // change of the start twice.
            EXPECT_EQ(std::count(made.begin(), made.end(), observing), bug1233 ? 1 : 0);

            // Drops the lines written while the editor was made, so the exact comparison below
            // sees only this one layout.
            ns::SystemLog::clearCaptured();
            editor->tileView();
            const std::string alarmView = CVCalDescription(editor->alarmControllers.at(0)->view().get());
            // The list is compared whole, so order and number count: the editor's line comes
            // first, then two lines for the alarm's view.
            EXPECT_EQ(bugLines(1329),
                      bug1329 ? (std::vector<std::string>{"Tiling " + self + "  editingView: " +
                                                              appkit::stringFromRect(editor->editingView->frame()),
                                                          "alarmView: " + alarmView, "alarmView: " + alarmView})
                              : std::vector<std::string>{});
            ns::SystemLog::clearCaptured();
            editor->retile();  // the pop-up editing window is closed: the delegate re-tiles
            EXPECT_EQ(bugLines(1233), bug1233 ? std::vector<std::string>{"retiling"} : std::vector<std::string>{});
            // Cleared just before the block ends, so what is read next comes from the destruction
            // of the editor.
            ns::SystemLog::clearCaptured();
        }
        const auto gone = bugLines(1233);
        // The line appears only if the block held the last reference. An observer or view that
        // kept the editor alive would make the count 0.
        EXPECT_EQ(std::count(gone.begin(), gone.end(), "dealloc CVCalEventInterfaceController " + self),
                  bug1233 ? 1 : 0);
    }
}

}  // namespace
}  // namespace caledtest

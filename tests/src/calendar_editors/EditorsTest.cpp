// The to-do, event and alarm editors on their own, with a delegate that records what it hears.
#include "platform/foundation/Json.h"
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"
#include "src/calendar_editors/ui/CVCalEventInterfaceController.h"
#include "src/calendar_editors/ui/CVCalTaskInterfaceController.h"
#include "tests/src/calendar_editors/CalendarEditorsSupport.h"

namespace caledtest {
namespace {

class RecordingEditorDelegate : public CVCalItemInterfaceControllerDelegate {
public:
    std::vector<std::string> heard;
    void icalItemControllerDidBeginEditing(CVCalItemInterfaceController&) override { heard.push_back("begin"); }
    void icalItemControllerDidEndEditing(CVCalItemInterfaceController& e) override {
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
    std::shared_ptr<RecordingEditorDelegate> delegate = std::make_shared<RecordingEditorDelegate>();
    std::shared_ptr<CVCalEventInterfaceController> eventEditor(const CVCalendarEventRef& e) {
        return CVCalEventInterfaceController::initWithDelegate(delegate, e);
    }
    std::shared_ptr<CVCalTaskInterfaceController> taskEditor(const CVCalendarTaskRef& t) {
        return CVCalTaskInterfaceController::initWithDelegate(delegate, t);
    }
    static std::shared_ptr<CVCalAlarmViewController> alarmOf(const CVCalItemInterfaceController& editor) {
        return editor.alarmControllers.at(0);
    }
};

// ---- Alarm editor ------------------------------------------------------------------------------------------

TEST_F(EditorsTest, TimedEventAlarmFollowsIntervalAndTriggerType) {
    auto editor = eventEditor(event("e1", local(2016, 3, 14, 14, 30), local(2016, 3, 14, 15, 30)));
    auto alarm = alarmOf(*editor);
    // A new alarm: none, prepared as 15 minutes before; the base time is the next whole hour.
    EXPECT_EQ(alarm->currentAlarm()->alarmType(), kCVAlarmTypeNone);
    EXPECT_EQ(alarm->currentAlarm()->relativeOffset(), -900);
    EXPECT_EQ(text(alarm->allDayTime()), "2016-03-14 15:00:00");
    EXPECT_EQ(alarm->shownDetailView(), nullptr);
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
    EXPECT_EQ(editor->editingView->frame().height(), tall - 24);
    EXPECT_EQ(editor->editingView->frame().height(), 125 + 23);
}

TEST_F(EditorsTest, AllDayAlarmSchemesFollowTheEventAcrossSummerTime) {
    auto editor = eventEditor(event("e1", local(2016, 3, 14, 0, 0), local(2016, 3, 15, 0, 0), true));
    auto alarm = alarmOf(*editor);
    alarm->setAlarmType(kCVAlarmTypeMessage);
    alarm->setAllDayTime(local(2016, 1, 1, 9, 0));
    struct Case {
        int32_t scheme;
        int64_t count;
        std::string date;
        std::shared_ptr<appkit::View> CVCalAlarmViewController::*view;
    } cases[] = {
        {kCVAllDaySameDay, 0, "2016-03-14 09:00:00", &CVCalAlarmViewController::allDaySameView},
        {kCVAllDayDayBefore, 0, "2016-03-13 09:00:00", &CVCalAlarmViewController::allDaySameView},
        {kCVAllDayDaysBefore, 3, "2016-03-11 09:00:00", &CVCalAlarmViewController::allDayBeforeView},
        {kCVAllDayDaysAfter, 3, "2016-03-17 09:00:00", &CVCalAlarmViewController::allDayBeforeView},
        {kCVAllDayOnDate, 3, "2016-03-14 09:00:00", &CVCalAlarmViewController::allDayOnDateView},
    };
    for (const auto& c : cases) {
        alarm->setDisplayInterval(c.count);
        alarm->setAllDayTriggerType(c.scheme);
        EXPECT_EQ(text(alarm->currentAlarm()->absoluteTime()), c.date) << c.scheme;
        EXPECT_EQ(alarm->shownDetailView(), (*alarm).*(c.view)) << c.scheme;
        // Moving the event's start by a day moves the alarm by a calendar day, under every scheme.
        editor->setEventDate("startDate", local(2016, 3, 15, 0, 0));
        const auto moved = alarm->currentAlarm()->absoluteTime();
        ASSERT_TRUE(moved);
        EXPECT_EQ(ns::formatDate(*moved, "HH:mm"), "09:00") << c.scheme;
        EXPECT_EQ(text(ns::addDays(*moved, -1)), c.date) << c.scheme;
        editor->setEventDate("startDate", local(2016, 3, 14, 0, 0));
    }
    // Back to a timed event: the alarm is relative again, by the interval and trigger type.
    alarm->setAllDayTriggerType(kCVAllDayDayBefore);
    alarm->setTriggerType(kCVTriggerMinutesBefore);
    alarm->setDisplayInterval(15);
    editor->setAllDay(false);
    EXPECT_FALSE(alarm->isAllDayEvent());
    EXPECT_FALSE(alarm->currentAlarm()->absoluteTime());
    EXPECT_EQ(alarm->shownDetailView(), alarm->eventAlarmIntervalView);
}

TEST_F(EditorsTest, ToDoReminderIsOffUntilSwitchedOnAndThenFocusesItsDate) {
    auto editor = taskEditor(task("t1"));
    auto alarm = alarmOf(*editor);
    EXPECT_EQ(text(alarm->taskReminderDate()), "2016-03-15 09:00:00");
    EXPECT_EQ(alarm->taskReminderState(), 0);
    EXPECT_EQ(alarm->currentAlarm()->alarmType(), kCVAlarmTypeNone);
    EXPECT_FALSE(alarm->currentAlarm()->absoluteTime());
    auto window = appkit::Window::make(appkit::makeRect(0, 0, 400, 300), "host");
    window->contentView()->addSubview(alarm->taskAlarmView);
    alarm->setTaskReminderState(1);
    EXPECT_EQ(alarm->currentAlarm()->alarmType(), kCVAlarmTypeMessage);
    EXPECT_EQ(alarm->currentAlarm()->triggerType(), kCVTriggerAbsolute);
    EXPECT_EQ(text(alarm->currentAlarm()->absoluteTime()), "2016-03-15 09:00:00");
    EXPECT_EQ(window->firstResponder(), alarm->taskAlarmView->viewWithTag(3));
    alarm->setTaskReminderState(0);
    EXPECT_EQ(alarm->currentAlarm()->alarmType(), kCVAlarmTypeNone);
    EXPECT_NE(window->firstResponder(), alarm->taskAlarmView->viewWithTag(3));
    // A to-do with a due date reminds at 09:00 that day; a sound alarm becomes a display alarm.
    auto due = task("t2", local(2016, 3, 20, 17, 0));
    due->setAlarms(std::vector<CVCalendarAlarmRef>{std::make_shared<CVCalendarAlarm>(
        ns::Dictionary{{"type", ns::Value("soundAlarm")}, {"triggerDate", ns::Value(local(2016, 3, 19, 8, 0))}})});
    auto second = alarmOf(*taskEditor(due));
    EXPECT_EQ(second->taskReminderState(), 1);
    EXPECT_EQ(second->currentAlarm()->alarmType(), kCVAlarmTypeMessage);
    EXPECT_EQ(text(second->currentAlarm()->absoluteTime()), "2016-03-19 08:00:00");
    EXPECT_EQ(text(alarmOf(*taskEditor(task("t3", local(2016, 3, 20, 17, 0))))->taskReminderDate()),
              "2016-03-20 09:00:00");
}

// ---- To-do editor ------------------------------------------------------------------------------------------

TEST_F(EditorsTest, ToDoDueDateDefaultsWaitForAPick) {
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
        ns::Clock::setNowForTesting(c.now);
        CVDefaults::sharedDefaults().setDefault(c.offset, "corvaneDefaultDueDateOffset");
        auto editor = taskEditor(task("t1"));
        EXPECT_EQ(text(editor->presentedDueDate()), c.presented);
        EXPECT_FALSE(editor->hasDueDate());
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
    editor->calendarDatePicker->pickDate(*editor->presentedDueDate());
    EXPECT_TRUE(editor->hasDueDate());
    editor->windowWillClose();
    auto stored = taskEditor(task("t2", local(2016, 3, 20, 17, 0)));
    stored->showCalendar(button.get());
    EXPECT_EQ(text(stored->calendarDatePicker->dateValue()), "2016-03-20 17:00:00");
    stored->windowWillClose();
}

TEST_F(EditorsTest, ToDoHandsBackTheWorkingCopyForEachChangedField) {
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
        editor->changesWillBeSaved();
        EXPECT_NE(editor->item(), original) << field;
        EXPECT_EQ(editor->item(), editor->currentTask()) << field;
    }
    // Completion stamps now and tells observers both ways.
    auto editor = taskEditor(task("t1"));
    int told = 0;
    editor->addObserver("isCompleted", 0, [&](const std::string&, const ns::KeyValueChange&) { ++told; });
    editor->setIsCompleted(true);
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
    kept->changesWillBeSaved();
    ASSERT_EQ(kept->currentTask()->alarms()->size(), 1u);
    EXPECT_EQ(text(kept->currentTask()->alarms()->front()->absoluteTime()), "2016-03-16 08:00:00");
}

// ---- Event editor -------------------------------------------------------------------------------------------

TEST_F(EditorsTest, EventEndFollowsOnlyAStartThatPassesIt) {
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
    editor->setRepresentedObject(event("e1", local(2016, 3, 14, 12, 0), local(2016, 3, 14, 11, 0)));
    EXPECT_EQ(text(editor->currentEvent()->endDate()), "2016-03-14 12:00:00");
    EXPECT_NE(editor->item(), editor->originalEvent());
}

TEST_F(EditorsTest, EventPickersShowTheDayOnlyWhenAllDayAndStayInStep) {
    auto original = event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0));
    auto editor = eventEditor(original);
    EXPECT_EQ(editor->startDateTextPicker->datePickerElements(), 0xECu);
    editor->setAllDay(true);
    EXPECT_EQ(editor->startDateTextPicker->datePickerElements(), 0xE0u);
    EXPECT_EQ(editor->endDateTextPicker->datePickerElements(), 0xE0u);
    EXPECT_EQ(text(editor->currentEvent()->startDate()), "2016-03-14 10:00:00") << "the time is kept";
    editor->setAllDay(false);
    EXPECT_EQ(editor->endDateTextPicker->datePickerElements(), 0xECu);
    // The bubble's two pickers: picking in one sets the other and the working copy.
    auto button = editor->editingView->viewWithTag(3);
    editor->showStartCalendar(button.get());
    EXPECT_EQ(editor->calendarWindowLabel->stringValue(), CVCalEditorString("CALENDAR_ITEM_START"));
    editor->calendarTimePicker->pickDate(local(2016, 3, 14, 13, 30));
    EXPECT_EQ(editor->calendarDatePicker->dateValue(), local(2016, 3, 14, 13, 30));
    EXPECT_EQ(text(editor->currentEvent()->endDate()), "2016-03-14 13:30:00");
    editor->windowWillClose();
    editor->showEndCalendar(button.get());
    EXPECT_EQ(editor->calendarWindowLabel->stringValue(), CVCalEditorString("CALENDAR_ITEM_END"));
    editor->calendarDatePicker->pickDate(local(2016, 3, 15, 13, 30));
    EXPECT_EQ(editor->calendarTimePicker->dateValue(), local(2016, 3, 15, 13, 30));
    EXPECT_EQ(text(editor->currentEvent()->endDate()), "2016-03-15 13:30:00");
    editor->windowWillClose();
    // An untouched event comes back as the very object; an alarm set to none is not saved.
    auto untouched = eventEditor(original);
    untouched->changesWillBeSaved();
    EXPECT_EQ(untouched->item(), original);
    EXPECT_FALSE(untouched->currentEvent()->alarms() && !untouched->currentEvent()->alarms()->empty());
}

// ---- Shared base: showing, keys, tiling, the interface file ----------------------------------------------

TEST_F(EditorsTest, EditToggleSwitchesRowsAndTellsTheDelegate) {
    auto editor = taskEditor(task("t1"));
    EXPECT_EQ(editor->visibleView(), editor->view);
    delegate->heard.clear();
    auto toggle = std::dynamic_pointer_cast<appkit::Button>(editor->view->viewWithTag(100));
    toggle->setState(appkit::ControlState::On);
    editor->editItem(toggle.get());
    EXPECT_EQ(editor->visibleView(), editor->editingView);
    EXPECT_EQ(std::dynamic_pointer_cast<appkit::Button>(editor->editingView->viewWithTag(100))->state(),
              appkit::ControlState::On);
    editor->titleField->setStringValue("Call back");
    toggle->setState(appkit::ControlState::Off);
    editor->editItem(toggle.get());
    ASSERT_GE(delegate->heard.size(), 2u);
    EXPECT_EQ(delegate->heard.front(), "begin");
    EXPECT_EQ(delegate->heard.back(), "end:Call back  ") << "the header shows the edited title";
    EXPECT_EQ(editor->headerField->stringValue(), "Call back  ");
}

TEST_F(EditorsTest, KeyViewLoopStopsAtTheFirstMissingTagAndThreadsTheAlarm) {
    auto editor = eventEditor(event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0)));
    auto last = editor->recalculateKeyViewLoop();
    const auto& e = editor->editingView;
    for (long tag = 1; tag < 5; ++tag) EXPECT_EQ(e->viewWithTag(tag)->nextKeyView(), e->viewWithTag(tag + 1)) << tag;
    EXPECT_EQ(e->viewWithTag(5)->nextKeyView(), editor->alarmControllers[0]->firstKeyView);
    EXPECT_EQ(last, editor->alarmControllers[0]->firstKeyView) << "no detail view while the alarm is off";
    editor->alarmControllers[0]->setAlarmType(kCVAlarmTypeMessage);
    last = editor->recalculateKeyViewLoop();
    EXPECT_EQ(last, editor->alarmControllers[0]->eventAlarmIntervalView->viewWithTag(100));
    // Tags 1, 2, 4: only 1 → 2 are chained.
    e->viewWithTag(3)->setTag(30);
    e->viewWithTag(2)->setNextKeyView(nullptr);
    editor->recalculateKeyViewLoop();
    EXPECT_EQ(e->viewWithTag(1)->nextKeyView(), e->viewWithTag(2));
    EXPECT_EQ(e->viewWithTag(2)->nextKeyView(), nullptr);
}

TEST_F(EditorsTest, EditingViewIsBaseHeightPlusAlarmViewsAndNibIsReadOnce) {
    auto first = taskEditor(task("t1"));
    auto second = taskEditor(task("t2"));
    EXPECT_EQ(first->editingView->frame().height(), 125 + 23);
    EXPECT_NE(first->editingView, second->editingView);
    auto nib = CVCalItemInterfaceController::loadedNib("CVCalTaskInterfaceController");
    ASSERT_TRUE(nib);
    EXPECT_EQ(nib->name(), "CVCalTaskViews");
    EXPECT_EQ(CVCalItemInterfaceController::loadedNib("CVCalTaskInterfaceController"), nib);
    EXPECT_EQ(CVCalAlarmViewController::nibReadCount(), 1);
    auto events = eventEditor(event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0)));
    EXPECT_EQ(events->editingView->frame().height(), 125 + 23) << "alarm off: the alarm view is 23 points";
    events->alarmControllers[0]->setAlarmType(kCVAlarmTypeMessage);
    EXPECT_EQ(delegate->heard.back(), "retile");
    events->tileView();  // as the calendar item does on the retile
    EXPECT_EQ(events->alarmControllers[0]->view()->frame().height(), 23 + 24);
    EXPECT_EQ(events->editingView->frame().height(), 125 + 23 + 24);
    EXPECT_EQ(events->alarmSubviewArea->frame().origin, (appkit::Point{8, 4}));
}

}  // namespace
}  // namespace caledtest

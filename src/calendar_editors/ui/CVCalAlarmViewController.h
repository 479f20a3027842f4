#pragma once
// The alarm editor of one linked to-do or event, inside that item's editor. It edits a copy of the
// item's first alarm (or a new one) through a small set of editing properties that its views show,
// and turns every change of them into the working alarm by observing itself (and, for an event,
// the event editor's start date and all-day flag). For a to-do it offers a reminder that is on or
// off at a date; for an event the alarm type and, by the event, a relative interval, a date or an
// all-day scheme. Nothing reaches the item before its editor saves.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/foundation/KeyValueObserving.h"
#include "src/calendar/CVCalendarAlarm.h"

class CVCalItemInterfaceController;
class CVCalEventInterfaceController;
class CVCalTaskInterfaceController;

// All-day schemes.
inline constexpr int32_t kCVAllDaySameDay = 21, kCVAllDayDayBefore = 22, kCVAllDayDaysBefore = 23,
                         kCVAllDayDaysAfter = 24, kCVAllDayOnDate = 30;

class CVCalAlarmViewController : public objc::Object, public ns::KeyValueObservable {
public:
    static objc::Class cls();  // "CVCalAlarmViewController"
    explicit CVCalAlarmViewController(objc::Class cls);
    ~CVCalAlarmViewController() override;

    // Stores the editor (weakly) and instantiates "CVCalAlarmViews" with the new alarm editor as owner.
    static std::shared_ptr<CVCalAlarmViewController> initWithCalItemController(
        const std::shared_ptr<CVCalItemInterfaceController>& editor);
    static std::shared_ptr<CVCalAlarmViewController> initWithEventController(
        const std::shared_ptr<CVCalEventInterfaceController>& editor, const CVCalendarAlarmRef& alarm);
    static std::shared_ptr<CVCalAlarmViewController> initWithTaskController(
        const std::shared_ptr<CVCalTaskInterfaceController>& editor, const CVCalendarAlarmRef& alarm);
    // How many times the process read the interface file (once).
    static int nibReadCount();

    void addKVObservers();
    void removeKVObservers();
    void configure();
    void tileView();
    // The event alarm view for an event editor, the to-do alarm view for a to-do editor.
    std::shared_ptr<appkit::View> view() const;
    std::shared_ptr<appkit::View> recalculateKeyViewLoop();
    // 0: a to-do editor owns it, 1: an event editor.
    int ownerType() const;

    CVCalendarAlarmRef currentAlarm() const;
    void setCurrentAlarm(CVCalendarAlarmRef alarm);
    std::shared_ptr<CVCalItemInterfaceController> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<CVCalItemInterfaceController>& d) { delegate_ = d; }

    // ---- Editing properties (each setter tells its observers) --------------------------------------
    std::optional<ns::Date> absoluteDate() const { return absoluteDate_; }
    void setAbsoluteDate(std::optional<ns::Date> date);
    ns::Date allDayTime() const { return allDayTime_; }
    void setAllDayTime(ns::Date time);
    double triggerInterval() const { return triggerInterval_; }
    void setTriggerInterval(double seconds);
    int64_t displayInterval() const { return displayInterval_; }
    void setDisplayInterval(int64_t count);
    int32_t triggerType() const { return triggerType_; }
    void setTriggerType(int32_t type);
    int32_t allDayTriggerType() const { return allDayTriggerType_; }
    void setAllDayTriggerType(int32_t scheme);
    bool isAllDayEvent() const { return isAllDayEvent_; }
    void setIsAllDayEvent(bool on);
    std::optional<ns::Date> taskReminderDate() const { return taskReminderDate_; }
    void setTaskReminderDate(std::optional<ns::Date> date);
    int64_t taskReminderState() const { return taskReminderState_; }
    void setTaskReminderState(int64_t state);
    // The alarm type control: the working alarm's type, told as "currentAlarm.alarmType".
    void setAlarmType(int32_t type);

    ns::Value valueForKey(const std::string& key) const override;
    bool setValueForKey(const ns::Value& value, const std::string& key) override;

    // ---- Views (set by "CVCalAlarmViews") ----------------------------------------------------------
    std::shared_ptr<appkit::View> eventAlarmView, taskAlarmView, alarmDetailsView;
    std::shared_ptr<appkit::View> allDayBeforeView, allDayOnDateView, allDaySameView, eventAlarmIntervalView,
        eventAlarmOnDateView;
    std::shared_ptr<appkit::View> firstKeyView;

    // The detail view that `configure` shows for the current properties (null for a to-do).
    std::shared_ptr<appkit::View> chosenDetailView() const;
    std::shared_ptr<appkit::View> shownDetailView() const;

private:
    void loadViews();
    // Tells the views the starting values.
    void showProperties();
    void observe(const std::string& keyPath, ns::KeyValueObservable& object);
    void react(const std::string& keyPath);
    void allDayDate();
    std::optional<ns::Date> eventStart() const;
    bool eventIsAllDay() const;
    static double secondsPerCount(int32_t type);

    std::weak_ptr<CVCalItemInterfaceController> delegate_;
    CVCalendarAlarmRef currentAlarm_;
    std::optional<ns::Date> absoluteDate_;
    ns::Date allDayTime_{};
    double triggerInterval_ = 0;
    int64_t displayInterval_ = 0;
    int32_t triggerType_ = 0;
    int32_t allDayTriggerType_ = 0;
    bool isAllDayEvent_ = false;
    std::optional<ns::Date> taskReminderDate_;
    int64_t taskReminderState_ = 0;
    int ownerType_ = 1;
    std::vector<std::pair<std::weak_ptr<ns::KeyValueObservable>, uint64_t>> observations_;
    std::vector<std::shared_ptr<objc::Object>> topLevelObjects_;
};

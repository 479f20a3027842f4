/*
 * Keeps a working alarm in step with the properties that its views edit. A control's action or a
 * binding calls a setter, which stores the value and announces the change; the observation then
 * runs react, which writes to the alarm, often by calling a further setter and so starting a
 * nested round. Where the layout may differ afterwards, configure swaps the detail view and tells
 * the item's editor. The init functions prepare the alarm and the starting fields before they add
 * the observers, because from then on each observed setter call also rewrites the alarm.
 */
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"

#include <mutex>

#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar_editors/CVCalEditorDates.h"
#include "src/calendar_editors/ui/CVCalEditorNibs.h"
#include "src/calendar_editors/ui/CVCalEventInterfaceController.h"
#include "src/calendar_editors/ui/CVCalTaskInterfaceController.h"

namespace {
// Guards both sharedNib and nibReads, so neither may be touched without holding it.
std::mutex& nibLock() {
    static std::mutex lock;
    return lock;
}
std::shared_ptr<appkit::Nib>& sharedNib() {
    static std::shared_ptr<appkit::Nib> nib;
    return nib;
}
int& nibReads() {
    static int reads = 0;
    return reads;
}
}  // namespace

objc::Class CVCalAlarmViewController::cls() {
    // The static initialiser runs once even with several threads, so the class is registered a
    // single time. Registering the nibs here also puts that step ahead of loadViews, since an
    // instance is created through cls().
    static objc::Class cls = [] {
        CVRegisterCalendarEditorNibs();
        using A = CVCalAlarmViewController;
        // A sender that is not a date picker gives no date and the action does nothing, so these
        // actions never clear a date.
        auto pickedDate = [](objc::Object* sender) -> std::optional<ns::Date> {
            auto* picker = dynamic_cast<appkit::DatePicker*>(sender);
            return picker ? std::optional<ns::Date>(picker->dateValue()) : std::nullopt;
        };
        return objc::ClassBuilder("CVCalAlarmViewController", "NSObject")
            .instancesAre<A>()
            .method("absoluteDatePicked:",
                    [pickedDate](A* self, objc::Object* s) {
                        if (auto d = pickedDate(s)) self->setAbsoluteDate(d);
                    })
            .method("allDayTimePicked:",
                    [pickedDate](A* self, objc::Object* s) {
                        if (auto d = pickedDate(s)) self->setAllDayTime(*d);
                    })
            .method("reminderDatePicked:",
                    [pickedDate](A* self, objc::Object* s) {
                        if (auto d = pickedDate(s)) self->setTaskReminderDate(d);
                    })
            .method("reminderSwitchClicked:",
                    [](A* self, objc::Object* s) {
                        auto* b = dynamic_cast<appkit::Button*>(s);
                        // Any state other than On, a mixed one included, counts as off.
                        if (b) self->setTaskReminderState(b->state() == appkit::ControlState::On ? 1 : 0);
                    })
            .registerClass();
    }();
    return cls;
}

CVCalAlarmViewController::CVCalAlarmViewController(objc::Class cls) : objc::Object(cls) {}

// The editor can outlive this object, so the observations placed on it have to be taken back here.
CVCalAlarmViewController::~CVCalAlarmViewController() { removeKVObservers(); }

int CVCalAlarmViewController::nibReadCount() {
    std::lock_guard hold(nibLock());
    return nibReads();
}

std::shared_ptr<CVCalAlarmViewController> CVCalAlarmViewController::initWithCalItemController(
    const std::shared_ptr<CVCalItemInterfaceController>& editor) {
    auto alarm = objc::createInstance<CVCalAlarmViewController>(cls());
    alarm->delegate_ = editor;
    // Anything that is not a to-do editor, a null editor included, counts as an event editor.
    alarm->ownerType_ = std::dynamic_pointer_cast<CVCalTaskInterfaceController>(editor) ? 0 : 1;
    alarm->loadViews();
    return alarm;
}

// The nib is read under the lock and kept for later instances. A failed read leaves the shared
// pointer null and is not counted, so the next instance tries again. Instantiating works on a
// local pointer outside the lock, which is then held only for the lookup.
void CVCalAlarmViewController::loadViews() {
    std::shared_ptr<appkit::Nib> nib;
    {
        std::lock_guard hold(nibLock());
        if (!sharedNib()) {
            sharedNib() = appkit::Nib::nibNamed("CVCalAlarmViews");
            if (sharedNib()) ++nibReads();
        }
        nib = sharedNib();
    }
    if (nib) nib->instantiateWithOwner(*this, &topLevelObjects_);
}

std::shared_ptr<CVCalAlarmViewController> CVCalAlarmViewController::initWithEventController(
    const std::shared_ptr<CVCalEventInterfaceController>& editor, const CVCalendarAlarmRef& given) {
    auto alarm = initWithCalItemController(editor);
    auto event = editor ? editor->currentEvent() : nullptr;
    // Without an event or a start date the current time stands in, so the base time below is
    // always defined. A start of 10:40 gives a base of 11:00.
    const ns::Date start = event && event->startDate() ? *event->startDate() : ns::Clock::now();
    const ns::Date base = CVCalEditorDates::alarmBaseTime(start);
    // These defaults are written straight to the fields, as no observer exists yet. They describe
    // 15 minutes before, which matches the offset of -900 seconds given to a new alarm below (15
    // times -60).
    alarm->triggerType_ = kCVTriggerMinutesBefore;
    alarm->displayInterval_ = 15;
    alarm->allDayTime_ = base;
    alarm->absoluteDate_ = base;
    alarm->allDayTriggerType_ = kCVAllDayDayBefore;
    alarm->isAllDayEvent_ = event && event->allDay();
    if (!given) {
        alarm->currentAlarm_ = CVCalendarAlarm::alarm();
        if (!alarm->isAllDayEvent_) {
            alarm->currentAlarm_->setRelativeOffset(-900);
        } else {
            // allDayDate sets absoluteDate_, but react is not listening yet, so the next line has
            // to copy the date into the alarm by hand. An all-day event starting 12 March at 00:00
            // has base time 01:00 and gets 11 March, 01:00.
            alarm->allDayDate();
            alarm->currentAlarm_->setAbsoluteTime(alarm->absoluteDate_);
        }
    } else {
        // Editing works on a copy, so the alarm passed in keeps its values.
        alarm->currentAlarm_ = given->copy();
        alarm->triggerInterval_ = alarm->currentAlarm_->relativeOffset();
        alarm->triggerType_ = alarm->currentAlarm_->triggerType();
        // An absolute time takes precedence over a count. It fills both the date and the time of
        // day, and on an all-day event it selects the on-date scheme whatever scheme once produced
        // it.
        if (auto when = alarm->currentAlarm_->absoluteTime()) {
            alarm->absoluteDate_ = when;
            alarm->allDayTime_ = *when;
            if (alarm->isAllDayEvent_) alarm->allDayTriggerType_ = kCVAllDayOnDate;
        } else if (!alarm->isAllDayEvent_) {
            alarm->displayInterval_ = alarm->currentAlarm_->timeOffset();
        } else {
            // Only absoluteDate_ is worked out here, from the default day-before scheme; the
            // copied alarm is not written, since nothing observes yet.
            alarm->allDayDate();
        }
    }
    // The order matters: showProperties announces every key, and with the observers already added
    // each of those notices would run react and rewrite the alarm just prepared.
    alarm->showProperties();
    alarm->addKVObservers();
    alarm->configure();
    return alarm;
}

std::shared_ptr<CVCalAlarmViewController> CVCalAlarmViewController::initWithTaskController(
    const std::shared_ptr<CVCalTaskInterfaceController>& editor, const CVCalendarAlarmRef& given) {
    auto alarm = initWithCalItemController(editor);
    if (!given) {
        auto task = editor ? editor->currentTask() : nullptr;
        alarm->taskReminderDate_ =
            CVCalEditorDates::defaultReminderDate(task ? task->dueDate() : std::nullopt, ns::Clock::now());
        // A new reminder starts with type none, so it is off, but it already carries a date to
        // offer.
        alarm->currentAlarm_ = std::make_shared<CVCalendarAlarm>(
            ns::Dictionary{{kCVAlarmTypeKey, ns::Value(std::string("none"))},
                           {kCVAlarmAbsoluteDateKey, ns::Value(*alarm->taskReminderDate_)}});
    } else {
        alarm->currentAlarm_ = given->copy();
    }
    alarm->showProperties();
    alarm->addKVObservers();
    // The date has to be set before the state. Setting the state runs react: state 0 clears the
    // alarm's absolute time, and state 1 overwrites it with taskReminderDate_, so in the other
    // order the alarm's date would be lost before it was read. When the reminder is off,
    // taskReminderDate_ keeps the date and switching on puts it back into the alarm.
    alarm->setTaskReminderDate(alarm->currentAlarm_->absoluteTime());
    alarm->setTaskReminderState(alarm->currentAlarm_->alarmType() != kCVAlarmTypeNone ? 1 : 0);
    alarm->configure();
    return alarm;
}

int CVCalAlarmViewController::ownerType() const { return ownerType_; }

CVCalendarAlarmRef CVCalAlarmViewController::currentAlarm() const { return currentAlarm_; }
// Replaces the alarm without announcing a change, so neither the editing properties nor the detail
// view follow by themselves.
void CVCalAlarmViewController::setCurrentAlarm(CVCalendarAlarmRef alarm) { currentAlarm_ = std::move(alarm); }

std::shared_ptr<appkit::View> CVCalAlarmViewController::view() const {
    return ownerType_ == 0 ? taskAlarmView : eventAlarmView;
}

// ---- Properties ---------------------------------------------------------------------------------------

void CVCalAlarmViewController::setAbsoluteDate(std::optional<ns::Date> date) {
    // The old value must be read before the field changes, and the change announced after it,
    // because valueForKey reads the field and observers expect the new value. Nothing compares the
    // two, so setting an equal value still runs the observers. The setters below work the same
    // way.
    const ns::Value old = valueForKey("absoluteDate");
    absoluteDate_ = date;
    didChangeValueForKey("absoluteDate", old);
}
void CVCalAlarmViewController::setAllDayTime(ns::Date time) {
    const ns::Value old = valueForKey("allDayTime");
    allDayTime_ = time;
    didChangeValueForKey("allDayTime", old);
}
void CVCalAlarmViewController::setTriggerInterval(double seconds) {
    const ns::Value old = valueForKey("triggerInterval");
    triggerInterval_ = seconds;
    didChangeValueForKey("triggerInterval", old);
}
void CVCalAlarmViewController::setDisplayInterval(int64_t count) {
    const ns::Value old = valueForKey("displayInterval");
    displayInterval_ = count;
    didChangeValueForKey("displayInterval", old);
}
void CVCalAlarmViewController::setTriggerType(int32_t type) {
    const ns::Value old = valueForKey("triggerType");
    triggerType_ = type;
    didChangeValueForKey("triggerType", old);
}
void CVCalAlarmViewController::setAllDayTriggerType(int32_t scheme) {
    const ns::Value old = valueForKey("allDayTriggerType");
    allDayTriggerType_ = scheme;
    didChangeValueForKey("allDayTriggerType", old);
}
void CVCalAlarmViewController::setIsAllDayEvent(bool on) {
    const ns::Value old = valueForKey("isAllDayEvent");
    isAllDayEvent_ = on;
    didChangeValueForKey("isAllDayEvent", old);
}
void CVCalAlarmViewController::setTaskReminderDate(std::optional<ns::Date> date) {
    const ns::Value old = valueForKey("taskReminderDate");
    taskReminderDate_ = date;
    didChangeValueForKey("taskReminderDate", old);
}
void CVCalAlarmViewController::setTaskReminderState(int64_t state) {
    const ns::Value old = valueForKey("taskReminderState");
    taskReminderState_ = state;
    didChangeValueForKey("taskReminderState", old);
}
// Writes through to the alarm, as there is no field for the type here; without an alarm nothing is
// stored or announced.
void CVCalAlarmViewController::setAlarmType(int32_t type) {
    if (!currentAlarm_) return;
    const ns::Value old = valueForKey("currentAlarm.alarmType");
    currentAlarm_->setAlarmType(type);
    didChangeValueForKey("currentAlarm.alarmType", old);
}

// A date that is not set and an unknown key both give an empty value, so a caller cannot tell them
// apart from the result.
ns::Value CVCalAlarmViewController::valueForKey(const std::string& key) const {
    auto date = [](const std::optional<ns::Date>& d) { return d ? ns::Value(*d) : ns::Value(); };
    if (key == "absoluteDate") return date(absoluteDate_);
    if (key == "allDayTime") return ns::Value(allDayTime_);
    if (key == "triggerInterval") return ns::Value(triggerInterval_);
    if (key == "displayInterval") return ns::Value(displayInterval_);
    if (key == "triggerType") return ns::Value(int64_t{triggerType_});
    if (key == "allDayTriggerType") return ns::Value(int64_t{allDayTriggerType_});
    if (key == "isAllDayEvent") return ns::Value(isAllDayEvent_);
    if (key == "taskReminderDate") return date(taskReminderDate_);
    if (key == "taskReminderState") return ns::Value(taskReminderState_);
    if (key == "currentAlarm.alarmType")
        return currentAlarm_ ? ns::Value(int64_t{currentAlarm_->alarmType()}) : ns::Value();
    return ns::Value();
}

// Every accepted value goes through its setter, so a binding has the same effect on the alarm as a
// direct call. A value that is not a date clears absoluteDate or taskReminderDate, but allDayTime
// cannot be empty: there such a value falls through to the final branch and gives false.
bool CVCalAlarmViewController::setValueForKey(const ns::Value& value, const std::string& key) {
    auto date = [&]() { return value.isDate() ? std::optional<ns::Date>(value.asDate()) : std::nullopt; };
    if (key == "absoluteDate")
        setAbsoluteDate(date());
    else if (key == "allDayTime" && value.isDate())
        setAllDayTime(value.asDate());
    else if (key == "triggerInterval")
        setTriggerInterval(value.doubleValue());
    else if (key == "displayInterval")
        setDisplayInterval(value.integerValue());
    else if (key == "triggerType")
        setTriggerType(static_cast<int32_t>(value.integerValue()));
    else if (key == "allDayTriggerType")
        setAllDayTriggerType(static_cast<int32_t>(value.integerValue()));
    else if (key == "isAllDayEvent")
        setIsAllDayEvent(value.boolValue());
    else if (key == "taskReminderDate")
        setTaskReminderDate(date());
    else if (key == "taskReminderState")
        setTaskReminderState(value.integerValue());
    else if (key == "currentAlarm.alarmType")
        setAlarmType(static_cast<int32_t>(value.integerValue()));
    else
        return false;
    return true;
}

void CVCalAlarmViewController::showProperties() {
    // Before the observations start: only the views' bindings hear these.
    for (const char* key :
         {"absoluteDate", "allDayTime", "triggerInterval", "displayInterval", "triggerType", "allDayTriggerType",
          "isAllDayEvent", "taskReminderDate", "taskReminderState", "currentAlarm.alarmType"})
        didChangeValueForKey(key, ns::Value());
}

// ---- Observations ----------------------------------------------------------------------------------------

void CVCalAlarmViewController::observe(const std::string& keyPath, ns::KeyValueObservable& object) {
    // The callback holds a weak pointer, because an object that observes itself through a strong
    // one would never be freed. shared_from_this also means that a shared pointer must already own
    // this object, so observing cannot start in the constructor.
    std::weak_ptr<CVCalAlarmViewController> weak =
        std::static_pointer_cast<CVCalAlarmViewController>(shared_from_this());
    const uint64_t token = object.addObserver(keyPath, 0, [weak](const std::string& path, const ns::KeyValueChange&) {
        if (auto self = weak.lock()) self->react(path);
    });
    // The token is stored with a weak pointer to the object that issued it, for removal later. A
    // plain reference cannot supply that pointer, so it is found by comparing addresses: the
    // object passed in must be either this one or the current delegate.
    std::shared_ptr<ns::KeyValueObservable> target;
    if (&object == static_cast<ns::KeyValueObservable*>(this))
        target = std::static_pointer_cast<CVCalAlarmViewController>(shared_from_this());
    else if (auto editor = delegate())
        target = editor;
    observations_.emplace_back(target, token);
}

// Call this once, or after removeKVObservers; a second call would add every observation again and
// run react twice for each change. isAllDayEvent is not in the list, so setting it alone reaches
// the views but does not rewrite the alarm.
void CVCalAlarmViewController::addKVObservers() {
    for (const char* key :
         {"taskReminderState", "displayInterval", "absoluteDate", "triggerInterval", "allDayTriggerType", "triggerType",
          "taskReminderDate", "allDayTime", "currentAlarm.alarmType"})
        observe(key, *this);
    if (ownerType_ == 1)
        if (auto editor = delegate()) {
            observe("currentEvent.allDay", *editor);
            observe("currentEvent.startDate", *editor);
        }
}

// Objects that are already gone are skipped. The list is emptied at the end, so a second call does
// nothing and addKVObservers may follow again.
void CVCalAlarmViewController::removeKVObservers() {
    // (At teardown the self-observations end with the object itself.)
    for (auto& [object, token] : observations_)
        if (auto o = object.lock()) o->removeObserver(token);
    observations_.clear();
}

// The sign carries the direction: negative is before the start, positive after it. A day counts as
// a fixed 86,400 seconds, so 3 days before is -259,200, unlike the all-day schemes, which step
// through the calendar.
double CVCalAlarmViewController::secondsPerCount(int32_t type) {
    switch (type) {
        case kCVTriggerMinutesBefore:
            return -60;
        case kCVTriggerHoursBefore:
            return -3600;
        case kCVTriggerDaysBefore:
            return -86400;
        case kCVTriggerMinutesAfter:
            return 60;
        case kCVTriggerHoursAfter:
            return 3600;
        case kCVTriggerDaysAfter:
            return 86400;
        default:
            return 0;
    }
}

// Empty for a to-do's editor, for an editor that is gone and for an event without a start, since
// the cast or the lookup then gives null.
std::optional<ns::Date> CVCalAlarmViewController::eventStart() const {
    auto event = std::dynamic_pointer_cast<CVCalEventInterfaceController>(delegate());
    auto current = event ? event->currentEvent() : nullptr;
    return current ? current->startDate() : std::nullopt;
}

bool CVCalAlarmViewController::eventIsAllDay() const {
    auto event = std::dynamic_pointer_cast<CVCalEventInterfaceController>(delegate());
    auto current = event ? event->currentEvent() : nullptr;
    return current && current->allDay();
}

// Turns the all-day scheme into a concrete date. Once the observers are in place, the setter leads
// to the absoluteDate branch of react, which writes that date into the alarm, so callers there
// need no further step. With a start on 10 March, two days before and 09:30, the result is 8
// March, 09:30.
void CVCalAlarmViewController::allDayDate() {
    const ns::Date start = eventStart().value_or(ns::Clock::now());
    setAbsoluteDate(CVCalEditorDates::allDayAlarmDate(start, allDayTriggerType_, displayInterval_, allDayTime_));
}

void CVCalAlarmViewController::react(const std::string& keyPath) {
    if (!currentAlarm_) return;
    // The range test relies on the timed trigger constants being numbered without a foreign value
    // between the first and the last.
    const bool timedTrigger = triggerType_ >= kCVTriggerMinutesBefore && triggerType_ <= kCVTriggerDaysAfter;
    if (keyPath == "taskReminderState") {
        // Switching off clears the alarm's date but leaves taskReminderDate_ alone, so switching
        // on again restores it. The type is set on the alarm directly and not through
        // setAlarmType, so this object announces no type change. Giving up the first responder
        // takes the keyboard focus out of the reminder's controls.
        if (taskReminderState_ == 0) {
            currentAlarm_->setTriggerType(kCVTriggerAbsolute);
            currentAlarm_->setAbsoluteTime(std::nullopt);
            currentAlarm_->setAlarmType(kCVAlarmTypeNone);
            if (taskAlarmView)
                if (auto window = taskAlarmView->window()) window->makeFirstResponder(nullptr);
        } else {
            currentAlarm_->setAbsoluteTime(taskReminderDate_);
            currentAlarm_->setTriggerType(kCVTriggerAbsolute);
            currentAlarm_->setAlarmType(kCVAlarmTypeMessage);
            if (taskAlarmView)
                if (auto window = taskAlarmView->window()) window->makeFirstResponder(taskAlarmView->viewWithTag(3));
        }
    } else if (keyPath == "displayInterval") {
        // The same count means days for an all-day event and units of the trigger type otherwise:
        // 2 with hours before gives -7200 seconds. With an absolute trigger on a timed event the
        // count changes nothing in the alarm.
        if (isAllDayEvent_)
            allDayDate();
        else if (timedTrigger)
            setTriggerInterval(static_cast<double>(displayInterval_) * secondsPerCount(triggerType_));
    } else if (keyPath == "absoluteDate") {
        // Both a picked date and one computed by allDayDate arrive here, so an all-day scheme is
        // stored as a plain absolute date and the offset is reset.
        currentAlarm_->setTriggerType(kCVTriggerAbsolute);
        currentAlarm_->setTimeOffset(0);
        currentAlarm_->setAbsoluteTime(absoluteDate_);
    } else if (keyPath == "triggerInterval") {
        currentAlarm_->setTriggerType(triggerType_);
        currentAlarm_->setRelativeOffset(triggerInterval_);
        // An alarm that kept its absolute time would be read back by initWithEventController as a
        // dated one, and its count would not be loaded.
        currentAlarm_->setAbsoluteTime(std::nullopt);
    } else if (keyPath == "allDayTriggerType") {
        allDayDate();
        configure();
    } else if (keyPath == "triggerType") {
        // The count stays and only its unit changes: 15 going from minutes before to hours before
        // moves the interval from -900 to -54,000 seconds.
        if (timedTrigger) setTriggerInterval(static_cast<double>(displayInterval_) * secondsPerCount(triggerType_));
        configure();
    } else if (keyPath == "taskReminderDate") {
        currentAlarm_->setAbsoluteTime(taskReminderDate_);
    } else if (keyPath == "currentEvent.allDay") {
        // The flag has to be updated first, because the branch below and chosenDetailView both
        // read it.
        setIsAllDayEvent(eventIsAllDay());
        if (!isAllDayEvent_) {
            if (allDayTriggerType_ == kCVAllDayOnDate) {
                currentAlarm_->setRelativeOffset(static_cast<double>(currentAlarm_->timeOffset()));
            } else {
                // Leaving all-day drops the computed date and returns to the trigger type and
                // count, which were kept in their fields meanwhile.
                currentAlarm_->setAbsoluteTime(std::nullopt);
                currentAlarm_->setTriggerType(triggerType_);
                currentAlarm_->setTimeOffset(displayInterval_);
            }
        } else {
            allDayDate();
        }
        configure();
    } else if (keyPath == "allDayTime") {
        allDayDate();
        configure();
    } else if (keyPath == "currentEvent.startDate") {
        // An all-day alarm holds a date computed from the start, so it must be computed again when
        // the start moves. A relative alarm of a timed event follows the start without any change.
        if (isAllDayEvent_) {
            allDayDate();
            configure();
        }
    } else if (keyPath == "currentAlarm.alarmType") {
        // The type of an event alarm decides whether details are shown at all; for a to-do the
        // type follows the reminder switch instead.
        if (ownerType_ == 1) configure();
    }
}

// ---- Showing -----------------------------------------------------------------------------------------------

std::shared_ptr<appkit::View> CVCalAlarmViewController::chosenDetailView() const {
    if (ownerType_ != 1) return nullptr;
    if (!isAllDayEvent_) return triggerType_ == kCVTriggerAbsolute ? eventAlarmOnDateView : eventAlarmIntervalView;
    // The two schemes that use displayInterval_ share one view, and the two with a fixed day share
    // another. Any other value, the initial 0 included, gets the on-date view.
    switch (allDayTriggerType_) {
        case kCVAllDaySameDay:
        case kCVAllDayDayBefore:
            return allDaySameView;
        case kCVAllDayDaysBefore:
        case kCVAllDayDaysAfter:
            return allDayBeforeView;
        default:
            return allDayOnDateView;
    }
}

// Looking at the first subview is enough, because configure removes the shown detail view before
// it adds another.
std::shared_ptr<appkit::View> CVCalAlarmViewController::shownDetailView() const {
    if (!alarmDetailsView || alarmDetailsView->subviews().empty()) return nullptr;
    return alarmDetailsView->subviews().front();
}

void CVCalAlarmViewController::configure() {
    auto editor = delegate();
    if (!currentAlarm_ || currentAlarm_->alarmType() == kCVAlarmTypeNone) {
        // The loop runs over a copy, since removing a view changes the very list that is being
        // walked.
        if (alarmDetailsView)
            for (const auto& sub : std::vector(alarmDetailsView->subviews())) sub->removeFromSuperview();
        if (editor) editor->retile();
        return;
    }
    if (ownerType_ == 1) {
        auto chosen = chosenDetailView();
        auto shown = shownDetailView();
        // When the right view is already in place nothing is touched and the editor is not told,
        // so react can call configure after any change without causing needless layout.
        if (!chosen || !alarmDetailsView || chosen == shown) return;
        if (shown) shown->removeFromSuperview();
        chosen->setFrameOrigin({0, 0});
        alarmDetailsView->addSubview(chosen);
        alarmDetailsView->setNeedsDisplay();
        // The editor is told only after the swap, so tileView and recalculateKeyViewLoop already
        // find the new detail view if it calls them.
        if (editor) {
            editor->alarmViewDidChange(*this);
            editor->retile();
        }
        return;
    }
    // Reached only when the alarm has a type, so a state that disagrees is brought into line. This
    // runs react, whose branch for the state does not call configure, so there is no endless
    // recursion.
    if (taskReminderState_ != 1) setTaskReminderState(1);
    if (editor) {
        editor->alarmViewDidChange(*this);
        editor->retile();
    }
}

// Sizes the event view to a fixed 23 plus the height of its details: a detail view 60 high gives
// 83, and with none shown 23 remains. The details container gets exactly the details' height and
// sits at the bottom. A to-do's view is left as it is.
void CVCalAlarmViewController::tileView() {
    if (ownerType_ != 1 || !eventAlarmView) return;
    double details = 0;
    if (alarmDetailsView)
        for (const auto& sub : alarmDetailsView->subviews()) details += sub->frame().height();
    eventAlarmView->setFrameSize({eventAlarmView->frame().width(), 23 + details});
    if (alarmDetailsView) {
        appkit::Rect f = alarmDetailsView->frame();
        f.origin.y = 0;
        f.size.height = details;
        alarmDetailsView->setFrame(f);
    }
    // Keeps a later resize of the parent from stretching the heights set here.
    if (auto parent = eventAlarmView->superview()) parent->setAutoresizesSubviews(false);
}

// Chains the views for the Tab key from firstKeyView onwards and returns the last one, so the
// caller can link its next control there. Null means there is no first view and nothing was
// linked.
std::shared_ptr<appkit::View> CVCalAlarmViewController::recalculateKeyViewLoop() {
    std::shared_ptr<appkit::View> end = firstKeyView;
    if (!end) return nullptr;
    end->setNextKeyView(nullptr);
    // A missing tag leaves the end where it is, so the chain closes over the gap: with only tags 1
    // and 3 present it runs from firstKeyView to 1 to 3, and 3 is returned.
    auto follow = [&](const std::shared_ptr<appkit::View>& next) {
        if (!next) return;
        end->setNextKeyView(next);
        end = next;
    };
    if (ownerType_ == 1) {
        if (auto detail = shownDetailView())
            for (long tag : {1L, 100L, 3L}) follow(detail->viewWithTag(tag));
    } else if (taskReminderState_ == 1 && taskAlarmView) {
        follow(taskAlarmView->viewWithTag(3));
    }
    // The last view may still hold a link from an earlier layout, which would lead Tab to a view
    // no longer shown.
    end->setNextKeyView(nullptr);
    return end;
}

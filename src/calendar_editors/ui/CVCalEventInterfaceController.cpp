/*
 * Controls the editor of one calendar event. It works on a copy of the event and keeps the
 * original for comparison, so item() can tell whether anything was changed. Control actions lead
 * to setEventDate or setAllDay, which change the copy and announce the change; observers
 * registered in awakeFromNib then bring the pickers, the checkbox and the header up to date. The
 * title is taken straight from its field, and alarms are written to the event only in
 * changesWillBeSaved. One date bubble serves both start and end and is redirected each time it
 * opens.
 */
#include "src/calendar_editors/ui/CVCalEventInterfaceController.h"

#include "platform/runtime/ClassBuilder.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/calendar/ui/CVCalendarSwatches.h"
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"

namespace {
// Date-picker elements: year, month and day; with hour and minute.
constexpr uint32_t kDayElements = 0xE0, kDayAndTimeElements = 0xEC;
}  // namespace

objc::Class CVCalEventInterfaceController::cls() {
    using E = CVCalEventInterfaceController;
    // Built on the first call and reused afterwards. These strings are what the controls in
    // buildEventViews send, so renaming one means changing both places; endPickerDateSelected: is
    // instead assigned when the end bubble opens.
    static objc::Class cls =
        objc::ClassBuilder("CVCalEventInterfaceController", CVCalItemInterfaceController::cls())
            .instancesAre<E>()
            .method("showStartCalendar:", [](E* self, objc::Object* s) { self->showStartCalendar(s); })
            .method("showEndCalendar:", [](E* self, objc::Object* s) { self->showEndCalendar(s); })
            .method("startPickerDateSelected:", [](E* self, objc::Object* s) { self->startPickerDateSelected(s); })
            .method("endPickerDateSelected:", [](E* self, objc::Object* s) { self->endPickerDateSelected(s); })
            .method("viewEventExternally:", [](E* self, objc::Object* s) { self->viewEventExternally(s); })
            .method("deleteEvent:", [](E* self, objc::Object* s) { self->deleteEvent(s); })
            .method("editEventInPopupWindow:", [](E* self, objc::Object* s) { self->editEventInPopupWindow(s); })
            .method("allDayClicked:", [](E* self, objc::Object* s) { self->allDayClicked(s); })
            .method("textPickerChanged:", [](E* self, objc::Object* s) { self->textPickerChanged(s); })
            .registerClass();
    return cls;
}

CVCalEventInterfaceController::~CVCalEventInterfaceController() {
    CVLogBug(1233, "dealloc CVCalEventInterfaceController %s", CVCalDescription(this).c_str());
    // Observations go first, so the teardown that follows cannot trigger them. Their weak pointers
    // could no longer be locked at this point either, because the last shared owner is gone.
    for (uint64_t token : ownObservations_) removeObserver(token);
    tearDownAlarmControllers();
    windowWillClose();
}

std::shared_ptr<CVCalEventInterfaceController> CVCalEventInterfaceController::initWithDelegate(
    const std::shared_ptr<CVCalItemInterfaceControllerDelegate>& delegate, const CVCalendarEventRef& event) {
    auto editor = objc::createInstance<CVCalEventInterfaceController>(cls());
    editor->CVCalItemInterfaceController::initWithDelegate(delegate);
    // Edits touch only this copy. The original stays unchanged as the reference for item(); a null
    // event gives an editor with neither.
    editor->currentEvent_ = event ? std::static_pointer_cast<CVCalendarEvent>(event->copy()) : nullptr;
    editor->originalEvent_ = event;
    const auto alarms = event ? event->alarms() : std::nullopt;
    const CVCalendarAlarmRef first = alarms && !alarms->empty() ? alarms->front() : nullptr;
    // The alarm controller is created before the nib is loaded. It receives the event's first
    // alarm, or null if the event has no alarms.
    editor->alarmControllers = {CVCalAlarmViewController::initWithEventController(editor, first)};
    editor->_loadNib();
    if (editor->titleField) editor->titleField->setStringValue(event ? event->title().value_or("") : "");
    // The observers are registered without the Initial option and stay silent until something
    // changes, so the first display has to be filled in by hand. This must follow _loadNib, since
    // the pickers and fields do not exist before it.
    editor->showDates();
    editor->refreshHeader();
    editor->allDayDidChange();
    editor->showCalendarTitle();
    editor->tileView();
    return editor;
}

void CVCalEventInterfaceController::awakeFromNib() {
    CVCalItemInterfaceController::awakeFromNib();
    observeOwnKeys();
    if (editingPanel) editingPanel->setArrowSide(TagBubbleArrowBottom);
    highlightOnPushIn({"showStartCalendar:", "showEndCalendar:"});
    // The controller owns the title field, which owns these callbacks. A shared pointer in them
    // would form a cycle, and the destructor would never run.
    std::weak_ptr<CVCalEventInterfaceController> weak =
        std::static_pointer_cast<CVCalEventInterfaceController>(shared_from_this());
    if (titleField) {
        auto take = [weak](appkit::TextField&) {
            if (auto self = weak.lock()) self->takeTitleFromField();
        };
        titleField->textDidChange = take;
        // The title is also taken when editing ends, so the event holds the field's final text.
        titleField->textDidEndEditing = [take](appkit::TextField& f, appkit::TextMovement) { take(f); };
    }
}

void CVCalEventInterfaceController::observeOwnKeys() {
    CVLogBug(1233, "adding CVCalEventInterfaceController as observer for startDateKeyPath  %s",
             CVCalDescription(this).c_str());
    std::weak_ptr<CVCalEventInterfaceController> weak =
        std::static_pointer_cast<CVCalEventInterfaceController>(shared_from_this());
    // The tokens are kept because the destructor needs them to remove the observers. There is no
    // observer for the end date; setEventDate refreshes the views itself in that case.
    ownObservations_.push_back(addObserver("currentEvent.startDate", 0, [weak](const std::string&, const auto&) {
        if (auto self = weak.lock()) self->startDateDidChange();
    }));
    ownObservations_.push_back(addObserver("currentEvent.allDay", 0, [weak](const std::string&, const auto&) {
        if (auto self = weak.lock()) self->allDayDidChange();
    }));
}

void CVCalEventInterfaceController::startDateDidChange() {
    if (!currentEvent_) return;
    const auto start = currentEvent_->startDate();
    const auto end = currentEvent_->endDate();
    // The end never stays before a newly set start. With an event from 10:00 to 11:00, moving the
    // start to 14:00 sets the end to 14:00 as well. The end is set without a notification, so
    // showDates below has to update both pickers.
    if (start && end && *end < *start) currentEvent_->setEndDate(start);
    showDates();
    refreshHeader();
}

void CVCalEventInterfaceController::showDates() {
    if (!currentEvent_) return;
    // A missing date leaves its picker as it was.
    if (auto start = currentEvent_->startDate(); start && startDateTextPicker)
        startDateTextPicker->setDateValue(*start);
    if (auto end = currentEvent_->endDate(); end && endDateTextPicker) endDateTextPicker->setDateValue(*end);
}

// Changes only which date parts can be edited, not the dates themselves. Without an event the
// editor shows the timed form with the box unchecked.
void CVCalEventInterfaceController::allDayDidChange() {
    const bool allDay = currentEvent_ && currentEvent_->allDay();
    for (const auto& picker : {startDateTextPicker, endDateTextPicker})
        if (picker) picker->setDatePickerElements(allDay ? kDayElements : kDayAndTimeElements);
    if (allDayCheckbox) allDayCheckbox->setState(allDay ? appkit::ControlState::On : appkit::ControlState::Off);
}

void CVCalEventInterfaceController::setRepresentedObject(const CVCalendarItemPtr& item) {
    auto event = std::dynamic_pointer_cast<CVCalendarEvent>(item);
    // The old values must be read before currentEvent_ is replaced, because valueForKey reads from
    // the current event.
    const ns::Value oldStart = valueForKey("currentEvent.startDate"), oldAllDay = valueForKey("currentEvent.allDay");
    // An item that is not an event fails the cast above and clears the editor; startDateDidChange
    // then returns early, and the all-day state falls back to off.
    currentEvent_ = event ? std::static_pointer_cast<CVCalendarEvent>(event->copy()) : nullptr;
    if (titleField) titleField->setStringValue(currentEvent_ ? currentEvent_->title().value_or("") : "");
    // The swap bypasses the setters, so both keys are announced by hand. That runs the observers,
    // which refill the pickers and the checkbox.
    didChangeValueForKey("currentEvent.startDate", oldStart);
    didChangeValueForKey("currentEvent.allDay", oldAllDay);
    refreshHeader();
}

// Takes "startDate" or "endDate"; other keys change nothing. For the start, the notification does
// the rest: startDateDidChange adjusts the end and redraws. For the end, the picker and header are
// updated directly here.
void CVCalEventInterfaceController::setEventDate(const std::string& key, ns::Date date) {
    if (!currentEvent_) return;
    const ns::Value old = valueForKey("currentEvent." + key);
    if (key == "startDate") {
        currentEvent_->setStartDate(date);
        didChangeValueForKey("currentEvent.startDate", old);
    } else if (key == "endDate") {
        currentEvent_->setEndDate(date);
        if (endDateTextPicker) endDateTextPicker->setDateValue(date);
        refreshHeader();
    }
}

void CVCalEventInterfaceController::setAllDay(bool on) {
    if (!currentEvent_) return;
    // Read before the change so that observers receive the true old value. The observer then
    // updates the checkbox and the pickers.
    const ns::Value old = valueForKey("currentEvent.allDay");
    currentEvent_->setAllDay(on);
    didChangeValueForKey("currentEvent.allDay", old);
}

// Answers the key paths this editor announces or displays. A date that is absent yields an empty
// value, which callers detect with isDate(), while allDay is false without an event.
ns::Value CVCalEventInterfaceController::valueForKey(const std::string& key) const {
    if (key == "currentEvent.startDate" && currentEvent_ && currentEvent_->startDate())
        return ns::Value(*currentEvent_->startDate());
    if (key == "currentEvent.endDate" && currentEvent_ && currentEvent_->endDate())
        return ns::Value(*currentEvent_->endDate());
    if (key == "currentEvent.allDay") return ns::Value(currentEvent_ && currentEvent_->allDay());
    if (key == "headerString") return ns::Value(headerString());
    return ns::Value();
}

// An edited copy is returned only if its contents differ. Copy and original are distinct objects,
// so their dictionary forms are compared instead of their pointers; an untouched event comes back
// as the original object. If one of the two is missing, the other is returned, or null if both
// are.
CVCalendarItemPtr CVCalEventInterfaceController::item() const {
    if (!currentEvent_ || !originalEvent_) return currentEvent_ ? currentEvent_ : originalEvent_;
    if (currentEvent_->corvaneDictionaryRepresentation() == originalEvent_->corvaneDictionaryRepresentation())
        return originalEvent_;
    return currentEvent_;
}

std::vector<std::shared_ptr<appkit::MenuItem>> CVCalEventInterfaceController::menuItemsForGroupedCalendars() const {
    auto store = CVEventKitCalendarStore::defaultStore();
    return store ? CVCalendarUI::menuItemsForEventCalendars(*store) : std::vector<std::shared_ptr<appkit::MenuItem>>{};
}

void CVCalEventInterfaceController::takeTitleFromField() {
    if (titleField && currentEvent_) currentEvent_->setTitle(titleField->stringValue());
}

// Moves what is still held in the views into the event before saving: the title once more from its
// field, then the alarms.
void CVCalEventInterfaceController::changesWillBeSaved() {
    takeTitleFromField();
    if (!currentEvent_) return;
    std::vector<CVCalendarAlarmRef> alarms;
    // Alarms of type none are left out. If the user has set the only alarm to none, the list is
    // empty and setAlarms clears the event's alarms.
    for (const auto& alarm : alarmControllers)
        if (alarm && alarm->currentAlarm() && alarm->currentAlarm()->alarmType() != kCVAlarmTypeNone)
            alarms.push_back(alarm->currentAlarm());
    currentEvent_->setAlarms(alarms);
}

void CVCalEventInterfaceController::updateRemoteStoreIfNecessary() {
    if (currentEvent_) currentEvent_->setNeedsUpdateToRemoteStore(true);
}

std::string CVCalEventInterfaceController::headerString() const {
    if (!currentEvent_) return {};
    // An event titled "Lunch" gives "Lunch", two spaces and the date text; one without a title
    // starts with the two spaces.
    return currentEvent_->title().value_or("") + "  " + currentEvent_->dateString();
}

std::string CVCalEventInterfaceController::viewEventLabel() {
    // Looked up once and then reused for every editor's button.
    static const std::string label = CVCalEditorString("VIEW_EVENT_IN_CALENDAR");
    return label;
}

// Opens the shared bubble for one end of the event. The key selects the date shown, the action
// decides which end a choice changes, and the tag names the label in the editing view whose text
// becomes the caption. A sender that is not a view is ignored, since the bubble needs one to point
// at.
void CVCalEventInterfaceController::showPicker(objc::Object* sender, const std::string& key, long labelTag,
                                               const std::string& action) {
    auto* button = dynamic_cast<appkit::View*>(sender);
    if (!button) return;
    showDatePickerBubble(*button, [this, key, labelTag, action] {
        const ns::Value date = valueForKey("currentEvent." + key);
        for (const auto& picker : {calendarDatePicker, calendarTimePicker}) {
            if (!picker) continue;
            // The pickers still carry the settings of the last opening. Without this step, a date
            // picked for the end could change the start.
            picker->setTarget(this);
            picker->setAction(action);
            if (date.isDate()) picker->setDateValue(date.asDate());
        }
        auto label =
            editingView ? std::dynamic_pointer_cast<appkit::TextField>(editingView->viewWithTag(labelTag)) : nullptr;
        if (calendarWindowLabel && label) calendarWindowLabel->setStringValue(label->stringValue());
    });
}

void CVCalEventInterfaceController::showStartCalendar(objc::Object* sender) {
    showPicker(sender, "startDate", 10, "startPickerDateSelected:");
}

void CVCalEventInterfaceController::showEndCalendar(objc::Object* sender) {
    showPicker(sender, "endDate", 11, "endPickerDateSelected:");
}

// Handles a choice in either bubble picker. The sender's full date is stored under the key and the
// event is marked for a remote update.
void CVCalEventInterfaceController::pickerSelected(objc::Object* sender, const std::string& key) {
    auto* picker = dynamic_cast<appkit::DatePicker*>(sender);
    if (!picker || !currentEvent_) return;
    const ns::Date date = picker->dateValue();
    setEventDate(key, date);
    // Copies the date to the other picker. If the user picks the 12th in the calendar and then
    // 15:30 in the time picker, the second action must already start from the 12th, or it would
    // bring back the old day.
    auto other = picker == calendarTimePicker.get() ? calendarDatePicker : calendarTimePicker;
    if (other) other->setDateValue(date);
    currentEvent_->setNeedsUpdateToRemoteStore(true);
}

void CVCalEventInterfaceController::startPickerDateSelected(objc::Object* sender) {
    pickerSelected(sender, "startDate");
}
void CVCalEventInterfaceController::endPickerDateSelected(objc::Object* sender) { pickerSelected(sender, "endDate"); }

void CVCalEventInterfaceController::textPickerChanged(objc::Object* sender) {
    auto* picker = dynamic_cast<appkit::DatePicker*>(sender);
    if (!picker) return;
    // Any sender other than the end field counts as the start.
    setEventDate(picker == endDateTextPicker.get() ? "endDate" : "startDate", picker->dateValue());
}

void CVCalEventInterfaceController::allDayClicked(objc::Object* sender) {
    auto* box = dynamic_cast<appkit::Button*>(sender);
    if (box) setAllDay(box->state() == appkit::ControlState::On);
}

void CVCalEventInterfaceController::viewEventExternally(objc::Object*) {
    if (currentEvent_) currentEvent_->viewItemExternally();
}

void CVCalEventInterfaceController::deleteEvent(objc::Object*) {
    // While the editor is popped out, its editing view belongs to the panel. That window is closed
    // before the delegate is asked to delete the event, so it does not stay open for a deleted
    // item.
    if (editingView && editingPanel && editingView->window() == editingPanel) closePopupEditingWindow();
    if (auto d = delegate()) d->deleteEvent(*this);
}

void CVCalEventInterfaceController::editEventInPopupWindow(objc::Object*) { openPopupEditingWindow(); }

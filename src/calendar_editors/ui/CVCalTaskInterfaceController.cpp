/*
 * Edits a working copy of one task. initWithDelegate loads the nib, copies the task, adds one
 * alarm editor and chooses the due date to show, in an order that has the outlets ready before
 * they are filled. Title, calendar and completion go into the copy at once, while the due date and
 * the alarms wait in this object and the alarm editor until changesWillBeSaved writes them. item()
 * then returns the original or the copy, so changesWillBeSaved has to run first for those two to
 * count.
 */
#include "src/calendar_editors/ui/CVCalTaskInterfaceController.h"

#include "platform/runtime/ClassBuilder.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/calendar/ui/CVCalendarSwatches.h"
#include "src/calendar_editors/CVCalEditorDates.h"
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"
#include "src/foundation/settings/CVDefaults.h"

// The strings are the action names that controls send. showCalendar sets "pickerDateSelected:" by
// name, so a rename has to be made in both places.
objc::Class CVCalTaskInterfaceController::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVCalTaskInterfaceController", CVCalItemInterfaceController::cls())
            .instancesAre<CVCalTaskInterfaceController>()
            .method("showCalendar:", [](CVCalTaskInterfaceController* self, objc::Object* s) { self->showCalendar(s); })
            .method("pickerDateSelected:",
                    [](CVCalTaskInterfaceController* self, objc::Object* s) { self->pickerDateSelected(s); })
            .method("viewTaskExternally:",
                    [](CVCalTaskInterfaceController* self, objc::Object* s) { self->viewTaskExternally(s); })
            .method("deleteTask:", [](CVCalTaskInterfaceController* self, objc::Object* s) { self->deleteTask(s); })
            .method("editTaskInPopupWindow:",
                    [](CVCalTaskInterfaceController* self, objc::Object* s) { self->editTaskInPopupWindow(s); })
            .method("completedCheckboxClicked:",
                    [](CVCalTaskInterfaceController* self, objc::Object* s) { self->completedCheckboxClicked(s); })
            .registerClass();
    return cls;
}

CVCalTaskInterfaceController::~CVCalTaskInterfaceController() {
    // Weak references to the editor have already expired here, so the pop-up's automatic-close
    // closure finds no editor and saves nothing.
    tearDownAlarmControllers();
    windowWillClose();
}

std::shared_ptr<CVCalTaskInterfaceController> CVCalTaskInterfaceController::initWithDelegate(
    const std::shared_ptr<CVCalItemInterfaceControllerDelegate>& delegate, const CVCalendarTaskRef& task) {
    auto editor = objc::createInstance<CVCalTaskInterfaceController>(cls());
    // Qualified, because the static function of the same name in this class hides the base's.
    editor->CVCalItemInterfaceController::initWithDelegate(delegate);
    editor->_loadNib();
    // Needs the loaded nib: it fills the title field, the checkbox and the header.
    editor->setRepresentedObject(task);
    editor->originalTask_ = task;
    const auto alarms = task ? task->alarms() : std::nullopt;
    const CVCalendarAlarmRef first = alarms && !alarms->empty() ? alarms->front() : nullptr;
    // The task editor has a single alarm editor, which gets the task's first alarm, or null when
    // there is none.
    editor->alarmControllers = {CVCalAlarmViewController::initWithTaskController(editor, first)};
    const auto due = task ? task->dueDate() : std::nullopt;
    const ns::Value offset = CVDefaults::sharedDefaults().defaultForKey("corvaneDefaultDueDateOffset");
    // Without a due date of its own the task shows a suggested one, counted from now. An unset
    // preference is passed as no offset, which keeps it distinct from an offset of 0.
    editor->presentedDueDate_ =
        due ? due
            : std::optional<ns::Date>(CVCalEditorDates::defaultDueDate(
                  ns::Clock::now(), offset.isNull() ? std::nullopt : std::optional<int64_t>(offset.integerValue())));
    // Tells a real date from a suggested one: while it is false, the date shown is not saved.
    editor->hasDueDate_ = due.has_value();
    editor->showCalendarTitle();
    editor->showPresentedDueDate();
    // awakeFromNib tiled before there was an alarm editor; this pass adds its view and height.
    editor->tileView();
    editor->refreshHeader();
    return editor;
}

void CVCalTaskInterfaceController::awakeFromNib() {
    CVCalItemInterfaceController::awakeFromNib();
    if (editingPanel) editingPanel->setArrowSide(TagBubbleArrowBottom);
    highlightOnPushIn({"showCalendar:"});
    std::weak_ptr<CVCalTaskInterfaceController> weak =
        std::static_pointer_cast<CVCalTaskInterfaceController>(shared_from_this());
    if (titleField) {
        // The editor owns the field and the field keeps this closure, so a strong reference back
        // would be a cycle.
        auto take = [weak](appkit::TextField&) {
            if (auto self = weak.lock()) self->takeTitleFromField();
        };
        titleField->textDidChange = take;
        titleField->textDidEndEditing = [take](appkit::TextField& f, appkit::TextMovement) { take(f); };
    }
}

// Null, or an item that is not a task, leaves the editor without a copy and with an empty title.
// originalTask_ is not touched here; initWithDelegate sets it.
void CVCalTaskInterfaceController::setRepresentedObject(const CVCalendarItemPtr& item) {
    auto task = std::dynamic_pointer_cast<CVCalendarTask>(item);
    // Read before the copy is replaced, since isCompleted() looks at currentTask_.
    const ns::Value old(isCompleted());
    currentTask_ = task ? std::static_pointer_cast<CVCalendarTask>(task->copy()) : nullptr;
    didChangeValueForKey("isCompleted", old);
    if (titleField) titleField->setStringValue(currentTask_ ? currentTask_->title().value_or("") : "");
    if (completedCheckbox)
        completedCheckbox->setState(isCompleted() ? appkit::ControlState::On : appkit::ControlState::Off);
    refreshHeader();
}

CVCalendarItemPtr CVCalTaskInterfaceController::item() const {
    // With one of the two missing the other is returned, and null when both are.
    if (!currentTask_ || !originalTask_) return currentTask_ ? currentTask_ : originalTask_;
    // Compares contents, because the copy is a different object from the start. A title changed
    // from "Milk" to "Tea" and back gives the original again.
    if (currentTask_->corvaneDictionaryRepresentation() == originalTask_->corvaneDictionaryRepresentation())
        return originalTask_;
    return currentTask_;
}

std::vector<std::shared_ptr<appkit::MenuItem>> CVCalTaskInterfaceController::menuItemsForGroupedCalendars() const {
    auto store = CVEventKitCalendarStore::defaultStore();
    return store ? CVCalendarUI::menuItemsForTaskCalendars(*store) : std::vector<std::shared_ptr<appkit::MenuItem>>{};
}

void CVCalTaskInterfaceController::takeTitleFromField() {
    if (titleField && currentTask_) currentTask_->setTitle(titleField->stringValue());
}

// Gathers what the copy does not have yet. Alarm editors without a current alarm add nothing, so
// the list set below can be empty.
void CVCalTaskInterfaceController::changesWillBeSaved() {
    takeTitleFromField();
    if (!currentTask_) return;
    std::vector<CVCalendarAlarmRef> alarms;
    for (const auto& alarm : alarmControllers)
        if (alarm && alarm->currentAlarm()) alarms.push_back(alarm->currentAlarm());
    // hasDueDate_ decides, not presentedDueDate_, which also holds a date that was merely
    // suggested.
    currentTask_->setDueDate(hasDueDate_ ? presentedDueDate_ : std::nullopt);
    currentTask_->setAlarms(alarms);
}

// Only marks the copy; viewTaskExternally is what calls the update itself.
void CVCalTaskInterfaceController::updateRemoteStoreIfNecessary() {
    if (currentTask_) currentTask_->setNeedsUpdateToRemoteStore(true);
}

std::string CVCalTaskInterfaceController::headerString() const {
    if (!currentTask_) return {};
    // Title "Milk" and date text "May 3" give "Milk  May 3"; an untitled task starts with the two
    // blanks.
    return currentTask_->title().value_or("") + "  " + currentTask_->dateString();
}

// There is no separate flag: a task is completed exactly when it has a completion date.
bool CVCalTaskInterfaceController::isCompleted() const { return currentTask_ && currentTask_->completionDate(); }

// Setting true again replaces the completion date with the present time. Without a task nothing is
// stored, but the change is still announced.
void CVCalTaskInterfaceController::setIsCompleted(bool on) {
    const ns::Value old(isCompleted());
    if (currentTask_) currentTask_->setCompletionDate(on ? std::optional<ns::Date>(ns::Clock::now()) : std::nullopt);
    didChangeValueForKey("isCompleted", old);
}

void CVCalTaskInterfaceController::completedCheckboxClicked(objc::Object* sender) {
    auto* box = dynamic_cast<appkit::Button*>(sender);
    if (box) setIsCompleted(box->state() == appkit::ControlState::On);
}

// Answers the two keys announced through didChangeValueForKey, "isCompleted" and "headerString";
// other keys give a null value.
ns::Value CVCalTaskInterfaceController::valueForKey(const std::string& key) const {
    if (key == "isCompleted") return ns::Value(isCompleted());
    if (key == "headerString") return ns::Value(headerString());
    return ns::Value();
}

// Looked up once and kept for the life of the process.
std::string CVCalTaskInterfaceController::viewTaskLabel() {
    static const std::string label = CVCalEditorString("VIEW_TASK_IN_REMINDERS");
    return label;
}

void CVCalTaskInterfaceController::showPresentedDueDate() {
    if (dueDateTextPicker && presentedDueDate_) dueDateTextPicker->setDateValue(*presentedDueDate_);
}

void CVCalTaskInterfaceController::showCalendar(objc::Object* sender) {
    auto* button = dynamic_cast<appkit::View*>(sender);
    if (!button) return;
    // The plain this is enough, because showDatePickerBubble calls the function before it returns
    // and does not keep it.
    showDatePickerBubble(*button, [this] {
        if (!calendarDatePicker) return;
        calendarDatePicker->setTarget(this);
        calendarDatePicker->setAction("pickerDateSelected:");
        const auto stored = currentTask_ ? currentTask_->dueDate() : std::nullopt;
        calendarDatePicker->setDateValue(stored ? *stored : CVCalendarAlarm::defaultAlarmDate());
    });
}

void CVCalTaskInterfaceController::pickerDateSelected(objc::Object* sender) {
    auto* picker = dynamic_cast<appkit::DatePicker*>(sender);
    if (!picker) return;
    presentedDueDate_ = picker->dateValue();
    // From now on the date counts as chosen, though it reaches the copy only in
    // changesWillBeSaved.
    hasDueDate_ = true;
    // The text picker may itself be the sender and then already shows the date; only a choice made
    // elsewhere is copied to it.
    if (dueDateTextPicker && picker != dueDateTextPicker.get()) showPresentedDueDate();
}

void CVCalTaskInterfaceController::viewTaskExternally(objc::Object*) {
    if (!currentTask_) return;
    // Updated before it is opened, so that the item shown outside can reflect the copy.
    currentTask_->updateToRemoteStore();
    currentTask_->viewItemExternally();
}

void CVCalTaskInterfaceController::deleteTask(objc::Object*) {
    // Closes the window, without saving, only if the editing view is in it now. This comes before
    // the delegate call, which may let go of this editor.
    if (editingView && editingPanel && editingView->window() == editingPanel) closePopupEditingWindow();
    if (auto d = delegate()) d->deleteTask(*this);
}

void CVCalTaskInterfaceController::editTaskInPopupWindow(objc::Object*) { openPopupEditingWindow(); }

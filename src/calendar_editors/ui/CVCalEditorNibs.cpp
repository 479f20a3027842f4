/*
 * Builds the editor interfaces in code and registers each builder under a nib name. A builder
 * casts the owner to its controller type, lays out controls in fixed frames, wires them to the
 * owner by action string, stores them in the owner's fields and returns the top-level objects. The
 * event and to-do builders both start from buildEditorViews, add their own rows, and call
 * addAlarmArea once those rows are in place. The alarm builder also observes the controller's
 * properties so that its controls follow them. Tags and action strings are a contract with the
 * controllers: the event controller, for example, finds its date labels by tags 10 and 11.
 */
#include "src/calendar_editors/ui/CVCalEditorNibs.h"

#include <mutex>

#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableView.h"
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"
#include "src/calendar_editors/ui/CVCalEventInterfaceController.h"
#include "src/calendar_editors/ui/CVCalTaskInterfaceController.h"
#include "src/calendar_editors/ui/CVICalController.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {

using appkit::makeRect;
using ViewRef = std::shared_ptr<appkit::View>;

// Controls of an editing view keep their distance to its top as it grows around the alarm views.
template <class V>
std::shared_ptr<V> top(std::shared_ptr<V> view) {
    // In unflipped AppKit coordinates y grows upward, so a flexible lower margin is what holds the
    // upper distance constant. This replaces the whole mask; a caller that needs another flag must
    // add it afterwards to the mask it reads back.
    view->setAutoresizingMask(appkit::ViewMinYMargin);
    return view;
}

// ... and those at its right end their distance to that end as the row's width changes.
template <class V>
std::shared_ptr<V> right(std::shared_ptr<V> view) {
    // Both flags are set together because passing the result through top() would overwrite the
    // mask and lose the flexible left margin.
    view->setAutoresizingMask(appkit::ViewMinYMargin | appkit::ViewMinXMargin);
    return view;
}

// The action string is resolved on the target when the control fires, so it must match a selector
// registered by the target's class. The Switch type yields a checkbox, whose state the controller
// reads or sets.
std::shared_ptr<appkit::Button> button(objc::Object* target, const std::string& title, long tag,
                                       const std::string& action, const std::string& identifier, appkit::Rect frame,
                                       appkit::ButtonType type = appkit::ButtonType::MomentaryPushIn) {
    auto b = appkit::Button::make(type, title, tag, target, action);
    b->setFrame(frame);
    b->setIdentifier(identifier);
    return b;
}

// Static text without bezel or background. The tag matters where a controller fetches the label
// again: the event controller copies the text of labels 10 and 11 into its date bubble.
std::shared_ptr<appkit::TextField> label(const std::string& text, long tag, appkit::Rect frame) {
    auto field = appkit::TextField::make(text, false, tag);
    field->setFrame(frame);
    field->setBezeled(false);
    field->setDrawsBackground(false);
    return field;
}

// The elements mask selects the parts of the date that can be edited: 0xE0 is year, month and day,
// 0x0C is hour and minute, and 0xE0 | 0x0C = 0xEC is both. Hidden parts still belong to the
// picker's date value.
std::shared_ptr<appkit::DatePicker> picker(
    objc::Object* target, const std::string& action, long tag, const std::string& identifier, appkit::Rect frame,
    uint32_t elements, appkit::DatePickerStyle style = appkit::DatePickerStyle::TextFieldAndStepper) {
    auto p = appkit::DatePicker::make(frame, style);
    p->setTag(tag);
    p->setIdentifier(identifier);
    p->setDatePickerElements(elements);
    p->setTarget(target);
    p->setAction(action);
    return p;
}

// Entries pair a string key with a tag. The key is looked up here, so callers pass keys and not
// finished titles; the tag identifies the choice whatever the language. No target or action is
// set, which leaves boundPopUp to connect the control.
std::shared_ptr<appkit::PopUpButton> popUp(long tag, const std::string& identifier, appkit::Rect frame,
                                           const std::vector<std::pair<std::string, int64_t>>& entries) {
    auto p = appkit::PopUpButton::make(frame);
    p->setTag(tag);
    p->setIdentifier(identifier);
    for (const auto& [title, entryTag] : entries) p->addItem(CVCalEditorString(title), entryTag);
    return p;
}

// ---- "ICalViews.nib" ----------------------------------------------------------------------------------------
std::vector<std::shared_ptr<objc::Object>> buildICalViews(objc::Object& owner) {
    // A reference cast throws std::bad_cast if the owner has another type, so a nib loaded for the
    // wrong controller fails here, before any field is assigned. The other builders begin the same
    // way.
    auto& item = dynamic_cast<CVICalController&>(owner);
    // The width is the 304 points of an editor row plus a margin of 8 on either side: 8 + 304 + 8
    // = 320.
    auto view = CVItemView::make(makeRect(0, 0, 320, 39));
    view->addSubview(label(CVWindowItems::localizedLabelForIdentifier("Calendar"), 1, makeRect(8, 14, 76, 17)));
    auto addEvent =
        button(&item, CVCalEditorString("ADD_EVENT"), 0, "addEvent:", "addEvent", makeRect(90, 12, 100, 21));
    auto addTask = button(&item, CVCalEditorString("ADD_TASK"), 0, "addTask:", "addTask", makeRect(196, 12, 100, 21));
    view->addSubview(addEvent);
    view->addSubview(addTask);
    auto table = appkit::TableView::make(makeRect(0, 0, 304, 0));
    // The single column has the width buildEditorViews gives to its display and editing views.
    // Without intercell spacing nothing is added to that width or between rows.
    table->addTableColumn({"editor", "", 304});
    table->setIntercellSpacing({0, 0});
    table->setIdentifier("calendarItems");
    // Table and scroll view start with zero height, so an item shows only its button row until
    // they are given a size.
    auto scroll = appkit::ScrollView::make(makeRect(8, 6, 304, 0));
    scroll->setDocumentView(table);
    scroll->setHasVerticalScroller(true);
    view->addSubview(scroll);
    // Only the link between the two buttons is made here; the first and last key views are handed
    // to the item view so that it can be joined to a longer tab order.
    addEvent->setNextKeyView(addTask);
    view->setFirstKeyView(addEvent);
    view->setLastKeyView(addTask);
    item.windowItemView = view;
    item.windowTableView = table;
    item.tableScrollView = scroll;
    // The buttons, scroll view and table are held through the view tree, so the root is the only
    // top-level object.
    return {view};
}

// ---- The editors' common views ----------------------------------------------------------------------------------
struct EditorViews {
    // The panel is already a subview of the display view; it is kept apart because the callers
    // also return it as a top-level object. The callers go on adding controls to the editing view.
    ViewRef display, editing, panel;
};

// Display view: the edit toggle, the header in the panel view and the pop-out control. Editing view:
// the toggle, the title field (tag 1) and the delete control on its top row; the alarm area.
EditorViews buildEditorViews(CVCalItemInterfaceController& editor, const std::string& deleteAction,
                             const std::string& popOutAction) {
    EditorViews v;
    v.display = appkit::View::make(makeRect(0, 0, 304, 24));
    v.display->addSubview(
        button(&editor, "", 100, "editItem:", "editCalendarItem", makeRect(4, 4, 16, 16), appkit::ButtonType::Switch));
    // The header takes the width the row is given and ends in an ellipsis when its title and
    // dates are longer; the pop-out control keeps to the right end.
    v.panel = appkit::View::make(makeRect(24, 2, 224, 20));
    v.panel->setAutoresizingMask(appkit::ViewWidthSizable);
    auto header = label("", 0, makeRect(0, 2, 224, 17));
    header->setIdentifier("calendarItemHeader");
    header->setAutoresizingMask(appkit::ViewWidthSizable);
    header->setLineBreakMode(appkit::LineBreakMode::TruncatingTail);
    v.panel->addSubview(header);
    v.display->addSubview(v.panel);
    // The panel ends at 24 + 224 = 248, so there is a gap of 4 points before this control, which
    // ends at 252 + 48 = 300, again 4 short of the row's end.
    auto popOut = button(&editor, CVCalEditorString("CALENDAR_ITEM_POP_OUT"), 0, popOutAction, "popOutCalendarItem",
                         makeRect(252, 2, 48, 20));
    popOut->setAutoresizingMask(appkit::ViewMinXMargin);
    v.display->addSubview(popOut);
    editor.headerField = header;

    // Frames are measured from the bottom. If this view grows by 24 points, the controls pinned to
    // the top move up by 24 and leave the new room beneath them for the alarm views.
    v.editing = appkit::View::make(makeRect(0, 0, 304, 125));
    // Same tag, action and identifier as the toggle in the display view, so one controller method
    // serves both. The two sit in separate view trees, which keeps a lookup of tag 100 unambiguous
    // within each.
    v.editing->addSubview(top(button(&editor, "", 100, "editItem:", "editCalendarItem", makeRect(4, 101, 16, 16),
                                     appkit::ButtonType::Switch)));
    auto title = top(appkit::TextField::make("", true, 1));
    title->setFrame(makeRect(24, 99, 200, 21));
    title->setIdentifier("calendarItemTitle");
    // The width flag is added to the mask from top(); setting it alone would unpin the field. If
    // the row widens by 20, the field grows from 200 to 220 and ends at 244, while the delete
    // button moves from 230 to 250, keeping the gap of 6.
    title->setAutoresizingMask(title->autoresizingMask() | appkit::ViewWidthSizable);
    v.editing->addSubview(title);
    v.editing->addSubview(right(button(&editor, CVCalEditorString("CALENDAR_ITEM_DELETE"), 0, deleteAction,
                                       "deleteCalendarItem", makeRect(230, 99, 70, 21))));
    editor.titleField = title;
    editor.initialKeyView = title;
    editor.view = v.display;
    // addAlarmArea reads this field, so it has to be set before that function runs.
    editor.editingView = v.editing;
    editor.panelView = v.panel;
    return v;
}

// Call this after buildEditorViews and after the editor's own controls are added. The alarm views
// reuse tags: their count field has tag 1 like the title, and their date pickers have tag 3 like
// the due or start date. A lookup by tag takes the first match, so subview order decides which one
// is found.
void addAlarmArea(CVCalItemInterfaceController& editor) {
    // Added last, so that the editing view's own tags are found before the alarm views'.
    // As wide as the editing view less its margins; its height is the tiling's.
    auto area = appkit::View::make(makeRect(8, 4, 288, 0));
    // There is no flexible lower margin here, so the area stays 4 points above the bottom while
    // the other controls move up. Its 288 points equal the width of the alarm views built by
    // buildAlarmViews.
    area->setAutoresizingMask(appkit::ViewWidthSizable);
    editor.editingView->addSubview(area);
    editor.alarmSubviewArea = area;
}

// The tag is a parameter because the editors number their controls differently: 4 in the to-do
// editor, but 5 in the event editor, where 4 is the end date. The menu is left empty here, since
// its entries come from the calendars and not from the layout.
std::shared_ptr<appkit::PopUpButton> calendarPopUp(CVCalItemInterfaceController& editor, long tag, appkit::Rect frame) {
    auto p = top(appkit::PopUpButton::make(frame));
    p->setTag(tag);
    p->setIdentifier("calendarPopUp");
    // Extends the mask set by top(), so the pop-up stretches with the row and still stays at its
    // height from the top.
    p->setAutoresizingMask(p->autoresizingMask() | appkit::ViewWidthSizable);
    p->setTarget(&editor);
    p->setAction("setCalendarMenuItemAction:");
    editor.calendarPopupButton = p;
    return p;
}

// The content view starts empty. Keeping the panel alive after closing lets the controller hold on
// to it and open it again; the event controller also compares the editing view's window with this
// panel to tell whether the editor is popped out.
std::shared_ptr<TagBubble> editingPanel(const std::string& title) {
    auto bubble = TagBubble::make(makeRect(0, 0, 304, 145));
    bubble->setTitle(title);
    bubble->setContentView(appkit::View::make(makeRect(0, 0, 304, 145)));
    bubble->setReleasedWhenClosed(false);
    return bubble;
}

// ---- "CVCalTaskViews" -------------------------------------------------------------------------------------------
std::vector<std::shared_ptr<objc::Object>> buildTaskViews(objc::Object& owner) {
    auto& editor = dynamic_cast<CVCalTaskInterfaceController&>(owner);
    auto v = buildEditorViews(editor, "deleteTask:", "editTaskInPopupWindow:");
    auto done = top(button(&editor, CVCalEditorString("CALENDAR_ITEM_DONE"), 2, "completedCheckboxClicked:", "taskDone",
                           makeRect(24, 75, 80, 18), appkit::ButtonType::Switch));
    v.editing->addSubview(done);
    v.editing->addSubview(top(label(CVCalEditorString("CALENDAR_ITEM_DUE"), 10, makeRect(24, 51, 50, 17))));
    // A due date is edited as a day only, hence 0xE0, while the event pickers below start with
    // 0xEC.
    auto due = top(picker(&editor, "pickerDateSelected:", 3, "dueDate", makeRect(78, 49, 150, 21), 0xE0));
    v.editing->addSubview(due);
    v.editing->addSubview(top(button(&editor, "▦", 0, "showCalendar:", "showCalendar", makeRect(232, 49, 24, 21))));
    auto calendars = calendarPopUp(editor, 4, makeRect(110, 73, 190, 21));
    v.editing->addSubview(calendars);
    v.editing->addSubview(top(button(&editor, CVCalTaskInterfaceController::viewTaskLabel(), 0,
                                     "viewTaskExternally:", "viewTaskExternally", makeRect(78, 25, 150, 21))));
    addAlarmArea(editor);
    editor.completedCheckbox = done;
    editor.dueDateTextPicker = due;
    editor.lastKeyViewBeforeAlarm = calendars;

    auto bubble = TagBubble::make(makeRect(0, 0, 180, 160));
    bubble->setTitle("Calendar Item Date");
    bubble->setReleasedWhenClosed(false);
    // Sends the same action as the due date field, so a date picked in the bubble and one typed in
    // the row reach the same method.
    auto calendar = picker(&editor, "pickerDateSelected:", 0, "calendarDatePicker", makeRect(0, 0, 180, 160), 0xE0,
                           appkit::DatePickerStyle::ClockAndCalendar);
    bubble->setContentView(calendar);
    editor.calendarPopupWindow = bubble;
    editor.calendarDatePicker = calendar;
    editor.editingPanel = editingPanel("Calendar Item Editor");
    // The bubble and the editing panel are windows outside the view trees, so they are returned
    // separately.
    return {v.display, v.editing, v.panel, bubble, editor.editingPanel};
}

// ---- "CVCalEventViews" ------------------------------------------------------------------------------------------
std::vector<std::shared_ptr<objc::Object>> buildEventViews(objc::Object& owner) {
    auto& editor = dynamic_cast<CVCalEventInterfaceController&>(owner);
    auto v = buildEditorViews(editor, "deleteEvent:", "editEventInPopupWindow:");
    auto allDay = top(button(&editor, CVCalEditorString("CALENDAR_ITEM_ALL_DAY"), 2, "allDayClicked:", "allDay",
                             makeRect(24, 75, 80, 18), appkit::ButtonType::Switch));
    v.editing->addSubview(allDay);
    // Tag 10 here and tag 11 on the end label are the numbers that showStartCalendar and
    // showEndCalendar pass on to find the caption for the bubble. Changing one side alone leaves
    // the bubble with an old caption.
    v.editing->addSubview(top(label(CVCalEditorString("CALENDAR_ITEM_START"), 10, makeRect(24, 51, 50, 17))));
    // Both date fields send textPickerChanged:, which tells them apart by comparing the sender
    // with endDateTextPicker. The mask 0xEC is only the starting state: allDayDidChange switches
    // the fields to 0xE0 for an all-day event.
    auto start = top(picker(&editor, "textPickerChanged:", 3, "startDate", makeRect(78, 49, 150, 21), 0xEC));
    v.editing->addSubview(start);
    v.editing->addSubview(
        top(button(&editor, "▦", 0, "showStartCalendar:", "showStartCalendar", makeRect(232, 49, 24, 21))));
    v.editing->addSubview(top(label(CVCalEditorString("CALENDAR_ITEM_END"), 11, makeRect(24, 27, 50, 17))));
    auto end = top(picker(&editor, "textPickerChanged:", 4, "endDate", makeRect(78, 25, 150, 21), 0xEC));
    v.editing->addSubview(end);
    v.editing->addSubview(
        top(button(&editor, "▦", 0, "showEndCalendar:", "showEndCalendar", makeRect(232, 25, 24, 21))));
    auto calendars = calendarPopUp(editor, 5, makeRect(110, 73, 190, 21));
    v.editing->addSubview(calendars);
    // On a row of its own under the end, as wide as the to-do's.
    v.editing->addSubview(top(button(&editor, CVCalEventInterfaceController::viewEventLabel(), 0,
                                     "viewEventExternally:", "viewEventExternally", makeRect(78, 1, 150, 21))));
    addAlarmArea(editor);
    editor.allDayCheckbox = allDay;
    editor.startDateTextPicker = start;
    editor.endDateTextPicker = end;
    editor.lastKeyViewBeforeAlarm = calendars;

    // One bubble for the start and the end: its label, a month calendar and a time.
    auto bubble = TagBubble::make(makeRect(0, 0, 180, 206));
    bubble->setTitle("Calendar Item Date");
    bubble->setReleasedWhenClosed(false);
    auto content = appkit::View::make(makeRect(0, 0, 180, 206));
    auto bubbleLabel = label("", 0, makeRect(4, 186, 172, 17));
    bubbleLabel->setIdentifier("calendarWindowLabel");
    // The start action is only an initial value. Each time the bubble is opened, the controller
    // points both pickers at the start or the end action.
    auto calendar = picker(&editor, "startPickerDateSelected:", 0, "calendarDatePicker", makeRect(0, 24, 180, 160),
                           0xE0, appkit::DatePickerStyle::ClockAndCalendar);
    // Shows hour and minute only, yet carries a full date. The controller therefore copies every
    // choice made in one bubble picker to the other, so that day and time stay together.
    auto time = picker(&editor, "startPickerDateSelected:", 0, "calendarTimePicker", makeRect(40, 0, 100, 21), 0x0C);
    content->addSubview(bubbleLabel);
    content->addSubview(calendar);
    content->addSubview(time);
    bubble->setContentView(content);
    editor.calendarPopupWindow = bubble;
    editor.calendarDatePicker = calendar;
    editor.calendarTimePicker = time;
    editor.calendarWindowLabel = bubbleLabel;
    editor.editingPanel = editingPanel("Calendar Item Editor");
    return {v.display, v.editing, v.panel, bubble, editor.editingPanel};
}

// ---- "CVCalAlarmViews" ------------------------------------------------------------------------------------------
// Keeps a control in step with one property of the alarm editor.
void follow(CVCalAlarmViewController& alarm, const std::string& key, std::function<void(const ns::Value&)> show) {
    alarm.addObserver(
        key, ns::KeyValueObservingOptionNew | ns::KeyValueObservingOptionInitial,
        [show = std::move(show)](const std::string&, const ns::KeyValueChange& change) { show(change.newValue); });
}

void followDate(CVCalAlarmViewController& alarm, const std::string& key, const std::shared_ptr<appkit::DatePicker>& p) {
    std::weak_ptr<appkit::DatePicker> weak = p;
    follow(alarm, key, [weak](const ns::Value& value) {
        // A value that is not a date, such as an empty one, leaves the picker on its previous
        // date.
        if (auto shown = weak.lock(); shown && value.isDate()) shown->setDateValue(value.asDate());
    });
}

// An editable number tied both ways to displayInterval: typing sets the property, and a change of
// the property rewrites the text. The interval view and the all-day days view each have such a
// field, so both show the same count.
std::shared_ptr<appkit::TextField> countField(CVCalAlarmViewController& alarm, const std::string& identifier) {
    auto field = appkit::TextField::make("", true, 1);
    field->setFrame(makeRect(0, 2, 40, 21));
    field->setIdentifier(identifier);
    // The controller ends up owning the views and, through them, this field and its callback. A
    // strong pointer in the callback would close that circle and keep all of them alive.
    // shared_from_this also requires that the controller is already held by a shared_ptr.
    std::weak_ptr<CVCalAlarmViewController> weakAlarm =
        std::static_pointer_cast<CVCalAlarmViewController>(alarm.shared_from_this());
    field->textDidChange = [weakAlarm](appkit::TextField& f) {
        auto a = weakAlarm.lock();
        const std::string text = f.stringValue();
        // Only one to six digits get through, so 999999 is the largest count and std::stoll can
        // neither throw nor overflow. An empty field, "-5" or "1.5" is ignored and the property
        // keeps its last value, which lets the user clear the field before typing a new number.
        if (!a || text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) return;
        a->setDisplayInterval(std::stoll(text));
    };
    std::weak_ptr<appkit::TextField> weakField = field;
    follow(alarm, "displayInterval", [weakField](const ns::Value& value) {
        auto f = weakField.lock();
        // The text is rewritten only if it differs. When the user types 15 and the property
        // becomes 15, the field already reads "15" and is left alone in the middle of the edit.
        if (f && value.isInteger() && f->stringValue() != std::to_string(value.asInteger()))
            f->setStringValue(std::to_string(value.asInteger()));
    });
    return field;
}

// Connects the selected entry's tag to a property of the alarm editor. Pop-ups bound to the same
// key thus show the same choice, whichever detail view is visible.
std::shared_ptr<appkit::PopUpButton> boundPopUp(CVCalAlarmViewController& alarm, const std::string& key, long tag,
                                                const std::string& identifier, appkit::Rect frame,
                                                const std::vector<std::pair<std::string, int64_t>>& entries) {
    auto p = popUp(tag, identifier, frame, entries);
    p->bindSelectedTag(std::static_pointer_cast<CVCalAlarmViewController>(alarm.shared_from_this()), key);
    return p;
}

// Only keys are stored here, because this list is built during static initialisation; popUp looks
// the titles up when a nib is built. The numbers are the values bound to triggerType.
const std::vector<std::pair<std::string, int64_t>> kTriggerEntries = {
    {"ALARM_MINUTES_BEFORE", 1}, {"ALARM_HOURS_BEFORE", 2}, {"ALARM_DAYS_BEFORE", 3}, {"ALARM_MINUTES_AFTER", 4},
    {"ALARM_HOURS_AFTER", 5},    {"ALARM_DAYS_AFTER", 6},   {"ALARM_ON_DATE", 10}};
const std::vector<std::pair<std::string, int64_t>> kSchemeEntries = {{"ALARM_SAME_DAY", kCVAllDaySameDay},
                                                                     {"ALARM_DAY_BEFORE", kCVAllDayDayBefore},
                                                                     {"ALARM_DAYS_BEFORE_AT", kCVAllDayDaysBefore},
                                                                     {"ALARM_DAYS_AFTER_AT", kCVAllDayDaysAfter},
                                                                     {"ALARM_ON_DATE", kCVAllDayOnDate}};

// A detail view is as wide as the alarm area and has no parent yet. The builder does not insert it
// into the details container, because only one is to be shown at a time.
ViewRef detailView(const std::string& identifier) {
    auto v = appkit::View::make(makeRect(0, 0, 288, 24));
    v->setIdentifier(identifier);
    return v;
}

std::vector<std::shared_ptr<objc::Object>> buildAlarmViews(objc::Object& owner) {
    auto& alarm = dynamic_cast<CVCalAlarmViewController&>(owner);
    // The event's alarm: its type, then one detail view at a time under it.
    auto eventView = appkit::View::make(makeRect(0, 0, 288, 23));
    eventView->setIdentifier("eventAlarmView");
    auto type = boundPopUp(alarm, "currentAlarm.alarmType", 0, "alarmType", makeRect(0, 1, 160, 21),
                           {{"ALARM_NONE", 0}, {"ALARM_MESSAGE", 1}, {"ALARM_SOUND", 2}});
    type->setAutoresizingMask(appkit::ViewMinYMargin);
    eventView->addSubview(type);
    auto details = appkit::View::make(makeRect(0, 0, 288, 0));
    // The container starts with zero height. With autoresizing on, changing its size could also
    // move or stretch the detail view inside it.
    details->setAutoresizesSubviews(false);
    eventView->addSubview(details);

    auto interval = detailView("eventAlarmIntervalView");
    interval->addSubview(countField(alarm, "alarmInterval"));
    interval->addSubview(
        boundPopUp(alarm, "triggerType", 100, "alarmTrigger", makeRect(44, 2, 150, 21), kTriggerEntries));

    auto onDate = detailView("eventAlarmOnDateView");
    // The same key and entries as in the interval view. The list is repeated in each view so that
    // the user can change the trigger from whichever one is showing.
    onDate->addSubview(boundPopUp(alarm, "triggerType", 100, "alarmTrigger", makeRect(0, 2, 100, 21), kTriggerEntries));
    // The date pickers end within the alarm area of a row beside the table's scroller.
    auto absolute = picker(&alarm, "absoluteDatePicked:", 3, "alarmDate", makeRect(104, 2, 165, 21), 0xEC);
    followDate(alarm, "absoluteDate", absolute);
    onDate->addSubview(absolute);

    auto same = detailView("allDaySameView");
    same->addSubview(
        boundPopUp(alarm, "allDayTriggerType", 100, "alarmScheme", makeRect(0, 2, 150, 21), kSchemeEntries));
    // Only hour and minute are offered, since the day follows from the chosen scheme. The picker
    // in the days view follows the same allDayTime property, so the time carries over when the
    // scheme changes.
    auto sameTime = picker(&alarm, "allDayTimePicked:", 3, "alarmTime", makeRect(154, 2, 80, 21), 0x0C);
    followDate(alarm, "allDayTime", sameTime);
    same->addSubview(sameTime);

    auto before = detailView("allDayBeforeView");
    before->addSubview(countField(alarm, "alarmDays"));
    before->addSubview(
        boundPopUp(alarm, "allDayTriggerType", 100, "alarmScheme", makeRect(44, 2, 130, 21), kSchemeEntries));
    auto beforeTime = picker(&alarm, "allDayTimePicked:", 3, "alarmTime", makeRect(178, 2, 80, 21), 0x0C);
    followDate(alarm, "allDayTime", beforeTime);
    before->addSubview(beforeTime);

    auto allDayDate = detailView("allDayOnDateView");
    allDayDate->addSubview(
        boundPopUp(alarm, "allDayTriggerType", 100, "alarmScheme", makeRect(0, 2, 100, 21), kSchemeEntries));
    // A second picker on absoluteDate, so timed and all-day alarms show the same fixed date.
    auto allDayAbsolute = picker(&alarm, "absoluteDatePicked:", 3, "alarmDate", makeRect(104, 2, 165, 21), 0xEC);
    followDate(alarm, "absoluteDate", allDayAbsolute);
    allDayDate->addSubview(allDayAbsolute);

    // The to-do's reminder: on or off, at a date.
    auto taskView = appkit::View::make(makeRect(0, 0, 288, 23));
    taskView->setIdentifier("taskAlarmView");
    auto remind = button(&alarm, CVCalEditorString("CALENDAR_ITEM_REMIND_ME"), 0, "reminderSwitchClicked:", "remindMe",
                         makeRect(0, 3, 100, 18), appkit::ButtonType::Switch);
    std::weak_ptr<appkit::Button> weakRemind = remind;
    // Any non-zero state turns the checkbox on. This covers changes coming from the controller;
    // the user's clicks go the other way through reminderSwitchClicked:.
    follow(alarm, "taskReminderState", [weakRemind](const ns::Value& value) {
        if (auto b = weakRemind.lock())
            b->setState(value.integerValue() ? appkit::ControlState::On : appkit::ControlState::Off);
    });
    auto reminder = picker(&alarm, "reminderDatePicked:", 3, "reminderDate", makeRect(104, 1, 165, 21), 0xEC);
    followDate(alarm, "taskReminderDate", reminder);
    taskView->addSubview(remind);
    taskView->addSubview(reminder);

    // Both the event and the to-do views are built and stored whatever the owner is; the owner
    // type matters only for the first key view below.
    alarm.eventAlarmView = eventView;
    alarm.alarmDetailsView = details;
    alarm.eventAlarmIntervalView = interval;
    alarm.eventAlarmOnDateView = onDate;
    alarm.allDaySameView = same;
    alarm.allDayBeforeView = before;
    alarm.allDayOnDateView = allDayDate;
    alarm.taskAlarmView = taskView;
    // Tabbing enters at the reminder checkbox for owner type 0, the to-do, and at the alarm type
    // pop-up otherwise. The casts give both branches of the conditional the same type.
    alarm.firstKeyView = alarm.ownerType() == 0 ? std::static_pointer_cast<appkit::View>(remind)
                                                : std::static_pointer_cast<appkit::View>(type);
    // The details container is missing from this list because it is already a subview of the event
    // view, whereas the five detail views have no parent to hold them.
    return {eventView, interval, onDate, same, before, allDayDate, taskView};
}

}  // namespace

// Must run before a controller loads one of these nibs by name. Repeated or concurrent calls
// register the builders a single time. The names are lookup keys and have to match exactly,
// including the ".nib" suffix that only the first one carries.
void CVRegisterCalendarEditorNibs() {
    static std::once_flag once;
    std::call_once(once, [] {
        appkit::Nib::registerNib("ICalViews.nib", buildICalViews);
        appkit::Nib::registerNib("CVCalTaskViews", buildTaskViews);
        appkit::Nib::registerNib("CVCalEventViews", buildEventViews);
        appkit::Nib::registerNib("CVCalAlarmViews", buildAlarmViews);
    });
}

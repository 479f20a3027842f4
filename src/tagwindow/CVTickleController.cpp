/*
 * Drives the follow-up date row: builds its views, holds one optional date and a flag for several
 * messages whose dates differ, and turns clicks, typed offsets and calendar picks into that date.
 * The input paths meet in setTickleDate, which announces the change; observeValueForKeyPath
 * answers by calling configureWindowItem, so the row is redrawn from its state. setTagData and
 * tagData carry that state in and out as tag dictionaries. An unchanged date announces nothing, so
 * code that alters just the flag must redraw the row itself. The date arithmetic stands apart in
 * CVTickleDates and needs no controller.
 */
#include "src/tagwindow/CVTickleController.h"

#include <algorithm>
#include <regex>

#include "platform/appkit/TextField.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/DateCompletions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/ui/CVTagDisplay+Menus.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CVWindowItems.h"

// ---- Dates -------------------------------------------------------------------------------------------

namespace CVTickleDates {

// Moves to the first of the month before adding, because a day such as 31 would spill over the end
// of a shorter month; the day is put back afterwards, cut to the target month's length. For 31
// January plus 1 the steps give 1 February, a last day of 28 (29 in a leap year), then min(31, 28)
// = 28 February.
ns::Date addMonths(ns::Date date, int months) {
    ns::DateComponents c = ns::components(date);
    const int day = c.day;
    c.day = 1;
    c.month += months;
    // The last day of the target month: day 0 of the month after it.
    ns::DateComponents last = ns::components(ns::dateFromComponents(c));
    ns::DateComponents probe = last;
    probe.month += 1;
    probe.day = 0;
    const int lastDay = ns::components(ns::dateFromComponents(probe)).day;
    last.day = std::min(day, lastDay);
    last.hour = c.hour;
    last.minute = c.minute;
    last.second = c.second;
    return ns::dateFromComponents(last);
}

// Searches rather than matches the whole text, so the first offset found counts and words around
// it are ignored: "call +2w" gives n = 2 and unit w, hence 14 days after base. Without a match the
// result is nullopt, and the caller may treat the text otherwise.
std::optional<ns::Date> dateForTypedOffset(const std::string& text, ns::Date base) {
    static const std::regex pattern("([+-]\\d+) ?([dwm])", std::regex::icase);
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    // Clamped to a century of units either way: a longer run of digits would wrap the count.
    const int n = static_cast<int>(std::clamp<int64_t>(ns::Value(match[1].str()).integerValue(), -36525, 36525));
    // The pattern ignores case, so the unit is lowered for the comparisons below; the cast to
    // unsigned char keeps tolower within its defined range.
    const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(match[2].str()[0])));
    CVLogAlways("Tickle offset: %d %c", n, unit);
    if (unit == 'd') return ns::addDays(base, n);
    if (unit == 'w') return ns::addDays(base, 7 * n);
    // The pattern admits d, w and m alone, so what is left here is m.
    return addMonths(base, n);
}

// Counts from midnight of now's day by changing the day component and letting dateFromComponents
// carry it over the month's end: an Offset of 3 on the 30th of a 30-day month becomes day 33, the
// 3rd of the next. An entry with no type or an unknown one comes out as midnight today; a missing
// Value counts as 0.
ns::Date dateForQuickEntry(const ns::Dictionary& entry, ns::Date now) {
    ns::DateComponents c = ns::components(now);
    c.hour = c.minute = c.second = 0;
    auto type = entry.find("Type");
    auto value = entry.find("Value");
    const int v = value == entry.end() ? 0 : static_cast<int>(value->second.integerValue());
    if (type != entry.end() && type->second.isString()) {
        // A DayOfWeek entry finds the next such day, today included: with Value 2 and weekday 4 it
        // adds (2 + 7 - 4) % 7 = 5 days, with equal numbers 0. Adding 7 first keeps the remainder
        // from going negative for values from 0 up.
        if (type->second.asString() == "Offset")
            c.day += v;
        else if (type->second.asString() == "DayOfWeek")
            c.day += ((v + 7) - c.weekday) % 7;
    }
    // The weekday was read from now and no longer fits once the day has moved, so it is cleared
    // and the date follows from day, month and year.
    c.weekday = 0;
    return ns::dateFromComponents(c);
}

std::string titleForQuickEntry(const ns::Dictionary& entry) {
    auto type = entry.find("Type");
    auto value = entry.find("Value");
    const ns::Value v = value == entry.end() ? ns::Value() : value->second;
    if (type != entry.end() && type->second.isString() && type->second.asString() == "Offset")
        return std::to_string(v.integerValue()) + " " + CVPluginLocalizedString("days");
    // Short weekday names, Sunday first, from a week that starts on a Sunday (4 January 1970).
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        // 1 January 1970 was a Thursday, so three days on is the Sunday. Noon in UTC, with the
        // formatter also in UTC, keeps the samples well inside their days.
        for (int i = 0; i < 7; ++i)
            out.push_back(
                ns::formatDate(ns::Date::fromUnix(3 * 86400.0 + i * 86400.0 + 43200), "EEE", "en_US_POSIX", "UTC"));
        return out;
    }();
    // Value 1 becomes index 0, Sunday, and 7 becomes 6, Saturday. A 0 gives -1 and wraps to
    // Saturday too, in line with dateForQuickEntry, where 0 and 7 leave the same remainder. Values
    // above 7 give an empty title.
    int64_t index = v.integerValue() - 1;
    if (index < 0) index = 6;
    return index < static_cast<int64_t>(names.size()) ? names[static_cast<size_t>(index)] : std::string();
}

}  // namespace CVTickleDates

// ---- The interface file ---------------------------------------------------------------------------------

namespace {

std::shared_ptr<appkit::Button> pushButton(CVTickleController& item, const std::string& title, long tag,
                                           const std::string& action, const std::string& identifier,
                                           appkit::Rect frame) {
    auto button = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, title, tag, &item, action);
    button->setFrame(frame);
    button->setIdentifier(identifier);
    return button;
}

// "TickleViews.nib": title, the date field, the date (text picker) or its placeholder, the clear
// and calendar buttons, two quick-date buttons (300, 301); and the calendar bubble.
std::vector<std::shared_ptr<objc::Object>> buildTickleViews(objc::Object& owner) {
    // Casting to a reference throws std::bad_cast if the owner is of another class, so this
    // builder serves CVTickleController alone.
    auto& item = dynamic_cast<CVTickleController&>(owner);
    auto view = CVItemView::make(appkit::makeRect(0, 0, 320, 25));
    auto title = appkit::TextField::make(CVWindowItems::localizedLabelForIdentifier("TickleDate"), false, 1);
    title->setFrame(appkit::makeRect(8, 4, 80, 17));
    title->setBezeled(false);
    title->setDrawsBackground(false);
    view->addSubview(title);
    // The date field takes typed offsets ("+3d"); the date itself shows whole beside it, on one line
    // and in the text's own colour (it is the row's value, not a control out of use).
    auto field = CVDateField::make(appkit::makeRect(90, 2, 62, 21));
    field->setIdentifier("tickleDateField");
    // shared_from_this needs the item to be held by a shared_ptr already, so the views cannot be
    // built from its constructor.
    field->setDelegate(std::static_pointer_cast<CVTickleController>(item.shared_from_this()));
    view->addSubview(field);
    auto picker = appkit::DatePicker::make(appkit::makeRect(156, 2, 92, 21), appkit::DatePickerStyle::TextField);
    picker->setDatePickerElements(0xE0);
    picker->setIdentifier("tickleDate");
    picker->setFont(appkit::Font::systemFontOfSize(12));
    view->addSubview(picker);
    auto placeholder = appkit::TextField::make(CVPluginLocalizedString("None"), false);
    placeholder->setFrame(appkit::makeRect(156, 4, 92, 17));
    placeholder->setIdentifier("tickleDatePlaceholder");
    placeholder->setBezeled(false);
    placeholder->setDrawsBackground(false);
    view->addSubview(placeholder);
    auto clear = pushButton(item, "×", 0, "clearTickleDate:", "clearTickleDate", appkit::makeRect(250, 3, 20, 19));
    auto calendar = pushButton(item, "▦", 0, "showCalendar:", "showCalendar", appkit::makeRect(272, 3, 20, 19));
    view->addSubview(clear);
    view->addSubview(calendar);
    // The quick-date buttons (300, 301) in the part the disclosure button shows and hides.
    auto disclosure = appkit::Button::make(appkit::ButtonType::Switch, "", 0, &item, "toggleExpandedView:");
    disclosure->setFrame(appkit::makeRect(296, 5, 16, 16));  // as the keyword row's, inside the row
    disclosure->setIdentifier("tickleDisclosure");
    // Starts on to match the expanded part below, which is not hidden when it is added.
    disclosure->setState(appkit::ControlState::On);
    view->addSubview(disclosure);
    auto expanded = appkit::View::make(appkit::makeRect(0, 25, 320, 24));
    expanded->setFlipped(true);
    for (long i = 0; i < 2; ++i) {
        auto quick = pushButton(item, "", 300 + i, "defaultButtonClicked:", "quickDate" + std::to_string(i),
                                appkit::makeRect(90 + 70.0 * static_cast<double>(i), 2, 66, 19));
        // Stays hidden until awakeFromNib finds an entry for it and gives it a title.
        quick->setHidden(true);
        expanded->addSubview(quick);
    }
    view->addSubview(expanded);
    item.expandedView = expanded;
    item.expandedViewDisclosureArrow = disclosure;
    view->setFirstKeyView(field);
    view->setLastKeyView(calendar);
    field->setNextKeyView(clear);
    clear->setNextKeyView(calendar);

    auto bubble = TagBubble::make(appkit::makeRect(0, 0, 180, 160));
    // A title a driver can name the calendar by ("click \"Follow-up Calendar\" \"16\"").
    bubble->setTitle("Follow-up Calendar");
    auto calendarPicker =
        appkit::DatePicker::make(appkit::makeRect(0, 0, 180, 160), appkit::DatePickerStyle::ClockAndCalendar);
    calendarPicker->setIdentifier("calendarDatePicker");
    calendarPicker->setTarget(&item);
    calendarPicker->setAction("calendarDatePicked:");
    bubble->setContentView(calendarPicker);

    item.windowItemView = view;
    item.autoCompleteTextField = field;
    item.textDatePicker = picker;
    item.noneMultiplePlaceHolder = placeholder;
    // One button fills both outlets, so hiding or showing it through either affects the same
    // control.
    item.deleteButton = clear;
    item.wclearTickleDateButton = clear;
    item.wpopupCalenderButton = calendar;
    item.calendarPopupWindow = bubble;
    item.calendarDatePicker = calendarPicker;
    return {view, bubble};
}

// Read afresh on each call, so a changed setting takes effect at the next click; a setting that is
// not an array counts as no entries.
ns::Array quickEntries() {
    const ns::Value v = CVDefaults::sharedDefaults().defaultForKey("defaultTickleDateButtons");
    return v.isArray() ? v.asArray() : ns::Array();
}

}  // namespace

// ---- The item -------------------------------------------------------------------------------------------

objc::Class CVTickleController::cls() {
    // The interface file is registered together with the class, on the first call. The selectors
    // listed are those the buttons and the calendar send as action strings, so renaming one here
    // means renaming it in buildTickleViews as well.
    static objc::Class cls = [] {
        appkit::Nib::registerNib("TickleViews.nib", buildTickleViews);
        return objc::ClassBuilder("CVTickleController", CVInterfaceItemController::cls())
            .instancesAre<CVTickleController>()
            .method("defaultButtonClicked:",
                    [](CVTickleController* self, objc::Object* s) { self->defaultButtonClicked(s); })
            .method("calendarDatePicked:",
                    [](CVTickleController* self, objc::Object* s) { self->calendarDatePicked(s); })
            .method("clearTickleDate:", [](CVTickleController* self, objc::Object* s) { self->clearTickleDate(s); })
            .method("showCalendar:", [](CVTickleController* self, objc::Object* s) { self->showCalendar(s); })
            .registerClass();
    }();
    return cls;
}

// The bubble is a window of its own, attached to a parent window while it shows, so it is taken
// down explicitly and not left to the members' destruction.
CVTickleController::~CVTickleController() { closeCalendar(); }

// Returns early when the date is the same, which also ends the loop if an observer writes the
// value back. The old value is taken before the change because the notification carries it.
void CVTickleController::setTickleDate(std::optional<ns::Date> date) {
    if (date == tickleDate_) return;
    const ns::Value old = tickleDate_ ? ns::Value(*tickleDate_) : ns::Value();
    tickleDate_ = date;
    didChangeValueForKey("tickleDate", old);
}

ns::Value CVTickleController::valueForKey(const std::string& key) const {
    if (key == "tickleDate") return tickleDate_ ? ns::Value(*tickleDate_) : ns::Value();
    if (key == "tagData") return ns::Value(tagData());
    return ns::Value();
}

bool CVTickleController::setValueForKey(const ns::Value& value, const std::string& key) {
    if (key != "tickleDate") return false;
    // A value that is not a date, null included, clears the date.
    setTickleDate(value.isDate() ? std::optional<ns::Date>(value.asDate()) : std::nullopt);
    return true;
}

void CVTickleController::setTagData(const ns::Dictionary& tags) {
    auto it = tags.find("corvaneDueDate");
    const ns::Value v = it == tags.end() ? ns::Value() : it->second;
    if (CorvaneData::isMultiple(v)) {
        // The flag is set before the date, because the change announced by setTickleDate redraws
        // the row and the placeholder's text depends on the flag.
        tickleDateIsMultiple_ = true;
        setHasMultipleItems(true);
        setTickleDate(std::nullopt);
    } else {
        // Within this method the flag is dropped just for a key that is present and null; a
        // dictionary without the key leaves it as it was. Beside a real date the flag may stay
        // set, since tagData and configureWindowItem look at the date first.
        if (it != tags.end() && v.isNull()) tickleDateIsMultiple_ = false;
        setTickleDate(v.isDate() ? std::optional<ns::Date>(v.asDate()) : std::nullopt);
    }
}

// Gives three answers, tested in this order: a date with its state true; the multiple marker, sent
// without a state key; and null for both keys, which stands for no date.
ns::Dictionary CVTickleController::tagData() const {
    if (tickleDate_) return {{"corvaneDueDate", ns::Value(*tickleDate_)}, {"corvaneDueDateState", ns::Value(true)}};
    if (tickleDateIsMultiple_) return {{"corvaneDueDate", CorvaneData::multiple()}};
    return {{"corvaneDueDate", ns::Value()}, {"corvaneDueDateState", ns::Value()}};
}

void CVTickleController::tagDataWasCleared() {
    tickleDateIsMultiple_ = false;
    setTickleDate(std::nullopt);
    // Needed when there was no date to begin with: setTickleDate then returns early, and the
    // placeholder would go on showing the multiple text.
    configureWindowItem();
}

// The picker and the placeholder occupy the same place in the row, so whichever is shown, the
// other must be hidden.
void CVTickleController::configureWindowItem() {
    if (tickleDate_) {
        if (noneMultiplePlaceHolder) noneMultiplePlaceHolder->setHidden(true);
        if (textDatePicker) {
            textDatePicker->setDateValue(*tickleDate_);
            textDatePicker->setHidden(false);
        }
        if (wclearTickleDateButton) wclearTickleDateButton->setHidden(false);
        return;
    }
    if (textDatePicker) textDatePicker->setHidden(true);
    if (noneMultiplePlaceHolder) {
        noneMultiplePlaceHolder->setStringValue(tickleDateIsMultiple_ ? multipleAttributedString().string()
                                                                      : CVPluginLocalizedString("None"));
        noneMultiplePlaceHolder->setHidden(false);
    }
    // Without a date the button still has work when there are several messages: it switches
    // between multiple and none.
    if (wclearTickleDateButton) wclearTickleDateButton->setHidden(!hasMultipleItems());
}

void CVTickleController::observeValueForKeyPath(const std::string& keyPath, const ns::KeyValueChange& change) {
    if (keyPath == "tickleDate") configureWindowItem();
    CVInterfaceItemController::observeValueForKeyPath(keyPath, change);
}

void CVTickleController::awakeFromNib() {
    CVInterfaceItemController::awakeFromNib();
    const ns::Array entries = quickEntries();
    for (size_t i = 0; i < 2; ++i) {
        auto button =
            windowItemView
                ? std::dynamic_pointer_cast<appkit::Button>(windowItemView->viewWithTag(300 + static_cast<long>(i)))
                : nullptr;
        if (!button) continue;
        // Hidden first, so an entry that is missing, is not a dictionary or has no Type leaves no
        // blank button in the row.
        button->setHidden(true);
        if (i >= entries.size() || !entries[i].isDictionary() || !entries[i].asDictionary().count("Type")) continue;
        button->setTitle(CVTickleDates::titleForQuickEntry(entries[i].asDictionary()));
        button->setHidden(false);
    }
    if (calendarDatePicker) {
        // The calendar starts this many days ahead of today; showCalendar replaces the value once
        // the row has a date.
        const int offset = static_cast<int>(CVDefaults::sharedDefaults().integerForKey("corvaneDefaultDueDateOffset"));
        calendarDatePicker->setDateValue(ns::addDays(ns::Clock::now(), offset));
    }
}

void CVTickleController::defaultButtonClicked(objc::Object* sender) {
    auto* view = dynamic_cast<appkit::View*>(sender);
    if (!view) return;
    // Tags 300 and 301 map to entries 0 and 1. The range is checked because the setting is read
    // anew and may have shrunk since the buttons got their titles.
    const long index = view->tag() - 300;
    const ns::Array entries = quickEntries();
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return;
    setTickleDate(
        CVTickleDates::dateForQuickEntry(entries[static_cast<size_t>(index)].asDictionary(), ns::Clock::now()));
}

void CVTickleController::calendarDatePicked(objc::Object* sender) {
    auto* picker = dynamic_cast<appkit::DatePicker*>(sender);
    // Cut to the start of the day, so a picked day equals the same day set by a quick button and
    // setTickleDate sees no change between them.
    if (picker) setTickleDate(ns::startOfDay(picker->dateValue()));
}

// With several messages, repeated clicks lead from a date to multiple, then to none, then back to
// multiple, while tagData returns the date, the marker, nulls and the marker again.
void CVTickleController::clearTickleDate(objc::Object*) {
    if (tickleDate_) {
        if (hasMultipleItems()) tickleDateIsMultiple_ = true;
        setTickleDate(std::nullopt);
    } else if (hasMultipleItems()) {
        // The date stays empty here, so setTickleDate would announce nothing; the redraw and the
        // message to the delegate are made by hand. The delegate hears of it only while it
        // observes changes and the row is in a window.
        tickleDateIsMultiple_ = !tickleDateIsMultiple_;
        configureWindowItem();
        if (auto d = delegate(); d && d->observeChanges() && windowItemView && windowItemView->window())
            d->tagDataWasChanged(tagData());
    }
}

// Tries right of, below, above and left of the button in that order, testing one corner at a time;
// a later step replaces the position before it. For S at (100, 500), 20 by 19, and a bubble of 180
// by 160, the first try is x = 120 and y = 500 + 9.5 - 80 = 429.5, level with the button's middle.
appkit::Rect CVTickleController::calendarFrameForButton(appkit::Rect S, TagBubble& bubble) {
    bubble.setArrowSide(TagBubbleArrowLeft);
    appkit::Size size = bubble.frame().size;
    appkit::Rect F{{S.minX() + S.width(), S.minY() + S.height() / 2 - size.height / 2}, size};
    const appkit::Screen* screen = nullptr;
    const auto screens = appkit::Screen::screens();
    for (const auto& s : screens)
        if (s.visibleFrame.contains(S.origin)) {
            screen = &s;
            break;
        }
    // With the button's origin on no screen there is nothing to fit into, so the first position
    // stands.
    if (!screen) return F;
    const appkit::Rect V = screen->visibleFrame;
    // Reads the size again after turning the arrow, since the bubble's frame may change with the
    // arrow side; origins worked out afterwards must use the new size.
    auto moveTo = [&](int side) {
        bubble.setArrowSide(side);
        size = bubble.frame().size;
        F.size = size;
    };
    if (!V.contains({F.minX() + F.width(), F.minY()})) {
        moveTo(TagBubbleArrowTop);
        F.origin = {S.minX() + S.width() / 2 - F.width() / 2, S.minY() - F.height()};
    }
    // Tests the lower left corner of the position reached so far, so a bubble that would hang
    // below the screen goes above the button.
    if (!V.contains({F.minX(), F.minY()})) {
        moveTo(TagBubbleArrowBottom);
        F.origin = {S.minX() + S.width() / 2 - F.width() / 2, S.minY() + S.height()};
    }
    if (!V.contains({F.minX(), F.minY() + F.height()})) {
        moveTo(TagBubbleArrowRight);
        F.origin = {S.minX() + S.width() / 2 - F.width(), S.minY() + S.height() / 2 - F.height() / 2};
    }
    return F;
}

void CVTickleController::showCalendar(objc::Object* sender) {
    auto* button = dynamic_cast<appkit::View*>(sender);
    auto bubble = calendarPopupWindow;
    if (!button || !bubble) return;
    auto parent = button->window();
    // Without a date the calendar keeps the day it last had.
    if (calendarDatePicker && tickleDate_) calendarDatePicker->setDateValue(*tickleDate_);
    const appkit::Rect S = CVconvertRectToScreen(*button, button->bounds());
    bubble->setFrame(calendarFrameForButton(S, *bubble));
    if (parent) parent->addChildWindow(bubble, appkit::WindowOrderingMode::Above);
    bubble->makeKeyAndOrderFront();
    // The handler is handed to the bubble itself, so a strong pointer in it could keep the bubble
    // alive through its own handler. With weak ones it does nothing once the bubble is gone.
    std::weak_ptr<TagBubble> weakBubble = bubble;
    std::weak_ptr<appkit::Window> weakParent = parent;
    // A click while the bubble is already open must not install a second monitor.
    if (!bubble->eventMonitor())
        bubble->setAutomaticallyCloseWithMask(2, true, [weakBubble, weakParent](const appkit::Event&) {
            auto b = weakBubble.lock();
            if (!b) return;
            if (auto p = weakParent.lock()) p->removeChildWindow(b);
            b->close();
        });
}

void CVTickleController::closeCalendar() {
    auto bubble = calendarPopupWindow;
    if (!bubble) return;
    if (auto parent = bubble->parentWindow()) parent->removeChildWindow(bubble);
    // Visibility and the monitor are checked separately, so a bubble that is off the screen but
    // still has its monitor is closed too.
    if (bubble->isVisible() || bubble->eventMonitor()) bubble->close();
}

void CVTickleController::windowWillClose() { closeCalendar(); }

// Sets the row's height to 25 plus the expanded part while that shows: 49 with the 24-point strip
// built above, 25 without it. Views other than the row are left to the base class. The window
// controller is then asked to tile again, as the row's height may have changed.
void CVTickleController::tileView(CVItemView& view) {
    CVInterfaceItemController::tileView(view);
    if (&view != windowItemView.get()) return;
    const bool expanded = expandedView && !expandedView->isHidden();
    view.setFrameSize({view.frame().width(), 25 + (expanded ? expandedView->frame().height() : 0)});
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->setNeedsTiling(true);
}

std::vector<DateSuggestion> CVTickleController::autocompletingDateField_completionsForSubstring(
    CVDateField&, const std::string& stem) {
    return DateCompletions::dateSuggestionsForString(stem);
}

void CVTickleController::autocompletingDateField_didCompleteDate(CVDateField& field, ns::Date date) {
    setTickleDate(date);
    // The field is for input alone; once the date is taken it is emptied, and the date shows in
    // the picker beside it.
    field.setStringValue("");
}

bool CVTickleController::autocompletingDateField_didParseText(CVDateField& field, const std::string& text) {
    // Counts from the row's date if it has one, so entries add up: with the 10th set, "+1d" typed
    // twice gives the 12th. A false result leaves the date and the field's text untouched.
    auto date = CVTickleDates::dateForTypedOffset(text, tickleDate_.value_or(ns::Clock::now()));
    if (!date) return false;
    setTickleDate(*date);
    field.setStringValue("");
    return true;
}

void CVTickleController::completionEditor_didCompleteWithObject(appkit::TextView&, ns::Date object) {
    setTickleDate(object);
}

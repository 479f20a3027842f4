/*
 * Builds and draws the calendar row of a tag strip and lets the user tick to-dos off. Row data
 * enters through setTagData, which turns the linked items into label, event and to-do sub-rows
 * held as subviews in display order; tileForWidth then stacks them and returns the height they
 * take. Event and to-do sub-rows share drawItemRow for their text, icon and swatch. A click on a
 * check box changes the to-do at once, pushes it to its store on a background queue, and returns
 * to the main thread to undo the change if the push failed.
 */
#include "src/viewer/strip/ui/HeaderCalendarItemsTagView.h"

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Text.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/ui/CVCalendarSwatches.h"
#include "src/foundation/settings/CVDateCategories.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

appkit::Color greyColour() { return appkit::Color::calibratedWhite(0.5); }

// Without a colour the foreground is left unset; the section label passes grey, the item texts
// pass none.
appkit::TextAttributes attributes(bool bold, std::optional<appkit::Color> colour = std::nullopt,
                                  appkit::TextAlignment alignment = appkit::TextAlignment::Left) {
    appkit::TextAttributes a;
    a.font = bold ? appkit::Font::boldSystemFontOfSize(11) : appkit::Font::systemFontOfSize(11);
    a.foregroundColor = colour;
    appkit::ParagraphStyle style;
    style.alignment = alignment;
    a.paragraphStyle = style;
    return a;
}

// Made once per process and reused, as the sub-rows draw often.
const appkit::TextAttributes& titleAttributes() {
    static const appkit::TextAttributes a = attributes(true);
    return a;
}
const appkit::TextAttributes& calendarTitleAttributes() {
    static const appkit::TextAttributes a = attributes(false);
    return a;
}

double widthOf(const appkit::AttributedString& text) { return appkit::TextLayout(text).size().width; }

// Title at the left, then from the right edge leftward: the date, the alarm icon, the calendar's
// title and its swatch.
void drawItemRow(const appkit::Rect& bounds, const CVCalendarItem& item, double titleX, double lift,
                 const std::optional<std::string>& dateText, bool hasDate) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    const appkit::Rect r = appkit::makeRect(bounds.minX(), bounds.minY() + 2.5, bounds.width(), bounds.height() - 2.5);
    // Inset and lift combine: an event passes 3.5, so its text starts at minY + 2.5 - 3.5, one
    // point before the bounds' origin, while a to-do passes 2.5 and starts exactly at it.
    const double y = r.minY() - lift;
    // The left edge of what has been placed so far. With maxX 300, a date 60 wide starts at 235,
    // an alarm icon 12 wide at 218, the gap of 20 leaves 198, a calendar title 50 wide starts at
    // 148 and a swatch 10 wide at 136.
    double right = r.maxX();
    if (auto title = item.title()) {
        appkit::AttributedString text(*title, titleAttributes());
        context->drawString(text, appkit::makeRect(titleX, y, widthOf(text), 18.0));
    }
    if (hasDate) {
        // The flag and the text are separate: a to-do whose due date has no wording still gets its
        // alarm icon and the gap, while an item without a date gets neither.
        if (dateText) {
            appkit::AttributedString text(*dateText, attributes(false, std::nullopt, appkit::TextAlignment::Right));
            const double w = widthOf(text);
            right -= w + 5.0;
            context->drawString(text, appkit::makeRect(right, y, w, 18.0));
        }
        auto alarms = item.alarms();
        if (alarms && !alarms->empty()) {
            if (auto clock = CVbundleImageNamed("alarmClock")) {
                right -= clock->size().width + 5.0;
                context->drawImage(*clock, appkit::makeRect(right, y + 4.0, clock->size().width, clock->size().height));
            }
        }
        right -= 20.0;
    }
    if (auto calendar = item.calendarTitle()) {
        appkit::AttributedString text(*calendar, calendarTitleAttributes());
        const double w = widthOf(text);
        right -= w;
        context->drawString(text, appkit::makeRect(right, y, w, 18.0));
        if (auto swatch = CVCalendarUI::calendarSwatch(item)) {
            const appkit::Size s = swatch->size();
            right -= s.width + 2.0;
            context->drawImage(*swatch, appkit::makeRect(right, y + 6.0, s.width, s.height));
        }
    }
}

// Log text; a missing identifier or title becomes an empty string.
std::string describe(const CVCalendarItem& item) {
    return item.identifier().value_or("") + " " + item.title().value_or("");
}

}  // namespace

// ---- Section label --------------------------------------------------------------------------------

objc::Class HeaderCalendarItemLabelView::cls() {
    // The local static registers the class on the first call and hands back the same one
    // afterwards. The superclass's cls() is evaluated as an argument, so the parent class exists
    // before the child is built.
    static objc::Class cls = objc::ClassBuilder("HeaderCalendarItemLabelView", appkit::View::cls())
                                 .instancesAre<HeaderCalendarItemLabelView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<HeaderCalendarItemLabelView> HeaderCalendarItemLabelView::make(std::string label) {
    auto view = objc::createInstance<HeaderCalendarItemLabelView>(cls());
    // A starting frame; the calendar row's tileForWidth replaces it, height included.
    view->setFrame(appkit::makeRect(0, 0, 125, 17));
    view->setLabel(std::move(label));
    return view;
}

void HeaderCalendarItemLabelView::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    appkit::AttributedString text(label_, attributes(true, greyColour()));
    context->drawString(text, appkit::Point{0, 3.0});
    // A thin rule under the label that runs on past it.
    context->fill(appkit::BezierPath::rect(appkit::makeRect(0, 2.0, widthOf(text) + 100.0, 0.5)), greyColour());
}

// ---- Event sub-row --------------------------------------------------------------------------------

objc::Class EventTagItemHeaderView::cls() {
    static objc::Class cls = objc::ClassBuilder("EventTagItemHeaderView", appkit::View::cls())
                                 .instancesAre<EventTagItemHeaderView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<EventTagItemHeaderView> EventTagItemHeaderView::make() {
    auto view = objc::createInstance<EventTagItemHeaderView>(cls());
    view->setFrame(appkit::makeRect(0, 0, 125, 18));
    return view;
}

void EventTagItemHeaderView::drawRect(const appkit::Rect&) {
    // The event is null when a linked value did not resolve to one; the sub-row then stays blank
    // but keeps its place in the stack.
    if (!event_) return;
    auto start = event_->startDate();
    std::optional<std::string> date;
    // Day and time are joined, so the text exists exactly when the start date does.
    if (start) date = CVrelativeDateString(*start) + " " + CVformattedTimeString(*start);
    drawItemRow(bounds(), *event_, bounds().minX() + 2.0, 3.5, date, start.has_value());
}

void EventTagItemHeaderView::mouseUp(const appkit::Event&) {
    CVLogAlways("repObject: %s", event_ ? describe(*event_).c_str() : "(null)");
}

// ---- To-do sub-row --------------------------------------------------------------------------------

objc::Class TodoTagItemHeaderView::cls() {
    // The method name must stay equal to the action string set in make, or the button's click
    // finds no method.
    static objc::Class cls =
        objc::ClassBuilder("TodoTagItemHeaderView", appkit::View::cls())
            .instancesAre<TodoTagItemHeaderView>()
            .method("checkClicked:", [](TodoTagItemHeaderView* self, objc::Object*) { self->checkClicked(); })
            .registerClass();
    return cls;
}

std::shared_ptr<TodoTagItemHeaderView> TodoTagItemHeaderView::make() {
    auto view = objc::createInstance<TodoTagItemHeaderView>(cls());
    view->setFrame(appkit::makeRect(0, 0, 125, 20));
    // showCompletion uses check_ without a null test, so a to-do sub-row has to come from make,
    // which creates the box before a to-do can be set.
    view->check_ = appkit::Button::make(appkit::ButtonType::Switch, "");
    // Starting at 4 and 14 high, the box ends at 18, the tiled height of a sub-row. The title
    // starts at x 16, two points past it.
    view->check_->setFrame(appkit::makeRect(0, 4.0, 14.0, 14.0));
    view->check_->setIdentifier("todoCheck");
    view->check_->setTarget(view.get());
    view->check_->setAction("checkClicked:");
    view->addSubview(view->check_);
    return view;
}

void TodoTagItemHeaderView::setRepresentedObject(std::shared_ptr<CVCalendarTask> task) {
    task_ = std::move(task);
    showCompletion();
}

void TodoTagItemHeaderView::showCompletion() {
    check_->setState(task_ && task_->completionDate() ? appkit::ControlState::On : appkit::ControlState::Off);
}

// The box is a subview that draws itself, so its state has to be set before drawing starts;
// drawRect paints the rest.
void TodoTagItemHeaderView::viewWillDraw() { showCompletion(); }

void TodoTagItemHeaderView::checkClicked() {
    // A local copy, so the save keeps hold of this to-do even if the sub-row is removed or given
    // another one meanwhile.
    auto task = task_;
    if (!task) return;
    // Kept for the undo. An open to-do has no date and gets the current time; a done one loses its
    // date.
    const std::optional<ns::Date> before = task->completionDate();
    task->setCompletionDate(before ? std::nullopt : std::optional<ns::Date>(ns::Clock::now()));
    task->setNeedsUpdateToRemoteStore(true);
    // Replaces any earlier status, so an old in-step value cannot pass for a successful save
    // below.
    task->setRemoteStatus(kCVRemoteStatusQueued);
    showCompletion();
    // Weak, so a running save does not keep alive a sub-row that setTagData has since thrown away.
    std::weak_ptr<TodoTagItemHeaderView> weakSelf = std::static_pointer_cast<TodoTagItemHeaderView>(shared_from_this());
    // Serves as this click's mark. An open to-do clicked at 10:00 has no before and wanted 10:00.
    // If the save fails and the date is still 10:00, it is cleared again; if a second click has
    // already cleared it, the date differs and the undo is skipped.
    const std::optional<ns::Date> wanted = task->completionDate();
    // The store is written off the main thread; the box answers for what the store kept.
    ns::DispatchQueue::global(ns::DispatchPriority::High)->async([task, before, wanted, weakSelf] {
        const bool pushed = task->updateToRemoteStoreImmediately();
        // Both are required: the push reports success and the to-do has reached the in-step
        // status.
        const bool saved = pushed && task->remoteStatus() == kCVRemoteStatusInStep;
        if (saved) return;
        // The undo touches the to-do and the box, so it goes back to the thread where the click
        // changed them.
        ns::performOnMainThread(
            [task, before, wanted, weakSelf] {
                CVLogAlways("to-do %s: the calendar store did not save its completion; it stays as it was",
                            describe(*task).c_str());
                // A later click already changed it again: that click's own save decides.
                if (task->completionDate() != wanted) return;
                // The to-do is restored even when the sub-row is gone. A sub-row that still exists
                // re-reads whatever to-do it holds by then.
                task->setCompletionDate(before);
                if (auto self = weakSelf.lock()) self->showCompletion();
            },
            false);
    });
}

void TodoTagItemHeaderView::drawRect(const appkit::Rect&) {
    if (!task_) return;
    auto due = task_->dueDate();
    std::optional<std::string> date;
    if (due) {
        // A to-do shows the day without a time.
        std::string text = CVrelativeDateString(*due);
        if (!text.empty()) date = text;
    }
    drawItemRow(bounds(), *task_, bounds().minX() + 16.0, 2.5, date, due.has_value());
}

// Presses beside the box are just logged; completion changes through the box's action.
void TodoTagItemHeaderView::mouseDown(const appkit::Event&) {
    CVLogAlways("mouseDown repObject: %s", task_ ? describe(*task_).c_str() : "(null)");
}

void TodoTagItemHeaderView::mouseUp(const appkit::Event&) {
    CVLogAlways("mouseUp repObject: %s", task_ ? describe(*task_).c_str() : "(null)");
}

// ---- The calendar row -------------------------------------------------------------------------------

objc::Class HeaderCalendarItemsTagView::cls() {
    static objc::Class cls = objc::ClassBuilder("HeaderCalendarItemsTagView", HeaderTagItemView::cls())
                                 .instancesAre<HeaderCalendarItemsTagView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<HeaderCalendarItemsTagView> HeaderCalendarItemsTagView::make(
    appkit::Rect frame, std::weak_ptr<HeaderTagItemViewDelegate> delegate) {
    auto view = objc::createInstance<HeaderCalendarItemsTagView>(cls());
    view->setFrame(frame);
    view->setDelegate(std::move(delegate));
    return view;
}

void HeaderCalendarItemsTagView::setTagData(const ns::Dictionary& data) {
    // Removal changes the list, so this takes the last sub-row off until none is left instead of
    // iterating.
    auto removeAll = [this] {
        while (!subviews().empty()) subviews().back()->removeFromSuperview();
    };
    const ns::Value items = CVStripFirstValue(data, "Calendar");
    // Without a dictionary of items the data is still stored, and sub-rows from earlier data are
    // cleared.
    if (!items.isDictionary()) {
        HeaderTagItemView::setTagData(data);
        removeAll();
        return;
    }
    // Has to come before the base call, which stores the data and would make the comparison true
    // every time. Equal data with no sub-rows goes on to a rebuild.
    if (data == tagData() && !subviews().empty()) return;
    HeaderTagItemView::setTagData(data);
    removeAll();
    // A missing key or a value that is not an array yields an empty list, which drops the section
    // together with its label.
    auto list = [&](const char* key) {
        auto it = items.asDictionary().find(key);
        return it != items.asDictionary().end() && it->second.isArray() ? it->second.asArray() : ns::Array{};
    };
    const ns::Array events = list(kCVICalEventsSubKey), todos = list(kCVICalToDosSubKey);
    // The order of insertion is the order on screen. Two events and one to-do make five subviews:
    // label, two events, label, to-do.
    if (!events.empty()) {
        addSubview(HeaderCalendarItemLabelView::make(CVPluginLocalizedString("EVENTS_LABEL")));
        for (const ns::Value& value : events) {
            auto row = EventTagItemHeaderView::make();
            // A value of another kind casts to null; its sub-row is added all the same and counts
            // towards the height.
            row->setRepresentedObject(std::dynamic_pointer_cast<CVCalendarEvent>(CVCalendarItemFromValue(value)));
            addSubview(row);
        }
    }
    if (!todos.empty()) {
        addSubview(HeaderCalendarItemLabelView::make(CVPluginLocalizedString("TASKS_LABEL")));
        for (const ns::Value& value : todos) {
            auto row = TodoTagItemHeaderView::make();
            row->setRepresentedObject(std::dynamic_pointer_cast<CVCalendarTask>(CVCalendarItemFromValue(value)));
            addSubview(row);
        }
    }
}

// Overrides the heights of 17, 18 and 20 given by the make functions. Five sub-rows end up at y 0,
// 18, 36, 54 and 72 and return 90; none returns 0. y grows downward because the base constructor
// flips the view.
double HeaderCalendarItemsTagView::tileForWidth(double width) {
    double y = 0;
    for (const auto& row : subviews()) {
        row->setFrame(appkit::makeRect(0, y, width, kCVCalendarSubRowHeight));
        y += kCVCalendarSubRowHeight;
    }
    return y;
}

// Goes past HeaderTagItemView::hitTest, which turns a hit on the row itself into none, so a press
// that misses the sub-rows can land here and reach mouseUp.
std::shared_ptr<appkit::View> HeaderCalendarItemsTagView::hitTest(appkit::Point pointInSuperview) {
    return appkit::View::hitTest(pointInSuperview);
}

void HeaderCalendarItemsTagView::mouseUp(const appkit::Event&) { CVLogAlways("HeaderCalendarItemsTagView mouseup"); }

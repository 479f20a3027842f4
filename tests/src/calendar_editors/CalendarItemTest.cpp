// The tagging window's calendar item: building, reconciling, adding, deleting, clearing and saving.
#include "platform/appkit/TextView.h"
#include "platform/foundation/SystemLog.h"
#include "src/calendar_editors/ui/CVCalEventInterfaceController.h"
#include "src/calendar_editors/ui/CVCalTaskInterfaceController.h"
#include "tests/src/calendar_editors/CalendarEditorsSupport.h"

namespace caledtest {
namespace {

using CalendarItemTest = CalendarEditorsTest;

// Null when the value holds no calendar item. uids dereferences the result unchecked and so
// expects lists of real items.
CVCalendarItemPtr itemOf(const ns::Value& v) {
    return std::dynamic_pointer_cast<CVCalendarItem>(CVCalendarItemFromValue(v));
}

// The responder is the field or the field editor working for it.
bool isEditing(const std::shared_ptr<appkit::Responder>& responder, const std::shared_ptr<appkit::TextField>& field) {
    if (responder == field) return true;
    auto editor = std::dynamic_pointer_cast<appkit::TextView>(responder);
    // One field editor serves the text fields of a window in turn, so its client must be compared
    // too, or editing another field would count.
    return editor && editor->isFieldEditor() && editor->fieldEditorClient() == field;
}

// The uids under one sub-key of the item's tag data.
std::vector<std::string> uids(const ns::Dictionary& tagData, const char* subKey) {
    std::vector<std::string> out;
    const ns::Value items = tagData.at(kCVICalDataKey);
    // Data that is no dictionary, such as the null of an item without editors, gives an empty
    // list.
    if (!items.isDictionary()) return out;
    const ns::Value list = items[subKey];
    if (list.isArray())
        for (const auto& v : list.asArray()) out.push_back(itemOf(v)->identifier().value_or("?"));
    return out;
}

// The item is opened empty, then with e1, e2 and t1, and is then handed e3, e2, t2 and t1. The
// survivors e2 and t1 keep their old order and e3 and t2 follow, so the rows do not take the order
// of the new dictionary.
TEST_F(CalendarItemTest, BuildsEventsFirstAndKeepsEditorsAcrossNewTagData) {
    auto empty = openCalendar();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tagData().at(kCVICalDataKey).isNull());
    // 39 points is the item's height without rows; TableRowsAndLayout adds the same 39 to the
    // height of its table.
    EXPECT_EQ(empty->windowItemView->frame().height(), 39);
    controller->closePopupWindow();

    auto e1 = event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0));
    auto e2 = event("e2", local(2016, 3, 15, 10, 0), local(2016, 3, 15, 11, 0));
    auto t1 = task("t1");
    auto item = openCalendar(tags({e1, e2}, {t1}));
    EXPECT_EQ(rows(*item), (std::vector<std::string>{"e1", "e2", "t1"}));
    EXPECT_EQ(item->windowTableView->rowCount(), 3);
    // Unchanged editors hand back the very items; a new dictionary keeps the editors that stay,
    // in their order, and appends the new ones (events, then to-dos).
    EXPECT_EQ(itemOf(item->tagData().at(kCVICalDataKey)[kCVICalEventsSubKey].asArray()[0]), e1);
    // Held to show that the same editor object survives the new dictionary, not merely an equal
    // one made for e2.
    auto kept = item->itemControllers()[1];
    auto e3 = event("e3", local(2016, 3, 16, 10, 0), local(2016, 3, 16, 11, 0));
    auto t2 = task("t2");
    item->setTagData(tags({e3, e2}, {t2, t1}));
    EXPECT_EQ(rows(*item), (std::vector<std::string>{"e2", "t1", "e3", "t2"}));
    EXPECT_EQ(item->itemControllers()[0], kept);
    // Rows mix the two kinds but the tag data splits them: e2, t1, e3, t2 gives e2, e3 and t1, t2.
    // Within a kind the row order counts, so e2 comes before e3 although the dictionary had them
    // the other way round.
    EXPECT_EQ(uids(item->tagData(), kCVICalEventsSubKey), (std::vector<std::string>{"e2", "e3"}));
    EXPECT_EQ(uids(item->tagData(), kCVICalToDosSubKey), (std::vector<std::string>{"t1", "t2"}));
    // The dropped event is deleted only when the window saves.
    EXPECT_TRUE(store->deleted().empty());
    // Of the old items only e1 is missing from the new dictionary, so one deletion waits.
    ASSERT_EQ(item->pendingDeletions().size(), 1u);
    // Mixed values show no editors.
    item->setTagData({{kCVICalDataKey, CorvaneData::multiple()}});
    EXPECT_TRUE(item->itemControllers().empty());
}

// The start moves on to the next quarter hour and keeps its seconds, so 10:00:05 gives 10:15:05.
// An unset duration gives an event of one hour, while 30 counts as minutes. The message's subject
// becomes the title only with the Option key held, but the link is set whenever there are message
// details, as the first case shows.
TEST_F(CalendarItemTest, AddEventStartsAtTheNextQuarterWithTitleAndLink) {
    struct Case {
        ns::Date now;
        ns::Value duration;
        bool option;
        bool details;
        std::string start, end, title;
    } cases[] = {
        {local(2016, 3, 14, 10, 7, 42), ns::Value(), false, true, "2016-03-14 10:15:42", "2016-03-14 11:15:42",
         "New Event"},
        {local(2016, 3, 14, 10, 0, 5), ns::Value(30), true, true, "2016-03-14 10:15:05", "2016-03-14 10:45:05",
         "Quarterly figures"},
        {local(2016, 3, 14, 10, 59, 30), ns::Value(30), true, false, "2016-03-14 11:00:30", "2016-03-14 11:30:30",
         "New Event"},
        {local(2016, 3, 14, 23, 50, 10), ns::Value(), false, false, "2016-03-15 00:00:10", "2016-03-15 01:00:10",
         "New Event"},
    };
    for (const auto& c : cases) {
        CVDefaults::sharedDefaults().setDefault(c.duration, "defaultEventDuration");
        controller->setMessageDetails(
            c.details ? ns::Array{ns::Value(ns::Dictionary{{"subject", ns::Value("Quarterly figures")},
                                                           {"message-url", ns::Value("message://%3Cq%40x%3E")}})}
                      : ns::Array{});
        auto item = openCalendar();
        // The clock is moved after the window has opened, so the start must come from the moment
        // of the click.
        ns::Clock::setNowForTesting(c.now);
        // Calls recorded while the window opened are dropped, so the check below sees only what
        // adding causes.
        host->calls.clear();
        // The item's first key view is the button that adds an event.
        clickWith(item->windowItemView->firstKeyView(), c.option ? appkit::EventModifierFlagOption : 0);
        ASSERT_EQ(item->itemControllers().size(), 1u) << text(c.now);
        auto editor = std::dynamic_pointer_cast<CVCalEventInterfaceController>(item->itemControllers()[0]);
        ASSERT_TRUE(editor);
        auto added = editor->currentEvent();
        EXPECT_EQ(text(added->startDate()), c.start);
        EXPECT_EQ(text(added->endDate()), c.end);
        EXPECT_EQ(added->title().value_or(""), c.title);
        EXPECT_EQ(added->URL().has_value(), c.details);
        EXPECT_EQ(added->calendarIdentifier().value_or(""), "events");
        EXPECT_TRUE(editor->isBeingEdited());
        EXPECT_TRUE(isEditing(controller->taggingWindowController()->window()->firstResponder(), editor->titleField));
        EXPECT_TRUE(host->calls.empty()) << "adding tells the window nothing";
        EXPECT_EQ(uids(item->tagData(), kCVICalEventsSubKey).size(), 1u);
        // The next case needs a new item, or its editor count would start at one.
        controller->closePopupWindow();
    }
}

// Covers the whole life of an added to-do. It is born without a dueDate key, and deleting it
// through its editor reaches the store without the window being saved, unlike items that were
// dropped or cleared.
TEST_F(CalendarItemTest, NewToDoHasNoDueDateAndDeletingTheLastEditorReportsNone) {
    auto item = openCalendar();
    item->addTask(nullptr);
    ASSERT_EQ(item->itemControllers().size(), 1u);
    auto editor = std::dynamic_pointer_cast<CVCalTaskInterfaceController>(item->itemControllers()[0]);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->currentTask()->title().value_or(""), "New To Do");
    EXPECT_FALSE(editor->currentTask()->corvaneDictionaryRepresentation().count("dueDate"));
    EXPECT_EQ(editor->currentTask()->calendarIdentifier().value_or(""), "tasks");
    // Copied now, because the editor is gone from the item once the deletion has been asked for.
    const std::string uid = *editor->currentTask()->identifier();
    std::weak_ptr<CVCalendarTask> gone = editor->currentTask();
    editor->deleteTask(nullptr);
    EXPECT_TRUE(item->itemControllers().empty());
    EXPECT_TRUE(item->tagData().at(kCVICalDataKey).isNull());
    // The last change the window reports must lack the calendar key altogether; an empty
    // dictionary left under it would still count as calendar data.
    ASSERT_FALSE(host->changes.empty());
    EXPECT_FALSE(host->changes.back().count(kCVICalDataKey)) << "the window's dictionary loses the key";
    // The deletion runs in the background and keeps its item alive until it is done.
    CVWaitForCalendarItemDeletions();
    EXPECT_EQ(store->deleted(), std::vector<std::string>{uid});
}

// Clearing empties the rows at once but only marks the items for deletion. The code given to
// closeWindow then decides: 0 drops the marks and 1 carries the deletions out.
TEST_F(CalendarItemTest, ClearingDeletesOnlyWhenTheWindowSaves) {
    auto e1 = event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0));
    auto t1 = task("t1");
    auto item = openCalendar(tags({e1}, {t1}));
    item->tagDataWasCleared();
    EXPECT_TRUE(item->itemControllers().empty());
    EXPECT_TRUE(store->deleted().empty());
    // Escape: nothing is deleted.
    controller->taggingWindowController()->closeWindow(nullptr, 0);
    // Waiting before the check matters even though nothing is expected, since a deletion started
    // by mistake could otherwise arrive after it.
    CVWaitForCalendarItemDeletions();
    EXPECT_TRUE(store->deleted().empty());

    item = openCalendar(tags({e1}, {t1}));
    item->tagDataWasCleared();
    controller->taggingWindowController()->closeWindow(nullptr, 1);
    CVWaitForCalendarItemDeletions();
    auto deleted = store->deleted();
    // To-dos and events reach the store through separate calls, so the test sorts the identifiers
    // and does not depend on which kind goes first.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{"e1", "t1"}));
}

TEST_F(CalendarItemTest, TableRowsAndLayout) {
    std::vector<CVCalendarEventRef> events;
    for (int i = 0; i < 10; ++i)
        events.push_back(event("e" + std::to_string(i), local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0)));
    auto item = openCalendar(tags(events, {}));
    const double row = item->itemControllers()[0]->view->frame().height();
    // The table is as high as its rows up to 350 points, and 39 points lie outside it. With rows
    // of 30 points, ten would give 300 + 39 = 339.
    EXPECT_EQ(item->windowItemView->frame().height(), std::min(10 * row, 350.0) + 39);
    // An open editor is at least 125 + 23 = 148 points high, so ten of them go far beyond the
    // limit.
    for (const auto& editor : item->itemControllers()) editor->beginEditing();
    item->refreshViews();
    EXPECT_EQ(item->windowItemView->frame().height(), 350 + 39) << "the table stops growing at 350 points";
    EXPECT_EQ(item->heightOfRow(0), item->itemControllers()[0]->editingView->frame().height());
    // A row beyond the editors: logged as written, no view, height 0.
    ns::SystemLog::clearCaptured();
    // Rows 0 to 9 exist, so 10 is the first index past the end.
    EXPECT_EQ(item->viewForRow(10), nullptr);
    EXPECT_EQ(item->heightOfRow(10), 0);
    const auto lines = ns::SystemLog::capturedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("returning invalide Row 10 to table: windowTV"), std::string::npos);
}

// The rows lie beside the table's scroller, their controls inside them, and the header truncates
// its tail within its panel.
TEST_F(CalendarItemTest, RowsFitBesideTheScroller) {
    auto item = openCalendar(tags({event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0))}, {task("t1")}));
    ASSERT_EQ(item->itemControllers().size(), 2u);
    item->itemControllers()[0]->beginEditing();
    item->refreshViews();
    // The content width leaves out the scroller, so it and not the frame's width is what a row may
    // fill.
    const double inside = item->tableScrollView->contentSize().width;
    ASSERT_GT(inside, 0);
    EXPECT_LT(inside, item->tableScrollView->frame().width()) << "the scroller takes its part";
    // The event is open and the to-do is closed, so visibleView yields an editing view and a plain
    // row, and both layouts are measured.
    for (const auto& editor : item->itemControllers()) {
        const auto shown = editor->visibleView();
        EXPECT_EQ(shown->frame().width(), inside);
        for (const auto& control : shown->subviews()) {
            EXPECT_GE(control->frame().minX(), 0) << control->identifier();
            EXPECT_LE(control->frame().maxX(), inside) << control->identifier();
        }
    }
    const auto& header = item->itemControllers()[1]->headerField;
    ASSERT_TRUE(header);
    EXPECT_EQ(header->lineBreakMode(), appkit::LineBreakMode::TruncatingTail);
    EXPECT_LE(header->frame().maxX(), header->superview()->frame().width());
}

// The chain starts with the two add buttons and goes on through editors that are open.
// recalculateKeyViewLoop returns its last view, from which a caller can link onwards.
TEST_F(CalendarItemTest, TabRunsFromTheAddButtonsThroughOpenEditorsOnly) {
    auto e1 = event("e1", local(2016, 3, 14, 10, 0), local(2016, 3, 14, 11, 0));
    auto t1 = task("t1");
    auto item = openCalendar(tags({e1}, {t1}));
    auto addEvent = item->windowItemView->firstKeyView();
    ASSERT_TRUE(addEvent);
    auto addTask = addEvent->nextKeyView();
    ASSERT_TRUE(addTask);
    EXPECT_EQ(item->recalculateKeyViewLoop(), addTask) << "no open editor";
    // Only the to-do in row 1 is opened, so the chain has to pass over the closed event in row 0.
    item->itemControllers()[1]->beginEditing();
    auto last = item->recalculateKeyViewLoop();
    EXPECT_EQ(addTask->nextKeyView(), item->itemControllers()[1]->firstKeyView());
    // The reminder is off and adds no further controls, so the chain ends at the alarm's first
    // one.
    EXPECT_EQ(last, item->itemControllers()[1]->alarmControllers[0]->firstKeyView);
}

}  // namespace
}  // namespace caledtest

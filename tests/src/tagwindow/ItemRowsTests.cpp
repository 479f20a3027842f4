// The project, notes, follow-up date, composer options and clear-all rows of the tagging window.
#include "platform/appkit/Driver.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/runtime/Send.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagwindow/CVComposerItems.h"
#include "src/tagwindow/CVNoteController.h"
#include "src/tagwindow/CVPriorityController.h"
#include "src/tagwindow/CVProjectController.h"
#include "src/tagwindow/CVTickleController.h"
#include "tests/src/tagwindow/TaggingWindowSupport.h"

using appkit::makeRect;
using cvtest::TaggingWindowTest;

namespace {

// Finds a row of the open window by its identifier. The result is null if the row is of another
// type, and most callers use it unchecked, so the row must have been opened first.
template <class T>
std::shared_ptr<T> item(const std::shared_ptr<CorvaneController>& controller, const std::string& identifier) {
    return std::dynamic_pointer_cast<T>(controller->taggingWindowController()->itemControllerForIdentifier(identifier));
}

// Makes a row without opening a window, for tests that only look at tag data or state. The
// unchecked cast relies on T::cls() naming the class T itself.
template <class T>
std::shared_ptr<T> standalone(const std::shared_ptr<CorvaneController>& controller, const ns::Dictionary& tags) {
    return std::static_pointer_cast<T>(
        CVInterfaceItemController::make(T::cls(), controller, CVItemLocationWindow, tags));
}

// Builds dates from calendar components, so the expected days and times are written as a user
// would read them; parts left out are 0, which makes a bare date the start of its day.
ns::Date local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return ns::dateFromComponents({year, month, day, hour, minute, second, 0});
}

// ---- Project ---------------------------------------------------------------------------------------------

class ProjectRowTest : public TaggingWindowTest {
protected:
    void SetUp() override {
        TaggingWindowTest::SetUp();
        // The manager reads its file on another thread when first made; the test's list must come
        // after that read, or the read replaces it.
        ASSERT_TRUE(ProjectManager::sharedInstance().waitForInitialization());
        // Writing is suspended before the list is replaced, so the test's projects do not end up
        // in the file.
        ProjectManager::sharedInstance().setSuspendFileWrites(true);
        ProjectManager::sharedInstance().setAllProjects(
            ns::Array{ns::Value(ns::Dictionary{{"title", ns::Value("Apollo")}}),
                      ns::Value(ns::Dictionary{{"title", ns::Value("Gemini")}})});
    }
    void TearDown() override {
        ProjectManager::sharedInstance().setAllProjects(std::nullopt);
        TaggingWindowTest::TearDown();
    }
    // Looks the button up anew on each call, so it also works after the window was closed and
    // opened again.
    std::shared_ptr<appkit::PopUpButton> popUp() {
        return std::dynamic_pointer_cast<appkit::PopUpButton>(
            item<CVProjectController>(controller, "Project")->windowItemView->viewWithTag(100));
    }
};

// A row reports its key even without a project, as a null value, so each case compares the whole
// dictionary and not just the entry.
TEST_F(ProjectRowTest, TagDataInAndOut) {
    struct Case {
        const char* name;
        ns::Dictionary tags;
        ns::Value expected;
    } cases[] = {
        {"absent", {}, ns::Value()},
        {"null", {{"corvaneProject", ns::Value()}}, ns::Value()},
        {"title", {{"corvaneProject", ns::Value("Apollo")}}, ns::Value("Apollo")},
        {"array takes its first element",
         {{"corvaneProject", ns::Value(ns::Array{ns::Value("Gemini"), ns::Value("Apollo")})}},
         ns::Value("Gemini")},
        {"mixed", {{"corvaneProject", CorvaneData::multiple()}}, CorvaneData::multiple()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto project = standalone<CVProjectController>(controller, c.tags);
        EXPECT_EQ(project->tagData(), (ns::Dictionary{{"corvaneProject", c.expected}}));
    }
}

TEST_F(ProjectRowTest, ChoosingReportsAtOnceAndNoneClears) {
    open({"Project"}, {{"corvaneProject", ns::Value("Apollo")}});
    EXPECT_EQ(popUp()->titleOfSelectedItem(), "Apollo");
    choose(popUp(), "Gemini");
    ASSERT_FALSE(host->changes.empty());
    EXPECT_EQ(host->changes.back().at("corvaneProject"), ns::Value("Gemini"));
    choose(popUp(), "None");
    // The two sides differ on purpose: the controller's dictionary drops the key altogether, while
    // the row's own tag data keeps it with a null value.
    EXPECT_FALSE(controller->currentTagDictionary().count("corvaneProject"));
    EXPECT_EQ(item<CVProjectController>(controller, "Project")->tagData().at("corvaneProject"), ns::Value());
}

// Tag 999 marks the entry for differing projects. It has to remain at index 1 after another
// project is chosen, because choosing it again is the way back to each message's own value.
TEST_F(ProjectRowTest, MixedEntrySitsAtIndexOneAndKeepsTheMarker) {
    open({"Project"}, {{"corvaneProject", CorvaneData::multiple()}});
    auto p = popUp();
    EXPECT_EQ(p->selectedTag(), 999);
    choose(p, "Apollo");  // the menu is rebuilt as it opens
    EXPECT_EQ(p->itemAtIndex(1)->tag(), 999);
    EXPECT_EQ(host->changes.back().at("corvaneProject"), ns::Value("Apollo"));
    // The title is read from the menu, so the test does not depend on its wording.
    choose(p, p->itemAtIndex(1)->title());
    EXPECT_EQ(p->itemAtIndex(1)->tag(), 999);
    EXPECT_TRUE(CorvaneData::isMultiple(item<CVProjectController>(controller, "Project")->project()));
}

// The row grows from 33 to 70 while the text field shows and must return to 33 once the name is
// accepted. Each pass types a different name, so the first cannot satisfy the second one's check
// of the preferred list.
TEST_F(ProjectRowTest, OtherProjectTypedWithAndWithoutTheCheckBox) {
    for (bool addToPreferences : {false, true}) {
        SCOPED_TRACE(addToPreferences);
        open({"Project"});
        auto project = item<CVProjectController>(controller, "Project");
        auto view = project->windowItemView;
        EXPECT_EQ(view->frame().height(), 33);
        choose(popUp(), "Other...");
        auto field = std::dynamic_pointer_cast<appkit::TextField>(view->viewWithTag(201));
        auto check = std::dynamic_pointer_cast<appkit::Button>(view->viewWithTag(202));
        ASSERT_TRUE(field && check);
        EXPECT_FALSE(field->isHidden());
        EXPECT_EQ(view->frame().height(), 70);
        const std::string typed = addToPreferences ? "Mercury" : "Vostok";
        field->setStringValue(typed);
        // Set before the action is sent, since that is when the row decides whether to remember
        // the project.
        if (addToPreferences) check->setState(appkit::ControlState::On);
        // Setting the string does not send the field's action, so the test sends it the way
        // finishing the entry would.
        objc::send<void>(project, "otherProjectChanged:", static_cast<objc::Object*>(field.get()));
        EXPECT_TRUE(field->isHidden());
        EXPECT_EQ(view->frame().height(), 33);
        EXPECT_EQ(controller->currentTagDictionary().at("corvaneProject"), ns::Value(typed));
        const auto preferred = ProjectManager::sharedInstance().preferredProjects();
        // Comparing with the flag checks both directions: "Mercury" must be in the list and
        // "Vostok" must not.
        EXPECT_EQ(std::find(preferred.begin(), preferred.end(), typed) != preferred.end(), addToPreferences);
        // The window is closed and the loop given a turn, so the next pass starts with a new row
        // and not one left in typing mode.
        controller->closePopupWindow();
        run(1);
    }
}

// Leaves typing mode through the menu instead of the field: nothing was typed, so the chosen
// project is what gets reported, and the field must not stay behind in the shrunken row.
TEST_F(ProjectRowTest, ChoosingAnEntryWhileTypingShrinksTheRow) {
    open({"Project"});
    auto view = item<CVProjectController>(controller, "Project")->windowItemView;
    choose(popUp(), "Other...");
    EXPECT_EQ(view->frame().height(), 70);
    choose(popUp(), "Gemini");
    EXPECT_EQ(view->frame().height(), 33);
    EXPECT_TRUE(view->viewWithTag(201)->isHidden());
    EXPECT_EQ(controller->currentTagDictionary().at("corvaneProject"), ns::Value("Gemini"));
}

// ---- Notes ------------------------------------------------------------------------------------------------

TEST_F(TaggingWindowTest, NoteTagData) {
    const ns::Value mixed = CorvaneData::multiple();
    // The table fixes how note and flag travel together. Without a note the flag is reported as
    // null. An untouched mixed note gives the marker for both, even if the flag came in as true
    // and append is chosen. The append key appears only when there is new text to add.
    struct Case {
        const char* name;
        ns::Dictionary tags;
        // Unset leaves the note alone, while an empty string empties it; the two give different
        // results.
        std::optional<std::string> typed;  // replaces the note
        bool append;
        ns::Dictionary expected;
    } cases[] = {
        {"one message, note and flag",
         {{"corvaneAnnotation", ns::Value("call")}, {"corvaneShowNoteAsSubject", ns::Value(true)}},
         std::nullopt,
         false,
         {{"corvaneAnnotation", ns::Value("call")}, {"corvaneShowNoteAsSubject", ns::Value(true)}}},
        {"emptied note clears the flag too",
         {{"corvaneAnnotation", ns::Value("call")}, {"corvaneShowNoteAsSubject", ns::Value(true)}},
         "",
         false,
         {{"corvaneAnnotation", ns::Value()}, {"corvaneShowNoteAsSubject", ns::Value()}}},
        {"mixed, nothing typed, replace",
         {{"corvaneAnnotation", mixed}, {"corvaneShowNoteAsSubject", mixed}},
         std::nullopt,
         false,
         {{"corvaneAnnotation", mixed}, {"corvaneShowNoteAsSubject", mixed}}},
        {"mixed, nothing typed, append",
         {{"corvaneAnnotation", mixed}, {"corvaneShowNoteAsSubject", ns::Value(true)}},
         std::nullopt,
         true,
         {{"corvaneAnnotation", mixed}, {"corvaneShowNoteAsSubject", mixed}}},
        {"mixed, typed, replace",
         {{"corvaneAnnotation", mixed}},
         "new",
         false,
         {{"corvaneAnnotation", ns::Value("new")}, {"corvaneShowNoteAsSubject", ns::Value()}}},
        {"mixed, typed, append",
         {{"corvaneAnnotation", mixed}},
         "more",
         true,
         {{"corvaneAnnotation", ns::Value("more")},
          {"appendNote", ns::Value(true)},
          {"corvaneShowNoteAsSubject", ns::Value()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open({"Notes"}, c.tags);
        auto note = item<CVNoteController>(controller, "Notes");
        // Choosing between replace and append makes sense only for several messages, so the pop-up
        // must be hidden for one.
        EXPECT_EQ(note->replaceAppendPopUp->isHidden(), !note->hasMultipleItems());
        // Tag 2 is the append choice; it is made before the text is set, in the order a user would
        // follow.
        if (c.append) note->replaceAppendPopUp->selectItemWithTag(2);
        if (c.typed) note->setNote(*c.typed);
        EXPECT_EQ(note->tagData(), c.expected);
        controller->closePopupWindow();
        run(1);
    }
}

// With the default on, a row with no tags at all starts with the flag set. An existing note
// without a stored flag keeps it off, and so does a flag that differs between messages.
TEST_F(TaggingWindowTest, NoteFlagFollowsTheDefaultOnlyWithoutANote) {
    CVDefaults::sharedDefaults().setDefault(ns::Value(true), "showNoteAsSubjectByDefault");
    EXPECT_TRUE(standalone<CVNoteController>(controller, {})->showAsSubject());
    EXPECT_FALSE(standalone<CVNoteController>(controller, {{"corvaneAnnotation", ns::Value("x")}})->showAsSubject());
    EXPECT_FALSE(standalone<CVNoteController>(controller, {{"corvaneShowNoteAsSubject", CorvaneData::multiple()}})
                     ->showAsSubject());
}

TEST_F(TaggingWindowTest, NoteGrowsLineByLineUpToItsLimit) {
    open({"Notes"});
    auto note = item<CVNoteController>(controller, "Notes");
    auto view = std::dynamic_pointer_cast<CVNoteSubview>(note->windowItemView);
    ASSERT_TRUE(view && view->textView());
    auto text = view->textView();
    // The text view accepts typing only while it has the focus, so it must be first responder
    // before any text is inserted.
    ASSERT_TRUE(text->window()->makeFirstResponder(text));
    const double start = view->scrollView()->frame().height();
    EXPECT_EQ(start, 18);
    const double expanded = note->expandedView->frame().height();
    // The row is the text height, a gap of 7 and the area under the arrow. Collapsed, that area
    // counts 4, so the row is 18 + 11 = 29 at the start and 140 + 11 = 151 at its limit.
    EXPECT_EQ(view->frame().height(), 18 + 7 + expanded);
    note->expandedViewDisclosureArrow->performClick();  // collapsed: h + 7 + 4
    EXPECT_EQ(view->frame().height(), 18 + 11);
    std::vector<double> heights{start};
    for (int line = 0; line < 14; ++line) {
        text->insertText("line\n");
        heights.push_back(view->scrollView()->frame().height());
    }
    // Single lines may leave the height as it is, so each step only has to be no smaller than the
    // one before; real growth is asked for by the third line.
    for (size_t i = 1; i < heights.size(); ++i) EXPECT_GE(heights[i], heights[i - 1]);
    EXPECT_GT(heights[3], start);
    EXPECT_EQ(heights.back(), 140);
    EXPECT_EQ(view->frame().height(), 140 + 11);
    EXPECT_EQ(note->note(), text->string());
}

TEST_F(TaggingWindowTest, NotePlaceholderShowsOnlyWhileNotEditing) {
    open({"Notes", "Priority"}, {{"corvaneAnnotation", CorvaneData::multiple()}});
    auto text = item<CVNoteController>(controller, "Notes")->windowNoteTextView;
    EXPECT_TRUE(text->showsPlaceholder());
    text->window()->makeFirstResponder(text);
    EXPECT_TRUE(text->isEditable());
    EXPECT_FALSE(text->showsPlaceholder());
    // The Priority row was opened just to have another control that can take the focus from the
    // note.
    text->window()->makeFirstResponder(priorityPopUp());
    EXPECT_FALSE(text->isEditable());
    EXPECT_TRUE(text->showsPlaceholder());
    // The arrow over the note, where a text view would show the I-beam.
    const appkit::Rect r = text->convertRectToView(text->bounds(), nullptr);
    // Converting to a null view gives window coordinates, which is what the window expects here.
    EXPECT_EQ(text->window()->cursorAtPoint({r.midX(), r.midY()}), appkit::Cursor::Arrow);
}

// ---- Follow-up date ------------------------------------------------------------------------------------------

// A run of digits too long for a count stops a century on, not at some wrapped-round day.
TEST_F(TaggingWindowTest, TypedOffsets) {
    // The base is the last day of January, so the offsets cross a month's end, and its odd time
    // shows that the time of day is kept.
    const ns::Date base = local(2026, 1, 31, 14, 30);
    // An offset needs a sign directly before the digits: "3d" and "+ 3d" are refused. A blank
    // before the unit, a capital letter and surrounding words are accepted. A month that lacks the
    // day stops at its last one, so 31 January and "+1m" give 28 February.
    struct Case {
        const char* text;
        std::optional<ns::Date> expected;
    } cases[] = {
        {"+3d", local(2026, 2, 3, 14, 30)},
        {"+3 d", local(2026, 2, 3, 14, 30)},
        {"+3D", local(2026, 2, 3, 14, 30)},
        {"+ 3d", std::nullopt},
        {"-2w", local(2026, 1, 17, 14, 30)},
        {"+1m", local(2026, 2, 28, 14, 30)},
        {"in +2d please", local(2026, 2, 2, 14, 30)},
        {"3d", std::nullopt},
        {"+99999999999999999999d", local(2126, 2, 1, 14, 30)},
        {"-9223372036854775807d", local(1926, 1, 31, 14, 30)},
    };
    // The limit is a number of days, 36525. Going back from 31 January 2026 that is exactly 100
    // years; going forward, 2100 has no leap day, so it ends one day later, on 1 February 2126.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CVTickleDates::dateForTypedOffset(c.text, base), c.expected);
    }
}

// With no date set the offset counts from the clock: 10 March, 9:15, and three days give 13 March,
// 9:15. Text that is no offset returns false and must leave that date as it was.
TEST_F(TaggingWindowTest, TypedOffsetWithoutADateCountsFromNow) {
    ns::Clock::setNowForTesting(local(2026, 3, 10, 9, 15));
    auto tickle = standalone<CVTickleController>(controller, {});
    auto field = CVDateField::make();
    EXPECT_TRUE(tickle->autocompletingDateField_didParseText(*field, "+3d"));
    EXPECT_EQ(tickle->tickleDate(), local(2026, 3, 13, 9, 15));
    EXPECT_FALSE(tickle->autocompletingDateField_didParseText(*field, "soon"));
    EXPECT_EQ(tickle->tickleDate(), local(2026, 3, 13, 9, 15));
}

TEST_F(TaggingWindowTest, QuickDateButtons) {
    const ns::Date wednesday = local(2026, 3, 11, 16, 45);  // weekday 4
    auto entry = [](const char* type, ns::Value value) {
        return ns::Dictionary{{"Type", ns::Value(type)}, {"Value", value}};
    };
    // Weekdays count from Sunday as 1, and a button means the next such day, today included. From
    // Wednesday, 4, to Monday, 2, is (2 - 4) modulo 7 = 5 days, so 16 March; 0 gives 3 days,
    // Saturday the 14th. The time 16:45 is dropped in each case, and an offset may be a number or
    // text.
    struct Case {
        const char* name;
        ns::Dictionary entry;
        ns::Date expected;
        std::string title;
    } cases[] = {
        {"offset", entry("Offset", ns::Value(int64_t{2})), local(2026, 3, 13), "2 days"},
        {"offset as text", entry("Offset", ns::Value("7")), local(2026, 3, 18), "7 days"},
        {"today's weekday is today", entry("DayOfWeek", ns::Value(int64_t{4})), local(2026, 3, 11), "Wed"},
        {"next Monday", entry("DayOfWeek", ns::Value(int64_t{2})), local(2026, 3, 16), "Mon"},
        {"0 is Saturday", entry("DayOfWeek", ns::Value(int64_t{0})), local(2026, 3, 14), "Sat"},
        {"past the month's end", entry("Offset", ns::Value(int64_t{25})), local(2026, 4, 5), "25 days"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CVTickleDates::dateForQuickEntry(c.entry, wednesday), c.expected);
        EXPECT_EQ(CVTickleDates::titleForQuickEntry(c.entry), c.title);
    }
}

TEST_F(TaggingWindowTest, QuickDateButtonsFollowTheSetting) {
    // Set before the window opens, so the row is built from it: one entry, hence the button with
    // tag 300 shows and 301 is hidden.
    CVDefaults::sharedDefaults().setDefault(ns::Value(ns::Array{ns::Value(ns::Dictionary{
                                                {"Type", ns::Value("Offset")}, {"Value", ns::Value(int64_t{1})}})}),
                                            "defaultTickleDateButtons");
    ns::Clock::setNowForTesting(local(2026, 3, 11, 16, 45));
    open({"TickleDate"});
    auto tickle = item<CVTickleController>(controller, "TickleDate");
    auto first = std::dynamic_pointer_cast<appkit::Button>(tickle->windowItemView->viewWithTag(300));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isHidden());
    EXPECT_TRUE(tickle->windowItemView->viewWithTag(301)->isHidden());
    first->performClick();
    // One day from 11 March, 16:45, is the start of 12 March, because quick dates carry no time.
    EXPECT_EQ(controller->currentTagDictionary().at("corvaneDueDate"), ns::Value(local(2026, 3, 12)));
    EXPECT_TRUE(tickle->textDatePicker && !tickle->textDatePicker->isHidden());
    EXPECT_TRUE(tickle->noneMultiplePlaceHolder->isHidden());
}

TEST_F(TaggingWindowTest, ClearCyclesForSeveralMessages) {
    const ns::Date date = local(2026, 5, 1);
    open({"TickleDate"}, {{"corvaneDueDate", CorvaneData::multiple()}});
    auto tickle = item<CVTickleController>(controller, "TickleDate");
    auto placeholder = [&] { return tickle->noneMultiplePlaceHolder->stringValue(); };
    EXPECT_TRUE(CorvaneData::isMultiple(tickle->tagData().at("corvaneDueDate")));
    // The wording is taken from the row itself; later steps only ask whether the text is this one
    // or another.
    const std::string mixedText = placeholder();
    tickle->setTickleDate(date);
    // The state key accompanies the date: true with one, null once the date is cleared for all.
    EXPECT_EQ(tickle->tagData().at("corvaneDueDateState"), ns::Value(true));
    tickle->clearTickleDate(nullptr);  // a date → each message's own
    EXPECT_TRUE(CorvaneData::isMultiple(tickle->tagData().at("corvaneDueDate")));
    EXPECT_EQ(placeholder(), mixedText);
    tickle->clearTickleDate(nullptr);  // → none for all
    EXPECT_EQ(tickle->tagData(),
              (ns::Dictionary{{"corvaneDueDate", ns::Value()}, {"corvaneDueDateState", ns::Value()}}));
    EXPECT_NE(placeholder(), mixedText);
    EXPECT_FALSE(controller->currentTagDictionary().count("corvaneDueDate"));
    tickle->clearTickleDate(nullptr);  // → each message's own again
    EXPECT_TRUE(CorvaneData::isMultiple(tickle->tagData().at("corvaneDueDate")));
    // With one message the button only removes the date.
    auto single = standalone<CVTickleController>(controller, {{"corvaneDueDate", ns::Value(date)}});
    // Pressed twice because for several messages a second press would move on to another state;
    // here it has to stay at no date.
    single->clearTickleDate(nullptr);
    single->clearTickleDate(nullptr);
    EXPECT_EQ(single->tagData().at("corvaneDueDate"), ns::Value());
}

TEST_F(TaggingWindowTest, CalendarPlacementAtEachScreenEdge) {
    // Visible frame (0, 40, 1000, 740): its top (780) and right (1000) edges are outside it.
    auto bubble = TagBubble::make(makeRect(0, 0, 180, 160));
    // The size is measured with the arrow on the left, before the calls below change the side,
    // because the expected positions are worked out from it.
    const appkit::Size left = [&] {
        bubble->setArrowSide(TagBubbleArrowLeft);
        return bubble->frame().size;
    }();
    // The sides are tried in the order right, below, above, left. A button at x 950 has no room to
    // its right. At y 60 it has only 20 points below it, and when it is 700 high it ends at 760,
    // with 20 points above, so the left side remains.
    struct Case {
        const char* name;
        appkit::Rect button;
        int side;
    } cases[] = {
        {"room on the right", makeRect(400, 400, 20, 20), TagBubbleArrowLeft},
        {"near the right edge: below", makeRect(950, 400, 20, 20), TagBubbleArrowTop},
        {"right and bottom: above", makeRect(950, 60, 20, 20), TagBubbleArrowBottom},
        {"right, bottom and top: left of it", makeRect(950, 60, 20, 700), TagBubbleArrowRight},
        {"off every screen: first placement", makeRect(2000, 400, 20, 20), TagBubbleArrowLeft},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call does two things: it turns the bubble's arrow and returns the frame, so the
        // bubble is compared only afterwards.
        const appkit::Rect f = CVTickleController::calendarFrameForButton(c.button, *bubble);
        EXPECT_EQ(bubble->arrowSide(), c.side);
        EXPECT_EQ(f.size, bubble->frame().size);
        const appkit::Rect S = c.button;
        if (c.side == TagBubbleArrowLeft) {
            // The bubble begins at the button's right edge and is centred on it vertically.
            EXPECT_EQ(f.origin, (appkit::Point{S.maxX(), S.midY() - left.height / 2}));
        } else if (c.side == TagBubbleArrowTop) {
            EXPECT_EQ(f.maxY(), S.minY());
        } else if (c.side == TagBubbleArrowBottom) {
            EXPECT_EQ(f.minY(), S.maxY());
        } else {
            // On the left the bubble ends at the middle of the button, not at its near edge.
            EXPECT_EQ(f.maxX(), S.midX());
        }
    }
    // A bubble whose bottom-right corner lies exactly on the right edge counts as outside.
    const double w = left.width;
    // The button is 20 wide, so the bubble's right edge falls at (1000 - w - 20) + 20 + w = 1000,
    // which is already outside. One point further left it falls at 999 and fits.
    CVTickleController::calendarFrameForButton(makeRect(1000 - w - 20, 400, 20, 20), *bubble);
    EXPECT_EQ(bubble->arrowSide(), TagBubbleArrowTop);
    CVTickleController::calendarFrameForButton(makeRect(1000 - w - 21, 400, 20, 20), *bubble);
    EXPECT_EQ(bubble->arrowSide(), TagBubbleArrowLeft);
}

TEST_F(TaggingWindowTest, CalendarPickGivesTheStartOfTheDayAndClosesOnAClickOutside) {
    open({"TickleDate"});
    auto tickle = item<CVTickleController>(controller, "TickleDate");
    tickle->showCalendar(tickle->wpopupCalenderButton.get());
    auto bubble = tickle->calendarPopupWindow;
    ASSERT_TRUE(bubble->isVisible());
    EXPECT_EQ(bubble->parentWindow(), tickle->windowItemView->window());
    // A person's click on the 4th of the shown month.
    tickle->calendarDatePicker->setDateValue(local(2026, 7, 10, 18, 20));
    // The picker stood at 10 July, 18:20; the click must change the day and also drop the time.
    ASSERT_TRUE(appkit::Driver::click("Follow-up Calendar", "4"));
    EXPECT_EQ(controller->currentTagDictionary().at("corvaneDueDate"), ns::Value(local(2026, 7, 4)));
    click(tickle->windowItemView);  // a click outside the calendar, in the tagging window
    EXPECT_FALSE(bubble->isVisible());
    // Hiding the calendar is not enough: it was attached as a child window and must be detached
    // from the tagging window too.
    EXPECT_TRUE(tickle->windowItemView->window()->childWindows().empty());
}

// ---- Composer options and clear all ----------------------------------------------------------------------

class TagOriginalHost : public cvtest::RecordingHost {
public:
    int tagged = 0;
    // Unset means the host gives no answer, which is a different case from a refusal.
    std::optional<bool> enable;
    void tagOriginal() override { ++tagged; }
    std::optional<bool> shouldEnableTagOriginal() override { return enable; }
};

// Only a plain no hides the button; a host that does not answer is treated like one that agrees.
TEST_F(TaggingWindowTest, TheComposerDecidesWhetherTagOriginalShows) {
    const std::optional<bool> answers[] = {std::nullopt, false, true};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer ? (*answer ? "yes" : "no") : "no answer");
        auto composer = std::make_shared<TagOriginalHost>();
        composer->enable = answer;
        // The fixture's controller is replaced, because the host is given to a controller when it
        // is made.
        controller = CorvaneController::make(composer);
        open({"ComposerOptions"});
        auto options = item<CVComposerOptionsController>(controller, "ComposerOptions");
        ASSERT_TRUE(options->tagOriginalButton);
        // Compared as optionals, so an unset answer does not pass for false.
        EXPECT_EQ(options->tagOriginalButton->isHidden(), answer == std::optional<bool>(false));
        controller->closeBubble(nullptr);
        run(1);
    }
}

// The composer option is reported as false even before it is touched. The focus goes to the note
// only after the switch was clicked, so the last check is about the tag-original button alone:
// pressing it must not take the focus away.
TEST_F(TaggingWindowTest, ComposerOptionReportsAndTagOriginalKeepsTheCaret) {
    auto composer = std::make_shared<TagOriginalHost>();
    controller = CorvaneController::make(composer);
    open({"Notes", "ComposerOptions"});
    auto options = item<CVComposerOptionsController>(controller, "ComposerOptions");
    EXPECT_EQ(options->tagData(), (ns::Dictionary{{"corvaneComposerOptions", ns::Value(false)}}));
    options->sendInMessageSwitch->performClick();
    ASSERT_FALSE(composer->changes.empty());
    EXPECT_EQ(composer->changes.back().at("corvaneComposerOptions"), ns::Value(true));
    auto text = item<CVNoteController>(controller, "Notes")->windowNoteTextView;
    auto window = text->window();
    window->makeFirstResponder(text);
    options->tagOriginalButton->performClick();
    EXPECT_EQ(composer->tagged, 1);
    EXPECT_EQ(window->firstResponder(), text);
}

// Opens each kind of row with a value and leaves the note in the middle of typing, since clearing
// must also discard text in a view that still has the focus.
TEST_F(ProjectRowTest, ClearAllLeavesEveryRowEmpty) {
    open({"Project", "Priority", "Notes", "TickleDate", "ClearTags"},
         {{"corvaneProject", ns::Value("Apollo")},
          {"corvanePriority", ns::Value(int64_t{3})},
          {"corvaneAnnotation", ns::Value("old")},
          {"corvaneDueDate", ns::Value(local(2026, 5, 1))}});
    auto note = item<CVNoteController>(controller, "Notes");
    note->windowNoteTextView->window()->makeFirstResponder(note->windowNoteTextView);
    note->windowNoteTextView->insertText(" typing");
    item<CVClearTagsController>(controller, "ClearTags")->clearTags(nullptr);
    EXPECT_EQ(popUp()->indexOfSelectedItem(), 0);
    // No priority is -1, not 0 or a null value.
    EXPECT_EQ(item<CVPriorityController>(controller, "Priority")->priority(), -1);
    EXPECT_EQ(note->note(), std::nullopt);
    EXPECT_EQ(note->windowNoteTextView->string(), "");
    auto tickle = item<CVTickleController>(controller, "TickleDate");
    EXPECT_FALSE(tickle->noneMultiplePlaceHolder->isHidden());
    // Empty means that the keys are gone, not that they are present with null values.
    EXPECT_TRUE(controller->currentTagDictionary().empty());
    ASSERT_FALSE(host->changes.empty());
    EXPECT_TRUE(host->changes.back().empty());  // the last report is the clear-everything instruction
}

}  // namespace

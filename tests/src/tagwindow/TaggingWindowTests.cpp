// The tagging window controller, its bubble controller and the item base.
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVPopWindowContentView.h"
#include "src/tagwindow/CVPriorityController.h"
#include "src/tagwindow/CVWindowItems.h"
#include "tests/src/tagwindow/TaggingWindowSupport.h"

using appkit::makeRect;
using cvtest::TaggingWindowTest;

namespace {

using Strings = std::vector<std::string>;

TEST_F(TaggingWindowTest, WindowIdentifiersFromTheSetting) {
    // The full list in its standard order, which is also the answer when a setting yields no
    // visible item.
    const Strings all = {"Keywords", "Project", "Priority", "Color", "TickleDate", "Calendar", "Notes", "ClearTags"};
    // The shortcut key is left out entirely when none is given, instead of being stored as null.
    auto entry = [](const char* id, bool visible, ns::Value shortcut = {}) {
        ns::Dictionary d{{"identifier", ns::Value(id)}, {"visible", ns::Value(visible)}};
        if (!shortcut.isNull()) d["shortcut"] = shortcut;
        return ns::Value(d);
    };
    // A bare string counts as a visible item, and a number is skipped. ClearTags is added at the
    // end when the setting lacks it, so [Color, Notes] becomes [Color, Notes, ClearTags]. When
    // everything is hidden, the full list comes back instead of ClearTags alone.
    struct Case {
        const char* name;
        ns::Value setting;
        Strings expected;
    } cases[] = {
        {"no setting", ns::Value(), all},
        {"empty", ns::Value(ns::Array{}), all},
        {"hidden entries left out",
         ns::Value(ns::Array{entry("Priority", true), entry("Project", false), entry("ClearTags", true)}),
         {"Priority", "ClearTags"}},
        {"missing ClearTags appended",
         ns::Value(ns::Array{ns::Value("Color"), entry("Notes", true)}),
         {"Color", "Notes", "ClearTags"}},
        {"all hidden", ns::Value(ns::Array{entry("Priority", false), entry("Color", false)}), all},
        {"entries of other kinds skipped",
         ns::Value(ns::Array{ns::Value(int64_t{7}), ns::Value("Color")}),
         {"Color", "ClearTags"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the value of the one before; the row without a setting does so with
        // null.
        CVDefaults::sharedDefaults().setVolatileDefault(c.setting, "windowItemOrder");
        EXPECT_EQ(CVWindowItems::windowItemIdentifiers(), c.expected);
    }
    // A data key that belongs to no item gives an empty identifier, while a known one leads to its
    // item.
    EXPECT_EQ(CVWindowItems::identifierForDataKey("corvaneDueDateState"), "");
    EXPECT_EQ(CVWindowItems::identifierForDataKey("corvaneICalItems"), "Calendar");
    EXPECT_TRUE(CVWindowItems::interfaceItemControllerClassForIdentifier("Priority"));
    // Classes that are not built yet are found by name, so they give nothing.
    EXPECT_FALSE(CVWindowItems::interfaceItemControllerClassForIdentifier("Calendar"));
}

TEST_F(TaggingWindowTest, MergeOfEdits) {
    const ns::Value null;
    // The host is told about a null even for an absent key, although the dictionary stays the
    // same; equal values are the one row that stays silent. A true clear-all outweighs the keys
    // that come with it: Home goes, and the Work sent along is not stored either.
    struct Case {
        const char* name;
        ns::Dictionary current, changes, expected;
        bool told;
    } cases[] = {
        {"equal values",
         {{"corvanePriority", ns::Value(int64_t{3})}},
         {{"corvanePriority", ns::Value(int64_t{3})}},
         {{"corvanePriority", ns::Value(int64_t{3})}},
         false},
        {"new value", {}, {{"corvaneProject", ns::Value("Home")}}, {{"corvaneProject", ns::Value("Home")}}, true},
        {"null for an absent key",
         {{"corvaneProject", ns::Value("Home")}},
         {{"corvanePriority", null}},
         {{"corvaneProject", ns::Value("Home")}},
         true},
        {"null removes", {{"corvaneProject", ns::Value("Home")}}, {{"corvaneProject", null}}, {}, true},
        {"marker stored",
         {},
         {{"corvanePriority", CorvaneData::multiple()}},
         {{"corvanePriority", CorvaneData::multiple()}},
         true},
        {"clear-all with other keys",
         {{"corvaneProject", ns::Value("Home")}},
         {{"corvaneClearTags", ns::Value(true)}, {"corvaneProject", ns::Value("Work")}},
         {},
         true},
        {"clear-all on an empty dictionary", {}, {{"corvaneClearTags", ns::Value(true)}}, {}, true},
        {"a false clear-all is an ordinary key",
         {},
         {{"corvaneClearTags", ns::Value(false)}},
         {{"corvaneClearTags", ns::Value(false)}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host->calls.clear();
        // Starts the row over by replacing the current dictionary as well as the initial one.
        controller->setInitialTags(c.current);
        controller->tagDataWasChanged(c.changes);
        EXPECT_EQ(controller->currentTagDictionary(), c.expected);
        // Edits go to the current dictionary alone, so the initial one still shows what the window
        // was opened with.
        EXPECT_EQ(controller->initialTagDictionary(), c.current);
        EXPECT_EQ(host->calls, c.told ? Strings{"change"} : Strings{});
    }
    // The last row left a stored key behind, so the empty result comes from this call: no initial
    // tags means an empty current dictionary.
    controller->setInitialTags(std::nullopt);
    EXPECT_TRUE(controller->currentTagDictionary().empty());
}

// Every closing, driven by real events through the bubble's monitor, with the order of the host's
// calls and whether the items' edits were saved.
TEST_F(TaggingWindowTest, ClosingRows) {
    enum Trigger { Escape, EscapeWithChild, CommandReturn, ClickOutside, ResignActive, ResignMain, HostCloses };
    // The calls tell the kinds of closing apart. Escape gives close:0 and saves nothing,
    // Command-Return and an outside click save and give close:1, and the remaining closings save
    // and give a plain close. When an edit is saved, its change comes before the close.
    struct Case {
        const char* name;
        Trigger trigger;
        bool persist;
        Strings calls;
        bool saved, stillOpen;
    } cases[] = {
        {"Escape", Escape, false, {"close:0"}, false, false},
        {"Escape with a child window", EscapeWithChild, false, {}, false, true},
        {"Command-Return", CommandReturn, false, {"change", "close:1"}, true, false},
        {"click outside", ClickOutside, false, {"change", "close:1"}, true, false},
        {"click outside, persistWindow", ClickOutside, true, {}, false, true},
        {"application resigns active", ResignActive, false, {"change", "close"}, true, false},
        {"application resigns active, persistWindow", ResignActive, true, {}, false, true},
        {"bubble resigns main", ResignMain, false, {"change", "close"}, true, false},
        {"closePopupWindow", HostCloses, false, {"change", "close"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written in every row, so a true from an earlier row does not carry over.
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.persist), "persistWindow");
        // A second window in the corner, away from the bubble, for the outside click at (5, 5).
        auto other = appkit::Window::make(makeRect(0, 0, 50, 50));
        other->orderFront();
        // Opens with priority 2; the hidden edit below makes it 4. The number found at the end
        // therefore shows whether the closing saved.
        auto bubble = open({"Priority"}, {{"corvanePriority", ns::Value(int64_t{2})}});
        ASSERT_TRUE(bubble->isVisible());
        // An edit the item keeps to itself: live edits are off, so only a save reports it.
        controller->setObserveChanges(false);
        std::dynamic_pointer_cast<CVPriorityController>(controller->taggingWindowController()->items()[0])
            ->setPriority(4);
        // Observing is on again before the trigger, since the host is to hear of the edit at the
        // save.
        controller->setObserveChanges(true);
        host->calls.clear();
        auto child = appkit::Window::make(makeRect(0, 0, 20, 20));
        switch (c.trigger) {
            // The child window has to be attached before the key arrives, so this case adds it and
            // then shares the key press of Escape. With a child present the bubble stays open.
            case EscapeWithChild:
                bubble->addChildWindow(child);
                [[fallthrough]];
            case Escape:
                appkit::sendEvent(appkit::Event::keyDown(appkit::KeyCode::Escape));
                break;
            case CommandReturn:
                appkit::sendEvent(appkit::Event::keyDown(appkit::KeyCode::Return, appkit::EventModifierFlagCommand));
                break;
            case ClickOutside:
                appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {5, 5}, 0, other));
                // The controller remembers the click it has dealt with; this is expected whether
                // or not persistWindow keeps the bubble open.
                EXPECT_NE(controller->ignoredEventID(), 0);
                break;
            case ResignActive:
                // The application is made active first, so that the next line is a real change
                // from active to inactive.
                appkit::setApplicationActive(true);
                appkit::setApplicationActive(false);
                break;
            case ResignMain:
                // The notification is posted by hand with the bubble as its object, in place of a
                // real change of the main window.
                ns::NotificationCenter::defaultCenter().post(appkit::WindowDidResignMainNotification,
                                                             ns::Value::object(bubble->shared_from_this()));
                break;
            case HostCloses:
                controller->closePopupWindow();
                break;
        }
        EXPECT_EQ(host->calls, c.calls);
        EXPECT_EQ(bubble->isVisible(), c.stillOpen);
        // A missing key reads as null here and fails the comparison below, where at() would throw.
        const ns::Value saved = controller->currentTagDictionary().count("corvanePriority")
                                    ? controller->currentTagDictionary().at("corvanePriority")
                                    : ns::Value();
        EXPECT_EQ(saved, ns::Value(int64_t{c.saved ? 4 : 2}));
        // Once the window is closed, the controller must have stopped observing changes; a window
        // that stayed open may go on.
        EXPECT_FALSE(controller->observeChanges() && !c.stillOpen);
        // A second closing request on a closed window does nothing.
        host->calls.clear();
        if (!c.stillOpen) {
            controller->closePopupWindow();
            EXPECT_TRUE(host->calls.empty());
        }
        // Takes away the child that keeps a bubble open, so that closeBubble can end the rows
        // whose window survived its trigger.
        bubble->removeChildWindow(child);
        controller->closeBubble(nullptr);
        // The resign rows leave the application inactive, and the next row has to start from an
        // active one.
        appkit::setApplicationActive(true);
        run(1);
    }
}

TEST_F(TaggingWindowTest, ReleasingTheControllerSavesWithoutTellingTheHost) {
    // The test keeps the bubble and the item itself, so both can still be used once the controller
    // is gone.
    auto bubble = open({"Priority"});
    auto item = std::dynamic_pointer_cast<CVPriorityController>(controller->taggingWindowController()->items()[0]);
    host->calls.clear();
    // With observing off, the edit stays in the item and the release is the first moment at which
    // it could be reported.
    controller->setObserveChanges(false);
    item->setPriority(5);
    std::weak_ptr<CorvaneController> weak = controller;
    controller.reset();
    // Expired at this point means that neither the bubble nor the item owns the controller. If one
    // did, the reset would not destroy it and the window would stay open.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(host->calls.empty());
    EXPECT_FALSE(bubble->isVisible());
}

// The Command-key map of the window, one row per rule.
TEST_F(TaggingWindowTest, CommandKeys) {
    namespace K = appkit::KeyCode;
    // Three kinds of shortcut: "c" is usable, "pp" is too long to count, and "x" belongs to
    // Project, which this window does not show.
    CVDefaults::sharedDefaults().setVolatileDefault(
        ns::Value(ns::Array{
            ns::Value(ns::Dictionary{
                {"identifier", ns::Value("Color")}, {"visible", ns::Value(true)}, {"shortcut", ns::Value("c")}}),
            ns::Value(ns::Dictionary{
                {"identifier", ns::Value("Priority")}, {"visible", ns::Value(true)}, {"shortcut", ns::Value("pp")}}),
            ns::Value(ns::Dictionary{
                {"identifier", ns::Value("Project")}, {"visible", ns::Value(true)}, {"shortcut", ns::Value("x")}})}),
        "windowItemOrder");
    // Window order: Color (0), Priority (1); "x" names an item that is not in the window.
    struct Case {
        const char* name;
        uint16_t key;
        std::string characters;
        bool passArrows;
        const char* focusBefore;  // identifier of the focused item, "" = the window itself
        bool handled;
        const char* focusAfter;
        // Beeps expected from this key alone.
        int beeps;
    } cases[] = {
        {"Command-1", 18, "1", false, "Priority", true, "Color", 0},
        {"Command-2", 19, "2", false, "Color", true, "Priority", 0},
        {"Command-3 with two items beeps", 20, "3", false, "Color", true, "Color", 1},
        {"Command-0 with two items beeps", 29, "0", false, "Color", true, "Color", 1},
        {"Command-Down", K::DownArrow, "", false, "Color", true, "Priority", 0},
        {"Command-Down on the last item", K::DownArrow, "", false, "Priority", true, "Priority", 0},
        {"Command-Up", K::UpArrow, "", false, "Priority", true, "Color", 0},
        {"Command-Up on the first item", K::UpArrow, "", false, "Color", true, "Color", 0},
        {"Command-Down without a focused item", K::DownArrow, "", false, "", true, "", 0},
        {"Command-minus", 27, "-", false, "Color", true, "Color", 0},
        {"Command-Left collapses", K::LeftArrow, "", false, "Color", true, "Color", 0},
        {"Command-Left passed through, no shortcut", K::LeftArrow, "", true, "Color", false, "Color", 0},
        {"shortcut", K::C, "C", false, "Priority", true, "Color", 0},
        {"a shortcut of two characters names nothing", K::P, "p", false, "Color", false, "Color", 0},
        {"shortcut for an item not in the window", K::X, "x", false, "Color", false, "Color", 0},
        {"no characters", 122, "", false, "Color", false, "Color", 0},
    };
    // One window serves all the rows, which is why each row sets its own focus and its own
    // pass-through setting first.
    auto bubble = open({"Color", "Priority"});
    auto bubbleController = controller->taggingWindowController();
    // Goes from the first responder to the item that owns the view. The result is empty when the
    // window itself has the focus or the view belongs to no item.
    auto focusedIdentifier = [&] {
        auto view = std::dynamic_pointer_cast<appkit::View>(bubble->firstResponder());
        auto item = view ? corvaneViewItemController(*view) : nullptr;
        return item ? item->identifier() : std::string();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.passArrows), "controlArrowPassThrough");
        // An empty name puts the focus on the window itself, the state in which Command-Down has
        // no item to start from.
        if (std::string(c.focusBefore).empty())
            bubble->makeFirstResponder(nullptr);
        else
            bubble->makeFirstResponder(CVPopUpTaggingWindowController::firstFocusableView(
                *bubbleController->itemControllerForIdentifier(c.focusBefore)));
        // The count runs on through the whole test, so the row is judged by the difference.
        const int beepsBefore = appkit::beepCount();
        auto event =
            appkit::Event::keyEvent(appkit::EventType::KeyDown, c.key, c.characters, appkit::EventModifierFlagCommand);
        // The handler is called directly, since its return value, whether the key was used, is
        // part of what is checked.
        EXPECT_EQ(bubbleController->handleCommandKeyEvent(*event), c.handled);
        EXPECT_EQ(focusedIdentifier(), c.focusAfter);
        EXPECT_EQ(appkit::beepCount() - beepsBefore, c.beeps);
    }
}

TEST_F(TaggingWindowTest, ItemForwardsOnlyLiveChangesOfOtherValues) {
    auto bubble = open({"Priority"}, {{"corvanePriority", ns::Value(int64_t{3})}});
    auto item = std::dynamic_pointer_cast<CVPriorityController>(controller->taggingWindowController()->items()[0]);
    // Opening the window may already have left entries, so the log is emptied before the first
    // edit.
    host->calls.clear();
    item->setPriority(3);  // equal: nothing
    controller->setObserveChanges(false);
    item->setPriority(4);  // not observed: nothing
    controller->setObserveChanges(true);
    EXPECT_TRUE(host->calls.empty());
    // The item went from 3 to 4 unobserved and now goes to 5. The host hears of one change, and
    // the dictionary jumps from 3 to 5.
    item->setPriority(5);
    EXPECT_EQ(host->calls, Strings{"change"});
    EXPECT_EQ(controller->currentTagDictionary().at("corvanePriority"), ns::Value(int64_t{5}));
    // A saving close writes the view settings of the item (no disclosure button: collapsed).
    appkit::sendEvent(appkit::Event::keyDown(appkit::KeyCode::Return, appkit::EventModifierFlagCommand));
    EXPECT_EQ(CVDefaults::sharedDefaults().defaultForKey("corvanePriorityViewSettings"),
              ns::Value(ns::Dictionary{{"viewIsExpanded", ns::Value(int64_t{0})}}));
    EXPECT_FALSE(bubble->isVisible());
}

TEST_F(TaggingWindowTest, OneIdentifierTwiceShowsTwoItemsStacked) {
    // The host's order puts Color before Priority and must be set before the window opens. It
    // governs the layout, while the window is asked for its items in another order below.
    host->identifiers = Strings{"Color", "Priority"};
    auto bubble = open({"Priority", "Priority", "Color"});
    auto items = controller->taggingWindowController()->items();
    // The items keep the requested order, Priority twice and then Color, so the indexes below do
    // not follow the positions on screen.
    ASSERT_EQ(items.size(), 3u);
    // Both priority items are laid out, one under the other, and both count in the height.
    EXPECT_EQ(items[0]->windowItemView->frame().origin.y, 30);
    EXPECT_EQ(items[1]->windowItemView->frame().origin.y, 60);
    // Color is the last item but lies at 0, as the host's order asks. The two Priority items
    // follow at 30 and 60.
    EXPECT_EQ(items[2]->windowItemView->frame().origin.y, 0);
    auto content = controller->taggingWindowController()->contentView();
    // Three rows of 30 points each make 90; counting a repeated identifier once would give 60.
    EXPECT_EQ(content->frame().height(), 90);
}

}  // namespace

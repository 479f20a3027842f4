// The content view's layout and drawing, and the priority and colour items.
#include "platform/appkit/Image.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/ColorButton.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVColorController.h"
#include "src/tagwindow/CVPopWindowContentView.h"
#include "src/tagwindow/CVPriorityController.h"
#include "tests/src/tagwindow/TaggingWindowSupport.h"

using appkit::makeRect;
using cvtest::TaggingWindowTest;

namespace {

// An item of a given identifier whose view has a given height.
class SizedItem : public CVInterfaceItemController {
public:
    // The function-local static registers the class once, on the first call, and later calls
    // return the same class. instancesAre ties it to this C++ type, which the static cast in
    // sizedItem relies on.
    static objc::Class cls() {
        static objc::Class cls = objc::ClassBuilder("TestSizedItem", CVInterfaceItemController::cls())
                                     .instancesAre<SizedItem>()
                                     .registerClass();
        return cls;
    }
    explicit SizedItem(objc::Class cls) : CVInterfaceItemController(cls) {}
    std::string identifier() const override { return id; }
    void configureWindowItem() override {}
    std::string id = "NONE";
};

// Uses the ordinary item factory, then fills in the identifier and view by hand because
// configureWindowItem is empty here. The view starts at 0, 0, so any other position a test sees
// was set by the layout.
std::shared_ptr<SizedItem> sizedItem(const std::shared_ptr<CorvaneController>& controller, const std::string& id,
                                     double width, double height) {
    auto item = std::static_pointer_cast<SizedItem>(
        CVInterfaceItemController::make(SizedItem::cls(), controller, CVItemLocationWindow, {}));
    item->id = id;
    item->windowItemView = CVItemView::make(makeRect(0, 0, width, height));
    item->windowItemView->setOwner(item);
    return item;
}

class ContentViewTest : public TaggingWindowTest {
protected:
    // Shows a bubble whose top edge is at top (700 gives y 650 to 700) before handing over the
    // items, so tests can check what the layout does to that edge. Callers set host->identifiers
    // first, as the stacking order comes from there.
    void place(double top, const std::vector<std::shared_ptr<CVInterfaceItemController>>& items) {
        bubbleController = CVPopUpTaggingWindowController::make();
        auto bubble = bubbleController->window();
        bubble->setFrame(makeRect(100, top - 50, 200, 50));
        bubble->orderFront();
        bubbleController->setItemControllers(items);
    }
    std::shared_ptr<CVPopUpTaggingWindowController> bubbleController;
};

TEST_F(ContentViewTest, StacksItemsAndKeepsTheTopEdge) {
    host->identifiers = std::vector<std::string>{"A", "B", "C"};
    auto a = sizedItem(controller, "A", 120, 40), b = sizedItem(controller, "B", 150, 60),
         c = sizedItem(controller, "C", 100, 25);
    // The items go in as C, A, B, yet the frames below follow the host's order A, B, C.
    place(700, {c, a, b});
    // Views are stretched to the widest one, B with 150. Each y is the sum of the heights above
    // it: 0, then 40, then 40 + 60 = 100, and the content ends at 100 + 25 = 125.
    EXPECT_EQ(a->windowItemView->frame(), makeRect(0, 0, 150, 40));
    EXPECT_EQ(b->windowItemView->frame(), makeRect(0, 40, 150, 60));
    EXPECT_EQ(c->windowItemView->frame(), makeRect(0, 100, 150, 25));
    auto bubble = bubbleController->window();
    auto content = bubbleController->contentView();
    const double dh = bubble->frame().height() - content->frame().height();
    EXPECT_EQ(content->frame().height(), 125);
    EXPECT_EQ(bubble->frame().maxY(), 700);
    EXPECT_GT(dh, 0);
    // A taller view pushes the ones below it down at the next layout.
    b->windowItemView->setFrameSize({150, 80});
    // B now ends at 40 + 80 = 120, where C has to start. The top edge stays at 700, so the extra
    // 20 points go to the bottom.
    bubbleController->tile();
    EXPECT_EQ(c->windowItemView->frame().origin.y, 120);
    EXPECT_EQ(bubble->frame().maxY(), 700);
}

TEST_F(ContentViewTest, LiftsAWindowThatWouldReachBelowTheVisibleFrame) {
    host->identifiers = std::vector<std::string>{"A"};
    // With the top edge held at 100, 200 points of content would reach down to -100 or lower. A
    // bottom at 40 puts the top at 240 or higher, so here the top edge has to move.
    place(100, {sizedItem(controller, "A", 100, 200)});
    EXPECT_EQ(bubbleController->window()->frame().minY(), 40);  // the visible frame's bottom
    EXPECT_GT(bubbleController->window()->frame().maxY(), 100);
}

TEST_F(ContentViewTest, SeparatorAboveClearAllButNotAsFirstSubview) {
    host->identifiers = std::vector<std::string>{"A", "ClearTags"};
    // clearFirst changes the order in which the items are handed over, while host->identifiers
    // stays A, ClearTags. line tells whether the separator must show at the boundary under A.
    struct Case {
        const char* name;
        bool clearFirst;
        bool line;
    } cases[] = {{"after another item", false, true}, {"as the first subview", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = sizedItem(controller, "A", 100, 30), clear = sizedItem(controller, "ClearTags", 100, 20);
        place(700, c.clearFirst ? std::vector<std::shared_ptr<CVInterfaceItemController>>{clear, a}
                                : std::vector<std::shared_ptr<CVInterfaceItemController>>{a, clear});
        auto image = bubbleController->contentView()->imageOfView();
        // The image's rows count from the bottom: the flipped view's y 30 is row height - 31.
        const int height = static_cast<int>(image->size().height);
        // A is 30 high and ClearTags 20, so with 50 rows view y 30 is image row 50 - 31 = 19. Row
        // 50 - 33 = 17 is view y 32, just past the line, where the grey must be gone in both
        // cases.
        const appkit::Pixel line = image->pixelAt(50, height - 31), below = image->pixelAt(50, height - 33);
        // 0.69 * 255 is 175.95, which rounds to 176.
        EXPECT_EQ(line.red == 176 && line.green == 176, c.line);  // white 0.69
        EXPECT_NE(below.red, 176);
    }
}

// ---- Priority ------------------------------------------------------------------------------------------

TEST_F(TaggingWindowTest, PriorityTagData) {
    const ns::Value null;
    struct Case {
        const char* name;
        ns::Dictionary tags;
        ns::Value expected;
    } cases[] = {
        {"absent", {}, null},
        {"null", {{"corvanePriority", null}}, null},
        {"a priority", {{"corvanePriority", ns::Value(int64_t{4})}}, ns::Value(int64_t{4})},
        {"mixed", {{"corvanePriority", CorvaneData::multiple()}}, CorvaneData::multiple()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = std::static_pointer_cast<CVPriorityController>(
            CVInterfaceItemController::make(CVPriorityController::cls(), controller, CVItemLocationWindow, c.tags));
        // The whole dictionary is compared: the key has to be there even when the tags lack it,
        // and no other key may appear.
        EXPECT_EQ(item->tagData(), (ns::Dictionary{{"corvanePriority", c.expected}}));
    }
}

TEST_F(TaggingWindowTest, PriorityMixedEntryReplacesOnlyThePlaceholder) {
    open({"Priority"}, {{"corvanePriority", CorvaneData::multiple()}});
    auto popUp = priorityPopUp();
    ASSERT_TRUE(popUp);
    auto item = controller->taggingWindowController()->items()[0];
    item->configureWindowItem();  // a second call changes nothing
    const auto& entries = popUp->popUpMenu()->itemArray();
    int mixed = 0, placeholders = 0, separators = 0, priorities = 0;
    // Each comparison adds 0 or 1. Separators are kept out of the priorities explicitly, whatever
    // tag they carry.
    for (const auto& e : entries) {
        mixed += e->tag() == 999;
        placeholders += e->tag() == kCVPriorityPlaceholderTag;
        separators += e->isSeparatorItem();
        priorities += !e->isSeparatorItem() && e->tag() >= 1 && e->tag() <= 5;
    }
    // A single mixed entry after the repeated configureWindowItem shows that the call does not add
    // a second one.
    EXPECT_EQ(mixed, 1);
    EXPECT_EQ(placeholders, 0);
    EXPECT_EQ(separators, 2);
    EXPECT_EQ(priorities, 5);
    EXPECT_EQ(popUp->selectedTag(), 999);
    EXPECT_EQ(popUp->shownTitle(), "Multiple");
    EXPECT_EQ(item->tagData().at("corvanePriority"), CorvaneData::multiple());
    // A nib without the placeholder keeps its last real priority.
    popUp->popUpMenu()->removeItem(popUp->popUpMenu()->itemWithTag(999));
    // Counted after the mixed entry is gone, so the menu holds neither it nor the placeholder.
    // Configuring again must add two items net, and the entry with tag 1 must survive.
    const size_t before = popUp->numberOfItems();
    item->configureWindowItem();
    EXPECT_EQ(popUp->numberOfItems(), before + 2);
    EXPECT_TRUE(popUp->popUpMenu()->itemWithTag(1));
    // The user's choice ends the mixed state.
    choose(popUp, "Urgent");
    // The 5 has to appear both in the item's own tag data and in the controller's dictionary; a
    // choice that the item kept to itself would fail the second check.
    EXPECT_EQ(item->tagData().at("corvanePriority"), ns::Value(int64_t{5}));
    EXPECT_EQ(controller->currentTagDictionary().at("corvanePriority"), ns::Value(int64_t{5}));
}

// ---- Colour -----------------------------------------------------------------------------------------------

std::shared_ptr<CVColorController> colorItem(const std::shared_ptr<CorvaneController>& controller) {
    return std::dynamic_pointer_cast<CVColorController>(
        controller->taggingWindowController()->itemControllerForIdentifier("Color"));
}

TEST_F(TaggingWindowTest, ColourTextIsKeptUntilTheUserPicks) {
    // Both texts must come back character for character: a three-number colour may not gain a
    // fourth number just because the window was opened and closed.
    for (const char* stored : {"255 0 0 50", "255 0 0"}) {
        SCOPED_TRACE(stored);
        open({"Color"}, {{"corvaneMessageColor", ns::Value(stored)}});
        auto item = colorItem(controller);
        EXPECT_EQ(item->tagData().at("corvaneMessageColor"), ns::Value(stored));
        appkit::sendEvent(appkit::Event::keyDown(appkit::KeyCode::Return, appkit::EventModifierFlagCommand));
        EXPECT_EQ(controller->currentTagDictionary().at("corvaneMessageColor"), ns::Value(stored));
        EXPECT_TRUE(host->calls.empty() || host->calls == std::vector<std::string>{"close:1"});
        // Emptied so that the next round again sees no call or a single close, without this
        // round's entry.
        host->calls.clear();
    }
    // The stored text is made from a preferred colour, so swatch 1 has to recognise it. Buttons
    // and colours share their index here.
    const auto colors = preferredCorvaneMessageColors();
    open({"Color"}, {{"corvaneMessageColor", ns::Value(RGBAstringRepresentation(colors[1]))}});
    auto item = colorItem(controller);
    EXPECT_EQ(item->windowColorButtons[1]->state(), appkit::ControlState::On);
    click(item->windowColorButtons[3]);
    EXPECT_EQ(controller->currentTagDictionary().at("corvaneMessageColor"),
              ns::Value(RGBAstringRepresentation(colors[3])));
    EXPECT_EQ(item->windowColorButtons[1]->state(), appkit::ControlState::Off);
    EXPECT_EQ(item->windowColorButtons[3]->state(), appkit::ControlState::On);
}

TEST_F(TaggingWindowTest, ColourMixedState) {
    open({"Color"}, {{"corvaneMessageColor", CorvaneData::multiple()}});
    auto item = colorItem(controller);
    EXPECT_FALSE(item->multipleColorButton->isHidden());
    EXPECT_EQ(item->multipleColorButton->state(), appkit::ControlState::On);
    // A swatch turns the mixed button off but leaves it visible; picking it again reports the marker.
    click(item->windowColorButtons[2]);
    EXPECT_FALSE(item->multipleColorButton->isHidden());
    EXPECT_EQ(item->multipleColorButton->state(), appkit::ControlState::Off);
    click(item->multipleColorButton);
    EXPECT_EQ(item->tagData().at("corvaneMessageColor"), CorvaneData::multiple());
    // A clear-all hides it and turns every swatch off.
    item->tagDataWasCleared();
    EXPECT_TRUE(item->multipleColorButton->isHidden());
    for (const auto& swatch : item->windowColorButtons) EXPECT_EQ(swatch->state(), appkit::ControlState::Off);
    EXPECT_EQ(item->tagData().at("corvaneMessageColor"), ns::Value());
}

TEST_F(TaggingWindowTest, SwatchesFollowTheMessageColours) {
    // Six palette entries meet seven buttons. Entry color3 belongs to button 3, as the last check
    // shows, so button 0 is not numbered among the palette's names.
    ns::Dictionary palette{{"color1", ns::Value("249 230 5")},
                           {"color2", ns::Value("255 166 129")},
                           {"color3", ns::Value("")},
                           {"color4", ns::Value("138 173 191")},
                           {"color5", ns::Value("215 152 165")},
                           {"color6", ns::Value("196 196 196")}};
    CVDefaults::sharedDefaults().setDefault(ns::Value(palette), "messageColors");
    // No palette entry matches this text yet, so the swatches are off. The fourth number does not
    // prevent a match: once color3 becomes "10 20 30", button 3 counts as equal.
    open({"Color"}, {{"corvaneMessageColor", ns::Value("10 20 30 100")}});
    auto item = colorItem(controller);
    ASSERT_EQ(item->windowColorButtons.size(), 7u);
    EXPECT_TRUE(CVSameMessageColor(*item->windowColorButtons[3]->color(), appkit::Color::whiteColor()));
    for (const auto& swatch : item->windowColorButtons) EXPECT_EQ(swatch->state(), appkit::ControlState::Off);
    // Changed in the preferences while the window is open: recoloured, and the equal one marked.
    palette["color3"] = ns::Value("10 20 30");
    CVDefaults::sharedDefaults().setDefault(ns::Value(palette), "messageColors");
    // Lets pending main-loop work finish before the check, since the change may reach the swatches
    // later than setDefault returns.
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(item->windowColorButtons[3]->state(), appkit::ControlState::On);
}

}  // namespace

// Keyword token buttons: widths, the press and its tracking loop, the release, the context menu.
#include <gtest/gtest.h>

#include "platform/appkit/EventQueue.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Text.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/tagwindow/CVTokenButton.h"
#include "tests/support/TestHome.h"

using appkit::makeRect;

namespace {

// An area that records what its buttons ask of it.
class FakeArea : public appkit::View, public CVTokenButtonArea {
public:
    // The class is registered once, on the first call, and the static keeps it for later tests.
    // Instances come from objc::createInstance, which needs this class to know that they are
    // FakeArea objects.
    static objc::Class cls() {
        static objc::Class c =
            objc::ClassBuilder("TestTokenArea", appkit::View::cls()).instancesAre<FakeArea>().registerClass();
        return c;
    }
    explicit FakeArea(objc::Class c) : appkit::View(c) {}
    // The tests set these two directly; the buttons read them through canRearrange and
    // selectionBehavior.
    bool rearrange = false;
    int32_t behavior = 0;
    int cleared = 0, pressesInMargin = 0;
    // A button writes its drop position here during a drag and must put CVNoInsertionIndex back
    // when the drag ends.
    uint64_t proposed = CVNoInsertionIndex;
    std::vector<uint64_t> moves;
    // Filled by the tests, not by addSubview: a button missing from this list is neither reported
    // as selected nor cleared.
    std::vector<std::shared_ptr<CVTokenButton>> buttons;

    bool canRearrange() const override { return rearrange; }
    int32_t selectionBehavior() const override { return behavior; }
    // Deselects whatever the selection behaviour is, so it does not hide from a test that a button
    // asked for the clearing.
    void clearSelection() override {
        ++cleared;
        for (auto& b : buttons)
            if (b->isSelected()) b->setIsSelected(false);
    }
    std::vector<std::shared_ptr<CVTokenButton>> selectedButtons() const override {
        std::vector<std::shared_ptr<CVTokenButton>> out;
        for (auto& b : buttons)
            if (b->isSelected()) out.push_back(b);
        return out;
    }
    // The point is ignored, so a completed drag shows up in moves as index 1 wherever it ends.
    uint64_t proposedInsertionIndexForPoint(appkit::Point) override { return 1; }
    uint64_t proposedInsertionIndex() const override { return proposed; }
    void setProposedInsertionIndex(uint64_t index) override { proposed = index; }
    void moveTokenButtons(const std::vector<std::shared_ptr<CVTokenButton>>&, uint64_t index, bool) override {
        moves.push_back(index);
    }
    // Counts presses that a button declined and passed up to the area.
    void mouseDown(const appkit::Event&) override { ++pressesInMargin; }
    // Crossings of a button's tracking rectangle climb to the area (the buttons take none).
    void mouseEntered(const appkit::Event&) override { ++entered; }
    int entered = 0;
};

// Logs which action message a button sent, in order. The fixture's shared pointer is what keeps it
// alive; the buttons are given a plain pointer, and one test drops the target while they still
// refer to it.
class Target : public objc::Object {
public:
    static objc::Class cls() {
        static objc::Class c =
            objc::ClassBuilder("TestTokenTarget", "NSObject")
                .instancesAre<Target>()
                .method("tokenAction:", [](Target* t, objc::Object*) { t->calls.push_back("action"); })
                .method("tokenDoubleAction:", [](Target* t, objc::Object*) { t->calls.push_back("double"); })
                .method("togglePreferred:", [](Target* t, objc::Object*) { t->calls.push_back("preferred"); })
                .registerClass();
        return c;
    }
    explicit Target(objc::Class c) : objc::Object(c) {}
    std::vector<std::string> calls;
};

class TokenButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::resetApplicationStateForTesting();
        appkit::Menu::resetContextMenusForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        CVRegisterTaggingWindowClasses();
        window = appkit::Window::make(makeRect(0, 0, 400, 200), "Tags");
        // The area covers the content view from its origin, so a button's frame can be used
        // directly as window coordinates in the events.
        area = objc::createInstance<FakeArea>(FakeArea::cls());
        area->setFrame(makeRect(0, 0, 400, 200));
        window->contentView()->addSubview(area);
        window->makeKeyAndOrderFront();
        target = objc::createInstance<Target>(Target::cls());
        for (const char* title : {"Work", "Home"}) {
            auto b = CVTokenButton::tokenButtonWithTitle(title);
            area->addSubview(b);
            // The size is read before the button is added to the list, so "Work" lands at x 10 and
            // "Home" at x 110.
            b->setFrameOrigin({10.0 + 100 * area->buttons.size(), 20});
            b->setTargetAction(target.get(), "tokenAction:");
            area->buttons.push_back(b);
        }
    }
    void TearDown() override {
        appkit::resetApplicationStateForTesting();
        appkit::Menu::resetContextMenusForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
    }
    appkit::Point centre(const std::shared_ptr<CVTokenButton>& b) { return {b->frame().midX(), b->frame().midY()}; }
    // A press at `at`, the drags queued before it, and a release at the last point (or none).
    void press(appkit::Point at, std::vector<appkit::Point> drags = {}, uint64_t mods = 0, bool release = true,
               long clicks = 1) {
        // Drags go into the queue before the press is sent, because the button's tracking loop
        // reads them from there.
        for (auto p : drags)
            appkit::postEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDragged, p, mods, window));
        // The release falls where the last drag ended, or at the press point if there was none.
        // Without it the queue runs dry, which one test does on purpose.
        if (release)
            appkit::postEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp,
                                                        drags.empty() ? at : drags.back(), mods, window, clicks));
        // Sent last: this call returns once the button has finished tracking, so the caller can
        // check the results at once.
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, at, mods, window, clicks));
    }

    cvtest::TestHome home;
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<FakeArea> area;
    std::shared_ptr<Target> target;
};

TEST_F(TokenButtonTest, Widths) {
    const appkit::Font font = appkit::Font::systemFontOfSize(12.0);
    // The base width is the title's width plus 24 points; the cases below add to it.
    const double plain = appkit::sizeOfString("Plans", font).width + 24;
    struct Case {
        const char* name;
        int32_t source;
        bool rearrange, finderTags;
        // Source values combine as bits: 66 is 64 + 2, a shared keyword that is also a Finder tag,
        // so its extra is 15 + 8 = 23. The 15 needs an area that can be rearranged, the 8 needs
        // the Finder tag setting.
        double extra;
    } cases[] = {
        {"in use", 32, true, true, 0},
        {"shared, rearrangeable area", 64, true, false, 15},
        {"shared, fixed area", 64, false, false, 0},
        {"Finder tag shown", 2, false, true, 8},
        {"Finder tag not shown", 2, false, false, 0},
        {"shared Finder tag", 66, true, true, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.finderTags), "includeFinderTags");
        area->rearrange = c.rearrange;
        auto keyword = CorvaneKeyword::keywordWithTitle("Plans");
        keyword->setSource(c.source);
        auto b = CVTokenButton::tokenButtonWithKeyword(keyword);
        // The button must be inside the area before it is fitted, since its width depends on
        // whether that area can be rearranged.
        area->addSubview(b);
        b->adjustButtonWidthForTitle();
        EXPECT_DOUBLE_EQ(b->frame().width(), plain + c.extra);
        b->removeFromSuperview();
    }
    auto token = _CVTokenButton::make("Plans");
    // Forces the Finder tag look without a keyword source or the setting; it adds 10 points here,
    // and the padding of 3 comes on top, giving 13.
    token->alwaysShowAsFinderTag = true;
    token->padding = 3;
    token->adjustButtonWidthForTitle();
    EXPECT_DOUBLE_EQ(token->frame().width(), plain + 10 + 3);
    // A renamed keyword refits its button.
    auto work = area->buttons[0];
    work->keyword()->setTitle("Workshop");
    // No fitting call is made here: the button follows its keyword's title change and resizes
    // itself.
    EXPECT_DOUBLE_EQ(work->frame().width(), appkit::sizeOfString("Workshop", font).width + 24);
    EXPECT_EQ(work->title(), "Workshop");
}

TEST_F(TokenButtonTest, DescriptionNamesTheTitleAndTheFrame) {
    auto b = CVTokenButton::tokenButtonWithTitle("Plans");
    b->setFrame(makeRect(3, 4, 50.5, 17));
    const std::string text = b->description();
    // The object's address follows the class name and differs between runs, so the text is checked
    // at its start and its end. Whole numbers print without a decimal part, 50.5 with one.
    EXPECT_TRUE(text.starts_with("<CVTokenButton 0x")) << text;
    EXPECT_TRUE(text.ends_with("> (Plans) {{3, 4}, {50.5, 17}}")) << text;
}

TEST_F(TokenButtonTest, PressInTheMarginGoesToTheArea) {
    area->rearrange = true;
    auto b = area->buttons[0];
    // Two points in from the left edge is inside the button's frame but within its 4-point margin,
    // so the token must neither react nor send its action.
    press({b->frame().minX() + 2, b->frame().midY()});
    EXPECT_EQ(area->pressesInMargin, 1);
    EXPECT_EQ(b->tokenState(), CVTokenStateNormal);
    EXPECT_TRUE(target->calls.empty());
}

TEST_F(TokenButtonTest, DragStartsBeyondTenPoints) {
    area->rearrange = true;
    // The limit is strict: a drag of exactly 10 points still counts as a click and sends the
    // action, while 10.01 moves the token and sends none.
    for (double distance : {10.0, 10.01}) {
        SCOPED_TRACE(distance);
        area->moves.clear();
        target->calls.clear();
        auto b = area->buttons[0];
        const appkit::Point at = centre(b);
        press(at, {{at.x + distance, at.y}});
        const bool dragged = distance > 10.0;
        // The index 1 is the area's fixed answer for a drop point.
        EXPECT_EQ(area->moves, dragged ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
        EXPECT_EQ(area->proposed, CVNoInsertionIndex);
        EXPECT_EQ(target->calls, dragged ? std::vector<std::string>{} : std::vector<std::string>{"action"});
        EXPECT_FALSE(b->dragWindow());
        // The press selected the button, so the selection is cleared to start the second distance
        // from the same state.
        area->clearSelection();
    }
}

// The tracking rectangle covers the token without its 4-point margin, is replaced at each cursor
// reset, and goes when the button leaves its area.
TEST_F(TokenButtonTest, TrackingRectangleFollowsCursorResets) {
    auto b = area->buttons[0];
    // Tag 0 means the button has no tracking rectangle yet.
    EXPECT_EQ(b->trackingRectTag(), 0);
    window->cursorAtPoint({0, 0});  // the window sets its cursor rectangles
    const int64_t first = b->trackingRectTag();
    EXPECT_NE(first, 0);
    // Invalidating makes the next cursor query set the rectangles again. The button must then
    // remove its old tracking rectangle, or the count would reach 2 and crossings would be
    // reported twice.
    window->invalidateCursorRectsForView(*b);
    window->cursorAtPoint({0, 0});
    EXPECT_NE(b->trackingRectTag(), first);
    EXPECT_EQ(b->trackingRectCount(), 1u);
    auto move = [&](appkit::Point p) {
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::MouseMoved, p, 0, window));
    };
    // Two points in is still within the margin, so the pointer has not entered the tracked part.
    move({b->frame().minX() + 2, b->frame().midY()});
    EXPECT_EQ(area->entered, 0) << "the margin is outside";
    move(centre(b));
    EXPECT_EQ(area->entered, 1);
    // Leaving the area must also remove the rectangle, so that the view does not keep tracking for
    // a button that is gone.
    b->removeFromSuperview();
    EXPECT_EQ(b->trackingRectTag(), 0);
    EXPECT_EQ(b->trackingRectCount(), 0u);
}

TEST_F(TokenButtonTest, ShiftPressKeepsTheSelectionBySelectionBehaviour) {
    struct Case {
        // The other token stays selected when Shift is held and the behaviour is not 0. Without
        // Shift it is deselected whatever the behaviour is.
        int32_t behaviour;
        bool shift;
        bool homeStaysSelected;
    } cases[] = {{0, true, false}, {1, true, true}, {2, true, true}, {2, false, false}, {1, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.behaviour) + (c.shift ? " shift" : ""));
        area->behavior = c.behaviour;
        // "Home" starts selected and "Work" does not in each case, because the press of the case
        // before has changed both.
        area->buttons[1]->setIsSelected(true);
        area->buttons[0]->setIsSelected(false);
        press(centre(area->buttons[0]), {}, c.shift ? appkit::EventModifierFlagShift : 0);
        EXPECT_EQ(area->buttons[1]->isSelected(), c.homeStaysSelected);
        EXPECT_TRUE(area->buttons[0]->isSelected());  // behaviour bit 1 toggled it on
    }
}

TEST_F(TokenButtonTest, ReleaseOutsideAndDoubleClicks) {
    auto b = area->buttons[0];
    // Released outside the token: no action, the look follows the selection.
    press(centre(b), {{b->frame().maxX() + 30, b->frame().midY()}});
    // The drag ends 30 points past the token's right edge, so the release is outside it.
    EXPECT_TRUE(target->calls.empty());
    EXPECT_EQ(b->tokenState(), CVTokenStateNormal);
    // A double click sends the double action when the target has it, else the action.
    press(centre(b), {}, 0, true, 2);
    // No double-click action is set yet, so the two-click press falls back to the plain action and
    // sends it once.
    EXPECT_EQ(target->calls, std::vector<std::string>{"action"});
    b->setDoubleClickAction("tokenDoubleAction:");
    press(centre(b), {}, 0, true, 2);
    EXPECT_EQ(target->calls, (std::vector<std::string>{"action", "double"}));
    EXPECT_TRUE(b->isSelected());
    // A queue that runs dry ends the press as a release where it began.
    target->calls.clear();
    // Nothing is queued behind this press, so the tracking loop finds no release and must still
    // end.
    press(centre(b), {}, 0, false);
    EXPECT_EQ(target->calls, std::vector<std::string>{"action"});
    // A target that has gone gets nothing.
    target.reset();
    // With the recorder gone there is no log to compare; the press has to return normally although
    // its target was destroyed.
    press(centre(b));
}

TEST_F(TokenButtonTest, ContextMenuOffersThePreferredToggle) {
    // The manager has to finish its own setup before the test changes the preferred list.
    KeywordManager::sharedInstance().waitForInitialization();
    KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({"Garden"});
    std::vector<std::string> shown;
    // Plays the user's part: it notes the title of the item at index 1 and picks that item. The
    // title is read before the choice takes effect, so it shows the state before the toggle.
    appkit::Menu::setContextMenuChooser([&](const appkit::Menu& menu) -> std::optional<size_t> {
        shown.push_back(menu.itemAtIndex(1)->title());
        return 1;
    });
    std::vector<std::shared_ptr<CVTokenButton>> buttons;
    // One title that is not preferred, one that is, and one with format sequences, which must
    // appear in the menu exactly as typed.
    for (const char* title : {"Errand", "Garden", "%@ %n 100%"}) {
        auto b = CVTokenButton::tokenButtonWithTitle(title);
        area->addSubview(b);
        b->setTargetAction(target.get(), "tokenAction:");
        buttons.push_back(b);
    }
    for (const auto& b : buttons)
        b->rightMouseDown(*appkit::Event::mouseEvent(appkit::EventType::RightMouseDown, centre(b), 0, window));
    EXPECT_EQ(shown, (std::vector<std::string>{"Add “Errand” to Preferences", "Remove “Garden” from Preferences",
                                               "Add “%@ %n 100%” to Preferences"}));
    // The target just logs the message, so the button itself must have changed the preferred
    // state.
    EXPECT_TRUE(buttons[0]->isPreferred());
    // The menu sends togglePreferred: and not the button's own action, although tokenAction: is
    // what was set.
    EXPECT_EQ(target->calls, (std::vector<std::string>{"preferred", "preferred", "preferred"}));
}

}  // namespace

// ---- Drawing ------------------------------------------------------------------------------------------

#include "platform/appkit/Image.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/bridging/CVVersions.h"

namespace {

// Emulates a macOS 10.x release for the drawing's insets.
class EmulatedRelease {
public:
    // Builds a temporary system root whose version file says, for minor 13, "10.13.0", and points
    // the version lookup at it. It must exist before the drawing it is meant to affect.
    explicit EmulatedRelease(int minor) {
        root_ = ns::makeTemporaryDirectory("cv-token-os-");
        ns::createDirectory(root_ + "/System/Library/CoreServices", true);
        ns::writePropertyListFile(root_ + "/System/Library/CoreServices/SystemVersion.plist",
                                  ns::Dictionary{{"ProductVersion", ns::Value("10." + std::to_string(minor) + ".0")}});
        setenv("CORVANE_SYSTEM_ROOT", root_.c_str(), 1);
        // The version is cached, so the cache is dropped after the variable is set; the next
        // lookup then reads the new file.
        CVResetVersionsForTesting();
    }
    // Undoes the setup in the order variable, cache, folder, so that no lookup is left pointing at
    // a deleted root. The variable is removed, not restored, so two of these must not overlap.
    ~EmulatedRelease() {
        unsetenv("CORVANE_SYSTEM_ROOT");
        CVResetVersionsForTesting();
        ns::removeItem(root_);
    }

private:
    std::string root_;
};

// Turns components from 0 to 1 into bytes, rounding to the nearest: 0.5 gives 127.5 + 0.5 = 128,
// and 0.834 gives 213. Values outside that range would not fit the byte.
appkit::Pixel rgbPixel(double r, double g, double b) {
    auto c = [](double v) { return static_cast<uint8_t>(v * 255 + 0.5); };
    return {c(r), c(g), c(b), 255};
}

// Each colour channel may be off by 2, to allow for rounding in the drawing; alpha must match
// exactly.
bool near(appkit::Pixel a, appkit::Pixel b) {
    return std::abs(a.red - b.red) <= 2 && std::abs(a.green - b.green) <= 2 && std::abs(a.blue - b.blue) <= 2 &&
           a.alpha == b.alpha;
}

TEST_F(TokenButtonTest, PalettePixels) {
    EmulatedRelease release(13);
    struct Case {
        const char* name;
        int32_t source;
        int32_t state;
        bool fromInterfaceFile;
        // When set, this colour replaces the palette: the last case is in the selected state, yet
        // it expects the plain green.
        std::optional<appkit::Color> tokenColor;
        // State 7 has no palette entry and is expected to come out yellow. The interface-file
        // cases use the same states as earlier ones but different fills.
        appkit::Pixel fill;
    } cases[] = {
        {"keyword, normal", 32, 0, false, std::nullopt, rgbPixel(0.834, 0.883, 0.967)},
        {"Gmail label, normal", 4, 0, false, std::nullopt, rgbPixel(0.666, 0.765, 0.934)},
        {"muted label, normal", 8, 0, false, std::nullopt, rgbPixel(0.85, 0.85, 0.85)},
        {"highlighted", 32, 1, false, std::nullopt, rgbPixel(0.666, 0.765, 0.934)},
        {"selected", 32, 2, false, std::nullopt, rgbPixel(0.355, 0.454, 0.923)},
        {"pressed", 32, 3, false, std::nullopt, rgbPixel(0.444, 0.543, 0.712)},
        {"unknown state", 32, 7, false, std::nullopt, rgbPixel(1, 1, 0)},
        {"from an interface file, normal", 32, 0, true, std::nullopt, rgbPixel(0.534, 0.683, 0.867)},
        {"from an interface file, selected", 32, 2, true, std::nullopt, rgbPixel(0.5, 0.6, 0.8)},
        {"token colour", 32, 2, false, appkit::Color::calibratedRGB(0, 0.5, 0), rgbPixel(0, 0.5, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keyword = CorvaneKeyword::keywordWithTitle("M");
        keyword->setSource(c.source);
        auto b = CVTokenButton::tokenButtonWithKeyword(keyword);
        // This call is what makes the button count as loaded from an interface file, and it has to
        // come before the drawing.
        if (c.fromInterfaceFile) b->awakeFromNib();
        b->setFrameSize({60, 24});
        b->setTokenState(c.state);
        b->setTokenColor(c.tokenColor);
        // Right of the title, on the token's middle row.
        EXPECT_TRUE(near(b->imageOfView()->pixelAt(48, 12), c.fill)) << int(b->imageOfView()->pixelAt(48, 12).red);
    }
}

// The rows (counted from the bottom) that hold a token title's dark ink: the top one and the bottom one.
std::pair<int, int> inkRows(const appkit::Image& image) {
    // A value of -1 means that no ink was found. A blank image returns -1 for both rows and then
    // fails the callers' checks on the bottom row.
    int top = -1, bottom = -1;
    for (int y = 0; y < static_cast<int>(image.size().height); ++y)
        for (int x = 0; x < static_cast<int>(image.size().width); ++x) {
            const auto p = image.pixelAt(x, y);
            // Ink is nearly opaque and dark in red and green. Blue is not tested, so a dark blue
            // title counts too, while the lighter token fills do not.
            if (p.alpha > 200 && p.red < 90 && p.green < 90) {
                if (bottom < 0) bottom = y;
                // Rows are visited from the bottom up, so the last row with ink is the top one.
                top = y;
            }
        }
    return {top, bottom};
}

TEST_F(TokenButtonTest, ShapesFollowTheRelease) {
    for (int minor : {9, 10, 11}) {
        SCOPED_TRACE(minor);
        // Made anew for each release and destroyed at the end of the pass, so the next one starts
        // from the real version again.
        EmulatedRelease release(minor);
        for (double height : {17.0, 24.0}) {
            SCOPED_TRACE(height);
            auto b = CVTokenButton::tokenButtonWithTitle("Waiting");
            b->setFrameSize({80, height});
            auto image = b->imageOfView();
            // 10.10 and later inset the token by 2 points vertically, earlier releases by 4.
            const int inset = minor >= 10 ? 2 : 4;
            // Row 2 from the bottom is painted when the inset is 2 and still transparent when it
            // is 4.
            EXPECT_EQ(image->pixelAt(40, 2).alpha > 0, minor >= 10);
            // The title inside the token's shape (up to the middle of its outline, the pixel row
            // the outline runs through), in its middle, on every release.
            const auto [top, bottom] = inkRows(*image);
            EXPECT_LE(top, height - inset) << "the title crosses the token's top edge";
            // For inset 2 the lowest ink may be in row 1, which the outline runs through, but not
            // in row 0.
            EXPECT_GE(bottom, inset - 1) << "the title crosses the token's bottom edge";
            // The 1 is added because the top row has a height of its own: ink in rows 5 to 11 is
            // centred at 17 / 2 = 8.5, the middle of a token 17 high.
            EXPECT_NEAR((top + bottom + 1) / 2.0, height / 2, 1.5);
        }
    }
}

// A token made for a keyword is as high as its font's line needs: its title's capitals, ascenders
// and descenders keep a pixel row clear of the outline above and below them (the outline runs two
// points inside the button, through rows 1-2 and the two below the top).
TEST_F(TokenButtonTest, ANewTokenLeavesItsTitleClearOfItsOutline) {
    EmulatedRelease release(11);
    for (const char* title : {"Travel", "Important", "Waiting", "Pygmy"}) {
        SCOPED_TRACE(title);
        // The size is left as created, because the height chosen for a new token is what is being
        // tested.
        auto b = CVTokenButton::tokenButtonWithTitle(title);
        auto image = b->imageOfView();
        const int height = static_cast<int>(image->size().height);
        const auto [top, bottom] = inkRows(*image);
        // In a token 20 high the outline takes rows 17 and 18, and row 16 must stay clear, so the
        // ink may reach row 15.
        EXPECT_LE(top, height - 2 - 3) << "the title touches the token's top outline";
        // The outline takes rows 1 and 2 and row 3 stays clear, so the ink starts at row 4 or
        // higher.
        EXPECT_GE(bottom, 2 + 2) << "the title touches the token's bottom outline";
    }
}

TEST_F(TokenButtonTest, DragPictureCarriesACountBadge) {
    area->rearrange = true;
    auto extra = CVTokenButton::tokenButtonWithTitle("Away");
    area->addSubview(extra);
    // The count comes from the area's selected buttons, so the third token has to be in this list
    // as well as in the view.
    area->buttons.push_back(extra);
    auto b = area->buttons[0];
    b->setIsSelected(true);
    const appkit::Size token = b->bounds().size;
    auto single = std::dynamic_pointer_cast<appkit::ImageView>(b->dragImageView());
    ASSERT_TRUE(single);
    // With one token selected there is no badge, and the picture is exactly as large as the token.
    EXPECT_EQ(single->image()->size(), token);
    for (auto& other : area->buttons) other->setIsSelected(true);
    auto badged = std::dynamic_pointer_cast<appkit::ImageView>(b->dragImageView());
    const appkit::Size picture = badged->image()->size();
    // With three selected, the picture grows by 5 points in height and by more than 10 in width to
    // make room for the badge.
    EXPECT_EQ(picture.height, token.height + 5);
    EXPECT_GT(picture.width, token.width + 10);
    // The badge overlaps the token's right end by 10 points, red, at the bottom.
    const appkit::Pixel badge = badged->image()->pixelAt(static_cast<int>(token.width) - 8, 4);
    EXPECT_GT(badge.red, 200);
    EXPECT_LT(badge.green, 60);
}

}  // namespace

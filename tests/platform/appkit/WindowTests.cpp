// The headless window layer: views and controls in windows, buttons with targets, sheets, scripted
// modal sessions, the open panel and where windows are placed on the screens.
#include <gtest/gtest.h>

#include "platform/appkit/Button.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/ProgressIndicator.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "tests/support/TestHome.h"

namespace {

using namespace appkit;

// A button target that records the tags of the senders it got, and can stop a modal session.
class Target : public objc::Object {
public:
    static objc::Class cls() {
        // Both methods cast the sender to Button and use the result at once, so this target may be
        // given to buttons only. "pressed:" records the tag, and "stop:" makes the tag the result
        // of the running modal session.
        static objc::Class c =
            objc::ClassBuilder("AppkitTestTarget", "NSObject")
                .instancesAre<Target>()
                .method("pressed:",
                        [](Target* self, objc::Object* sender) {
                            self->tags.push_back(dynamic_cast<Button*>(sender)->tag());
                        })
                .method("stop:",
                        [](Target*, objc::Object* sender) { stopModalWithCode(dynamic_cast<Button*>(sender)->tag()); })
                .registerClass();
        return c;
    }
    explicit Target(objc::Class c) : Object(c) {}
    std::vector<long> tags;
};

// Marks the main thread before any window is made, and gives each test a fresh target with no tags
// recorded.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        target_ = objc::createInstance<Target>(Target::cls());
    }
    void TearDown() override {
        // The handlers outlive a test and may capture its locals by reference, so they are cleared
        // before the run loop is drained. Draining runs what the test left queued, which would
        // otherwise run during a later test.
        setModalHandler(nullptr);
        OpenPanel::setAnswerHandler(nullptr);
        ns::RunLoop::main().runUntilIdle();
    }
    std::shared_ptr<Target> target_;
};

TEST_F(WindowTest, ControlsLiveInTheWindowAndAreFoundByTagAndType) {
    auto window = Window::make(makeRect(10, 20, 300, 200), "Build");
    auto box = View::make(makeRect(0, 0, 100, 100));
    auto label = TextField::make("Counting", false, 7);
    auto bar = ProgressIndicator::make(8);
    box->addSubview(label);
    window->contentView()->addSubview(box);
    window->contentView()->addSubview(bar);

    EXPECT_EQ(window->title(), "Build");
    EXPECT_EQ(window->frame(), makeRect(10, 20, 300, 200));
    // The label is inside box, which is inside the content view, so the search has to go down more
    // than one level.
    EXPECT_EQ(window->viewWithTag(7), label);
    EXPECT_EQ(window->firstControlOfType<ProgressIndicator>(), bar);
    EXPECT_EQ(label->window(), window);

    // Moving a view takes it out of its window.
    auto loose = View::make();
    // A view has one superview at a time: adding it here removes it from box. As loose is in no
    // window, the label loses its window too, and the tag search no longer finds it.
    loose->addSubview(label);
    EXPECT_EQ(label->superview(), loose);
    EXPECT_EQ(label->window(), nullptr);
    EXPECT_EQ(window->viewWithTag(7), nullptr);
    EXPECT_TRUE(box->subviews().empty());

    bar->setMaxValue(200);
    bar->setDoubleValue(50);
    EXPECT_DOUBLE_EQ(bar->fractionDone(), 0.25);
    // A maximum of 0 leaves no range to divide by, and the fraction is then 0.
    bar->setMaxValue(0);
    EXPECT_DOUBLE_EQ(bar->fractionDone(), 0);
}

TEST_F(WindowTest, AProgressBarDrawsItsPartDoneOrStripesWhenIndeterminate) {
    auto bar = ProgressIndicator::make();
    bar->setFrame(makeRect(0, 0, 100, 10));
    // Wide thresholds tell the blue fill from the track without fixing the exact shade.
    auto isBlue = [](const Pixel& p) { return p.blue > 200 && p.red < 120; };
    // The bar is 100 wide, so at 40 of the default 100 the fill ends near x = 40: the pixel at 20
    // is inside it and the one at 60 is past it.
    bar->setDoubleValue(40);
    auto image = bar->imageOfView();
    EXPECT_TRUE(isBlue(image->pixelAt(20, 5)));
    EXPECT_FALSE(isBlue(image->pixelAt(60, 5))) << "past the part done: the track";

    bar->setIndeterminate(true);
    image = bar->imageOfView();
    int blue = 0;
    // Each blue pixel on the middle row adds 1 over 98 columns. A count between 21 and 79 rules
    // out both an empty bar and a solid one, without fixing where the stripes fall.
    for (int x = 1; x < 99; ++x) blue += isBlue(image->pixelAt(x, 5));
    EXPECT_GT(blue, 20) << "stripes across the whole width";
    EXPECT_LT(blue, 80);
}

TEST_F(WindowTest, ButtonsMoveTheirStateAndSendTheirActionWithThemselvesAsSender) {
    struct Case {
        ButtonType type;
        // The state after the first click and after the second.
        std::vector<ControlState> statesAfterClicks;
    };
    // A momentary button is Off again after each click, a switch alternates, and a radio button
    // stays On because clicking it again does not clear it.
    const std::vector<Case> cases{
        {ButtonType::MomentaryPushIn, {ControlState::Off, ControlState::Off}},
        {ButtonType::Switch, {ControlState::On, ControlState::Off}},
        {ButtonType::Radio, {ControlState::On, ControlState::On}},
    };
    for (const auto& c : cases) {
        target_->tags.clear();
        auto button = Button::make(c.type, "B", 42, target_.get(), "pressed:");
        for (ControlState expected : c.statesAfterClicks) {
            EXPECT_TRUE(button->performClick());
            EXPECT_EQ(button->state(), expected);
        }
        // Both clicks reach the target, even the second one on a radio button, which changes no
        // state.
        EXPECT_EQ(target_->tags, (std::vector<long>{42, 42}));
    }
    auto disabled = Button::make(ButtonType::Switch, "D", 1, target_.get(), "pressed:");
    disabled->setEnabled(false);
    // performClick returns whether the action was sent. A disabled button sends nothing and keeps
    // its state; the enabled one below returns false because it has no target.
    EXPECT_FALSE(disabled->performClick());
    EXPECT_EQ(disabled->state(), ControlState::Off);
    auto untargeted = Button::make(ButtonType::MomentaryPushIn, "U", 1);
    EXPECT_FALSE(untargeted->performClick());
}

TEST_F(WindowTest, SheetsEndWithTheirCodeAndQueueBehindEachOther) {
    auto parent = Window::make();
    auto first = Window::make();
    auto second = Window::make();
    // Which sheet ended, and with what code, in the order the completion handlers ran.
    std::vector<std::pair<int, long>> ended;
    parent->beginSheet(first, [&](long code) { ended.push_back({1, code}); });
    parent->beginSheet(second, [&](long code) { ended.push_back({2, code}); });
    EXPECT_EQ(parent->attachedSheet(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->sheetParent(), parent);
    // The second sheet only waits: until the first ends it is not attached and does not count as a
    // sheet.
    EXPECT_FALSE(second->isSheet());

    // Ending the attached sheet hides it, calls its handler and attaches the waiting one at once,
    // with no turn of the run loop in between.
    parent->endSheet(first, ModalResponseStop);
    EXPECT_FALSE(first->isVisible());
    EXPECT_FALSE(first->isSheet());
    EXPECT_EQ(parent->attachedSheet(), second);
    // The code 5 must not show up in the list, and the second sheet must stay attached.
    parent->endSheet(first, 5);  // not attached any more: nothing
    parent->endSheet(second, ModalResponseContinue);
    EXPECT_EQ(ended, (std::vector<std::pair<int, long>>{{1, ModalResponseStop}, {2, ModalResponseContinue}}));
    EXPECT_EQ(parent->attachedSheet(), nullptr);
}

TEST_F(WindowTest, ModalSessionsRunUntilAButtonStopsThemAndAbortWithoutAScriptedUser) {
    auto window = Window::make();
    window->contentView()->addSubview(Button::make(ButtonType::MomentaryPushIn, "Build", 2, target_.get(), "stop:"));
    // With no handler installed nobody could press the button, so the session returns Abort
    // instead of waiting.
    EXPECT_EQ(runModalForWindow(window), ModalResponseAbort);

    std::vector<std::shared_ptr<Window>> seen;
    // The handler plays the user inside the running session. It clicks the button tagged 2, whose
    // "stop:" action passes that tag to stopModalWithCode, and so runModalForWindow returns 2.
    setModalHandler([&](Window& w) {
        seen.push_back(modalWindow());
        std::dynamic_pointer_cast<Button>(w.viewWithTag(2))->performClick();
    });
    EXPECT_EQ(runModalForWindow(window), 2);
    EXPECT_EQ(seen, std::vector<std::shared_ptr<Window>>{window});
    EXPECT_EQ(modalWindow(), nullptr);

    // A session can also be ended by work that arrives later on the main run loop.
    setModalHandler([](Window&) { ns::RunLoop::main().performOnNextTurn([] { stopModalWithCode(9); }); });
    // This handler returns without ending the session. The session goes on turning the main run
    // loop, and the queued block then stops it with 9.
    EXPECT_EQ(runModalForWindow(window), 9);
}

TEST_F(WindowTest, OpenPanelAnswersAsASheetOnTheNextTurn) {
    auto parent = Window::make();
    std::string askedMessage;
    // Stands in for the user: it sees the panel as it was set up, message included, and returns
    // the chosen paths.
    OpenPanel::setAnswerHandler([&](const OpenPanel& panel) -> std::optional<std::vector<std::string>> {
        askedMessage = panel.message();
        return std::vector<std::string>{"/tmp/picked.json"};
    });
    auto panel = OpenPanel::openPanel();
    panel->setMessage("Pick one");
    std::optional<long> result;
    panel->beginSheetModalForWindow(parent, [&](long r) { result = r; });
    EXPECT_EQ(parent->attachedSheet(), panel);
    // The sheet is attached straight away, but the answer waits for a turn of the main run loop,
    // so the completion handler has not run yet.
    EXPECT_FALSE(result);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(result, ModalResponseOK);
    EXPECT_EQ(panel->URL(), "/tmp/picked.json");
    EXPECT_EQ(askedMessage, "Pick one");
    EXPECT_EQ(parent->attachedSheet(), nullptr);

    OpenPanel::setAnswerHandler(nullptr);
    // Without an answer handler the panel behaves as if it had been cancelled.
    EXPECT_EQ(OpenPanel::openPanel()->runModal(), ModalResponseCancel);
}

}  // namespace

namespace appkit {
// Frames in failures as x, y, width × height.
void PrintTo(const Rect& r, std::ostream* out) {
    *out << r.origin.x << ", " << r.origin.y << ", " << r.size.width << "×" << r.size.height;
}
}  // namespace appkit

namespace {

// Screens as the tests of placement set them: the main one (menu bar and Dock off its visible
// frame) and one to its right without either.
const Screen kMain{makeRect(0, 0, 1440, 900), makeRect(0, 70, 1440, 807)};
// It starts at x = 1440, where the main screen ends, so both share one coordinate space that
// reaches to x = 3360. Y grows upwards.
const Screen kRight{makeRect(1440, 0, 1920, 1080), makeRect(1440, 0, 1920, 1080)};

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        resetApplicationStateForTesting();
        // Set after the reset, so that the reset cannot undo it. The reset in TearDown keeps
        // windows and screens from reaching the next test.
        Screen::setScreensForTesting({kMain, kRight});
    }
    void TearDown() override { resetApplicationStateForTesting(); }
    // As a member it is made before SetUp and destroyed after TearDown, so both resets run while
    // it exists.
    cvtest::TestHome home_;
};

TEST_F(PlacementTest, AWindowComingOnScreenIsMovedWhereItsTopCanBeReached) {
    struct Case {
        const char* name;
        Rect asked, shown;
    };
    // The main screen's visible frame runs from y = 70 to 877. A top above that is lowered to it:
    // 700 + 300 is 1000, so y becomes 877 - 300 = 577. A top no higher than 70 puts the window's
    // bottom at 70. Sideways, only a window wholly off the screens moves, as from 3500 to 1440 -
    // 400 = 1040. The right screen's top is 1080, which gives 780.
    const std::vector<Case> cases = {
        {"on the screen", makeRect(100, 200, 400, 300), makeRect(100, 200, 400, 300)},
        {"its top above the visible frame", makeRect(100, 700, 400, 300), makeRect(100, 577, 400, 300)},
        {"wholly above the screen", makeRect(100, 900, 400, 65), makeRect(100, 812, 400, 65)},
        {"taller than the visible frame", makeRect(80, 120, 900, 900), makeRect(80, -23, 900, 900)},
        {"its bottom under the Dock", makeRect(100, 0, 400, 300), makeRect(100, 0, 400, 300)},
        {"its top at the visible bottom", makeRect(100, -230, 400, 300), makeRect(100, 70, 400, 300)},
        {"partly left of the screen", makeRect(-300, 200, 400, 300), makeRect(-300, 200, 400, 300)},
        {"wholly left of the screen", makeRect(-500, 200, 400, 300), makeRect(0, 200, 400, 300)},
        {"wholly off, below and left", makeRect(-900, -800, 400, 300), makeRect(0, 70, 400, 300)},
        {"wholly right of every screen: onto the main one", makeRect(3500, 200, 400, 300),
         makeRect(1040, 200, 400, 300)},
        {"wholly right of the main screen, over the right one", makeRect(1500, 200, 400, 300),
         makeRect(1500, 200, 400, 300)},
        {"on the right screen, above it", makeRect(2000, 1000, 400, 300), makeRect(2000, 780, 400, 300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = Window::make(c.asked, "Placed");
        EXPECT_EQ(window->frame(), c.asked) << "placed only when it comes on screen";
        window->makeKeyAndOrderFront();
        EXPECT_EQ(window->frame(), c.shown);
        // Once shown it may be moved anywhere, and ordering it front again leaves it there.
        window->setFrame(c.asked);
        // The window is already visible here, so this does not count as coming on screen and
        // placement does not run again.
        window->orderFront();
        EXPECT_EQ(window->frame(), c.asked);
        window->orderOut();
    }
}

TEST_F(PlacementTest, BorderlessWindowsSheetsAndChildWindowsStandWhereTheyArePut) {
    // Its top is at 1050, well over the visible top of 877. An ordinary titled window would be
    // moved down to y = 677, so an unchanged frame shows that placement was skipped.
    const Rect above = makeRect(100, 850, 300, 200);
    auto borderless = Window::make(above, WindowStyleMaskBorderless, "Bubble");
    borderless->orderFront();
    EXPECT_EQ(borderless->frame(), above);

    auto parent = Window::make(makeRect(100, 100, 600, 400), "Parent");
    parent->orderFront();
    auto child = Window::make(above, "Child");
    // Adding a child to a visible parent also shows the child, with no orderFront of its own.
    parent->addChildWindow(child);
    EXPECT_TRUE(child->isVisible());
    EXPECT_EQ(child->frame(), above);

    auto sheet = Window::make(above, "Sheet");
    parent->beginSheet(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->frame(), above);
    parent->endSheet(sheet, ModalResponseOK);

    // Centred: on the visible frame, a tall titled window with its top at the visible top.
    auto tall = Window::make(makeRect(0, 0, 500, 1000), "Tall");
    // Across, (1440 - 500) / 2 = 470. Down, true centring would put the top at 973.5, above the
    // visible 877, so the top is held there and y is 877 - 1000 = -123.
    tall->center();
    EXPECT_EQ(tall->frame(), makeRect(470, -123, 500, 1000));
}

}  // namespace

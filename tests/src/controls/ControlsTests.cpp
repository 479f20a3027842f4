// Colour buttons, the bubble theme, the open animation and the bubble window.
#include <gtest/gtest.h>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "src/controls/CVBubbleTheme.h"
#include "src/controls/CVOpenCloseWindowAnimation.h"
#include "src/controls/ColorButton.h"
#include "src/controls/TagBubble.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CorvaneData.h"
#include "tests/src/controls/FakeTaggingWindow.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TestHome.h"

using appkit::makeRect;
using appkit::Point;
using appkit::Rect;

namespace {

// Pins down the globals these tests depend on: one 1000 x 800 screen whose visible part runs from
// y = 40 to y = 780, a clock stopped at 1000 and no modifier keys held. Time moves when a test
// advances the clock, so an animation can be halted at an exact point.
class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::resetApplicationStateForTesting();
        appkit::Screen::setScreensForTesting({{makeRect(0, 0, 1000, 800), makeRect(0, 40, 1000, 740)}});
        ns::Clock::setNowForTesting(ns::Date{1000});
        appkit::setCurrentModifierFlagsForTesting(0);
    }
    void TearDown() override {
        appkit::resetApplicationStateForTesting();
        appkit::Screen::setScreensForTesting({});
        appkit::setCurrentModifierFlagsForTesting(0);
        // Leftover work is drained while the test clock is still in force. Going back to the real
        // time first would let a pending animation step see a jump in time.
        ns::RunLoop::main().runUntilIdle();
        ns::Clock::setNowForTesting(std::nullopt);
    }
};

// ---- Colour buttons ----------------------------------------------------------------------------

appkit::Pixel swatchPixel(const std::shared_ptr<ColorButton>& b, int x, int y) {
    // Draws the view afresh for each reading, so a pixel shows the button's present state even
    // when it has not been marked for redraw. Coordinates are the button's own, not the window's.
    return b->imageOfView()->pixelAt(x, y);
}

TEST_F(Controls, SwatchPixels) {
    auto window = appkit::Window::make(makeRect(0, 0, 100, 100));
    auto red = appkit::Color::deviceRGB(1, 0, 0);
    auto plain = ColorButton::make(makeRect(10, 10, 20, 20), red);
    window->contentView()->addSubview(plain);
    appkit::Pixel fill = swatchPixel(plain, 10, 10);
    EXPECT_EQ(fill, (appkit::Pixel{255, 0, 0, 255}));
    plain->setHighlighted(true);
    appkit::Pixel pressed = swatchPixel(plain, 10, 10);
    EXPECT_LT(pressed.red, fill.red);  // darker, a quarter of the way to black
    // A quarter of the way to black leaves 0.75 * 255 = 191.25; the tolerance of 2 takes in
    // rounding.
    EXPECT_NEAR(pressed.red, 191, 2);
    plain->setHighlighted(false);
    // Off: a thin dark grey border on the frame inset by 1; on: a 2-pt light black one inset by 1.5.
    appkit::Pixel offBorder = swatchPixel(plain, 1, 10);
    plain->setState(appkit::ControlState::On);
    appkit::Pixel onBorder = swatchPixel(plain, 1, 10);
    EXPECT_LT(onBorder.red, 120);
    EXPECT_GT(offBorder.red, onBorder.red);
    // The On border is 2 points wide, centred 1.5 inside the edge, so it covers 0.5 to 2.5. The
    // pixel at x = 3 is the first one clear of it and must still be the plain fill.
    EXPECT_EQ(swatchPixel(plain, 3, 10), fill);
    // The rainbow: red at the left, the far hues towards the middle; darker when pressed.
    auto rainbow = ColorButton::make(makeRect(40, 10, 40, 20), CorvaneData::multiple());
    window->contentView()->addSubview(rainbow);
    EXPECT_TRUE(rainbow->showsMultiple());
    appkit::Pixel left = swatchPixel(rainbow, 3, 10), middle = swatchPixel(rainbow, 20, 10);
    EXPECT_GT(left.red, 240);
    EXPECT_LT(middle.red, 200);
    rainbow->setHighlighted(true);
    // The pressed shade applies to the rainbow too: full red drops to about 191, under the 200
    // limit, while unpressed it had to be above 240.
    EXPECT_LT(swatchPixel(rainbow, 3, 10).red, 200);
    // A marker that is not the shared one by identity means no value: no swatch, no border.
    ns::Value lookalike = CorvaneData::multiple();
    // lookalike is a separate object initialised from the marker. Passing it checks that the
    // button compares identity, since a comparison by content would draw the rainbow here.
    auto none = ColorButton::make(makeRect(0, 40, 20, 20), lookalike);
    window->contentView()->addSubview(none);
    EXPECT_FALSE(none->hasValue());
    EXPECT_EQ(swatchPixel(none, 10, 10).alpha, 0);
    EXPECT_EQ(swatchPixel(none, 1, 10).alpha, 0);
}

TEST_F(Controls, SwatchFocusRingAndDisabledButtons) {
    auto window = appkit::Window::make(makeRect(0, 0, 100, 100));
    auto button = ColorButton::make(makeRect(10, 10, 20, 20), appkit::Color::deviceRGB(0, 1, 0));
    window->contentView()->addSubview(button);
    appkit::Pixel plainEdge = swatchPixel(button, 0, 10);
    // Shows that the edge has no blue cast before focus, so that more blue than red further down
    // can be put down to the ring.
    EXPECT_LE(plainEdge.blue, plainEdge.red);
    // The flag is cleared first, so that finding it set after the focus change proves that gaining
    // focus asked for the redraw.
    button->setNeedsDisplay(false);
    ASSERT_TRUE(window->makeFirstResponder(button));
    EXPECT_TRUE(button->needsDisplay());
    appkit::Pixel ring = swatchPixel(button, 0, 10);
    EXPECT_GT(ring.alpha, 0);
    EXPECT_GT(ring.blue, ring.red);
    window->makeFirstResponder(nullptr);
    EXPECT_EQ(swatchPixel(button, 0, 10), plainEdge);
    // The ring goes round the inset frame, never over the swatch: a see-through colour shows
    // nothing of it inside.
    button->setColor(appkit::Color::deviceRGB(1, 0, 0, 0.25));
    // Both pixels are read without focus and compared again with it. At alpha 0.25 a ring painted
    // beneath the swatch would shine through and change them; an opaque colour would hide the
    // mistake.
    const appkit::Pixel inside = swatchPixel(button, 2, 10), corner = swatchPixel(button, 1, 1);
    ASSERT_TRUE(window->makeFirstResponder(button));
    EXPECT_EQ(swatchPixel(button, 2, 10), inside);
    EXPECT_EQ(swatchPixel(button, 1, 1), corner);
    EXPECT_GT(swatchPixel(button, 0, 10).blue, swatchPixel(button, 0, 10).red);
    window->makeFirstResponder(nullptr);
    button->setEnabled(false);
    EXPECT_FALSE(window->makeFirstResponder(button));
    // A new colour shows at the next redraw, which the owner asks for.
    button->setEnabled(true);
    // With the flag cleared, setColor must leave it clear. The pixel check still sees blue because
    // swatchPixel draws on demand, so a caller that wants the change on screen has to request the
    // redraw itself.
    button->setNeedsDisplay(false);
    button->setColor(appkit::Color::deviceRGB(0, 0, 1));
    EXPECT_FALSE(button->needsDisplay());
    EXPECT_EQ(swatchPixel(button, 10, 10), (appkit::Pixel{0, 0, 255, 255}));
}

// ---- Bubble theme ------------------------------------------------------------------------------

bool passesThrough(const appkit::BezierPath& path, Point p) {
    // Matches the end points of moves and straight lines, not points part-way along a segment, and
    // ignores curves. That suits arrow tips and bases, which are corners of the outline. The
    // tolerance of 1e-9 allows for floating-point error.
    for (const auto& e : path.elements())
        if ((e.type == appkit::PathElementType::LineTo || e.type == appkit::PathElementType::MoveTo) &&
            std::abs(e.points[0].x - p.x) < 1e-9 && std::abs(e.points[0].y - p.y) < 1e-9)
            return true;
    return false;
}

TEST_F(Controls, ThemePathPoints) {
    struct Case {
        const char* name;
        Rect rect;
        double radius, loc;
        // The side that carries the arrow: 0 none, 1 left, 2 top, 3 right, 4 bottom.
        int side;
        // The arrow is 10 deep and reaches 10 to both sides of its tip, so the tip is held 10 away
        // from the ends of its side: on a width of 100, location 0 becomes 10 and 500 becomes 90.
        // When the body is too narrow for both limits the upper one wins: width 15 puts the tip at
        // 15 - 10 = 5 and the base runs from -5 to 15.
        std::vector<Point> points;  // tip first, then the base of the arrow
    } cases[] = {
        {"top, location 0", makeRect(0, 0, 100, 60), 5, 0, 2, {{10, 60}, {20, 50}, {0, 50}}},
        {"top, beyond the body", makeRect(0, 0, 100, 60), 5, 500, 2, {{90, 60}, {100, 50}, {80, 50}}},
        {"left, location 0", makeRect(0, 0, 100, 60), 5, 0, 1, {{0, 10}, {10, 20}, {10, 0}}},
        {"right", makeRect(0, 0, 100, 60), 5, 30, 3, {{100, 30}, {90, 20}, {90, 40}}},
        {"bottom", makeRect(0, 0, 100, 60), 5, 50, 4, {{50, 0}, {40, 10}, {60, 10}}},
        {"narrow body, top", makeRect(0, 0, 15, 40), 5, 7, 2, {{5, 40}, {15, 30}, {-5, 30}}},
        {"rim, top, location 0", makeRect(1, 1, 98, 58), 3, 0, 2, {{11, 59}, {21, 49}, {1, 49}}},
        {"none", makeRect(0, 0, 100, 60), 5, 30, 0, {{5, 0}, {95, 0}, {100, 55}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = CVBubbleTheme::pathForRect(c.rect, c.radius, c.loc, c.side);
        for (const auto& p : c.points) EXPECT_TRUE(passesThrough(path, p)) << p.x << ", " << p.y;
        // Bounds are compared just for the plain shape, because an arrow on a narrow body may
        // stick out of the rectangle, as the base at x = -5 does. Without an arrow the straight
        // edges begin one radius from the corners: 5 to 95 along the bottom.
        if (c.side == 0) {
            EXPECT_EQ(path.bounds(), c.rect);
        }
        EXPECT_EQ(path.elements().back().type, appkit::PathElementType::ClosePath);
    }
}

// ---- Open animation ------------------------------------------------------------------------------

TEST_F(Controls, AnimationFrames) {
    struct Case {
        Rect start, end;
        double p;
        Rect frame;
    } cases[] = {
        {makeRect(100, 100, 0, 0), makeRect(0, 0, 200, 100), 0, makeRect(100, 100, 0, 0)},
        {makeRect(100, 100, 0, 0), makeRect(0, 0, 200, 100), 0.5, makeRect(50, 50, 100, 50)},
        {makeRect(100, 100, 0, 0), makeRect(0, 0, 200, 100), 1, makeRect(0, 0, 200, 100)},
        // Halves round away from zero, also below zero.
        {makeRect(0, 0, 0, 0), makeRect(0, 0, 5, 5), 0.5, makeRect(-1, -1, 3, 3)},
        {makeRect(10.4, 20.6, 30.5, 40), makeRect(10.4, 20.6, 30.5, 40), 1, makeRect(11, 21, 31, 40)},
    };
    // Halfway from x = 100 to 0 and from width 0 to 200 gives x = 50 and width 100. The last two
    // rows show that the origin is not simply interpolated and rounded: an origin of 0 at both
    // ends yields -1, and 10.4 yields 11. Rounding also applies at progress 1, so a fractional end
    // frame is not reached exactly.
    for (const auto& c : cases) EXPECT_EQ(CVOpenCloseWindowAnimation::frameAtProgress(c.start, c.end, c.p), c.frame);
}

TEST_F(Controls, AnimationRunsOnTheClockAndStopsAtTheEnd) {
    auto target = TagBubble::make(makeRect(0, 0, 10, 10));
    auto stand = appkit::Window::make(makeRect(0, 0, 1, 1));
    // The animation moves the stand-by window, not the bubble itself; the bubble serves as the key
    // under which the entry is found.
    target->setAnimationWindow(stand);
    auto silent = TagBubble::make(makeRect(0, 0, 10, 10));  // no animation window: skipped
    auto animation =
        CVOpenCloseWindowAnimation::openAnimationForWindow(target, makeRect(100, 100, 0, 0), makeRect(0, 0, 200, 100));
    animation->addCloseAnimationForWindow(silent, makeRect(0, 0, 50, 50), makeRect(0, 0, 0, 0));
    // A second entry for a target that already has one. It is kept alongside the first, and the
    // two behave differently below: look-up returns the first, while stepping leaves the window
    // where the last one put it.
    animation->addOpenAnimationForWindow(target, makeRect(0, 0, 1, 1), makeRect(0, 0, 2, 2));
    EXPECT_EQ(animation->duration(), 1.0);
    EXPECT_EQ(animation->animationCurve(), appkit::AnimationCurve::EaseOut);
    EXPECT_EQ(animation->progressMarks(), std::vector<double>{1.0});
    EXPECT_EQ(animation->runLoopModesForAnimating(), std::vector<std::string>{appkit::DefaultRunLoopMode});
    // Identity look-up: the first entry of the target; none for a window that is not one.
    EXPECT_EQ(animation->animationInformationForTarget(target.get())->endFrame, makeRect(0, 0, 200, 100));
    EXPECT_FALSE(animation->animationInformationForTarget(stand.get()));
    EXPECT_FALSE(animation->animationInformationForTarget(silent.get())->windowIsGrowing);
    Rect silentFrame = silent->frame();

    // Linear makes progress equal to elapsed time over duration, so 0.5 s of the 1 s run is
    // exactly 0.5. The default ease-out curve would give another figure.
    animation->setAnimationCurve(appkit::AnimationCurve::Linear);
    animation->startAnimation();
    ns::Clock::advanceForTesting(0.5);
    ns::RunLoop::main().runUntilIdle();
    // At 0.5 the second entry's size is 1.5, rounded to 2. Had the first entry been applied last,
    // the frame would be 50, 50, 100, 50.
    EXPECT_EQ(stand->frame(), makeRect(0, 0, 2, 2));  // the later entry of the same target wins each step
    EXPECT_EQ(animation->currentProgress(), 0.5);
    // Only in the default mode: tracking the mouse holds the steps.
    appkit::setCurrentRunLoopMode(appkit::EventTrackingRunLoopMode);
    ns::Clock::advanceForTesting(0.2);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(animation->currentProgress(), 0.5);
    appkit::setCurrentRunLoopMode(appkit::DefaultRunLoopMode);
    // Disabling and enabling of screen updates must balance once the steps are done; a count left
    // above 0 would mean an unmatched disable.
    EXPECT_EQ(appkit::screenUpdatesDisabledCount(), 0);

    // Drops the third entry, so that the final frame now comes from the first one. With it still
    // in place the window would end at 0, 0, 2, 2.
    animation->setViewAnimations({animation->viewAnimations()[0], animation->viewAnimations()[1]});
    // Stopping at progress 0.5 does not freeze the window midway: a running animation jumps to its
    // end frame. The bubble without an animation window stays put here as well.
    animation->stopAnimation();
    EXPECT_FALSE(animation->isAnimating());
    EXPECT_EQ(stand->frame(), makeRect(0, 0, 200, 100));
    EXPECT_EQ(silent->frame(), silentFrame);
    stand->setFrame(makeRect(5, 5, 5, 5));
    animation->stopAnimation();  // not running: nothing moves
    EXPECT_EQ(stand->frame(), makeRect(5, 5, 5, 5));
}

// ---- Bubble window ---------------------------------------------------------------------------------

TEST_F(Controls, BubbleCreation) {
    auto bubble = TagBubble::make(makeRect(200, 300, 100, 50));
    // The rectangle given to make sets the content size, and the window is built around it: 3
    // points of rim on every side plus 10 for the arrow on the left. That gives 100 + 6 + 10 = 116
    // by 50 + 6 = 56, with the content at 13, 3. The window origin is expected 10 left of and 10
    // below the given one.
    EXPECT_EQ(bubble->frame(), makeRect(190, 290, 116, 56));
    EXPECT_EQ(bubble->arrowSide(), TagBubbleArrowLeft);
    EXPECT_EQ(bubble->contentView()->frame(), makeRect(13, 3, 100, 50));
    EXPECT_EQ(bubble->contentView()->autoresizingMask(), 18u);
    EXPECT_EQ(bubble->_themeView()->frame(), makeRect(0, 0, 116, 56));
    EXPECT_FALSE(bubble->isOpaque());
    EXPECT_EQ(bubble->level(), appkit::FloatingWindowLevel);
    EXPECT_FALSE(bubble->isVisibleOrAnimating());
    EXPECT_FALSE(bubble->canBecomeMainWindow());
    // Creating a bubble installs no event monitor, so closing one that was not opened must cope
    // with its absence.
    EXPECT_FALSE(bubble->eventMonitor());
    bubble->close();  // no monitor: just closes
    EXPECT_FALSE(bubble->isVisible());
}

TEST_F(Controls, BubblePlacement) {
    struct Case {
        const char* name;
        appkit::Size content;
        Rect base;
        // The cases fix the order in which places are tried: below the base, above it, to its
        // right, to its left, then below again if nothing fits. "Tall base" has room on both left
        // and right and takes the right. The arrow sits on the side facing the base, so a bubble
        // placed below has side 2.
        int side;
        Point anchor;
        // The figures follow from the 116 x 56 size the bubble has with its first, left arrow.
        // Below a base centred on 500, x is 500 - 58 = 442; from 96 the room needed is 56, which
        // ends exactly at the visible bottom, 40. The arrow then moves to the top, the size
        // becomes 106 x 66 and the top edge stays, giving y = 96 - 66 = 30.
        Rect frame;
    } cases[] = {
        {"room below", {100, 50}, makeRect(450, 500, 100, 20), 2, {500, 500}, makeRect(442, 434, 106, 66)},
        {"only above", {100, 50}, makeRect(450, 60, 100, 20), 4, {500, 80}, makeRect(442, 80, 106, 66)},
        {"tall base", {100, 50}, makeRect(450, 60, 100, 700), 1, {550, 410}, makeRect(550, 382, 116, 56)},
        {"no room right", {100, 50}, makeRect(900, 60, 90, 700), 3, {900, 410}, makeRect(784, 382, 116, 56)},
        {"nowhere", {100, 50}, makeRect(0, 40, 1000, 740), 2, {500, 40}, makeRect(442, -26, 106, 66)},
        {"flush with the bottom", {100, 50}, makeRect(450, 96, 100, 20), 2, {500, 96}, makeRect(442, 30, 106, 66)},
        {"centre on no screen", {100, 50}, makeRect(2000, 500, 100, 20), 2, {2050, 500}, makeRect(884, 434, 106, 66)},
        {"wider than the screen",
         {1100, 50},
         makeRect(450, 500, 100, 20),
         2,
         {500, 500},
         makeRect(-116, 434, 1106, 66)},
        {"taller than the screen", {100, 800}, makeRect(100, 600, 50, 20), 1, {150, 610}, makeRect(150, -26, 116, 806)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bubble = TagBubble::make(makeRect(0, 0, c.content.width, c.content.height));
        bubble->positionRelativeToBaseRect(c.base);
        EXPECT_EQ(bubble->arrowSide(), c.side);
        // The anchor is the middle of the base edge facing the bubble and is not pulled onto the
        // screen. In "centre on no screen" it stays at x = 2050, while the frame is moved back to
        // 1000 - 116 = 884.
        EXPECT_EQ(bubble->anchorPoint(), c.anchor);
        EXPECT_EQ(bubble->frame(), c.frame);
    }
}

TEST_F(Controls, BubbleRefitsKeepTheEdgeNextToTheAnchor) {
    struct Case {
        int from, to;
        // A new arrow side changes the window size, so one edge has to hold still. From 1 to 2 the
        // top remains at 290 + 56 = 280 + 66 = 346; from 2 to 3 the right edge remains at 190 +
        // 106 = 180 + 116 = 296.
        Rect frame;
        Point contentOrigin;
    } cases[] = {
        {1, 1, makeRect(190, 290, 116, 56), {13, 3}},  // the same side changes nothing
        {1, 2, makeRect(190, 280, 106, 66), {3, 3}},   // top edge kept
        {2, 3, makeRect(180, 280, 116, 56), {3, 3}},   // right edge kept
        {1, 4, makeRect(190, 290, 106, 66), {3, 13}},  // bottom-left corner kept
        {1, 0, makeRect(190, 290, 106, 56), {3, 3}},
    };
    for (const auto& c : cases) {
        auto bubble = TagBubble::make(makeRect(200, 300, 100, 50));
        bubble->setArrowSide(c.from);
        bubble->setArrowSide(c.to);
        EXPECT_EQ(bubble->frame(), c.frame) << c.from << " -> " << c.to;
        EXPECT_EQ(bubble->contentView()->frame().origin, c.contentOrigin);
    }
    // A content view that changes size refits the bubble around it.
    auto bubble = TagBubble::make(makeRect(200, 300, 100, 50));
    // Resizing goes from the inside out: the content becomes 120 x 40 and the window follows with
    // 120 + 16 = 136 by 40 + 6 = 46, origin unchanged.
    bubble->contentView()->setFrameSize({120, 40});
    EXPECT_EQ(bubble->frame(), makeRect(190, 290, 136, 46));
}

TEST_F(Controls, BubbleArrowLocation) {
    struct Case {
        Rect base;
        int side;
        double location;
    } cases[] = {
        {makeRect(450, 500, 100, 20), 2, 55},    // anchor x in the content view
        {makeRect(450, 60, 100, 700), 1, 31},    // turned around with the height
        {makeRect(2000, 500, 100, 20), 2, 106},  // clamped to the width
    };
    for (const auto& c : cases) {
        auto bubble = TagBubble::make(makeRect(0, 0, 100, 50));
        bubble->positionRelativeToBaseRect(c.base);
        ASSERT_EQ(bubble->arrowSide(), c.side);
        // For the top arrow, 500 - 442 - 3 = 55. For the left arrow, the anchor lies 410 - 382 - 3
        // = 25 up the content and is turned around as 56 - 25 = 31. Off the screen, 2050 - 884 - 3
        // = 1163 is cut to the window width, 106.
        EXPECT_EQ(bubble->arrowLocation(), c.location);
    }
}

// Opens a bubble below a fixed base and holds the controller and opener for as long as the test
// needs them. Passing false leaves the opening in progress, so a test can look at it midway.
struct OpenBubble {
    std::shared_ptr<TagBubble> bubble = TagBubble::make(makeRect(0, 0, 100, 50));
    std::shared_ptr<cvtest::FakeController> controller = std::make_shared<cvtest::FakeController>();
    std::shared_ptr<cvtest::FakeOpener> opener = std::make_shared<cvtest::FakeOpener>();
    OpenBubble(bool finish = true) {
        controller->bubble = bubble;
        bubble->setDelegate(controller);
        // Placement comes before opening, because the animation grows out of the anchor point that
        // placement sets.
        bubble->positionRelativeToBaseRect(makeRect(450, 500, 100, 20));
        bubble->animateOpenWithDelegate(opener);
        if (finish) run(1);
    }
    static void run(double seconds) {
        // Moving the clock alone fires nothing; the run loop must then be drained for the steps
        // that have fallen due.
        ns::Clock::advanceForTesting(seconds);
        ns::RunLoop::main().runUntilIdle();
    }
};

TEST_F(Controls, BubbleOpensOutOfTheAnchorPoint) {
    OpenBubble open(false);
    // Held separately, because the bubble lets go of its animation window at the end and the test
    // still examines it afterwards.
    auto snapshot = open.bubble->animationWindow();
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(open.bubble->isVisible());
    EXPECT_TRUE(open.bubble->isVisibleOrAnimating());
    OpenBubble::run(0.075);  // halfway through 0.15 s
    // Half the final size, 106 x 66, is 53 x 33, and the origin is midway between the anchor 500,
    // 500 and the final 442, 434. Half the time giving half the way shows that this opening runs
    // at an even pace.
    EXPECT_EQ(snapshot->frame(), makeRect(471, 467, 53, 33));
    OpenBubble::run(0.1);
    EXPECT_FALSE(open.bubble->animationWindow());
    EXPECT_FALSE(snapshot->isVisible());
    EXPECT_TRUE(open.bubble->isVisible());
    EXPECT_TRUE(open.bubble->isKeyWindow());
    EXPECT_EQ(open.bubble->frame(), makeRect(442, 434, 106, 66));
    // The opener must hear of the end once, not once per step.
    EXPECT_EQ(open.opener->ended, 1);
    // A second opening only brings the bubble to the front: one monitor, no animation.
    auto monitor = open.bubble->eventMonitor();
    open.bubble->animateOpenWithDelegate(open.opener);
    EXPECT_EQ(open.bubble->eventMonitor(), monitor);
    EXPECT_FALSE(open.bubble->animationWindow());
    // The picture shows the bubble's panel.
    EXPECT_GT(snapshot->contentView()->imageOfView()->pixelAt(50, 30).alpha, 200);
    open.bubble->close();
}

TEST_F(Controls, ShiftSlowsTheOpening) {
    for (bool shift : {false, true}) {
        // Set before the bubble is built, since the constructor of OpenBubble starts the
        // animation.
        appkit::setCurrentModifierFlagsForTesting(shift ? appkit::EventModifierFlagShift : 0);
        OpenBubble open(false);
        OpenBubble::run(0.2);
        // After 0.2 s the normal 0.15 s opening is over, while with Shift held the animation
        // window must still be there. Another 3 s is enough for both.
        EXPECT_EQ(static_cast<bool>(open.bubble->animationWindow()), shift);
        OpenBubble::run(3);
        EXPECT_TRUE(open.bubble->isVisible());
        open.bubble->close();
    }
}

TEST_F(Controls, SecondMonitorIsRefusedWithoutThrowing) {
    OpenBubble open;
    auto first = open.bubble->eventMonitor();
    // Clears earlier messages so that the match below can come from the refused call alone. ok
    // starts as true for the same reason: false has to be the call's own result.
    ns::SystemLog::clearCaptured();
    bool ok = true;
    EXPECT_NO_THROW(ok = open.bubble->setAutomaticallyCloseWithMask(0x2, true, [](const appkit::Event&) {}));
    EXPECT_FALSE(ok);
    EXPECT_EQ(open.bubble->eventMonitor(), first);
    EXPECT_TRUE(cvtest::logged("_eventMonitor should not be created yet"));
    // The first monitor still works.
    appkit::sendEvent(appkit::Event::keyDown(appkit::KeyCode::Escape));
    // Escape still closing with code 0 shows that the refused call did not replace or disable the
    // first handler.
    EXPECT_EQ(open.controller->closeCodes, std::vector<int64_t>{0});
    EXPECT_FALSE(open.bubble->eventMonitor());
}

TEST_F(Controls, MonitorRouting) {
    cvtest::TestHome home;
    enum Where { InBubble, InChild, Outside };
    struct Case {
        const char* name;
        bool key;
        uint16_t keyCode;
        uint64_t modifiers;
        Where where;
        bool childWindow, persist, handles, finishOpening;
        // Codes the controller is asked to close with: 0 for Escape, 1 for Command-Return or a
        // click outside. An empty list means the bubble stays open, as with Escape while a child
        // window is attached.
        std::vector<int64_t> codes;
        // Whether the event goes on after the bubble's monitor. A click outside closes the bubble
        // and still passes, so the window that was clicked receives it; Escape and Command-Return
        // are swallowed.
        bool passed;
    } cases[] = {
        {"Escape", true, appkit::KeyCode::Escape, 0, InBubble, false, false, false, true, {0}, false},
        {"Escape with a child", true, appkit::KeyCode::Escape, 0, InBubble, true, false, false, true, {}, false},
        {"Command-Return",
         true,
         appkit::KeyCode::Return,
         appkit::EventModifierFlagCommand,
         InBubble,
         false,
         false,
         false,
         true,
         {1},
         false},
        {"Command-letter handled",
         true,
         appkit::KeyCode::K,
         appkit::EventModifierFlagCommand,
         InBubble,
         false,
         false,
         true,
         true,
         {},
         false},
        {"Command-letter not handled",
         true,
         appkit::KeyCode::K,
         appkit::EventModifierFlagCommand,
         InBubble,
         false,
         false,
         false,
         true,
         {},
         true},
        {"click in the bubble", false, 0, 0, InBubble, false, false, false, true, {}, true},
        {"click in a child", false, 0, 0, InChild, true, false, false, true, {}, true},
        {"click outside", false, 0, 0, Outside, false, false, false, true, {1}, true},
        {"click outside, persistWindow", false, 0, 0, Outside, false, true, false, true, {}, true},
        {"click outside while opening", false, 0, 0, Outside, false, false, false, false, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVDefaults::resetSharedDefaultsForTesting();
        CVDefaults::sharedDefaults().setBool(c.persist, "persistWindow");
        bool passed = false;
        // Added before the bubble opens and installs its own monitor. The cases that expect passed
        // to stay false rely on the newer monitor running first and being able to withhold the
        // event from this one.
        uint64_t recorder = appkit::addLocalMonitorForEventsMatchingMask(appkit::EventMaskAny, [&](auto e) {
            passed = true;
            return e;
        });
        auto other = appkit::Window::make(makeRect(0, 0, 50, 50));
        other->orderFront();
        OpenBubble open(c.finishOpening);
        open.controller->handlesCommandKeys = c.handles;
        auto child = appkit::Window::make(makeRect(0, 0, 20, 20));
        if (c.childWindow) open.bubble->addChildWindow(child);
        std::shared_ptr<appkit::Window> target = c.where == InBubble  ? std::shared_ptr<appkit::Window>(open.bubble)
                                                 : c.where == InChild ? child
                                                                      : other;
        appkit::sendEvent(c.key ? appkit::Event::keyDown(c.keyCode, c.modifiers)
                                : appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {5, 5}, 0, target));
        EXPECT_EQ(open.controller->closeCodes, c.codes);
        EXPECT_EQ(passed, c.passed);
        // The controller is told of an outside click even when the bubble stays open, be it
        // because of persistWindow or because the opening has not finished.
        if (c.where == Outside && !c.key) {
            EXPECT_EQ(open.controller->ignored, 1);
        }
        appkit::removeMonitor(recorder);
        open.bubble->close();
        // One more second of run loop lets the cases that closed in mid-opening settle. The
        // application state is then reset by hand, as SetUp runs once per test and not once per
        // row.
        OpenBubble::run(1);
        appkit::resetApplicationStateForTesting();
    }
    // persistWindow lives in shared defaults and would otherwise carry over into later tests.
    CVDefaults::resetSharedDefaultsForTesting();
}

TEST_F(Controls, TabWalksAcrossItems) {
    auto bubble = TagBubble::make(makeRect(0, 0, 200, 100));
    auto controller = std::make_shared<cvtest::FakeController>();
    bubble->setDelegate(controller);
    // Builds one row of focusable buttons that belong to an item. Buttons are chained within the
    // row, but the last has no next view, so going further has to come from the order of the
    // controller's items rather than from the key view chain.
    auto makeItem = [&](int count, double y) {
        auto item = std::make_shared<cvtest::FakeItem>();
        item->controller = controller;
        auto box = appkit::View::make(makeRect(0, y, 200, 30));
        bubble->contentView()->addSubview(box);
        for (int i = 0; i < count; ++i) {
            auto field = ColorButton::make(makeRect(30 * i, 0, 20, 20), appkit::Color::deviceRGB(1, 0, 0));
            box->addSubview(field);
            if (!item->keyViews.empty()) item->keyViews.back()->setNextKeyView(field);
            item->keyViews.push_back(field);
        }
        CVSetViewItemController(*box, item);
        controller->items.push_back(item);
        return item;
    };
    auto a = makeItem(2, 0), b = makeItem(2, 40);
    bubble->makeKeyAndOrderFront();
    auto A1 = a->keyViews[0], A2 = a->keyViews[1], B1 = b->keyViews[0], B2 = b->keyViews[1];
    // Shift-Tab carries the back-tab character 0x19 instead of a tab, as AppKit delivers it.
    auto tab = [](uint64_t mods) {
        return appkit::Event::keyEvent(appkit::EventType::KeyDown, appkit::KeyCode::Tab,
                                       mods & appkit::EventModifierFlagShift ? "\x19" : "\t", mods);
    };
    struct Case {
        const char* name;
        std::shared_ptr<appkit::View> from;
        uint64_t mods;
        std::shared_ptr<appkit::View> to;
    } cases[] = {
        {"within the item", A1, 0, A2},
        {"to the next item", A2, 0, B1},
        {"wrap forward", B2, 0, A1},
        {"back within the item", A2, appkit::EventModifierFlagShift, A1},
        {"back to the item before", B1, appkit::EventModifierFlagShift, A2},
        {"wrap backward", A1, appkit::EventModifierFlagShift, B2},
        {"Option-Tab is a normal key", A2, appkit::EventModifierFlagOption, A2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Focus is placed anew for each row, so the cases do not depend on where the one before
        // ended.
        ASSERT_TRUE(bubble->makeFirstResponder(c.from));
        appkit::sendEvent(tab(c.mods));
        EXPECT_EQ(bubble->firstResponder(), c.to);
    }
    // A next item whose views are all hidden, linked in a circle: the walk runs out, never loops.
    auto hidden = makeItem(2, 70);
    // Closing the circle means that following next views has no natural end, and with both views
    // hidden there is no place to stop. The walk must give up and leave focus on the bubble window
    // itself.
    hidden->keyViews[1]->setNextKeyView(hidden->keyViews[0]);
    for (auto& v : hidden->keyViews) v->setHidden(true);
    bubble->makeFirstResponder(B2);
    appkit::sendEvent(tab(0));
    EXPECT_EQ(bubble->firstResponder().get(), bubble.get());
    // No item at all: a beep, focus unchanged.
    auto loose = ColorButton::make(makeRect(100, 0, 20, 20), appkit::Color::deviceRGB(0, 0, 1));
    // Added straight to the content view, outside the boxes tied to an item, so there is no item
    // to walk from.
    bubble->contentView()->addSubview(loose);
    bubble->makeFirstResponder(loose);
    appkit::resetBeepCountForTesting();
    appkit::sendEvent(tab(0));
    EXPECT_EQ(bubble->firstResponder(), loose);
    EXPECT_EQ(appkit::beepCount(), 1);
}

TEST_F(Controls, DraggingDropsTheArrow) {
    struct Case {
        bool movable;
        int side;
        int sideAfter;
        // Losing the arrow takes its 10 points away, from 116 x 56 or 106 x 66 down to 106 x 56,
        // and the origin stays. A bubble that may not be moved keeps both arrow and size.
        Rect frame;
    } cases[] = {
        {true, 1, 0, makeRect(190, 290, 106, 56)},
        {true, 4, 0, makeRect(190, 290, 106, 56)},
        {false, 1, 1, makeRect(190, 290, 116, 56)},
    };
    for (const auto& c : cases) {
        auto bubble = TagBubble::make(makeRect(200, 300, 100, 50));
        bubble->setMouseDownCanMoveBubble(c.movable);
        EXPECT_EQ(bubble->isMovableByWindowBackground(), c.movable);
        bubble->setArrowSide(c.side);
        // Called directly, so the bubble's own handler is tested without going through event
        // dispatch.
        bubble->mouseDragged(*appkit::Event::mouseEvent(appkit::EventType::LeftMouseDragged, {5, 5}, 0, bubble));
        EXPECT_EQ(bubble->arrowSide(), c.sideAfter);
        EXPECT_EQ(bubble->frame(), c.frame);
    }
}

TEST_F(Controls, DebugDescription) {
    auto bubble = TagBubble::make(makeRect(200, 300, 100, 50));
    bubble->setArrowPosition(12.5);
    std::string text = bubble->debugDescription();
    EXPECT_NE(text.find("delegate=nil>\n\t\tFrame: {{190, 290}, {116, 56}}\n\t\tArrow: Left location: 12.5"),
              std::string::npos)
        << text;
    auto controller = std::make_shared<cvtest::FakeController>();
    bubble->setDelegate(controller);
    // Checks up to 0x and no further, because the address differs from run to run.
    EXPECT_NE(bubble->debugDescription().find("delegate=(cvtest::FakeController *)0x"), std::string::npos);
}

}  // namespace

// Views and windows as a person meets them: coordinates, resizing, hit tests, window order and
// focus, and events travelling from the application through monitors, key equivalents and the
// responder chain.
#include <gtest/gtest.h>

#include "platform/appkit/Button.h"
#include "platform/appkit/Driver.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"
#include "tests/support/TestHome.h"

namespace {

using namespace appkit;

// A view that takes the focus (or refuses to give it up) and records what reaches it.
class FocusView : public View {
public:
    // The function-local static registers the runtime class on the first call and hands the same
    // class back afterwards, so the name is registered once however many tests make a view.
    static objc::Class cls() {
        static objc::Class c =
            objc::ClassBuilder("AppkitTestFocusView", View::cls()).instancesAre<FocusView>().registerClass();
        return c;
    }
    // The object is created through its runtime class, which the constructor needs, and gets its
    // frame afterwards.
    static std::shared_ptr<FocusView> make(Rect frame) {
        auto v = objc::createInstance<FocusView>(cls());
        v->setFrame(frame);
        return v;
    }
    explicit FocusView(objc::Class c) : View(c) {}
    bool acceptsFirstResponder() const override { return accepts; }
    bool resignFirstResponder() override { return resigns; }
    // The key code is recorded before the event is passed on, so keys counts a key even when the
    // base class then handles it. Passing on is what lets Tab reach View::keyDown in the key view
    // loop test.
    void keyDown(const Event& e) override {
        keys.push_back(e.keyCode());
        if (passesKeysOn) View::keyDown(e);
    }
    void mouseDown(const Event&) override { ++clicks; }
    // The tracking number goes into the text, so one comparison of crossings checks the direction,
    // the rectangle and the order.
    void mouseEntered(const Event& e) override { crossings.push_back("in " + std::to_string(e.trackingNumber())); }
    void mouseExited(const Event& e) override { crossings.push_back("out " + std::to_string(e.trackingNumber())); }
    // The hand covers the bounds less 10 points on each side. For the 60 × 60 view at (10, 10)
    // that is 20…60 in the window both ways, so (40, 40) gets the hand and (12, 12) does not.
    void resetCursorRects() override {
        ++cursorResets;
        addCursorRect(insetBy(bounds(), 10), Cursor::PointingHand);
    }
    void drawRect(const Rect&) override {
        if (ring) GraphicsContext::current()->drawFocusRing(BezierPath::rect(bounds()));
    }
    static Rect insetBy(const Rect& r, double d) { return r.insetBy(d, d); }
    // With these defaults the view takes the focus, gives it up when asked, keeps its keys and
    // draws nothing. The overrides read the flags at each call, so a test can change the answer
    // midway.
    bool accepts = true, resigns = true, passesKeysOn = false, ring = false;
    std::vector<uint16_t> keys;
    std::vector<std::string> crossings;
    int clicks = 0, cursorResets = 0;
};

// Receives the actions of buttons and menu items. They name the method by the text "pressed:", so
// it is registered with the runtime class under that name, and the count shows how often it was
// sent.
class Target : public objc::Object {
public:
    static objc::Class cls() {
        static objc::Class c = objc::ClassBuilder("AppkitEventTestTarget", "NSObject")
                                   .instancesAre<Target>()
                                   .method("pressed:", [](Target* self, objc::Object*) { ++self->presses; })
                                   .registerClass();
        return c;
    }
    explicit Target(objc::Class c) : Object(c) {}
    int presses = 0;
};

class ViewEventTest : public ::testing::Test {
protected:
    // Windows, focus and beeps are application-wide, so each test starts from a reset. The beep
    // count has to start at zero because it is compared as a total.
    void SetUp() override {
        resetApplicationStateForTesting();
        resetBeepCountForTesting();
    }
    // The reset comes before the run loop is drained, so work already queued, or queued by the
    // reset itself, runs here and not in the next test.
    void TearDown() override {
        resetApplicationStateForTesting();
        ns::RunLoop::main().runUntilIdle();
    }
};

// A null view in the conversions stands for the window's base coordinates. Each case is checked
// both ways, so an error in one direction cannot hide behind the other.
TEST_F(ViewEventTest, ConversionsFollowFramesBoundsAndFlipping) {
    auto window = Window::make(makeRect(100, 200, 400, 300));
    auto outer = View::make(makeRect(10, 20, 200, 100));
    outer->setFlipped(true);
    auto inner = View::make(makeRect(5, 10, 50, 40));
    window->contentView()->addSubview(outer);
    outer->addSubview(inner);
    struct Case {
        const View* view;
        Point in;
        Point base;
    };
    // The flipped outer view counts y down from its top edge (window y 120).
    const Case cases[] = {
        {outer.get(), {0, 0}, {10, 120}},
        {outer.get(), {0, 100}, {10, 20}},
        {inner.get(), {0, 0}, {15, 70}},  // inner's bottom-left sits 50 points below outer's top
        {inner.get(), {50, 40}, {65, 110}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.view->convertPointToView(c.in, nullptr), c.base);
        EXPECT_EQ(c.view->convertPointFromView(c.base, nullptr), c.in);
    }
    // The flipped outer view turns the y axis, yet the converted rectangle still has its origin at
    // the bottom left. The step to the screen adds the window's origin: 15 + 100 and 70 + 200.
    EXPECT_EQ(inner->convertRectToView(inner->bounds(), nullptr), makeRect(15, 70, 50, 40));
    EXPECT_EQ(window->convertRectToScreen(makeRect(15, 70, 50, 40)), makeRect(115, 270, 50, 40));
    // Scrolling the bounds moves what is shown, not the frame.
    outer->setBoundsOrigin({0, 30});
    EXPECT_EQ(inner->convertPointToView({0, 0}, nullptr), (Point{15, 100}));
}

// The parent grows by 100 across and 50 up, and each mask says which parts of a subview's width,
// height and margins take up that change.
TEST_F(ViewEventTest, AutoresizingSharesTheChangeAndPostsFrameNotices) {
    auto parent = View::make(makeRect(0, 0, 200, 100));
    auto stretch = View::make(makeRect(10, 10, 180, 80));
    stretch->setAutoresizingMask(ViewWidthSizable | ViewHeightSizable);
    auto corner = View::make(makeRect(150, 60, 40, 30));  // pinned to the top right
    corner->setAutoresizingMask(ViewMinXMargin | ViewMinYMargin);
    auto halves = View::make(makeRect(50, 0, 100, 10));  // both margins flexible
    halves->setAutoresizingMask(ViewMinXMargin | ViewMaxXMargin);
    parent->addSubview(stretch);
    parent->addSubview(corner);
    parent->addSubview(halves);
    int notices = 0;
    // The observer is limited to stretch, so the frame changes of its two siblings are not
    // counted. A change of both width and height must arrive as one notice.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        ViewFrameDidChangeNotification, [&](const auto&) { ++notices; }, stretch.get());
    parent->setFrameSize({300, 150});
    // The block holds notices by reference, so it is taken off the center before that local goes
    // away.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    // Stretch takes the whole change in its size: 180 + 100 by 80 + 50. Corner takes it in its
    // lower-left margins and moves to 150 + 100, 60 + 50. Halves splits the 100 between its two
    // margins, so x goes from 50 to 100 and the width stays.
    EXPECT_EQ(stretch->frame(), makeRect(10, 10, 280, 130));
    EXPECT_EQ(corner->frame(), makeRect(250, 110, 40, 30));
    EXPECT_EQ(halves->frame(), makeRect(100, 0, 100, 10));
    EXPECT_EQ(notices, 1);
}

// Below covers 0…100 and above covers 50…150, so they overlap from 50 to 100. There the subview
// added later wins, and its own child, at 60…80 in the window, wins over it.
TEST_F(ViewEventTest, HitTestFindsTheTopmostVisibleView) {
    auto window = Window::make(makeRect(0, 0, 200, 200));
    auto below = View::make(makeRect(0, 0, 100, 100));
    auto above = View::make(makeRect(50, 50, 100, 100));
    auto child = View::make(makeRect(10, 10, 20, 20));
    window->contentView()->addSubview(below);
    window->contentView()->addSubview(above);
    above->addSubview(child);
    auto content = window->contentView();
    EXPECT_EQ(content->hitTest({60, 60}), child);
    EXPECT_EQ(content->hitTest({90, 90}), above);
    EXPECT_EQ(content->hitTest({20, 20}), below);
    // The point lies outside the 200-point-wide content view, so not even the content view itself
    // is returned.
    EXPECT_EQ(content->hitTest({250, 20}), nullptr);
    // Hiding a view takes its subviews out of the search too: (60, 60) was the child's and now
    // falls through to below.
    above->setHidden(true);
    EXPECT_EQ(content->hitTest({60, 60}), below);
}

TEST_F(ViewEventTest, WindowsOrderByLevelAndPassKeyStatusOn) {
    auto a = Window::make(makeRect(0, 0, 100, 100), "A");
    auto b = Window::make(makeRect(0, 0, 100, 100), "B");
    auto floating = Window::make(makeRect(0, 0, 50, 50), "F");
    floating->setLevel(FloatingWindowLevel);
    // B is ordered front last and still comes second, because the level of F outranks the order of
    // the calls.
    a->makeKeyAndOrderFront();
    floating->orderFront();
    b->makeKeyAndOrderFront();
    // Lists the titles front to back. It asks for the windows anew at each call, so the same
    // helper serves after every change.
    auto titles = [] {
        std::vector<std::string> t;
        for (const auto& w : orderedWindows()) t.push_back(w->title());
        return t;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"F", "B", "A"}));
    EXPECT_TRUE(b->isKeyWindow());
    EXPECT_TRUE(b->isMainWindow());
    // B is the key window when it goes, so the key status has to pass to another window. F gets it
    // although nothing here ever made it key.
    b->orderOut();
    EXPECT_EQ(titles(), (std::vector<std::string>{"F", "A"}));
    EXPECT_TRUE(floating->isKeyWindow()) << "the front-most remaining window becomes key";

    // A child window moves and orders with its parent, and disappears with it.
    auto child = Window::make(makeRect(10, 10, 20, 20), "C");
    // The child goes directly above its parent and not to the very front, so F with its higher
    // level stays first.
    a->addChildWindow(child);
    EXPECT_EQ(titles(), (std::vector<std::string>{"F", "C", "A"}));
    // The child keeps its offset: A moves by (100, 100), which takes C from (10, 10) to (110,
    // 110).
    a->setFrameOrigin({100, 100});
    EXPECT_EQ(child->frame().origin, (Point{110, 110}));
    a->orderOut();
    EXPECT_FALSE(child->isVisible());
}

TEST_F(ViewEventTest, SnapshotDrawsChildWindowsOverTheParent) {
    auto parent = Window::make(makeRect(100, 100, 40, 40));
    parent->setBackgroundColor(Color::calibratedRGB(1, 0, 0));
    auto child = Window::make(makeRect(130, 90, 20, 20));
    child->setBackgroundColor(Color::calibratedRGB(0, 0, 1));
    parent->orderFront();
    parent->addChildWindow(child);
    auto image = parent->snapshot();
    // The picture covers both: 100…150 × 90…140 on the screen.
    EXPECT_EQ(image->pixelsWide(), 50);
    EXPECT_EQ(image->pixelsHigh(), 50);
    // Pixels count from the bottom left of the joint area, whose screen origin is (100, 90). So
    // (5, 45) is (105, 135) in the parent, (35, 5) is (135, 95) in the child, and (45, 45) is
    // (145, 135), in neither.
    EXPECT_EQ(image->pixelAt(5, 45), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(image->pixelAt(35, 5), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(image->pixelAt(45, 45).alpha, 0) << "outside both windows";
}

TEST_F(ViewEventTest, FrameAutosaveSurvivesANewWindowOfTheName) {
    cvtest::TestHome home;
    {
        // The inner block drops both windows at its end. The name must be free again by then, or
        // the later window would be refused it just as second is.
        auto first = Window::make(makeRect(0, 0, 300, 200));
        ASSERT_TRUE(first->setFrameAutosaveName("Sample"));
        auto second = Window::make(makeRect(0, 0, 300, 200));
        EXPECT_FALSE(second->setFrameAutosaveName("Sample")) << "one window per name";
        // The frame is changed after the name was set, so it is this later change that has to be
        // saved.
        first->setFrame(makeRect(40, 50, 320, 240));
    }
    // As after a restart: a new window of that name comes back where the first was left.
    auto again = Window::make(makeRect(0, 0, 300, 200));
    // Setting the name is what moves the window. It was made with another frame and has the saved
    // one as soon as the call returns.
    ASSERT_TRUE(again->setFrameAutosaveName("Sample"));
    EXPECT_EQ(again->frame(), makeRect(40, 50, 320, 240));
}

TEST_F(ViewEventTest, EventsPassMonitorsThenKeyEquivalentsThenTheFirstResponder) {
    auto window = Window::make(makeRect(0, 0, 300, 200));
    auto target = objc::createInstance<Target>(Target::cls());
    auto ok = Button::make(ButtonType::MomentaryPushIn, "OK", 0, target.get(), "pressed:");
    ok->setFrame(makeRect(200, 10, 80, 24));
    ok->setKeyEquivalent("\r");
    auto focus = FocusView::make(makeRect(10, 50, 100, 100));
    window->contentView()->addSubview(ok);
    window->contentView()->addSubview(focus);
    window->makeKeyAndOrderFront();
    // The focus is put on a view other than the button, so a press of the button by Return can
    // come about only through its key equivalent.
    ASSERT_TRUE(window->makeFirstResponder(focus));

    std::vector<EventType> seen;
    // The monitor sees an event before the window does. What it returns travels on, and a null
    // pointer ends the journey, so Escape is counted in seen but never reaches the view.
    uint64_t keys = addLocalMonitorForEventsMatchingMask(eventMaskFromType(EventType::KeyDown), [&](auto e) {
        seen.push_back(e->type());
        return e->keyCode() == KeyCode::Escape ? nullptr : e;  // Escape is swallowed
    });
    Driver::key("escape");
    EXPECT_TRUE(focus->keys.empty()) << "a swallowed event goes no further";
    Driver::key("return");
    EXPECT_EQ(target->presses, 1) << "Return is the OK button's key equivalent";
    EXPECT_TRUE(focus->keys.empty());
    Driver::key("x");
    EXPECT_EQ(focus->keys, (std::vector<uint16_t>{KeyCode::X}));
    // Escape, Return and X make three, the swallowed one included.
    EXPECT_EQ(seen.size(), 3u) << "key-ups are not in the mask";
    // With the monitor gone the next Escape reaches the view, which then has two keys: X and
    // Escape. The block also refers to the local seen, so it must not outlive this test.
    removeMonitor(keys);

    // A click reaches the view under the pointer; a plain view passes keys up to a beep.
    Driver::key("escape");
    EXPECT_EQ(focus->keys.size(), 2u);
    // Window point (20, 60) lies in the focus view, which covers 10…110 by 50…150.
    sendEvent(Event::mouseEvent(EventType::LeftMouseDown, {20, 60}, 0, window));
    EXPECT_EQ(focus->clicks, 1);
    ASSERT_TRUE(window->makeFirstResponder(window->contentView()) == false) << "a plain view does not take the focus";
    EXPECT_EQ(window->firstResponder(), focus);
}

// A key-down no view of the key window takes goes to the menu bar: the item whose key and modifier
// keys are the event's takes it when it is enabled (a capital asks for Shift); anything else reaches
// the first responder.
TEST_F(ViewEventTest, KeyEquivalentsTheWindowLeavesGoToTheMenuBarsItems) {
    auto window = Window::make(makeRect(0, 0, 300, 200));
    auto focus = FocusView::make(makeRect(10, 50, 100, 100));
    window->contentView()->addSubview(focus);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(window->makeFirstResponder(focus));
    auto panel = objc::createInstance<Target>(Target::cls());
    auto minimize = objc::createInstance<Target>(Target::cls());
    auto save = objc::createInstance<Target>(Target::cls());
    // An item whose target lacks its action is not enabled. That makes Delete a match in key and
    // modifiers that still may not take the event.
    auto nobody = objc::createInstance<FocusView>(FocusView::cls());  // takes no "pressed:"
    auto bar = Menu::make("Main Menu");
    auto menu = Menu::make("Window");
    auto add = [&](const char* title, const char* key, uint64_t modifiers, objc::Object* target) {
        auto item = menu->addItemWithTitle(title, "pressed:", key);
        item->setKeyEquivalentModifierMask(modifiers);
        item->setTarget(target);
    };
    const uint64_t cmd = EventModifierFlagCommand, ctrl = EventModifierFlagControl;
    // Two items share the key m and differ in their modifiers. The modifiers must match exactly:
    // Control-Command-M must not set off Minimize, nor Command-M the panel.
    add("Show Panel", "m", ctrl | cmd, panel.get());
    add("Minimize", "m", cmd, minimize.get());
    add("Save As…", "S", cmd, save.get());
    add("Delete", "d", cmd, nobody.get());
    bar->addItemWithTitle("Window", "")->setSubmenu(menu);
    // The menu bar belongs to the whole application, so the earlier one is kept here and put back
    // at the end for the tests that follow.
    const auto before = mainMenu();
    setMainMenu(bar);
    struct Case {
        const char* key;
        int panel, minimize, save;
        bool reachesTheView;
    };
    // The three counts are running totals, since the targets live through all the cases. For
    // example, cmd+m expects panel still at 1 from the case before. Command-S goes to the view
    // because the item's capital S asks for Shift, and plain m goes there because it lacks
    // Command.
    const Case cases[] = {
        {"ctrl+cmd+m", 1, 0, 0, false},  {"cmd+m", 1, 1, 0, false}, {"cmd+s", 1, 1, 0, true},
        {"shift+cmd+s", 1, 1, 1, false}, {"cmd+d", 1, 1, 1, true},  {"m", 1, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The view also keeps its keys from case to case, so its growth is measured against the
        // count taken just before the event.
        const size_t keysBefore = focus->keys.size();
        ASSERT_TRUE(Driver::key(c.key));
        EXPECT_EQ(panel->presses, c.panel);
        EXPECT_EQ(minimize->presses, c.minimize);
        EXPECT_EQ(save->presses, c.save);
        EXPECT_EQ(focus->keys.size() > keysBefore, c.reachesTheView);
    }
    setMainMenu(before);
}

TEST_F(ViewEventTest, RightClickShowsTheViewsMenuAndTheChooserPicksAnItem) {
    auto window = Window::make(makeRect(0, 0, 200, 200));
    auto view = View::make(makeRect(10, 10, 50, 50));
    window->contentView()->addSubview(view);
    auto target = objc::createInstance<Target>(Target::cls());
    auto menu = Menu::make("Context");
    menu->addItemWithTitle("Copy", "pressed:")->setTarget(target.get());
    view->setMenu(menu);
    // The record of shown menus is shared by all views, so it is emptied before this test counts
    // in it.
    Menu::resetContextMenusForTesting();
    // The chooser stands in for the person at the menu. It returns the index of the item to pick,
    // and that item's action is then sent to its target.
    Menu::setContextMenuChooser([](const Menu& m) { return std::optional<size_t>(m.indexOfItemWithTitle("Copy")); });
    sendEvent(Event::mouseEvent(EventType::RightMouseDown, {20, 20}, 0, window));
    ASSERT_EQ(Menu::shownContextMenus().size(), 1u);
    EXPECT_EQ(Menu::shownContextMenus()[0].menu, menu);
    // The record holds the view weakly, so it has to be locked before it can be compared.
    EXPECT_EQ(Menu::shownContextMenus()[0].view.lock(), view);
    EXPECT_EQ(target->presses, 1);
    sendEvent(Event::mouseEvent(EventType::RightMouseDown, {150, 150}, 0, window));
    EXPECT_EQ(Menu::shownContextMenus().size(), 1u) << "no menu outside the view";
    Menu::resetContextMenusForTesting();
}

// A change of focus needs both sides to agree. Each half of the test lets one side refuse while
// the other is willing, and both times the focus must stay with a.
TEST_F(ViewEventTest, MakeFirstResponderHonoursRefusals) {
    auto window = Window::make(makeRect(0, 0, 300, 200));
    auto a = FocusView::make(makeRect(0, 0, 10, 10));
    auto b = FocusView::make(makeRect(20, 0, 10, 10));
    window->contentView()->addSubview(a);
    window->contentView()->addSubview(b);
    ASSERT_TRUE(window->makeFirstResponder(a));
    a->resigns = false;
    EXPECT_FALSE(window->makeFirstResponder(b));
    EXPECT_EQ(window->firstResponder(), a);
    a->resigns = true;
    b->accepts = false;
    EXPECT_FALSE(window->makeFirstResponder(b));
    EXPECT_EQ(window->firstResponder(), a) << "a view that does not accept leaves the focus where it was";
}

TEST_F(ViewEventTest, KeyViewLoopVisitsEachViewOnceAndNeverTheStart) {
    auto window = Window::make(makeRect(0, 0, 300, 200));
    std::vector<std::shared_ptr<FocusView>> views;
    for (int i = 0; i < 4; ++i) {
        views.push_back(FocusView::make(makeRect(i * 20.0, 0, 10, 10)));
        views.back()->passesKeysOn = true;
        window->contentView()->addSubview(views.back());
    }
    // The modulo closes the ring, with the last view leading back to the first. A walk that did
    // not stop on reaching its start would go round forever once the other views are hidden.
    for (int i = 0; i < 4; ++i) views[i]->setNextKeyView(views[(i + 1) % 4]);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(window->makeFirstResponder(views[0]));
    views[1]->setHidden(true);
    Driver::key("tab");
    EXPECT_EQ(window->firstResponder(), views[2]) << "hidden views are passed over";
    // Going back from view 2 passes the hidden view 1 as well and ends at view 0.
    Driver::key("shift+tab");
    EXPECT_EQ(window->firstResponder(), views[0]);
    // Every other view hidden: nothing to go to, the focus stays, and the walk ends.
    views[2]->setHidden(true);
    views[3]->setHidden(true);
    // With no other candidate the answer is null and not the starting view itself, which lets the
    // caller tell that there is nowhere to go.
    EXPECT_EQ(views[0]->nextValidKeyView(), nullptr);
    EXPECT_EQ(views[0]->previousValidKeyView(), nullptr);
    Driver::key("tab");
    EXPECT_EQ(window->firstResponder(), views[0]);
}

TEST_F(ViewEventTest, DriverClicksAButtonByTitleAndTypesIntoAField) {
    auto window = Window::make(makeRect(0, 0, 300, 200), "Form");
    auto target = objc::createInstance<Target>(Target::cls());
    auto name = TextField::make("", true);
    name->setFrame(makeRect(10, 150, 200, 22));
    auto other = TextField::make("", true);
    other->setFrame(makeRect(10, 120, 200, 22));
    name->setNextKeyView(other);
    auto save = Button::make(ButtonType::MomentaryPushIn, "Save", 0, target.get(), "pressed:");
    save->setFrame(makeRect(200, 10, 80, 24));
    for (auto v : std::vector<std::shared_ptr<View>>{name, other, save}) window->contentView()->addSubview(v);
    // The initial first responder gets the focus when the window becomes key, so the typing below
    // lands in the name field without a click.
    window->setInitialFirstResponder(name);
    window->makeKeyAndOrderFront();

    EXPECT_TRUE(Driver::type("Hé!"));
    EXPECT_EQ(name->stringValue(), "Hé!");
    // Delete takes away the last character, the exclamation mark. The Tab typed next moves along
    // the next key view to the other field, where the 2 arrives.
    Driver::key("delete");
    Driver::type("\t2");
    EXPECT_EQ(name->stringValue(), "Hé") << "Tab ends the edit and the field keeps its text";
    EXPECT_EQ(other->stringValue(), "2");
    EXPECT_TRUE(Driver::click("Form", "Save"));
    EXPECT_EQ(target->presses, 1);
    // The driver finds controls by window title and button title, and reports false when the
    // window has no such button.
    EXPECT_FALSE(Driver::click("Form", "Nothing"));
    const auto listed = Driver::windows();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "Form");
    EXPECT_TRUE(listed[0].key);

    // Keys nobody takes (a read-only view) beep.
    auto text = TextView::make(makeRect(10, 40, 100, 40));
    text->setEditable(false);
    window->contentView()->addSubview(text);
    // Read-only text still takes the focus but has no use for a typed letter, so the q goes up the
    // responder chain and ends in a beep. The count of 1 also shows that nothing earlier in the
    // test beeped.
    ASSERT_TRUE(window->makeFirstResponder(text));
    Driver::type("q");
    EXPECT_EQ(beepCount(), 1);
}

// Mouse movements cross tracking rectangles (exits first), cursor rectangles are set again once
// invalidated, a drag past a clip view's edge scrolls it, and a focus ring shows past its view.
TEST_F(ViewEventTest, TrackingAndCursorRectanglesAutoscrollAndTheFocusRing) {
    auto window = Window::make(makeRect(0, 0, 300, 200), "Pointer");
    auto a = FocusView::make(makeRect(10, 10, 60, 60));
    auto b = FocusView::make(makeRect(100, 10, 60, 60));
    window->contentView()->addSubview(a);
    window->contentView()->addSubview(b);
    window->makeKeyAndOrderFront();
    // The last argument says whether the pointer is taken to be inside at the start. It is false
    // for a and true for b, so the first move, into a, gives an entry for a and an exit for b.
    const int64_t ta = a->addTrackingRect(a->bounds(), a.get(), nullptr, false);
    const int64_t tb = b->addTrackingRect(b->bounds(), b.get(), nullptr, true);
    EXPECT_NE(ta, 0);
    EXPECT_NE(ta, tb);
    auto move = [&](double x, double y) { sendEvent(Event::mouseEvent(EventType::MouseMoved, {x, y}, 0, window)); };
    move(30, 30);  // into a, out of b (assumed inside)
    move(35, 35);  // nothing crossed
    move(120, 30);
    EXPECT_EQ(a->crossings, (std::vector<std::string>{"in " + std::to_string(ta), "out " + std::to_string(ta)}));
    EXPECT_EQ(b->crossings, (std::vector<std::string>{"out " + std::to_string(tb), "in " + std::to_string(tb)}));
    // The pointer is inside b at this moment. Once the rectangle is removed, leaving it must
    // report nothing, so b stays at two crossings.
    b->removeTrackingRect(tb);
    move(30, 30);
    EXPECT_EQ(b->crossings.size(), 2u);
    // Cursor rectangles: set once, again only after invalidation; the arrow outside them.
    EXPECT_EQ(window->cursorAtPoint({40, 40}), Cursor::PointingHand);
    EXPECT_EQ(window->cursorAtPoint({12, 12}), Cursor::Arrow);
    EXPECT_EQ(a->cursorResets, 1);
    move(130, 40);
    EXPECT_EQ(window->currentCursor(), Cursor::PointingHand);
    EXPECT_EQ(a->cursorResets, 1);
    window->invalidateCursorRectsForView(*a);
    // The cursor returned here is of no interest. The question is asked so that the window has set
    // the invalidated rectangles again by the time the count is read.
    window->cursorAtPoint({0, 0});
    EXPECT_EQ(a->cursorResets, 2);
    // Two resets have each added a rectangle, yet one is left: the old ones are dropped before the
    // new ones are added.
    EXPECT_EQ(a->cursorRects().size(), 1u);
    auto text = TextView::make(makeRect(200, 100, 80, 40));
    window->contentView()->addSubview(text);
    EXPECT_EQ(window->cursorAtPoint({240, 105}), Cursor::IBeam) << "text is edited under the I-beam";
    // A view that leaves its window loses its tracking rectangles.
    a->removeFromSuperview();
    EXPECT_EQ(a->trackingRectCount(), 0u);

    // Autoscroll: a point below the visible part of a tall document scrolls it into view.
    auto scroll = ScrollView::make(makeRect(0, 100, 100, 50));
    auto document = FocusView::make(makeRect(0, 0, 100, 400));
    scroll->setDocumentView(document);
    window->contentView()->addSubview(scroll);
    const double before = scroll->documentVisibleRect().origin.y;
    // The visible part covers window y 100…150. The point at 120 is inside it, so nothing scrolls.
    // The one at 90 is below, where the document has no more to show. The one at 170 is above,
    // where it does, so that drag scrolls.
    EXPECT_FALSE(document->autoscroll(*Event::mouseEvent(EventType::LeftMouseDragged, {50, 120}, 0, window)));
    EXPECT_FALSE(document->autoscroll(*Event::mouseEvent(EventType::LeftMouseDragged, {50, 90}, 0, window)))
        << "the document's edge";
    EXPECT_TRUE(document->autoscroll(*Event::mouseEvent(EventType::LeftMouseDragged, {50, 170}, 0, window)));
    EXPECT_NE(scroll->documentVisibleRect().origin.y, before);
    // This view lies in no scroll view, so there is nothing to scroll, wherever the pointer is.
    EXPECT_FALSE(b->autoscroll(*Event::mouseEvent(EventType::LeftMouseDragged, {0, 0}, 0, window)));

    // The ring lies just outside the view: drawn past the view's own clip, never inside it.
    b->ring = true;
    auto image = window->snapshot();
    // The view starts at x 100, so 98 is two points outside its left edge and 110 is well within
    // it. Comparing blue with red, and not with a fixed colour, tells the ring from a neutral
    // background.
    const auto outside = image->pixelAt(98, 40), inside = image->pixelAt(110, 40);
    EXPECT_GT(outside.blue, outside.red + 20) << "blue ring left of the view";
    EXPECT_EQ(inside.red, inside.blue) << "nothing drawn inside";
}

}  // namespace

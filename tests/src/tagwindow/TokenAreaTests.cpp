// The keyword token area: the layout and its reuse of buttons, drop positions, the rubber band,
// Delete, completion handlers, and list changes from other threads.
#include <gtest/gtest.h>

#include <thread>

#include "platform/appkit/EventQueue.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/RunLoop.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagwindow/CVKeywordController.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "tests/support/TestHome.h"

using appkit::makeRect;

namespace {

// Hands the area a keyword list that the tests edit directly, and logs the removals and
// reorderings the area asks for. Neither request changes the list, so a later fetch still returns
// what the test put there. A test changes this list, lays the area out or sends it events, then
// compares the buttons' frames and this log.
class ListSource : public CorvaneKeywordAreaDataSource {
public:
    CorvaneKeywordList list;
    // One entry per removal request, holding the titles in it, so one request for two tokens
    // differs from two requests for one.
    std::vector<std::vector<std::string>> removed;
    std::vector<std::string> reorders;
    CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView&, uint32_t) override { return list; }
    bool removeKeywords(const CorvaneKeywordList& gone) override {
        std::vector<std::string> titles;
        for (const auto& k : gone) titles.push_back(k->title());
        removed.push_back(titles);
        return true;
    }
    // Logs the first moved keyword and the one it is to follow; a null neighbour means the front
    // of the list and is logged as "nothing". The moved list must not be empty, since its front
    // element is read.
    bool reorderKeywords(const CorvaneKeywordList& moved, const CorvaneKeywordPtr& after) override {
        reorders.push_back(moved.front()->title() + " after " + (after ? after->title() : std::string("nothing")));
        return true;
    }
};

class TokenAreaTest : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::resetApplicationStateForTesting();
        // Time stands still from here on, so an animation ends when a test advances the clock, not
        // by how fast the machine runs.
        ns::Clock::setNowForTesting(ns::Date{1000});
        CVDefaults::resetSharedDefaultsForTesting();
        CVRegisterTaggingWindowClasses();
        window = appkit::Window::make(makeRect(0, 0, 600, 400), "Tags");
        source = std::make_shared<ListSource>();
        area = CVKeywordTokenAreaView::make(makeRect(0, 0, 100, 50));
        area->setDataSource(source);
        window->contentView()->addSubview(area);
        window->makeKeyAndOrderFront();
        width = CVTokenButton::tokenButtonWithTitle("aa")->frame().width();  // before any fit: 100
        // The frames the tests expect are built from this fitted size, so they hold whatever width
        // the system font gives the title.
        auto probe = CVTokenButton::tokenButtonWithTitle("aa");
        probe->adjustButtonWidthForTitle();
        width = probe->frame().width();
        height = probe->frame().height();
    }
    void TearDown() override {
        appkit::resetApplicationStateForTesting();
        // Work still queued on the main loop runs here, while the clock is pinned; left over, it
        // could run in the middle of the next test.
        ns::RunLoop::main().runUntilIdle();
        ns::Clock::setNowForTesting(std::nullopt);
        CVDefaults::resetSharedDefaultsForTesting();
    }
    // The keywords are separate objects with one title, so their buttons are equally wide. This
    // changes the source alone: the area keeps its old buttons until something lays it out again.
    void fill(int n, const std::string& title = "aa") {
        source->list.clear();
        for (int i = 0; i < n; ++i) source->list.push_back(CorvaneKeyword::keywordWithTitle(title));
    }
    std::vector<appkit::Rect> frames() {
        std::vector<appkit::Rect> out;
        for (const auto& b : area->buttons()) out.push_back(b->frame());
        return out;
    }
    cvtest::TestHome home;
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<ListSource> source;
    std::shared_ptr<CVKeywordTokenAreaView> area;
    double width = 0, height = 0;
};

TEST_F(TokenAreaTest, LayoutTable) {
    // Tokens start at x 3, y 4, and y grows downwards. A token stays in its row if its right edge
    // falls short of the area's width: at width 3 + 2w + 1 the second token ends at 3 + 2w and
    // stays, while at width 3 + 2w it wraps.
    const double w = width, h = height;
    struct Case {
        const char* name;
        int count;
        double areaWidth;
        std::vector<appkit::Rect> expected;
        // The height the layout returns: 5 plus one token height for each row, counting a first
        // row left empty because its first token was too wide. One token in width w + 2 would end
        // at 3 + w, so it moves down to y 4 + h and the result is 5 + 2h.
        double tiled;
    } cases[] = {
        {"three in two rows",
         3,
         3 + 2 * w + 1,
         {makeRect(3, 4, w, h), makeRect(3 + w, 4, w, h), makeRect(3, 4 + h, w, h)},
         5 + 2 * h},
        {"exact fit wraps", 2, 3 + 2 * w, {makeRect(3, 4, w, h), makeRect(3, 4 + h, w, h)}, 5 + 2 * h},
        {"a first token wider than the room", 1, w + 2, {makeRect(3, 4 + h, w, h)}, 5 + 2 * h},
        {"no width: a row each, the layout ends",
         2,
         0,
         {makeRect(3, 4 + h, w, h), makeRect(3, 4 + 2 * h, w, h)},
         5 + 3 * h},
        {"empty", 0, 100, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.count);
        area->setFrameSize({c.areaWidth, 50});
        EXPECT_EQ(area->tileWithRefilter(true, true, false), c.tiled);
        EXPECT_EQ(frames(), c.expected);
        // The layout also sets the area's own height. With no tokens it returns 0, yet the frame
        // becomes 5 high.
        EXPECT_EQ(area->frame().height(), c.count ? c.tiled : 5);
    }
    // The last case left the area empty, so index 0 is the one place a drop can go.
    EXPECT_EQ(area->proposedInsertionIndexForPoint({10, 10}), 0u);
}

TEST_F(TokenAreaTest, ReusesButtonsAndAnUnchangedLayoutTouchesNothing) {
    area->setFrameSize({500, 50});
    fill(3);
    area->forceTilingNow();
    const auto before = area->buttons();
    // Counted before and after a second layout of the same list, because equal frames alone would
    // not show that the views were left alone.
    const uint64_t touches = area->viewTouches();
    area->tileWithRefilter(true, false, false);
    EXPECT_EQ(area->viewTouches(), touches);
    // A keyword renamed elsewhere keeps its uuid but is not kept: its button is pooled and re-keyed.
    source->list[1]->setTitle("renamed");
    area->tileWithRefilter(true, false, false);
    const auto after = area->buttons();
    ASSERT_EQ(after.size(), 3u);
    // Pointers are compared, so this means the same button object and not one that looks alike.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[1], before[1]);  // reused, not made anew
    EXPECT_EQ(after[1]->title(), "renamed");
    EXPECT_FALSE(after[1]->isHidden());
}

TEST_F(TokenAreaTest, SelectingByKeywordAndTheScopeFilters) {
    area->setFrameSize({500, 50});
    fill(3);  // one title, three keywords
    area->forceTilingNow();
    // Asked for in the order 2, 0 but reported in layout order. The match is by keyword: by title,
    // token 1 would be selected as well.
    area->selectKeywords({source->list[2], source->list[0]});
    EXPECT_EQ(area->indexesOfSelectedTokens(), (std::vector<size_t>{0, 2}));
    area->selectKeywords({});
    EXPECT_TRUE(area->selectedButtons().empty());

    // Setting the scope refetches, with the type as the data source's scope.
    struct ScopeSource : ListSource {
        std::vector<uint32_t> scopes;
        CorvaneKeywordList keywordsForAreaView(CVKeywordTokenAreaView& a, uint32_t scope) override {
            scopes.push_back(scope);
            return ListSource::keywordsForAreaView(a, scope);
        }
    };
    auto scoped = std::make_shared<ScopeSource>();
    scoped->list = source->list;
    area->setDataSource(scoped);
    // Shared filter 0 lets everything through, 1 keeps the unshared keywords, and 2 and 3 both
    // keep the shared ones.
    const struct {
        int32_t shared;
        const char* predicate;
    } cases[] = {{0, "TRUEPREDICATE"}, {1, "shared == 0"}, {2, "shared == 1"}, {3, "shared == 1"}};
    for (const auto& c : cases) {
        // The scope and type differ from each other and from the shared values, so swapped
        // arguments would show in the getters below.
        area->setDisplayScope(7, 85, c.shared);
        EXPECT_EQ(area->currentSharedPredicate(), c.predicate) << c.shared;
        EXPECT_EQ(area->displayScopeFilter(), 7);
        EXPECT_EQ(area->displaySharedFilter(), c.shared);
        EXPECT_EQ(area->displayTypeFilter(), 85);
    }
    // One fetch for each of the four calls, with type 85 as the scope; assigning the data source
    // added none.
    EXPECT_EQ(scoped->scopes, (std::vector<uint32_t>(4, 85u)));
}

TEST_F(TokenAreaTest, DropPositions) {
    const double w = width, h = height;
    area->setFrameSize({3 + 2 * w + 1, 50});
    fill(3);
    area->forceTilingNow();  // rows: [0 1] [2]
    struct Case {
        const char* name;
        appkit::Point p;
        uint64_t index;
    } cases[] = {
        {"above the first row", {10, 2}, 0},
        {"left half of the first", {3 + w / 4, 4 + h / 2}, 0},
        {"right half of the first", {3 + 3 * w / 4, 4 + h / 2}, 1},
        {"right half of the second", {3 + w + 3 * w / 4, 4 + h / 2}, 2},
        {"right of the last token's middle", {3 + 3 * w / 4, 4 + h + h / 2}, 3},
        {"below the last row", {10, 4 + 2 * h + 1}, 3},
        {"on the top edge of the second row", {3 + w / 4, 4 + h}, 0},
    };
    // Within a row, the point's x is compared with a token's middle: 3 + w/4 lies before the first
    // middle, 3 + w/2, and gives 0, while 3 + 3w/4 gives 1. The edge y = 4 + h still counts as the
    // first row, since the second row would give 2 there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(area->proposedInsertionIndexForPoint(c.p), c.index);
    }
    // Index 3 is a valid drop position, after the last token, but it has an empty rectangle here.
    EXPECT_TRUE(area->insertionRectForIndex(3).isEmpty());
    // Insertion index 1 reaches the source as "after token 0"; index 0 has no token before it and
    // arrives as null.
    area->moveTokenButtons({area->buttons()[2]}, 1, true);
    area->moveTokenButtons({area->buttons()[2]}, 0, true);
    EXPECT_EQ(source->reorders, (std::vector<std::string>{"aa after aa", "aa after nothing"}));
}

TEST_F(TokenAreaTest, RubberBandDeleteAndCommandA) {
    area->setCanRearrange(true);
    area->setFrameSize({500, 50});
    fill(3);
    area->forceTilingNow();
    auto all = area->buttons();
    all[0]->setIsSelected(true);
    all[1]->setIsSelected(true);
    // Shift-dragging a band over two selected tokens and one unselected leaves only that one selected.
    auto at = [&](double x, double y) { return area->convertPointToView({x, y}, nullptr); };
    // The drag and the release are queued before the press, because mouseDown runs a tracking loop
    // that takes them from the queue before it returns.
    appkit::postEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDragged,
                                                at(3 + 3 * width - 2, 4 + height - 2), appkit::EventModifierFlagShift,
                                                window));
    appkit::postEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, at(3 + 3 * width - 2, 4 + height - 2),
                                                appkit::EventModifierFlagShift, window));
    // The band starts at (4, 5), which is inside the first token's frame. Calling the area
    // directly keeps the window from giving the press to that button.
    area->mouseDown(
        *appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, at(4, 5), appkit::EventModifierFlagShift, window));
    // With Shift the band toggles what it crosses: the two selected tokens go off and the third
    // comes on.
    EXPECT_FALSE(all[0]->isSelected());
    EXPECT_FALSE(all[1]->isSelected());
    EXPECT_TRUE(all[2]->isSelected());
    EXPECT_TRUE(area->selectionRect().isEmpty());
    // Delete removes the selection through the data source; with none selected nothing is sent.
    area->keyDown(*appkit::Event::keyDown(appkit::KeyCode::Delete));
    area->clearSelection();
    area->keyDown(*appkit::Event::keyDown(appkit::KeyCode::Delete));
    EXPECT_EQ(source->removed, (std::vector<std::vector<std::string>>{{"aa"}}));
    // Command-A selects every token even where clearSelection does nothing.
    area->setSelectionBehavior(2);
    area->keyDown(*appkit::Event::keyDown(appkit::KeyCode::A, appkit::EventModifierFlagCommand));
    area->clearSelection();
    EXPECT_EQ(area->selectedButtons().size(), 3u);
}

TEST_F(TokenAreaTest, CompletionHandlersRunOnlyAfterAnimations) {
    area->setFrameSize({500, 50});
    fill(2);
    int ran = 0;
    // This layout is not animated, so there is no animation end to run the handler; it stays
    // pending even as the clock and the run loop move on.
    area->tileWithRefilter(true, true, false, [&] { ++ran; });
    ns::Clock::advanceForTesting(1);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(ran, 0);
    area->tileWithRefilter(true, true, true);  // a later animated layout without a handler drops it
    ns::Clock::advanceForTesting(1);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(ran, 0);
    // New keywords give the next layout something to animate; with its second argument false, an
    // unchanged list would leave the views alone.
    fill(3);
    area->tileWithRefilter(true, false, true, [&] { ++ran; });
    EXPECT_EQ(ran, 0);
    ASSERT_TRUE(area->lastAnimation());
    EXPECT_DOUBLE_EQ(area->lastAnimation()->duration(), 0.5);
    // 0.6 seconds is past the 0.5-second animation, and the run loop then delivers its end, which
    // runs the handler once.
    ns::Clock::advanceForTesting(0.6);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(ran, 1);
    for (const auto& b : area->buttons()) EXPECT_FALSE(b->isHidden());
}

TEST_F(TokenAreaTest, ListChangesFromAnotherThreadArriveOnTheMainThread) {
    area->setFrameSize({500, 50});
    fill(1);
    area->forceTilingNow();
    fill(2);
    // Joining first means the post has been made by the next line, so a count still at 1 shows the
    // change waiting for the main loop.
    std::thread([] { ns::NotificationCenter::defaultCenter().post("CVKeywordListWasModified"); }).join();
    EXPECT_EQ(area->buttons().size(), 1u);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(area->buttons().size(), 2u);
}

// A token dragged past the bottom of its scroll view scrolls the area along.
TEST_F(TokenAreaTest, DragPastTheVisibleEdgeScrollsTheArea) {
    auto scroll = CVFocusRingScrollView::make(makeRect(0, 100, 100, 40));
    window->contentView()->addSubview(scroll);
    scroll->setDocumentView(area);
    area->setCanRearrange(true);
    fill(12);
    area->forceTilingNow();
    // The tokens must overflow the 40-point view, or there would be nothing to scroll.
    ASSERT_GT(area->frame().height(), 40);
    const double top = scroll->documentVisibleRect().origin.y;
    auto b = area->buttons().front();
    const appkit::Rect r = b->convertRectToView(b->bounds(), nullptr);
    // Window y grows upwards and the scroll view spans y 100 to 140, so 95 is 5 points below its
    // visible edge.
    const appkit::Point at{r.midX(), r.midY()}, below{r.midX(), 95};
    appkit::postEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDragged, below, 0, window));
    appkit::postEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, below, 0, window));
    // Sent last, since the press tracks the two queued events. Going through the window lets the
    // hit test find the button.
    appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, at, 0, window));
    EXPECT_GT(scroll->documentVisibleRect().origin.y, top);
}

// The area's scroll view rings itself while the focus is inside it: a focus change makes it ask for
// display once, and the ring is drawn just outside its bounds.
TEST_F(TokenAreaTest, FocusRingWhileTheFocusIsInside) {
    auto scroll = CVFocusRingScrollView::make(makeRect(50, 100, 100, 40));
    window->contentView()->addSubview(scroll);
    scroll->setDocumentView(area);
    area->setCanRearrange(true);  // so the area takes the focus
    // Drawing, asking and drawing again brings the scroll view to a settled state, so that a later
    // request for display can come from the focus change alone.
    window->snapshot();
    scroll->needsDisplay();
    window->snapshot();
    EXPECT_FALSE(scroll->needsDisplay()) << "nothing changed since it was drawn";
    // Samples 2 points left of the scroll view's edge at x 50, halfway up its side. The snapshot
    // draws the window, which uses up a pending display request, so needsDisplay has to be asked
    // before this is called.
    auto ring = [&] {
        const auto pixel = window->snapshot()->pixelAt(48, 120);
        return pixel.blue > pixel.red + 20;
    };
    ASSERT_TRUE(window->makeFirstResponder(area));
    EXPECT_TRUE(scroll->shouldDrawFocusRing());
    EXPECT_TRUE(scroll->needsDisplay());
    EXPECT_TRUE(ring());
    EXPECT_FALSE(scroll->needsDisplay());
    window->makeFirstResponder(nullptr);
    EXPECT_TRUE(scroll->needsDisplay());
    // Losing the focus must also clear the pixels outside the scroll view's bounds, where the ring
    // was.
    EXPECT_FALSE(ring());
}

}  // namespace

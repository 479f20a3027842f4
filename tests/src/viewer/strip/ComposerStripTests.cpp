// The composer strip: its tiling by the numbers, the empty strip, tracking areas, the click that
// toggles the tagging window and the press tracking of its background.
#include <gtest/gtest.h>

#include "platform/appkit/EventQueue.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"
#include "src/viewer/strip/ui/CVComposerTagViewController.h"
#include "tests/src/viewer/strip/StripTestSupport.h"

using appkit::makeRect;
using namespace striptest;

namespace {

// The composer hook's side: records the actions the strip sends.
class Editor : public objc::Object {
public:
    explicit Editor(objc::Class cls) : Object(cls) {}
    static objc::Class cls() {
        // Registered once, on the first call, and reused after that: the static local runs its
        // builder a single time however many fixtures ask for the class. The method name has to
        // match the action string that is sent, or the recording lambda would not be reached.
        static objc::Class c = objc::ClassBuilder("StripTestEditor", "NSObject")
                                   .instancesAre<Editor>()
                                   .method("corvaneTogglePanel:",
                                           [](Editor* self, objc::Object* sender) { self->toggles.push_back(sender); })
                                   .registerClass();
        return c;
    }
    // Senders in order of arrival, one entry per action, so the size tells how often the action
    // was sent. The pointers do not own the views and serve only for identity checks.
    std::vector<objc::Object*> toggles;
};

// gtest builds a new fixture for each test, so recorded toggles and tiling state do not carry
// over. The members below are constructed before StripTest::SetUp runs and destroyed after its
// TearDown.
class ComposerStrip : public StripTest {
protected:
    // Declared before the strip because the strip's initialiser uses editor.get(), and members are
    // built in declaration order. In reverse order, the fixture lets go of the strip first, while
    // the editor still exists.
    std::shared_ptr<Editor> editor = objc::createInstance<Editor>(Editor::cls());
    std::shared_ptr<CVComposerTagViewController> strip = CVComposerTagViewController::make(editor.get());
    // The last 24 points are kept clear of the rows and hold the colour swatch: avail is 616, and
    // the swatch runs from 618 to 634.
    const double W = 640, avail = 640 - 24;
};

TEST_F(ComposerStrip, EmptyStripsAreOneLine) {
    // Three ways to have nothing to show: no dictionary, the composer option alone, and an empty
    // keyword list beside it. The option does not count as a tag whichever value it has, so the
    // switch stays hidden.
    for (const auto& tags : std::vector<std::optional<ns::Dictionary>>{
             std::nullopt, ns::Dictionary{{kCVComposerOptionsDataKey, ns::Value(true)}},
             ns::Dictionary{{kCVComposerOptionsDataKey, ns::Value(false)}, {kCVKeywordDataKey, strings({})}}}) {
        auto s = CVComposerTagViewController::make(editor.get());
        s->setTagDictionary(tags);
        EXPECT_EQ(s->tileForWidth(W), 25);
        EXPECT_EQ(s->heightConstraint()->constant(), 25);
        EXPECT_EQ(s->clickToTagLabel()->superview(), s->view());
        // The label takes what the icon column leaves: 616 - 50 = 566 wide, from x 50.
        EXPECT_EQ(s->clickToTagLabel()->frame(), makeRect(50, 2, avail - 50, 19));
        EXPECT_EQ(s->tagIconView()->frame(), makeRect(25, 2, 27, 19));
        EXPECT_TRUE(s->includeTagsInSentMessageSwitch()->isHidden());
        EXPECT_TRUE(s->colorView()->isHidden());
    }
}

TEST_F(ComposerStrip, TilingFollowsTheRowNumbers) {
    // Colour only: switch and swatch, no rows, no divider: 3 + 18 + 0 + 5.
    strip->setTagDictionary(
        ns::Dictionary{{kCVColorDataKey, ns::Value("255 0 0 100")}, {kCVComposerOptionsDataKey, ns::Value(true)}});
    EXPECT_EQ(strip->tileForWidth(W), 26);
    EXPECT_FALSE(strip->includeTagsInSentMessageSwitch()->isHidden());
    EXPECT_EQ(strip->includeTagsInSentMessageSwitch()->state(), appkit::ControlState::On);
    EXPECT_EQ(strip->includeTagsInSentMessageSwitch()->frame().origin, (appkit::Point{48, 3}));
    EXPECT_FALSE(strip->colorView()->isHidden());
    // Swatch and icon are placed from the top edge, so they move with the height: here the swatch
    // sits at y 5 and ends at 21, and the icon sits at y 3 and ends at 22.
    EXPECT_EQ(strip->colorView()->frame(), makeRect(avail + 2, 26 - 21, 16, 16));
    EXPECT_TRUE(strip->optionsDividerView()->isHidden());
    EXPECT_TRUE(strip->keywordView()->isHidden());
    // The label is out of the view altogether, not merely hidden.
    EXPECT_EQ(strip->clickToTagLabel()->superview(), nullptr);
    EXPECT_EQ(strip->tagIconView()->frame(), makeRect(25, 26 - 23, 27, 19));

    // Keywords without priority: the keyword row keeps the left half, the priority row hides.
    strip->setTagDictionary(ns::Dictionary{{kCVKeywordDataKey, strings({"Work"})}});
    const double kw = (avail - 50) / 2;
    // The expected height is measured from the row's own tag data at its width of 283, so the
    // check follows the text metrics instead of fixing a number for them.
    const double kh = CorvaneDataDisplay::heightOfTagData(strip->keywordView()->tagData(), kw, 11);
    EXPECT_EQ(strip->tileForWidth(W), 3 + 18 + kh + 5);
    EXPECT_EQ(strip->keywordView()->frame(), makeRect(50, 21, kw, kh));
    EXPECT_TRUE(strip->priorityView()->isHidden());
    EXPECT_FALSE(strip->optionsDividerView()->isHidden());
    EXPECT_EQ(strip->optionsDividerView()->frame(), makeRect(48, 21, 150, 1));
    // This dictionary has no composer option, so the switch goes from On back to Off.
    EXPECT_EQ(strip->includeTagsInSentMessageSwitch()->state(), appkit::ControlState::Off);

    // Note, to-do, keyword and priority: stacked from the switch up.
    strip->setTagDictionary(ns::Dictionary{{kCVKeywordDataKey, strings({"Work"})},
                                           {kCVPriorityDataKey, ns::Value(int64_t{2})},
                                           {kCVNoteDataKey, ns::Value("a note")},
                                           {kCVICalDataKey, calendarItems({}, {task("t")})}});
    const double height = strip->tileForWidth(W);
    const double noteHeight = CorvaneDataDisplay::heightOfTagData(strip->notesView()->tagData(), avail - 20 - 50, 11);
    // The text is measured at 616 - 20 - 50 = 546. A text 10 high, for instance, would give a row
    // of (10 + 20) * 1.1 + 15 = 48.
    const double noteRow = (noteHeight + 20) * 1.1 + 15;
    EXPECT_EQ(strip->notesView()->frame(), makeRect(50, 21, avail - 50, noteRow));
    // 36 is two sub-rows of 18: the to-dos label and the single task.
    EXPECT_EQ(strip->calItemsView()->frame(), makeRect(50, 21 + noteRow, avail - 50, 36));
    const double pw = avail - kw - 50;
    // Keywords and priority share one band, which is as high as the taller of the two.
    const double band = std::max(kh, CorvaneDataDisplay::heightOfTagData(strip->priorityView()->tagData(), pw, 11));
    // Both arguments of max give 333 at this width (50 + 283 and 616 - 283), so the row starts
    // where the keyword half ends.
    EXPECT_EQ(strip->priorityView()->frame(), makeRect(std::max(50 + kw, avail - pw), 21 + noteRow + 36, pw, band));
    EXPECT_DOUBLE_EQ(height, 21 + noteRow + 36 + band + 5);
}

TEST_F(ComposerStrip, UnchangedDataOrWidthDoesNoWork) {
    const ns::Dictionary tags{{kCVKeywordDataKey, strings({"Work"})}, {kCVTickleDateIsSetDataKey, ns::Value(true)}};
    strip->setTagDictionary(tags);
    const double h = strip->tileForWidth(W);
    // An out-of-place frame serves as a marker: a second tiling that did lay out the rows would
    // overwrite it.
    strip->keywordView()->setFrame(makeRect(1, 2, 3, 4));
    EXPECT_EQ(strip->tileForWidth(W), h);
    EXPECT_EQ(strip->keywordView()->frame(), makeRect(1, 2, 3, 4));
    // Differs only in the due-date state: untouched.
    strip->setTagDictionary(ns::Dictionary{{kCVKeywordDataKey, strings({"Work"})}});
    EXPECT_FALSE(strip->needRetiling());
    strip->setTagDictionary(ns::Dictionary{{kCVKeywordDataKey, strings({"Home"})}});
    EXPECT_TRUE(strip->needRetiling());
}

TEST_F(ComposerStrip, EachTilingLeavesOneTrackingAreaOverTheStrip) {
    strip->setTagDictionary(ns::Dictionary{{kCVKeywordDataKey, strings({"Work"})}});
    // The width goes down and then up, so an area left over from an earlier tiling would show as a
    // second entry or as a wrong rectangle.
    for (double width : {640.0, 500.0, 720.0}) {
        const double h = strip->tileForWidth(width);
        ASSERT_EQ(strip->view()->trackingAreas().size(), 1u);
        const auto& area = strip->view()->trackingAreas().front();
        EXPECT_EQ(area, strip->trackingArea());
        EXPECT_EQ(area->rect(), makeRect(0, 0, width, h));
        EXPECT_EQ(area->owner(), strip.get());
        EXPECT_EQ(strip->view()->frame(), makeRect(0, 0, width, h));
    }
    // Entering pushes the arrow, leaving pops it.
    const size_t before = appkit::pushedCursorCount();
    strip->mouseEntered(*appkit::Event::mouseEvent(appkit::EventType::MouseEntered, {}));
    EXPECT_EQ(appkit::pushedCursorCount(), before + 1);
    EXPECT_EQ(appkit::currentPushedCursor(), appkit::Cursor::Arrow);
    strip->mouseExited(*appkit::Event::mouseEvent(appkit::EventType::MouseExited, {}));
    EXPECT_EQ(appkit::pushedCursorCount(), before);
}

TEST_F(ComposerStrip, PressTrackingSendsTheToggleOnlyForAReleaseInside) {
    auto window = appkit::Window::make(makeRect(0, 0, 640, 200), "Strip");
    window->contentView()->addSubview(strip->view());
    strip->setTagDictionary(ns::Dictionary{{kCVKeywordDataKey, strings({"Work"})}});
    strip->tileForWidth(640);
    // Both points have x 100, so y alone decides. The strip sits at the origin of the content view
    // and is at least 26 high, which puts y 10 inside it.
    const appkit::Point inside{100, 10}, outside{100, 150};
    using T = appkit::EventType;
    struct Case {
        const char* name;
        std::vector<std::pair<T, appkit::Point>> after;  // events after the press
        bool sends;
    };
    for (const Case& c : std::vector<Case>{
             {"released inside", {{T::LeftMouseUp, inside}}, true},
             {"dragged out, released outside", {{T::LeftMouseDragged, outside}, {T::LeftMouseUp, outside}}, false},
             {"out and back in",
              {{T::LeftMouseDragged, outside}, {T::LeftMouseDragged, inside}, {T::LeftMouseUp, inside}},
              true},
         }) {
        appkit::resetEventQueueForTesting();
        editor->toggles.clear();
        // Queued before the press, because the outcome is checked as soon as mouseDown returns: it
        // has to find the drags and the release already waiting.
        for (const auto& [type, at] : c.after) appkit::postEvent(appkit::Event::mouseEvent(type, at, 0, window));
        strip->view()->mouseDown(*appkit::Event::mouseEvent(T::LeftMouseDown, inside, 0, window));
        EXPECT_EQ(editor->toggles.size(), c.sends ? 1u : 0u) << c.name;
        // EXPECT does not stop the test, so the check for emptiness keeps front() from reading an
        // empty vector after a failure.
        if (c.sends && !editor->toggles.empty()) {
            EXPECT_EQ(editor->toggles.front(), strip->view().get()) << c.name;
        }
        EXPECT_EQ(strip->view()->backgroundColor(), appkit::Color::whiteColor()) << c.name;
    }
    // No action: a release inside only restores the background.
    strip->view()->setAction("");
    editor->toggles.clear();
    appkit::postEvent(appkit::Event::mouseEvent(T::LeftMouseUp, inside, 0, window));
    strip->view()->mouseDown(*appkit::Event::mouseEvent(T::LeftMouseDown, inside, 0, window));
    EXPECT_TRUE(editor->toggles.empty());
    // The event queue outlives the test, so whatever is left in it is cleared for the next one.
    appkit::resetEventQueueForTesting();
}

TEST_F(ComposerStrip, TextFieldActsOnThePress) {
    auto field = CVTextField::make("click");
    field->setTarget(editor.get());
    field->setAction("corvaneTogglePanel:");
    // No release is queued and the event has no window: the action has to go out on the press
    // itself, unlike that of the strip's background.
    field->mouseDown(*appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {}));
    ASSERT_EQ(editor->toggles.size(), 1u);
    EXPECT_EQ(editor->toggles.front(), field.get());
}

}  // namespace

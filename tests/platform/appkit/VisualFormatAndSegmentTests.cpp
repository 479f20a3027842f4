// Visual-format constraints (what a format makes, what it refuses, how the engine then lays the
// views out), segmented controls (tagged segments, clicks, a tracking area per segment) and copies of
// visual-effect views.
#include <gtest/gtest.h>

#include "platform/appkit/Driver.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/VisualEffectView.h"
#include "platform/appkit/VisualFormat.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace {

using namespace appkit;

// A superview of 300 by 40 with three empty children, built anew for each test that needs it. The
// tool tips repeat the names used in the formats, and the expected equations spell the views the
// same way, "super" included, which is in no views map.
struct Row {
    std::shared_ptr<View> super = View::make(makeRect(0, 0, 300, 40));
    std::shared_ptr<View> a = View::make(), b = View::make(), c = View::make();
    Row() {
        super->setToolTip("super");
        a->setToolTip("a");
        b->setToolTip("b");
        c->setToolTip("c");
        for (const auto& v : {a, b, c}) {
            super->addSubview(v);
            // With the translation left on, a view's frame and autoresizing mask also become
            // constraints, and these would compete with the ones a format makes.
            v->setTranslatesAutoresizingMaskIntoConstraints(false);
        }
    }
    // The keys are the names a format may write in brackets. The superview is left out because
    // formats reach it through "|".
    VisualFormatViews views() const { return {{"a", a}, {"b", b}, {"c", c}}; }
};

// Turns constraints into text and keeps their order, so that one comparison checks both the
// content and the sequence of what a format made.
std::vector<std::string> equations(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    std::vector<std::string> out;
    for (const auto& c : constraints) out.push_back(c->equationDescription());
    return out;
}

TEST(VisualFormatTest, FormatsMakeTheirConstraintsInOrder) {
    struct Case {
        std::string format;
        std::vector<std::string> expected;
    };
    // A bare "-" stands for 20 against the superview and for 8 between siblings, while views that
    // touch get a constant of 0, which the text leaves out. Trailing and bottom equations put the
    // superview or the later view first, so an inset of 20 reads "+ 20" at either end. Without a
    // prefix the format is horizontal.
    const std::vector<Case> cases{
        {"H:|-[a]-[b]-|",
         {"a.leading == super.leading + 20", "b.leading == a.trailing + 8", "super.trailing == b.trailing + 20"}},
        {"[a][b]", {"b.leading == a.trailing"}},
        {"|[a]|", {"a.leading == super.leading", "super.trailing == a.trailing"}},
        {"H:[a(28)]", {"a.width == 28"}},
        {"H:[a(>=50,<=gap@750)]", {"a.width >= 50", "a.width <= 12 @750"}},
        {"H:[a(==b)]-gap-[b]", {"a.width == b.width", "b.leading == a.trailing + 12"}},
        {"H:[a]-(0@999)-[b]-(-1)-[c]-(0)-|",
         {"b.leading == a.trailing @999", "c.leading == b.trailing - 1", "super.trailing == c.trailing"}},
        {"H:[a]-(0@750)-|", {"super.trailing == a.trailing @750"}},
        {"H:[a]-(>=gap)-[b]", {"b.leading >= a.trailing + 12"}},
        {"V:|-(-1)-[a]-(-1)-|", {"a.top == super.top - 1", "super.bottom == a.bottom - 1"}},
        {"V:|-0-[a(==height)]-0-[b(>=100)]-0-|",
         {"a.top == super.top", "a.height == 36", "b.top == a.bottom", "b.height >= 100", "super.bottom == b.bottom"}},
    };
    Row row;
    // Metrics are replaced by their numbers while parsing: "<=gap@750" becomes "a.width <= 12
    // @750". A name after a relation in a size may also be a view, as in "[a(==b)]", which ties
    // the two widths together.
    const VisualFormatMetrics metrics{{"gap", 12}, {"height", 36}};
    for (const Case& c : cases) {
        VisualFormatResult result = parseVisualFormat(c.format, metrics, row.views());
        ASSERT_TRUE(result.ok()) << c.format << ": " << result.error;
        EXPECT_EQ(equations(result.constraints), c.expected) << c.format;
        // Parsing only creates the constraints. They stay inactive until someone adds them, which
        // is why one row can serve all the cases without them piling up.
        for (const auto& constraint : result.constraints) EXPECT_FALSE(constraint->isActive()) << c.format;
    }
}

TEST(VisualFormatTest, MalformedFormatsNameFormatAndPositionAndMakeNothing) {
    struct Case {
        std::string format;
        // Counted from 0 over the whole format, prefix included. In "H:[nobody]" the name starts
        // at 3, and in "H:[a" the missing bracket is reported at 4, just past the last character.
        size_t position;
        std::string reason;
    };
    // A negative distance needs parentheses: "-(-1)-" parses in the test above, but "--1-" fails
    // at the second dash, position 6. A view name is no distance either, so "(b)" is looked up as
    // a metric and reported at 7, inside the parenthesis.
    const std::vector<Case> cases{
        {"", 0, "expected '['"},
        {"H:[a", 4, "expected ']'"},
        {"H:[a]-", 6, "expected a number or a metric name"},
        {"H:[nobody]", 3, "unknown view 'nobody'"},
        {"H:[a]-wide-[b]", 6, "unknown metric 'wide'"},
        {"H:[a]--1-[b]", 6, "expected a number or a metric name"},
        {"H:[a]-(8@1001)-[b]", 9, "priority"},
        {"H:[a]|[b]", 6, "'|' may stand only at the start or the end"},
        {"H:[a(==)]", 7, "expected a number, a metric or a view name"},
        {"H:[a]-(b)-[c]", 7, "unknown metric 'b'"},
        {"X:[a]", 0, "expected '['"},
        {"H:[a] [b]", 5, "expected a view, a connection or '|'"},
    };
    Row row;
    for (const Case& c : cases) {
        VisualFormatResult result = parseVisualFormat(c.format, {{"gap", 12}}, row.views());
        EXPECT_FALSE(result.ok()) << c.format;
        // A failure is all or nothing: constraints from the part before the error are not handed
        // out.
        EXPECT_TRUE(result.constraints.empty()) << c.format;
        EXPECT_EQ(result.errorPosition, c.position) << c.format << ": " << result.error;
        EXPECT_NE(result.error.find("\"" + c.format + "\""), std::string::npos) << result.error;
        EXPECT_NE(result.error.find("position " + std::to_string(c.position)), std::string::npos) << result.error;
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
    }
    // "|" beside a view that has no superview.
    auto loose = View::make();
    // The position is that of "|", not of the view, because the bar is what cannot be resolved
    // without a superview.
    VisualFormatResult result = parseVisualFormat("H:|-[loose]", {}, {{"loose", loose}});
    EXPECT_EQ(result.errorPosition, 2u) << result.error;
    // The throwing form reports by exception what parseVisualFormat reports in its result.
    EXPECT_THROW(constraintsWithVisualFormat("H:[a", {}, row.views()), VisualFormatError);
}

TEST(VisualFormatTest, TheEngineLaysOutWhatTheFormatsSay) {
    Row row;
    const VisualFormatViews views = row.views();
    // Across, a covers 10 to 50 and b starts 8 later at 58. From the right, c covers 272 to 300
    // and b must end at 273 to overlap it by 1, so b is 215 wide. Down, the two -1 insets stretch
    // a from -1 to 41, a height of 42.
    for (const char* format : {"H:|-10-[a(40)]-[b]-(-1)-[c(28)]-0-|", "V:|-(-1)-[a]-(-1)-|", "V:|[b]|", "V:|[c]|"})
        row.super->addConstraints(constraintsWithVisualFormat(format, {}, views));
    // A lower priority gives way: b cannot be 100 wide and still fit.
    row.super->addConstraints(constraintsWithVisualFormat("H:[b(100@250)]", {}, views));
    LayoutEngine::layout(*row.super);
    EXPECT_EQ(row.a->frame(), makeRect(10, -1, 40, 42));
    EXPECT_EQ(row.c->frame().origin.x, 272);
    EXPECT_EQ(row.b->frame(), makeRect(58, 0, 215, 40));
    // Required constraints must hold and others must not. The only optional one asks for a width
    // of 100 at priority 250 and loses to the 215 that the required ones force.
    for (const auto& c : row.super->constraints())
        EXPECT_EQ(c->isSatisfied(), c->priority() == LayoutPriorityRequired) << c->equationDescription();
}

// A target that counts the segments it was sent.
class SegmentTarget : public objc::Object {
public:
    // The static registers the class on the first call, and later calls return the same one.
    static objc::Class cls() {
        static objc::Class c = objc::ClassBuilder("AppkitTestSegmentTarget", "NSObject")
                                   .instancesAre<SegmentTarget>()
                                   .method("segmentClicked:",
                                           [](SegmentTarget* self, objc::Object* sender) {
                                               // The selection is read back from the sender while
                                               // the action runs, so the test also shows that the
                                               // control selects the segment before it sends.
                                               self->clicked.push_back(objc::send<int64_t>(sender, "selectedSegment"));
                                           })
                                   .registerClass();
        return c;
    }
    explicit SegmentTarget(objc::Class c) : Object(c) {}
    std::vector<int64_t> clicked;
};

TEST(SegmentedControlTest, TaggedSegmentsTakeClicksAndTrackThePointerEach) {
    auto window = Window::make(makeRect(0, 0, 300, 100));
    auto control = SegmentedControl::make(makeRect(10, 10, 160, 24));
    window->contentView()->addSubview(control);
    // The control is handed a raw pointer, so this local is what keeps the target alive through
    // the clicks.
    auto target = objc::createInstance<SegmentTarget>(SegmentTarget::cls());
    control->setTarget(target.get());
    control->setAction("segmentClicked:");

    // Through the runtime, as host code grows a control.
    objc::send(control, "setSegmentCount:", int64_t{3});
    objc::send(control, "setWidth:forSegment:", 28.0, int64_t{2});
    objc::send(objc::send<std::shared_ptr<objc::Object>>(control, "cell"), "setTag:forSegment:", int64_t{666},
               int64_t{2});
    objc::send(control, "setEnabled:forSegment:", false, int64_t{1});
    EXPECT_EQ(objc::send<int64_t>(control, "segmentCount"), 3);
    EXPECT_EQ(objc::send<int64_t>(control->cell(), "tagForSegment:", int64_t{2}), 666);
    EXPECT_EQ(objc::send<double>(control, "widthForSegment:", int64_t{2}), 28);
    // The fixed segment takes its width; the others share what is left.
    EXPECT_EQ(control->rectForSegment(0), makeRect(0, 0, 66, 24));
    // The control is 160 wide. Taking off the fixed 28 leaves 132, or 66 for each of the other
    // two, so the segments start at 0, 66 and 132.
    EXPECT_EQ(control->rectForSegment(2), makeRect(132, 0, 28, 24));

    auto clickAt = [&](double x) {
        // The x is in the control's own coordinates, while events carry window coordinates;
        // converting to a null view gives those. A y of 12 is half the control's height.
        Point at = control->convertPointToView({x, 12}, nullptr);
        sendEvent(Event::mouseEvent(EventType::LeftMouseDown, at, 0, window));
        sendEvent(Event::mouseEvent(EventType::LeftMouseUp, at, 0, window));
    };
    // 140 lies in segment 2 (132 to 160), 80 in segment 1 (66 to 132) and 5 in segment 0.
    clickAt(140);
    clickAt(80);  // disabled: nothing
    clickAt(5);
    EXPECT_EQ(target->clicked, (std::vector<int64_t>{2, 0}));

    // One tracking area per segment; the pointer's crossings say which segment it is over.
    objc::send(control, "updateTrackingAreas");
    // The second call must replace the areas of the first; adding to them would give six.
    objc::send(control, "updateTrackingAreas");
    ASSERT_EQ(control->trackingAreas().size(), 3u);
    for (int64_t i = 0; i < 3; ++i) {
        auto area = control->segments()[static_cast<size_t>(i)].trackingArea;
        EXPECT_EQ(area->rect(), control->rectForSegment(i));
        EXPECT_EQ(objc::send<int64_t>(control, "_segmentForTrackingArea:", area), i);
    }
    auto moveTo = [&](double x) {
        sendEvent(Event::mouseEvent(EventType::MouseMoved, control->convertPointToView({x, 12}, nullptr), 0, window));
    };
    moveTo(150);
    EXPECT_EQ(control->hoveredSegment(), 2);
    moveTo(20);
    EXPECT_EQ(control->hoveredSegment(), 0);
    // 250 is past the control's width of 160 but still inside the window, so the pointer leaves
    // the last area and no segment is hovered.
    moveTo(250);
    EXPECT_EQ(control->hoveredSegment(), -1);

    // Fewer segments drop the selection and the areas of the dropped ones.
    control->setSelectedSegment(2);
    // Index 2 no longer exists once there are two segments. The areas shrink without another
    // updateTrackingAreas.
    control->setSegmentCount(2);
    EXPECT_EQ(control->selectedSegment(), -1);
    EXPECT_EQ(control->trackingAreas().size(), 2u);
}

}  // namespace

namespace {

TEST(VisualEffectViewTest, AViewMadeFromItsArchiveHasItsState) {
    auto original = appkit::VisualEffectView::make(appkit::makeRect(3, 4, 1, 21));
    original->setIdentifier("divider");
    original->setMaterial(2);
    original->setAutoresizingMask(appkit::ViewHeightSizable);
    original->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto copy = appkit::VisualEffectView::unarchive(original->archive());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, original);
    EXPECT_EQ(copy->frame(), original->frame());
    EXPECT_EQ(copy->identifier(), "divider");
    EXPECT_EQ(copy->material(), 2);
    EXPECT_EQ(copy->autoresizingMask(), appkit::ViewHeightSizable);
    EXPECT_FALSE(copy->translatesAutoresizingMaskIntoConstraints());
    // The archive's "class" entry decides whether it is accepted: one naming another class gives
    // null, not a view with default state.
    EXPECT_FALSE(appkit::VisualEffectView::unarchive({{"class", ns::Value("NSView")}})) << "not one of its kind";
}

}  // namespace

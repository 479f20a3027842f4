// The view and path categories: subviews by class, moving the focus back, screen conversions, and
// the rounded-rectangle and plate paths as tables of points.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/ui/CVViewCategories.h"

namespace {

using namespace appkit;
using T = PathElementType;

// One expected path element. A curve is listed by its end alone, so a table says where an arc
// leads but not how its control points bend it.
struct Step {
    PathElementType type;
    Point end;  // the element's end point (ignored for ClosePath)
};

// Compares a path with its table element by element. The fatal count check comes first because the
// loop indexes both lists by the same number; a mismatch returns from this helper, while the
// calling test goes on to its next path.
void expectPath(const BezierPath& path, const std::vector<Step>& steps) {
    ASSERT_EQ(path.elementCount(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& e = path.elements()[i];
        EXPECT_EQ(e.type, steps[i].type) << "element " << i;
        // The tables give a closing element an empty point as filler, which must not be compared
        // with anything.
        if (e.type == T::ClosePath) continue;
        // A curve keeps its two control points first and its end third, whereas moves and lines
        // have their single point at index 0.
        Point end = e.type == T::CurveTo ? e.points[2] : e.points[0];
        EXPECT_NEAR(end.x, steps[i].end.x, 1e-9) << "element " << i;
        EXPECT_NEAR(end.y, steps[i].end.y, 1e-9) << "element " << i;
    }
}

// The outlines start at the middle of the edge with the smaller y and run towards larger x first.
// With the half point taken off, the rectangle 100 by 20 spans -0.5 to 99.5 and -0.5 to 19.5, so a
// corner of radius 4 leaves the lower edge at 99.5 - 4 = 95.5 and meets the right edge at -0.5 + 4
// = 3.5.
TEST(VTPlateTest, RoundedRectanglesAndPlates) {
    // One radius: every corner an arc of radius 4, half a point left of and below the rectangle.
    expectPath(bezierPathForRoundedRect(makeRect(0, 0, 100, 20), 4), {{T::MoveTo, {49.5, -0.5}},
                                                                      {T::LineTo, {95.5, -0.5}},
                                                                      {T::CurveTo, {99.5, 3.5}},
                                                                      {T::LineTo, {99.5, 15.5}},
                                                                      {T::CurveTo, {95.5, 19.5}},
                                                                      {T::LineTo, {3.5, 19.5}},
                                                                      {T::CurveTo, {-0.5, 15.5}},
                                                                      {T::LineTo, {-0.5, 3.5}},
                                                                      {T::CurveTo, {3.5, -0.5}},
                                                                      {T::ClosePath, {}}});
    // Per corner 0, 0, 6, 6 (top-left, top-right, bottom-right, bottom-left): square top corners.
    expectPath(bezierPathForRoundedRect(makeRect(0, 0, 100, 20), 0.0, 0.0, 6.0, 6.0), {{T::MoveTo, {49.5, -0.5}},
                                                                                       {T::LineTo, {93.5, -0.5}},
                                                                                       {T::CurveTo, {99.5, 5.5}},
                                                                                       {T::LineTo, {99.5, 19.5}},
                                                                                       {T::LineTo, {49.5, 19.5}},
                                                                                       {T::LineTo, {-0.5, 19.5}},
                                                                                       {T::LineTo, {-0.5, 9.5}},
                                                                                       {T::LineTo, {-0.5, 5.5}},
                                                                                       {T::CurveTo, {5.5, -0.5}},
                                                                                       {T::ClosePath, {}}});
    // Top rounded, bottom not: only the corners at the larger y are arcs.
    expectPath(bezierPathForRoundedRect(makeRect(0, 0, 100, 20), 4, true, false), {{T::MoveTo, {49.5, -0.5}},
                                                                                   {T::LineTo, {99.5, -0.5}},
                                                                                   {T::LineTo, {99.5, 9.5}},
                                                                                   {T::LineTo, {99.5, 15.5}},
                                                                                   {T::CurveTo, {95.5, 19.5}},
                                                                                   {T::LineTo, {3.5, 19.5}},
                                                                                   {T::CurveTo, {-0.5, 15.5}},
                                                                                   {T::LineTo, {-0.5, -0.5}},
                                                                                   {T::LineTo, {49.5, -0.5}},
                                                                                   {T::ClosePath, {}}});
    // A radius that is not a number: the corner is a plain line, and no point is NaN.
    BezierPath odd = bezierPathForRoundedRect(makeRect(0, 0, 100, 20), NAN, 0.0, 0.0, 0.0);
    // Goes through the control points as well, which expectPath leaves out, since a NaN radius
    // could spoil those while the end points still look right.
    for (const auto& e : odd.elements())
        for (const auto& p : e.points) EXPECT_FALSE(std::isnan(p.x) || std::isnan(p.y));
    // A plate: two half circles of radius 10 joined by the straight edges.
    expectPath(
        [] {
            // The function appends to a path it is given, so the lambda supplies an empty one. The
            // radius is half the height, 20 / 2 = 10: the left half circle has its centre at (20,
            // 20) and runs as two quarter curves from (20, 30) over (10, 20) to (20, 10).
            BezierPath p;
            appendBezierPathWithPlateInRect(p, makeRect(10, 10, 60, 20));
            return p;
        }(),
        {{T::MoveTo, {20, 30}},
         {T::CurveTo, {10, 20}},
         {T::CurveTo, {20, 10}},
         {T::LineTo, {60, 10}},
         {T::CurveTo, {70, 20}},
         {T::CurveTo, {60, 30}},
         {T::ClosePath, {}}});
    // No width, then no height. The path already holds one move, so a count of 1 shows both that
    // nothing was appended and that the existing element was kept.
    for (Rect empty : {makeRect(0, 0, 0, 20), makeRect(0, 0, 20, 0)}) {
        BezierPath p;
        p.moveTo({1, 1});
        appendBezierPathWithPlateInRect(p, empty);
        EXPECT_EQ(p.elementCount(), 1u);
    }
}

// A view that agrees to take the keyboard focus, which the key view test needs in order to watch
// the focus move between plain views.
class Focusable : public View {
public:
    // The static local registers the class on the first call and hands out the same one
    // afterwards, so the name is registered once per process however many instances are made.
    static objc::Class cls() {
        static objc::Class c =
            objc::ClassBuilder("CVTestFocusable", View::cls()).instancesAre<Focusable>().registerClass();
        return c;
    }
    explicit Focusable(objc::Class c) : View(c) {}
    bool acceptsFirstResponder() const override { return true; }
};

// Starts with an empty parent, where the index look-up gives CVNotFound and the list look-up gives
// no value. After that the text field sits at index 0 and the button at index 1, so asking for
// View finds the field first, as a subclass.
TEST(FindSubviewTest, SubviewsByClassAndDescription) {
    auto parent = View::make(makeRect(0, 0, 100, 100));
    EXPECT_EQ(cvIndexOfFirstSubviewOfClass(*parent, Button::cls()), CVNotFound);
    EXPECT_EQ(cvSubViewsOfClass(*parent, Button::cls()), std::nullopt);
    auto field = TextField::make("x");
    auto button = Button::make();
    parent->addSubview(field);
    parent->addSubview(button);
    EXPECT_EQ(cvIndexOfFirstSubviewOfClass(*parent, Button::cls()), 1);
    EXPECT_EQ(cvIndexOfFirstSubviewOfClass(*parent, View::cls()), 0) << "subclasses count";
    EXPECT_EQ(cvSubViewsOfClass(*parent, Button::cls())->size(), 1u);
    EXPECT_EQ(cvSubViewsOfClass(*parent, Window::cls()), std::nullopt) << "nil, not an empty array";
    button->setFrame(makeRect(1, 2, 30, 4.5));
    const std::string d = CVViewDescription(*button);
    // The address differs from run to run, so the text is checked up to "0x" and again from ">"
    // onwards. The height 4.5 keeps its fraction while whole numbers are written without a decimal
    // point.
    EXPECT_EQ(d.rfind("<NSButton 0x", 0), 0u);
    EXPECT_EQ(d.substr(d.find('>')), "> {{1, 2}, {30, 4.5}}");
}

TEST(FindSubviewTest, FindPreviousKeyViewAndScreenConversions) {
    // Windows and focus belong to the shared application state. It is cleared here and again at
    // the end, so that this test neither inherits nor leaves a key window.
    resetApplicationStateForTesting();
    auto window = Window::make(makeRect(300, 200, 200, 100));
    std::vector<std::shared_ptr<Focusable>> v;
    for (int i = 0; i < 4; ++i) {
        v.push_back(objc::createInstance<Focusable>(Focusable::cls()));
        // The views stand side by side at x = 0, 40, 80 and 120, all at y = 10; the conversions
        // below count on v[1] being at (40, 10).
        v.back()->setFrame(makeRect(i * 40.0, 10, 30, 20));
        window->contentView()->addSubview(v.back());
    }
    // Links the views into a ring, v[3] leading back to v[0]. Going backwards therefore never
    // meets an end, and a search without a result has to notice that it has come round.
    for (int i = 0; i < 4; ++i) v[i]->setNextKeyView(v[(i + 1) % 4]);
    ASSERT_TRUE(window->makeFirstResponder(v[3]));
    v[2]->setHidden(true);  // passed over
    // The view before v[3] is v[2], which is hidden, so the search goes on to v[1]. The call moves
    // the focus itself besides returning the view.
    EXPECT_EQ(findPreviousKeyView(*v[3]), v[1]);
    EXPECT_EQ(window->firstResponder(), v[1]);
    // Every earlier view hidden: nil, the focus stays, and the loop ends.
    for (int i : {0, 3}) v[i]->setHidden(true);
    // Going back from v[1] passes v[0], v[3] and v[2], all hidden by now, and arrives at v[1]
    // again, which does not count as a result.
    EXPECT_EQ(findPreviousKeyView(*v[1]), nullptr);
    EXPECT_EQ(window->firstResponder(), v[1]);

    // Window origin (300, 200) plus view origin (40, 10) plus the point (5, 5) gives (345, 215);
    // the next line takes the same way back.
    EXPECT_EQ(CVconvertPointToScreen(*v[1], {5, 5}), (Point{345, 215}));
    EXPECT_EQ(CVconvertPointFromScreen(*v[1], {345, 215}), (Point{5, 5}));
    EXPECT_EQ(CVconvertRectToScreen(*v[1], makeRect(0, 0, 30, 20)), makeRect(340, 210, 30, 20));
    // A view in no window has no place on the screen, and the answer is then a zero rectangle or
    // point, not the view's own coordinates.
    auto loose = View::make(makeRect(5, 5, 10, 10));
    EXPECT_EQ(CVconvertRectToScreen(*loose, makeRect(1, 1, 2, 2)), Rect{});
    EXPECT_EQ(CVconvertPointToScreen(*loose, {1, 1}), Point{});
    resetApplicationStateForTesting();
}

}  // namespace

/*
 * Finds subviews by runtime class, moves keyboard focus backwards, converts between view and
 * screen coordinates, and builds rounded outlines. The rounded-rectangle overloads differ only in
 * how they describe the corners: each fills a table of four and passes it to one shared routine
 * that draws. The functions that return a path call the appending ones on an empty path, so the
 * geometry exists once. Nothing is kept between calls, and the appending functions add to whatever
 * the path already holds.
 */
#include "src/foundation/ui/CVViewCategories.h"

#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "platform/appkit/Window.h"

using appkit::BezierPath;
using appkit::Point;
using appkit::Rect;
using appkit::View;

namespace {
// Climbs the superclass chain from the object's runtime class, so an instance of a subclass
// matches too. The climb stops at the root, where there is no further superclass.
bool isKindOf(const View& view, objc::Class cls) {
    for (objc::Class c = objc::object_getClass(&view); c; c = objc::class_getSuperclass(c))
        if (c == cls) return true;
    return false;
}
}  // namespace

std::string CVViewDescription(const View& view) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&view));
    return "<" + objc::class_getName(objc::object_getClass(&view)) + " " + address + "> " +
           appkit::stringFromRect(view.frame());
}

std::optional<std::vector<std::shared_ptr<View>>> cvSubViewsOfClass(const View& view, objc::Class cls) {
    std::vector<std::shared_ptr<View>> found;
    for (const auto& sub : view.subviews())
        if (isKindOf(*sub, cls)) found.push_back(sub);
    if (found.empty()) return std::nullopt;
    return found;
}

// The index counts all direct subviews, not just the matching ones: with a button at 0 and the
// first text field at 1, asking for text fields gives 1.
int64_t cvIndexOfFirstSubviewOfClass(const View& view, objc::Class cls) {
    const auto& subs = view.subviews();
    for (size_t i = 0; i < subs.size(); ++i)
        if (isKindOf(*subs[i], cls)) return static_cast<int64_t>(i);
    return CVNotFound;
}

// Works in two passes that share one visited set. The first takes the nearest earlier view that
// accepts first responder; if the window refuses it, the second goes on from there with the
// key-view test instead.
std::shared_ptr<View> findPreviousKeyView(View& view) {
    auto window = view.window();
    std::unordered_set<const View*> visited{&view};
    // The previous view from `from` on that passes the test, each visited once, never this view.
    auto previous = [&](std::shared_ptr<View> from, auto accepts) -> std::shared_ptr<View> {
        for (auto c = from; c; c = c->previousKeyView()) {
            if (c.get() == &view) return nullptr;
            // The set outlives a single call of the lambda, so a loop that does not lead back to
            // this view still ends, and the second pass cannot offer a view the first has already
            // tried.
            if (!visited.insert(c.get()).second) return nullptr;
            if (accepts(*c)) return c;
        }
        return nullptr;
    };
    auto takes = [](const View& v) { return !v.isHiddenOrHasHiddenAncestor() && v.acceptsFirstResponder(); };
    auto candidate = previous(view.previousKeyView(), takes);
    if (!candidate || !window) return nullptr;
    if (window->makeFirstResponder(candidate)) return candidate;
    auto self = std::static_pointer_cast<appkit::Responder>(view.shared_from_this());
    auto canKey = [](const View& v) { return !v.isHiddenOrHasHiddenAncestor() && v.canBecomeKeyView(); };
    // The candidate refused: walk on backwards while the focus still stays on this view.
    auto from = candidate->previousKeyView();
    // A refused attempt may still have moved the focus elsewhere, and then the search must stop.
    // If this view did not hold the focus to begin with, only the first candidate is tried.
    while (window->firstResponder() == self) {
        auto next = previous(from, canKey);
        if (!next) break;
        if (window->makeFirstResponder(next)) return next;
        // Go on from the view before the refused one: the refused view is already in the visited
        // set, and starting at it would end the walk at once.
        from = next->previousKeyView();
    }
    return nullptr;
}

Point CVconvertPointToScreen(const View& view, Point point) {
    auto window = view.window();
    if (!window) return {};
    // A null view stands for the window's own coordinates, the step between view and screen.
    Point base = view.convertPointToView(point, nullptr);
    // The window call converts rectangles, so the point travels as the origin of an empty one.
    return window->convertRectToScreen({base, {0, 0}}).origin;
}

Point CVconvertPointFromScreen(const View& view, Point point) {
    auto window = view.window();
    Rect base = window ? window->convertRectFromScreen({point, {0, 0}}) : Rect{};
    return view.convertRectFromView(base, nullptr).origin;
}

Rect CVconvertRectToScreen(const View& view, const Rect& rect) {
    auto window = view.window();
    if (!window) return {};
    return window->convertRectToScreen(view.convertRectToView(rect, nullptr));
}

// ---- Paths -----------------------------------------------------------------------------------------

namespace {

// The radius matters only when the corner is rounded; a square corner ignores it.
struct Corner {
    bool rounded;
    double radius;
};

// Corners in drawing order: bottom-right, top-right, top-left, bottom-left.
void appendRounded(BezierPath& path, const Rect& r, const Corner (&corners)[4]) {
    // For x = 10 and width = 20 this gives L = 9.5, R = 29.5 and CX = 19.5; the size stays the
    // same and only the position shifts.
    double L = r.origin.x - 0.5, R = r.origin.x + r.size.width - 0.5, CX = r.origin.x + r.size.width / 2 - 0.5;
    double B = r.origin.y - 0.5, T = r.origin.y + r.size.height - 0.5, CY = r.origin.y + r.size.height / 2 - 0.5;
    const Point at[4] = {{R, B}, {R, T}, {L, T}, {L, B}};
    // Each corner is paired with the middle of the side that follows it, so every step ends on a
    // straight side and the last one returns to the start.
    const Point to[4] = {{R, CY}, {CX, T}, {L, CY}, {CX, B}};
    path.moveTo({CX, B});
    for (int i = 0; i < 4; ++i) {
        if (corners[i].rounded) {
            // The arc touches both sides and ends where it meets the second, short of the middle;
            // the next segment draws the straight rest.
            path.appendArcFromPoint(at[i], to[i], corners[i].radius);
        } else {
            path.lineTo(at[i]);
            path.lineTo(to[i]);
        }
    }
    path.closePath();
}

// A radius that is not a number counts as set (the arc step then draws a line to the corner).
Corner perCorner(double radius) { return {radius != 0 || std::isnan(radius), radius}; }

}  // namespace

void appendBezierPathForRoundedRect(BezierPath& path, const Rect& rect, int64_t radius) {
    double r = static_cast<double>(radius);
    const Corner corners[4] = {{true, r}, {true, r}, {true, r}, {true, r}};
    appendRounded(path, rect, corners);
}

void appendBezierPathForRoundedRect(BezierPath& path, const Rect& rect, double topLeft, double topRight, double bottom,
                                    double bottomLeft) {
    // The parameters come in a different order from the drawing order, so they are rearranged
    // here; `bottom` is the bottom-right corner.
    const Corner corners[4] = {perCorner(bottom), perCorner(topRight), perCorner(topLeft), perCorner(bottomLeft)};
    appendRounded(path, rect, corners);
}

void appendBezierPathForRoundedRect(BezierPath& path, const Rect& rect, int64_t radius, bool top, bool bottom) {
    double r = static_cast<double>(radius);
    // `bottom` governs the first and last entries and `top` the two between, matching the drawing
    // order.
    const Corner corners[4] = {{bottom, r}, {top, r}, {top, r}, {bottom, r}};
    appendRounded(path, rect, corners);
}

void appendBezierPathWithPlateInRect(BezierPath& path, const Rect& rect) {
    double x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    if (w == 0 || h == 0) return;
    // For a 100 by 20 rectangle at the origin, r is 10: the left arc runs from (10, 20) down to
    // (10, 0), a line leads to (90, 0), and the right arc climbs to (90, 20), where closing draws
    // the top edge.
    double r = h / 2;
    path.moveTo({x + r, y + h});
    path.appendArcWithCenter({x + r, y + r}, r, 90, 270, false);
    path.appendArcWithCenter({x + w - r, y + r}, r, 270, 90, false);
    path.closePath();
}

BezierPath bezierPathForRoundedRect(const Rect& rect, int64_t radius) {
    BezierPath p;
    appendBezierPathForRoundedRect(p, rect, radius);
    return p;
}

BezierPath bezierPathForRoundedRect(const Rect& rect, double topLeft, double topRight, double bottom,
                                    double bottomLeft) {
    BezierPath p;
    appendBezierPathForRoundedRect(p, rect, topLeft, topRight, bottom, bottomLeft);
    return p;
}

BezierPath bezierPathForRoundedRect(const Rect& rect, int64_t radius, bool roundTop, bool roundBottom) {
    BezierPath p;
    appendBezierPathForRoundedRect(p, rect, radius, roundTop, roundBottom);
    return p;
}

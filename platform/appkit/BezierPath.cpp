/*
 * Records paths as elements and answers geometric questions about them. The shape and arc methods
 * all append through moveTo, lineTo, curveTo and closePath, which keep the current point and the
 * start of the subpath in step with the list. Ovals, rounded corners and arcs become cubic curves
 * on the way in. The hit test and the curve bounds read the list back through flatten, which turns
 * each curve into 16 short lines.
 */
#include "platform/appkit/BezierPath.h"

#include <cmath>
#include <limits>

namespace appkit {

namespace {
constexpr double kPi = 3.14159265358979323846;
// The tolerance absorbs the rounding of sines and cosines, so an arc that starts where the path
// already stands gets no tiny joining line.
bool samePoint(Point a, Point b) { return std::abs(a.x - b.x) < 1e-9 && std::abs(a.y - b.y) < 1e-9; }
bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
}  // namespace

BezierPath BezierPath::rect(const Rect& r) {
    BezierPath p;
    p.appendRect(r);
    return p;
}
BezierPath BezierPath::ovalInRect(const Rect& r) {
    BezierPath p;
    p.appendOvalInRect(r);
    return p;
}
BezierPath BezierPath::roundedRect(const Rect& r, double xr, double yr) {
    BezierPath p;
    p.appendRoundedRect(r, xr, yr);
    return p;
}

// Points that are not finite never enter a path: such a call is dropped.
void BezierPath::moveTo(Point p) {
    if (!finite(p)) return;
    elements_.push_back({PathElementType::MoveTo, {p}});
    current_ = subpathStart_ = p;
    hasCurrent_ = true;
}

void BezierPath::lineTo(Point p) {
    if (!finite(p)) return;
    // Without a current point there is nothing to draw from, so the call only starts a subpath at
    // p.
    if (!hasCurrent_) {
        moveTo(p);
        return;
    }
    elements_.push_back({PathElementType::LineTo, {p}});
    current_ = p;
}

void BezierPath::curveTo(Point end, Point c1, Point c2) {
    if (!finite(end) || !finite(c1) || !finite(c2)) return;
    // A curve on an empty path starts at its own first control point.
    if (!hasCurrent_) moveTo(c1);
    elements_.push_back({PathElementType::CurveTo, {c1, c2, end}});
    current_ = end;
}

void BezierPath::closePath() {
    if (!hasCurrent_) return;
    elements_.push_back({PathElementType::ClosePath, {}});
    // The current point returns to the subpath's start and stays valid, so a following lineTo
    // continues from there without a new MoveTo.
    current_ = subpathStart_;
}

// On an empty path the current point is (0, 0), so the offset itself becomes the starting point.
void BezierPath::relativeLineTo(Point d) { lineTo({current_.x + d.x, current_.y + d.y}); }

void BezierPath::appendRect(const Rect& r) {
    moveTo(r.origin);
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    closePath();
}

void BezierPath::appendOvalInRect(const Rect& r) {
    if (r.size.width == 0 || r.size.height == 0) return;
    double cx = r.midX(), cy = r.midY(), rx = r.size.width / 2, ry = r.size.height / 2;
    constexpr double k = 0.5522847498307936;  // 4/3·(√2 − 1): a quarter circle as one cubic
    moveTo({cx + rx, cy});
    // Four quarter curves run from the rightmost point through increasing angles. Each control
    // point lies k radii along the tangent from its end: for a unit circle at the origin, the
    // first quarter from (1, 0) to (0, 1) uses (1, 0.552) and (0.552, 1).
    curveTo({cx, cy + ry}, {cx + rx, cy + k * ry}, {cx + k * rx, cy + ry});
    curveTo({cx - rx, cy}, {cx - k * rx, cy + ry}, {cx - rx, cy + k * ry});
    curveTo({cx, cy - ry}, {cx - rx, cy - k * ry}, {cx - k * rx, cy - ry});
    curveTo({cx + rx, cy}, {cx + k * rx, cy - ry}, {cx + rx, cy - k * ry});
    closePath();
}

void BezierPath::appendRoundedRect(const Rect& r, double xr, double yr) {
    // Half the side is the most a corner may take, or the straight edges would run backwards: with
    // width 10 a radius of 8 becomes 5, and the horizontal edges shrink to nothing. A radius that
    // is not finite counts as zero, and one zero radius is enough to give a plain rectangle.
    xr = std::clamp(std::isfinite(xr) ? xr : 0, 0.0, r.size.width / 2);
    yr = std::clamp(std::isfinite(yr) ? yr : 0, 0.0, r.size.height / 2);
    if (xr == 0 || yr == 0) {
        appendRect(r);
        return;
    }
    constexpr double k = 0.5522847498307936;
    double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
    moveTo({x0 + xr, y0});
    lineTo({x1 - xr, y0});
    // Each corner curve leaves its edge at the tangent point, with controls k of the radius from
    // there towards the corner.
    curveTo({x1, y0 + yr}, {x1 - xr + k * xr, y0}, {x1, y0 + yr - k * yr});
    lineTo({x1, y1 - yr});
    curveTo({x1 - xr, y1}, {x1, y1 - yr + k * yr}, {x1 - xr + k * xr, y1});
    lineTo({x0 + xr, y1});
    curveTo({x0, y1 - yr}, {x0 + xr - k * xr, y1}, {x0, y1 - yr + k * yr});
    lineTo({x0, y0 + yr});
    curveTo({x0 + xr, y0}, {x0, y0 + yr - k * yr}, {x0 + xr - k * xr, y0});
    closePath();
}

void BezierPath::appendPath(const BezierPath& other) {
    // Replaying the elements through the public calls keeps the current point and subpath start
    // right. Line width, dash and winding rule are not taken over.
    for (const auto& e : other.elements_) {
        switch (e.type) {
            case PathElementType::MoveTo:
                moveTo(e.points[0]);
                break;
            case PathElementType::LineTo:
                lineTo(e.points[0]);
                break;
            case PathElementType::CurveTo:
                // Elements store the controls before the end point, while curveTo takes the end
                // point first.
                curveTo(e.points[2], e.points[0], e.points[1]);
                break;
            case PathElementType::ClosePath:
                closePath();
                break;
        }
    }
}

// An arc as cubic curves of at most a quarter turn each, from the current point (already at the
// arc's start).
void BezierPath::arc(Point c, double r, double start, double sweep) {
    // A sweep of three quarters of a turn gives 3 pieces. The small subtraction keeps a quarter
    // turn that rounding made slightly too long from being split into two.
    int pieces = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / (kPi / 2) - 1e-9)));
    double step = sweep / pieces;
    // Length of the control arms in radii; a quarter turn gives 4/3 · tan(π/8) ≈ 0.5523, the same
    // constant the ovals use. A negative sweep makes k negative, which turns the arms round for
    // the clockwise direction.
    double k = 4.0 / 3.0 * std::tan(step / 4);
    double a = start;
    for (int i = 0; i < pieces; ++i) {
        double b = a + step;
        Point p0{c.x + r * std::cos(a), c.y + r * std::sin(a)};
        Point p3{c.x + r * std::cos(b), c.y + r * std::sin(b)};
        Point c1{p0.x - k * r * std::sin(a), p0.y + k * r * std::cos(a)};
        Point c2{p3.x + k * r * std::sin(b), p3.y - k * r * std::cos(b)};
        curveTo(p3, c1, c2);
        a = b;
    }
}

void BezierPath::appendArcWithCenter(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
    if (!finite(center) || !std::isfinite(radius) || !std::isfinite(startAngle) || !std::isfinite(endAngle)) return;
    radius = std::abs(radius);
    // The sweep is brought to the sign of the direction asked for. From 350 to 10 degrees
    // counter-clockwise, -340 becomes 20; from 10 to 350 clockwise, 340 becomes -20. A difference
    // of exactly one turn in the right direction stays a full circle, and equal angles give no
    // arc.
    double sweep = endAngle - startAngle;
    if (!clockwise) {
        while (sweep < 0) sweep += 360;
        if (sweep > 360) sweep = std::fmod(sweep, 360);
    } else {
        while (sweep > 0) sweep -= 360;
        if (sweep < -360) sweep = std::fmod(sweep, 360);
    }
    double a = startAngle * kPi / 180;
    Point start{center.x + radius * std::cos(a), center.y + radius * std::sin(a)};
    if (!hasCurrent_)
        moveTo(start);
    else if (!samePoint(current_, start))
        lineTo(start);
    if (sweep != 0 && radius > 0) arc(center, radius, a, sweep * kPi / 180);
}

void BezierPath::appendArcFromPoint(Point p1, Point p2, double radius) {
    if (!finite(p1) || !finite(p2)) return;
    if (!hasCurrent_) {
        moveTo(p1);
        return;
    }
    Point p0 = current_;
    // Both legs are taken as vectors pointing away from the corner p1.
    double ux = p0.x - p1.x, uy = p0.y - p1.y, vx = p2.x - p1.x, vy = p2.y - p1.y;
    double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
    double cross = ux * vy - uy * vx;
    // The cross product is measured against the leg lengths, so the test for legs on one line
    // depends on their angle and not on the scale of the drawing.
    if (!std::isfinite(radius) || radius <= 0 || lu < 1e-12 || lv < 1e-12 || std::abs(cross) <= 1e-12 * lu * lv) {
        lineTo(p1);
        return;
    }
    ux /= lu, uy /= lu, vx /= lv, vy /= lv;
    double theta = std::acos(std::clamp(ux * vx + uy * vy, -1.0, 1.0));  // angle between the legs
    // The radius and half the corner angle fix the distances along a leg (d) and along the
    // bisector (h). A right angle with radius 5 gives d = 5 and h ≈ 7.07.
    double d = radius / std::tan(theta / 2);                             // corner to tangent points
    Point t1{p1.x + ux * d, p1.y + uy * d}, t2{p1.x + vx * d, p1.y + vy * d};
    // The sum of the two unit vectors points along the bisector, where the centre lies. It is not
    // zero, because opposite legs were turned away above.
    double bx = ux + vx, by = uy + vy, lb = std::hypot(bx, by);
    double h = radius / std::sin(theta / 2);
    Point c{p1.x + bx / lb * h, p1.y + by / lb * h};
    if (!samePoint(current_, t1)) lineTo(t1);
    double a1 = std::atan2(t1.y - c.y, t1.x - c.x), a2 = std::atan2(t2.y - c.y, t2.x - c.x);
    // The arc must take the short way round between the tangent points. Angles of 170 and -170
    // degrees differ by -340, which becomes 20.
    double sweep = a2 - a1;
    while (sweep > kPi) sweep -= 2 * kPi;
    while (sweep < -kPi) sweep += 2 * kPi;
    arc(c, radius, a1, sweep);
}

Rect BezierPath::controlPointBounds() const {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    bool any = false;
    for (const auto& e : elements_) {
        // ClosePath has no points of its own, so its unused slots must not stretch the box.
        int n = e.type == PathElementType::CurveTo ? 3 : e.type == PathElementType::ClosePath ? 0 : 1;
        for (int i = 0; i < n; ++i) {
            any = true;
            x0 = std::min(x0, e.points[i].x), y0 = std::min(y0, e.points[i].y);
            x1 = std::max(x1, e.points[i].x), y1 = std::max(y1, e.points[i].y);
        }
    }
    // Without any point the limits are still infinite, so an empty rectangle is returned instead.
    return any ? Rect{{x0, y0}, {x1 - x0, y1 - y0}} : Rect{};
}

namespace {
// Calls visit for each point of the outline, with true only where a subpath starts. A curve's
// start was already visited as the end of the element before it, so sampling begins at t = 1/16
// and ends on the end point at t = 1.
template <class F>
void flatten(const std::vector<PathElement>& elements, F&& visit) {
    Point cur, start;
    for (const auto& e : elements) {
        switch (e.type) {
            case PathElementType::MoveTo:
                cur = start = e.points[0];
                visit(cur, true);
                break;
            case PathElementType::LineTo:
                cur = e.points[0];
                visit(cur, false);
                break;
            case PathElementType::CurveTo:
                for (int i = 1; i <= 16; ++i) {
                    double t = i / 16.0, s = 1 - t;
                    Point p{s * s * s * cur.x + 3 * s * s * t * e.points[0].x + 3 * s * t * t * e.points[1].x +
                                t * t * t * e.points[2].x,
                            s * s * s * cur.y + 3 * s * s * t * e.points[0].y + 3 * s * t * t * e.points[1].y +
                                t * t * t * e.points[2].y};
                    visit(p, false);
                }
                cur = e.points[2];
                break;
            case PathElementType::ClosePath:
                // Closing visits the start again, so the closing side is seen as an ordinary line.
                cur = start;
                visit(cur, false);
                break;
        }
    }
}
}  // namespace

// Taken over points on the curves, so control points lying off the outline do not widen it as they
// do in controlPointBounds.
Rect BezierPath::bounds() const {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    bool any = false;
    flatten(elements_, [&](Point p, bool) {
        any = true;
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    });
    return any ? Rect{{x0, y0}, {x1 - x0, y1 - y0}} : Rect{};
}

bool BezierPath::containsPoint(Point q) const {
    // Crossing number (even-odd) or winding number over the flattened outline.
    int winding = 0, crossings = 0;
    Point prev, start;
    bool have = false;
    auto edge = [&](Point a, Point b) {
        // Counts edges crossed by a ray going right from q. Treating a point level with q as below
        // makes a vertex shared by a rising and a falling edge count correctly, and it skips level
        // edges, so the division is never by zero.
        if ((a.y <= q.y) != (b.y <= q.y)) {
            double x = a.x + (q.y - a.y) / (b.y - a.y) * (b.x - a.x);
            if (x > q.x) {
                ++crossings;
                winding += b.y > a.y ? 1 : -1;
            }
        }
    };
    flatten(elements_, [&](Point p, bool isMove) {
        if (isMove) {
            // An open subpath is closed for the test before the next one begins, and the last one
            // after the loop. After a ClosePath both points are equal, and the extra edge crosses
            // nothing.
            if (have) edge(prev, start);
            start = p;
            have = true;
        } else {
            edge(prev, p);
        }
        prev = p;
    });
    if (have) edge(prev, start);
    // Two nested squares drawn in the same direction give a point inside both 2 crossings and a
    // winding of 2 or -2: outside by even-odd, inside by non-zero.
    return winding_ == WindingRule::EvenOdd ? (crossings % 2) == 1 : winding != 0;
}

void BezierPath::transform(double dx, double dy, double sx, double sy) {
    // Scaling comes before the shift: x = 10 with sx = 2 and dx = 3 becomes 23.
    auto t = [&](Point& p) { p = {p.x * sx + dx, p.y * sy + dy}; };
    for (auto& e : elements_)
        for (auto& p : e.points) t(p);
    // These two must move with the elements, or the next relative line or closePath would continue
    // from the old position.
    t(current_);
    t(subpathStart_);
}

}  // namespace appkit

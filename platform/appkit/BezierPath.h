#pragma once
// A path of straight lines and cubic curves, recorded element by element so that code and tests can
// read back exactly what was appended. Arcs are turned into cubic curves here (at most a quarter
// circle per curve), both the centre-and-angles form and the tangent form that rounds a corner.
#include <vector>

#include "platform/appkit/Geometry.h"

namespace appkit {

enum class PathElementType { MoveTo, LineTo, CurveTo, ClosePath };

struct PathElement {
    PathElementType type;
    // MoveTo/LineTo: points[0]; CurveTo: control 1, control 2, end; ClosePath: none.
    Point points[3];
};

enum class WindingRule { NonZero, EvenOdd };
enum class LineCapStyle { Butt, Round, Square };
enum class LineJoinStyle { Miter, Round, Bevel };

class BezierPath {
public:
    BezierPath() = default;
    static BezierPath rect(const Rect& r);
    static BezierPath ovalInRect(const Rect& r);
    static BezierPath roundedRect(const Rect& r, double xRadius, double yRadius);

    void moveTo(Point p);
    void lineTo(Point p);
    void curveTo(Point end, Point control1, Point control2);
    void closePath();
    void relativeLineTo(Point d);

    void appendRect(const Rect& r);
    void appendOvalInRect(const Rect& r);
    void appendRoundedRect(const Rect& r, double xRadius, double yRadius);
    void appendPath(const BezierPath& other);
    // An arc of the circle from startAngle to endAngle (degrees, counter-clockwise from the positive
    // x axis; clockwise reverses the direction). The arc's start is joined to the current point by
    // a line, or moved to when the path is empty.
    void appendArcWithCenter(Point center, double radius, double startAngle, double endAngle, bool clockwise = false);
    // Rounds the corner at p1 on the way from the current point to p2: a line towards p1 and an arc
    // of the radius tangent to both legs, ending on the second leg. A radius that is zero, negative
    // or not finite, legs of no length, or legs on one line give a plain line to p1. Without a
    // current point the path moves to p1.
    void appendArcFromPoint(Point p1, Point p2, double radius);

    const std::vector<PathElement>& elements() const { return elements_; }
    size_t elementCount() const { return elements_.size(); }
    bool isEmpty() const { return elements_.empty(); }
    // The last point reached; (0, 0) for an empty path.
    Point currentPoint() const { return current_; }
    bool hasCurrentPoint() const { return hasCurrent_; }
    // The smallest rectangle holding every point, control points included.
    Rect controlPointBounds() const;
    // The smallest rectangle holding the curves themselves.
    Rect bounds() const;
    // The path as a list of points with curves flattened to the given tolerance (for hit tests).
    bool containsPoint(Point p) const;
    void transform(double dx, double dy, double sx = 1, double sy = 1);

    double lineWidth() const { return lineWidth_; }
    void setLineWidth(double width) { lineWidth_ = width; }
    WindingRule windingRule() const { return winding_; }
    void setWindingRule(WindingRule rule) { winding_ = rule; }
    LineCapStyle lineCapStyle() const { return cap_; }
    void setLineCapStyle(LineCapStyle cap) { cap_ = cap; }
    LineJoinStyle lineJoinStyle() const { return join_; }
    void setLineJoinStyle(LineJoinStyle join) { join_ = join; }
    const std::vector<double>& lineDash() const { return dash_; }
    void setLineDash(std::vector<double> dash) { dash_ = std::move(dash); }

private:
    void arc(Point center, double radius, double startRadians, double sweepRadians);

    std::vector<PathElement> elements_;
    Point current_;
    Point subpathStart_;
    bool hasCurrent_ = false;
    double lineWidth_ = 1;
    WindingRule winding_ = WindingRule::NonZero;
    LineCapStyle cap_ = LineCapStyle::Butt;
    LineJoinStyle join_ = LineJoinStyle::Miter;
    std::vector<double> dash_;
};

}  // namespace appkit

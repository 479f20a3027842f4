#pragma once
// Extensions of the toolkit's views and paths used by the tagging controls, the tag bubble and the
// message list (the "FindSubview" view category and the "VTPlate" path category).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/View.h"

// ---- NSView(FindSubview) -------------------------------------------------------------------------

// "<NSButton 0x…> {{x, y}, {w, h}}": class name, address and frame.
std::string CVViewDescription(const appkit::View& view);
// The direct subviews of the class or a subclass, in order; nullopt (nil) when none match.
std::optional<std::vector<std::shared_ptr<appkit::View>>> cvSubViewsOfClass(const appkit::View& view, objc::Class cls);
// The index of the first direct subview of the class or a subclass; CVNotFound when none.
inline constexpr int64_t CVNotFound = INT64_MAX;
int64_t cvIndexOfFirstSubviewOfClass(const appkit::View& view, objc::Class cls);
// Moves the focus back to the previous view of the key-view loop that takes it; answers that view,
// or null (focus unchanged) when no other view does. Each view is visited once, the view itself
// never, so a loop of hidden views ends.
std::shared_ptr<appkit::View> findPreviousKeyView(appkit::View& view);
// Between the view and the screen; a view in no window answers zeros.
appkit::Point CVconvertPointToScreen(const appkit::View& view, appkit::Point point);
appkit::Point CVconvertPointFromScreen(const appkit::View& view, appkit::Point point);
appkit::Rect CVconvertRectToScreen(const appkit::View& view, const appkit::Rect& rect);

// ---- NSBezierPath(VTPlate) -------------------------------------------------------------------------
// Rounded rectangles are drawn half a point left of and below the rectangle, starting at the middle
// of the bottom edge and running counter-clockwise; a corner with radius 0 is square.

void appendBezierPathForRoundedRect(appkit::BezierPath& path, const appkit::Rect& rect, int64_t radius);
void appendBezierPathForRoundedRect(appkit::BezierPath& path, const appkit::Rect& rect, double topLeftRadius,
                                    double topRightRadius, double bottomRadius, double bottomLeftRadius);
void appendBezierPathForRoundedRect(appkit::BezierPath& path, const appkit::Rect& rect, int64_t radius, bool top,
                                    bool bottom);
// A rectangle with half-circle ends (nothing when the width or height is 0).
void appendBezierPathWithPlateInRect(appkit::BezierPath& path, const appkit::Rect& rect);

appkit::BezierPath bezierPathForRoundedRect(const appkit::Rect& rect, int64_t radius);
appkit::BezierPath bezierPathForRoundedRect(const appkit::Rect& rect, double topLeftRadius, double topRightRadius,
                                            double bottomRadius, double bottomLeftRadius);
appkit::BezierPath bezierPathForRoundedRect(const appkit::Rect& rect, int64_t radius, bool roundTop, bool roundBottom);

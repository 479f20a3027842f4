#pragma once
// A tracking area: a rectangle of a view (in its coordinates) whose owner is sent mouseEntered:
// and mouseExited: as the pointer crosses its edge, with its options kept as given. A view keeps
// its areas (View::addTrackingArea) also while it moves between windows. And the pushed cursors:
// an owner that shows a cursor while the pointer is over its area pushes it on entering and pops
// it on leaving. Main thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/View.h"

namespace appkit {

class Responder;

inline constexpr uint64_t TrackingMouseEnteredAndExited = 0x01;
inline constexpr uint64_t TrackingMouseMoved = 0x02;
inline constexpr uint64_t TrackingCursorUpdate = 0x04;
inline constexpr uint64_t TrackingActiveWhenFirstResponder = 0x10;
inline constexpr uint64_t TrackingActiveInKeyWindow = 0x20;
inline constexpr uint64_t TrackingActiveInActiveApp = 0x40;
inline constexpr uint64_t TrackingActiveAlways = 0x80;
inline constexpr uint64_t TrackingAssumeInside = 0x100;
inline constexpr uint64_t TrackingInVisibleRect = 0x200;
inline constexpr uint64_t TrackingEnabledDuringMouseDrag = 0x400;

class TrackingArea {
public:
    // The owner is not retained.
    static std::shared_ptr<TrackingArea> make(Rect rect, uint64_t options, Responder* owner);
    const Rect& rect() const { return rect_; }
    uint64_t options() const { return options_; }
    Responder* owner() const;
    // The number that entered and exited events carry while the area is on a view (0 when not).
    int64_t trackingNumber() const { return tag_; }

private:
    friend class View;
    Rect rect_;
    uint64_t options_ = 0;
    std::weak_ptr<objc::Object> owner_;
    int64_t tag_ = 0;  // the view's tracking rectangle while the area is on a view
};

// The cursor stack: push shows the cursor, pop goes back to the one shown before.
void pushCursor(Cursor cursor);
void popCursor();
// The cursor on top of the stack; Arrow when nothing is pushed.
Cursor currentPushedCursor();
size_t pushedCursorCount();

}  // namespace appkit

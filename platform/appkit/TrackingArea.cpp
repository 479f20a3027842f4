/*
 * Creates tracking areas that refer weakly to their owner, and keeps one cursor stack shared by
 * all callers, without locking.
 */
#include "platform/appkit/TrackingArea.h"

#include "platform/appkit/Responder.h"

namespace appkit {

std::shared_ptr<TrackingArea> TrackingArea::make(Rect rect, uint64_t options, Responder* owner) {
    auto area = std::make_shared<TrackingArea>();
    area->rect_ = rect;
    area->options_ = options;
    if (owner) area->owner_ = owner->weak_from_this();
    return area;
}

// The lock ends on return, so the pointer does not keep the owner alive; it is null once the owner
// is gone.
Responder* TrackingArea::owner() const { return dynamic_cast<Responder*>(owner_.lock().get()); }

namespace {
std::vector<Cursor>& cursorStack() {
    static std::vector<Cursor> stack;
    return stack;
}
}  // namespace

void pushCursor(Cursor cursor) { cursorStack().push_back(cursor); }

void popCursor() {
    if (!cursorStack().empty()) cursorStack().pop_back();
}

Cursor currentPushedCursor() { return cursorStack().empty() ? Cursor::Arrow : cursorStack().back(); }

size_t pushedCursorCount() { return cursorStack().size(); }

}  // namespace appkit

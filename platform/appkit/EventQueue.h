#pragma once
// The application's queue of events not yet sent, for views that track the mouse in a loop of
// their own (a press that follows the pointer until the button goes up). Headless, nobody moves a
// mouse: a driver or a test posts the events such a loop will take, then sends the press. A loop
// that finds the queue dry has seen all the person did. Main thread.
#include <cstdint>
#include <memory>

#include "platform/appkit/Event.h"

namespace appkit {

class Window;

// Appends the event (or puts it first).
void postEvent(std::shared_ptr<Event> event, bool atStart = false);
// Takes the first queued event whose type is in the mask and whose window is the given one (any
// window for null); null when none is queued.
std::shared_ptr<Event> nextEventMatchingMask(uint64_t mask, const Window* window = nullptr);
// Drops every queued event of the mask that was queued before `before` (all of them for null).
void discardEventsMatchingMask(uint64_t mask, const Event* before = nullptr);
// Takes that very event out of the queue; false when it is not queued (a loop took it).
bool removeQueuedEvent(const Event* event);
size_t queuedEventCount();
void resetEventQueueForTesting();

}  // namespace appkit

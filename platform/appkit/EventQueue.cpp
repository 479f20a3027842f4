/*
 * Keeps the process's waiting events in one deque, oldest first unless an event is posted at the
 * start. Taking, discarding and removing all work on it in place, by type mask or by event
 * identity. There is no lock, so callers must stay on one thread.
 */
#include "platform/appkit/EventQueue.h"

#include <algorithm>
#include <deque>

#include "platform/appkit/Window.h"

namespace appkit {

namespace {
std::deque<std::shared_ptr<Event>>& queue() {
    static std::deque<std::shared_ptr<Event>> events;
    return events;
}
bool inMask(uint64_t mask, const Event& event) { return (mask & (uint64_t{1} << static_cast<int>(event.type()))) != 0; }
}  // namespace

void postEvent(std::shared_ptr<Event> event, bool atStart) {
    if (!event) return;
    if (atStart)
        queue().push_front(std::move(event));
    else
        queue().push_back(std::move(event));
}

std::shared_ptr<Event> nextEventMatchingMask(uint64_t mask, const Window* window) {
    auto& q = queue();
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (!inMask(mask, **it)) continue;
        // An event without a window, or whose window is gone, is skipped when a window is asked
        // for.
        if (window && (*it)->window().get() != window) continue;
        auto event = *it;
        q.erase(it);
        return event;
    }
    return nullptr;
}

void discardEventsMatchingMask(uint64_t mask, const Event* before) {
    auto& q = queue();
    // The event `before` itself stays. If it is not queued, the range runs to the end and matching
    // events are dropped throughout.
    auto end = before ? std::find_if(q.begin(), q.end(), [&](const auto& e) { return e.get() == before; }) : q.end();
    q.erase(std::remove_if(q.begin(), end, [&](const auto& e) { return inMask(mask, *e); }), end);
}

bool removeQueuedEvent(const Event* event) {
    auto& q = queue();
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& e) { return e.get() == event; });
    if (it == q.end()) return false;
    q.erase(it);
    return true;
}

size_t queuedEventCount() { return queue().size(); }

void resetEventQueueForTesting() { queue().clear(); }

}  // namespace appkit

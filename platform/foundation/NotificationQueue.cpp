/*
 * Collects notifications under a lock and posts them in queued order from one flush on the main
 * run loop. The first to wait schedules that flush; later ones join its batch unless they match
 * one already waiting.
 */
#include "platform/foundation/NotificationQueue.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/RunLoop.h"

namespace ns {

NotificationQueue& NotificationQueue::defaultQueue() {
    // Never deleted, so the raw this held by a scheduled flush stays valid.
    static NotificationQueue* queue = new NotificationQueue(NotificationCenter::defaultCenter());
    return *queue;
}

NotificationQueue::NotificationQueue(NotificationCenter& center) : center_(center) {}

// Bits combine as "and": mask 3 needs equal names and equal objects.
bool NotificationQueue::matches(const Notification& a, const Notification& b, unsigned coalescing) {
    if (coalescing == CoalescingNone) return false;
    if ((coalescing & CoalescingOnName) && a.name != b.name) return false;
    if ((coalescing & CoalescingOnSender) && !(a.object == b.object)) return false;
    return true;
}

void NotificationQueue::enqueue(const Notification& note, PostingStyle style, unsigned coalescing) {
    if (style == PostNow) {
        dequeueMatching(note, coalescing);
        center_.post(note);
        return;
    }
    bool schedule = false;
    {
        std::lock_guard guard(lock_);
        const bool waiting = std::any_of(waiting_.begin(), waiting_.end(),
                                         [&](const Notification& w) { return matches(w, note, coalescing); });
        if (waiting) return;
        waiting_.push_back(note);
        // The exchange yields the old flag, so only the first enqueue since the last flush
        // schedules.
        schedule = !std::exchange(flushScheduled_, true);
    }
    if (schedule) RunLoop::main().performOnNextTurn([this] { flush(); });
}

void NotificationQueue::dequeueMatching(const Notification& note, unsigned coalescing) {
    std::lock_guard guard(lock_);
    std::erase_if(waiting_, [&](const Notification& w) { return matches(w, note, coalescing); });
}

void NotificationQueue::flush() {
    std::vector<Notification> due;
    {
        std::lock_guard guard(lock_);
        // Emptying the list and flag before posting unlocked lets an observer enqueue again
        // without deadlock; that starts a new batch.
        due.swap(waiting_);
        flushScheduled_ = false;
    }
    for (const Notification& note : due) center_.post(note);
}

}  // namespace ns

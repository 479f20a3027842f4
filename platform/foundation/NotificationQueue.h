#pragma once
// A notification queue of the main run loop: notifications enqueued with the when-idle style are
// posted on the default centre once the main loop has finished the turn in which they were queued
// (when it would next wait for input). A notification coalesced on the name replaces nothing and
// is dropped while one of that name is still waiting, so several stores finishing in one turn
// produce one notice. Thread safe; posting always happens on the main thread.
#include <mutex>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

namespace ns {

class NotificationQueue {
public:
    enum PostingStyle { PostWhenIdle = 1, PostASAP = 2, PostNow = 3 };
    enum Coalescing : unsigned { CoalescingNone = 0, CoalescingOnName = 1, CoalescingOnSender = 2 };

    // The queue of the main thread, posting on NotificationCenter::defaultCenter().
    static NotificationQueue& defaultQueue();

    explicit NotificationQueue(NotificationCenter& center);

    // PostNow posts at once on the calling thread; the other styles post on the main run loop's
    // next turn.
    void enqueue(const Notification& note, PostingStyle style, unsigned coalescing = CoalescingOnName);
    // Drops waiting notifications that match note by the given mask.
    void dequeueMatching(const Notification& note, unsigned coalescing);

private:
    void flush();
    static bool matches(const Notification& a, const Notification& b, unsigned coalescing);

    NotificationCenter& center_;
    std::mutex lock_;
    std::vector<Notification> waiting_;
    bool flushScheduled_ = false;
};

}  // namespace ns

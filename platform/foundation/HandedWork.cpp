/*
 * Keeps one process-wide queue that threads fill and the main thread empties. Handing over stores
 * the work, wakes the condition the main thread is registered as waiting on, if there is one, and
 * asks the run loop for a turn. Whichever gets there first drains the queue, and the later one
 * finds it empty and does nothing.
 */
#include "platform/foundation/HandedWork.h"

#include <atomic>
#include <deque>
#include <utility>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UncaughtException.h"

namespace ns {

namespace {

struct HandedToMain {
    std::mutex lock;
    std::deque<std::function<void()>> work;
    // Copy of work.size(), stored under lock but read without it, so a wait's predicate can ask
    // while holding its own lock.
    std::atomic<size_t> count{0};
    std::mutex waitLock;                          // taken after a waiter's own lock, never before
    std::condition_variable* mainWait = nullptr;  // under waitLock
};

HandedToMain& handedToMain() {
    static auto* handed = new HandedToMain();  // never freed: threads may hand work on during exit
    return *handed;
}

}  // namespace

void handToMainThread(std::function<void()> work) {
    // An empty function would throw when called.
    if (!work) return;
    HandedToMain& handed = handedToMain();
    {
        std::lock_guard guard(handed.lock);
        handed.work.push_back(std::move(work));
        handed.count.store(handed.work.size());
    }
    {
        // Held while it notifies: the waiter lets go of its condition under this lock too.
        std::lock_guard guard(handed.waitLock);
        if (handed.mainWait) handed.mainWait->notify_all();
    }
    RunLoop::main().performOnNextTurn([] { runWorkHandedToMainThread(); });
}

namespace handedwork {

std::condition_variable* swapMainWait(std::condition_variable* cv) {
    HandedToMain& handed = handedToMain();
    std::lock_guard guard(handed.waitLock);
    // The caller puts the returned condition back when its wait ends; null means no outer wait.
    return std::exchange(handed.mainWait, cv);
}

}  // namespace handedwork

bool runWorkHandedToMainThread() {
    if (!Thread::isMainThread()) return false;
    HandedToMain& handed = handedToMain();
    bool ran = false;
    while (true) {
        // Declared outside the locked block, so the work runs and is destroyed with the lock free
        // and may itself hand on more.
        std::function<void()> next;
        {
            std::lock_guard guard(handed.lock);
            // Looked at afresh each round: if A hands on B while running, this same call runs B
            // too.
            if (handed.work.empty()) return ran;
            next = std::move(handed.work.front());
            handed.work.pop_front();
            handed.count.store(handed.work.size());
        }
        try {
            next();
        } catch (...) {
            // One piece that throws is logged and still counts as run; those behind it go on.
            logUncaughtException("work handed to the main thread");
        }
        ran = true;
    }
}

bool workIsHandedToMainThread() { return handedToMain().count.load() > 0; }

}  // namespace ns

#pragma once
// Work that a thread the system refused leaves to the main thread, and the waits that let it run.
//
// A queue whose worker cannot start (the process's limit on threads) hands its blocks to the main
// thread rather than to the caller, who may hold what they need. The main thread runs them at its
// run loop's next turn; but a main thread that waits, for that very work or for a thread that waits
// on it, turns no loop. So every wait that may run on the main thread for work handed to another
// thread goes through waitForWork(): on the main thread it runs the handed work while it waits,
// and the wait ends once the work has.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>

#include "platform/foundation/Thread.h"

namespace ns {

// Queues work for the main thread: it runs at the main run loop's next turn, or earlier inside a
// wait of the main thread (whichever comes first; once). Thread safe.
void handToMainThread(std::function<void()> work);
// On the main thread: runs the work handed to it so far and what that work hands on; answers
// whether any ran. Elsewhere it does nothing.
bool runWorkHandedToMainThread();
// Whether work handed to the main thread waits to run there (cheap; any thread).
bool workIsHandedToMainThread();

namespace handedwork {
// How often a waiting main thread looks again for work handed to it: work handed on wakes the
// wait, but may come between the wait's last look and its sleep.
inline constexpr std::chrono::milliseconds kLookAgain{20};

// Makes cv the condition the main thread waits on now, which handToMainThread() wakes; answers the
// one before (nested waits). Main thread only.
std::condition_variable* swapMainWait(std::condition_variable* cv);

struct MainWaitScope {
    explicit MainWaitScope(std::condition_variable& cv) : before(swapMainWait(&cv)) {}
    ~MainWaitScope() { swapMainWait(before); }
    MainWaitScope(const MainWaitScope&) = delete;
    MainWaitScope& operator=(const MainWaitScope&) = delete;
    std::condition_variable* before;
};

// A condition of any lock (a recursive mutex's) is not one handToMainThread() wakes: that wait
// finds handed work when it looks again, every kLookAgain.
template <class Lock, class Condition, class Pred>
bool waitOnMain(Lock& lock, Condition& cv, std::chrono::steady_clock::time_point deadline, bool bounded, Pred& done) {
    std::optional<MainWaitScope> scope;
    if constexpr (std::is_same_v<Condition, std::condition_variable>) scope.emplace(cv);
    while (!done()) {
        if (workIsHandedToMainThread()) {
            lock.unlock();
            runWorkHandedToMainThread();
            lock.lock();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (bounded && now >= deadline) return done();
        const auto next = now + kLookAgain;
        cv.wait_until(lock, bounded && deadline < next ? deadline : next,
                      [&] { return done() || workIsHandedToMainThread(); });
    }
    return true;
}
}  // namespace handedwork

// cv.wait(lock, done), where the work waited for runs on another thread. On the main thread, the
// work handed to it runs meanwhile (with the lock let go).
template <class Pred>
void waitForWork(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred done) {
    if (!Thread::isMainThread()) {
        cv.wait(lock, done);
        return;
    }
    handedwork::waitOnMain(lock, cv, {}, false, done);
}

// The same for a condition of any lock (a recursive mutex's).
template <class Lock, class Pred>
void waitForWork(Lock& lock, std::condition_variable_any& cv, Pred done) {
    if (!Thread::isMainThread()) {
        cv.wait(lock, done);
        return;
    }
    handedwork::waitOnMain(lock, cv, {}, false, done);
}
// The same for at most `seconds`; answers done().
template <class Lock, class Condition, class Pred>
bool waitForWork(Lock& lock, Condition& cv, double seconds, Pred done) {
    static_assert(std::is_same_v<Condition, std::condition_variable> ||
                  std::is_same_v<Condition, std::condition_variable_any>);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    if (!Thread::isMainThread()) return cv.wait_until(lock, deadline, done);
    return handedwork::waitOnMain(lock, cv, deadline, true, done);
}

// Waits until the future is ready (its value set or its promise broken), as future.wait().
template <class Future>
void waitForFuture(const Future& future) {
    if (!Thread::isMainThread()) {
        future.wait();
        return;
    }
    do runWorkHandedToMainThread();
    while (future.wait_for(handedwork::kLookAgain) != std::future_status::ready);
}

}  // namespace ns

#pragma once
// A flag that other threads can wait on: it is set once some work (a first load) has finished.
// Thread safe.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/HandedWork.h"

class CVCompletionFlag {
public:
    bool isSet() const { return set_.load(); }
    // Setting it wakes the waiters and runs, on the setting thread, the actions that wait for it.
    void set(bool done = true) {
        std::vector<std::function<void()>> actions;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            set_.store(done);
            if (done) actions.swap(actions_);
        }
        if (done) changed_.notify_all();
        for (auto& action : actions) action();
    }
    // Runs the action once the flag is set: now, on this thread, when it already is.
    void whenSet(std::function<void()> action) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!set_.load()) {
                actions_.push_back(std::move(action));
                return;
            }
        }
        action();
    }
    // Waits (real time, bounded) until it is set; answers whether it is.
    bool waitFor(double timeoutSeconds) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return ns::waitForWork(lock, changed_, timeoutSeconds, [this] { return set_.load(); });
    }

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::function<void()>> actions_;  // guarded by mutex_
};

#pragma once
// A flag that other threads can wait on: it is set once some work (a first load) has finished.
// Thread safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class CVCompletionFlag {
public:
    bool isSet() const { return set_.load(); }
    // Setting it wakes the waiters.
    void set(bool done = true) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            set_.store(done);
        }
        if (done) changed_.notify_all();
    }
    // Waits (real time, bounded) until it is set; answers whether it is.
    bool waitFor(double timeoutSeconds) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [this] { return set_.load(); });
    }

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

#pragma once
// Test threads and held work that cannot outlive a failed assertion. A fatal assertion returns from
// the test at once: a joinable std::thread destroyed then aborts the whole program, and work held
// at a gate nobody opens hangs the fixture's tear-down.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace cvtest {

// A gate work waits at until the test opens it. The test's own gate opens when it goes, however
// the test ends; copies (handed to queued work) share it and only wait.
class Gate {
public:
    Gate() : state_(std::make_shared<State>()), owner_(true) {}
    Gate(const Gate& other) : state_(other.state_), owner_(false) {}
    Gate& operator=(const Gate&) = delete;
    ~Gate() {
        if (owner_) open();
    }

    void open() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [this] { return state_->open; });
    }
    // The same for at most `seconds`; answers whether it opened. The test's own waits take this
    // form, so that a gate never opened fails the test instead of hanging it.
    bool waitFor(double seconds) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return state_->open; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<State> state_;
    bool owner_;
};

// A thread joined when it goes, after `release` (which must be safe to call twice) let it end.
class JoinedThread {
public:
    template <class Fn>
    explicit JoinedThread(Fn&& fn, std::function<void()> release = {})
        : release_(std::move(release)), thread_(std::forward<Fn>(fn)) {}
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() { join(); }

    void join() {
        if (!thread_.joinable()) return;
        if (release_) release_();
        thread_.join();
    }

private:
    std::function<void()> release_;
    std::thread thread_;
};

}  // namespace cvtest

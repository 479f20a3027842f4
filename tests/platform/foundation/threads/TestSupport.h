#pragma once
// Helpers shared by the concurrency tests: a latch to hold work at a known point and a fresh HOME
// per test.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/TestHome.h"

namespace cvtest {

// Generous: only a broken implementation ever reaches it.
constexpr double kBound = 20.0;

class Latch {
public:
    void open() {
        // Notify under the lock: the waiter may destroy the latch as soon as it sees it open.
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns false if the latch stayed shut for the bound.
    bool wait() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::duration<double>(kBound), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Points HOME at a new temporary folder for the life of the object.
class TempHome : public TestHome {
public:
    TempHome() : TestHome("cv-threads-") {}
};

}  // namespace cvtest

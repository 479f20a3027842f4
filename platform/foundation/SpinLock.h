#pragma once
// ns::SpinLock — a lock for a few instructions' worth of work, such as copying one field of an
// object whose accessors are atomic: taking and releasing it is one atomic exchange and one store,
// where a mutex costs two calls into the C library. A waiter yields its time slice while it spins,
// so a holder preempted mid-copy still gets to finish. Meets BasicLockable (std::lock_guard).
#include <atomic>
#include <thread>

namespace ns {

class SpinLock {
public:
    void lock() noexcept {
        while (flag_.exchange(true, std::memory_order_acquire))
            while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    bool try_lock() noexcept { return !flag_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

}  // namespace ns

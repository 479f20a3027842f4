#include "platform/mail/IdleWaiters.h"

#include <mutex>
#include <utility>
#include <vector>

namespace mail {

namespace {

std::mutex gLock;
std::vector<std::pair<std::string, std::function<void()>>> gWaiters;

}  // namespace

void setIdleWaiter(const std::string& name, std::function<void()> waiter) {
    std::lock_guard guard(gLock);
    for (auto& [existing, fn] : gWaiters)
        if (existing == name) {
            fn = std::move(waiter);
            return;
        }
    gWaiters.emplace_back(name, std::move(waiter));
}

void runIdleWaiters() {
    decltype(gWaiters) waiters;
    {
        std::lock_guard guard(gLock);
        waiters = gWaiters;
    }
    // Outside the lock: a waiter may take long, and its work may add a waiter.
    for (const auto& [name, waiter] : waiters)
        if (waiter) waiter();
}

}  // namespace mail

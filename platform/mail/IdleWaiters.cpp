#include "platform/mail/IdleWaiters.h"

#include <mutex>
#include <utility>
#include <vector>

namespace mail {

namespace {

using Waiters = std::vector<std::pair<std::string, std::function<void()>>>;

std::mutex gLock;
Waiters gWaiters;
Waiters gCommitWaiters;

void setWaiter(Waiters& waiters, const std::string& name, std::function<void()> waiter) {
    std::lock_guard guard(gLock);
    for (auto& [existing, fn] : waiters)
        if (existing == name) {
            fn = std::move(waiter);
            return;
        }
    waiters.emplace_back(name, std::move(waiter));
}

void runWaiters(const Waiters& from) {
    Waiters waiters;
    {
        std::lock_guard guard(gLock);
        waiters = from;
    }
    // Outside the lock: a waiter may take long, and its work may add a waiter.
    for (const auto& [name, waiter] : waiters)
        if (waiter) waiter();
}

}  // namespace

void setIdleWaiter(const std::string& name, std::function<void()> waiter) {
    setWaiter(gWaiters, name, std::move(waiter));
}

void runIdleWaiters() { runWaiters(gWaiters); }

void setCommitWaiter(const std::string& name, std::function<void()> waiter) {
    setWaiter(gCommitWaiters, name, std::move(waiter));
}

void runCommitWaiters() { runWaiters(gCommitWaiters); }

}  // namespace mail

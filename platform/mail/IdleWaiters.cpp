#include "platform/mail/IdleWaiters.h"

#include <mutex>
#include <utility>
#include <vector>

namespace mail {

namespace {

using Waiters = std::vector<std::pair<std::string, std::function<void()>>>;

std::mutex gLock;
Waiters gWaiters;
Waiters gCommitHandOns;  // by name: a commit waiter's first half, or the whole of a one-part waiter
Waiters gCommitWaits;    // the same names, in the same order: the second half (empty for a one-part one)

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
    setCommitWaiter(name, std::move(waiter), nullptr);
}

void setCommitWaiter(const std::string& name, std::function<void()> handOn, std::function<void()> wait) {
    setWaiter(gCommitHandOns, name, std::move(handOn));
    setWaiter(gCommitWaits, name, std::move(wait));
}

void runCommitWaiters() {
    Waiters handOns, waits;
    {
        std::lock_guard guard(gLock);
        handOns = gCommitHandOns;
        waits = gCommitWaits;
    }
    for (size_t i = 0; i < handOns.size(); ++i) {
        if (handOns[i].second) handOns[i].second();
        if (i < waits.size() && waits[i].second) waits[i].second();
    }
}

std::function<void()> handOnCommits() {
    runWaiters(gCommitHandOns);
    Waiters waits;
    {
        std::lock_guard guard(gLock);
        waits = gCommitWaits;
    }
    return [waits = std::move(waits)] {
        for (const auto& [name, wait] : waits)
            if (wait) wait();
    };
}

}  // namespace mail

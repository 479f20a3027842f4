#include "platform/foundation/BackgroundWork.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ns {

namespace {

std::atomic<unsigned> gForks{0};

struct Entry {
    std::weak_ptr<const void> owner;
    std::string label;
    std::function<bool()> busy;
};

struct Registry {
    std::mutex m;
    std::vector<Entry> entries;
    size_t pruneAt = 64;  // entries of queues that went are dropped when the list grows past this
};

Registry& registry() {
    static auto* r = new Registry;  // never freed: queues may be made while the process exits
    return *r;
}

}  // namespace

void registerBackgroundQueue(const std::weak_ptr<const void>& owner, std::string label, std::function<bool()> busy) {
    Registry& r = registry();
    std::lock_guard l(r.m);
    if (r.entries.size() >= r.pruneAt) {
        std::erase_if(r.entries, [](const Entry& e) { return e.owner.expired(); });
        r.pruneAt = std::max<size_t>(64, 2 * r.entries.size());
    }
    r.entries.push_back(Entry{owner, std::move(label), std::move(busy)});
}

std::vector<std::string> busyBackgroundQueues() {
    std::vector<Entry> entries;
    {
        Registry& r = registry();
        std::lock_guard l(r.m);
        entries = r.entries;
    }
    // Asked outside the registry's lock: a queue's own lock is taken, and its blocks may make queues.
    std::vector<std::string> busy;
    for (const auto& e : entries)
        if (auto owner = e.owner.lock(); owner && e.busy()) busy.push_back(e.label);
    return busy;
}

unsigned forksSoFar() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return gForks.load(std::memory_order_relaxed);
}

}  // namespace ns

/*
 * Keeps one process-wide map from identifier to calendar store, and sorts mixed item lists by kind
 * before they are pushed. Registering, looking up, unregistering and the observer sweep take the
 * same recursive lock before they touch the map, which does not exist until the first
 * registration. pushUpdates stays outside the registry: it works on one store and reaches the
 * concrete class through the virtual push methods.
 */
#include "src/calendar/CVRemoteCalendarStore.h"

#include <mutex>

#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

// The class lock: recursive, since a store called during the observer sweep may look stores up.
std::recursive_mutex& registryLock() {
    // Allocated and never deleted, so code that runs during static destruction can still take the
    // lock.
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

// Made at the first registration and kept for the life of the process.
std::map<std::string, CVRemoteCalendarStoreRef>*& registry() {
    // The pointer goes out by reference so that registerIdentifier can fill it in. Callers must
    // hold the lock and allow for null.
    static std::map<std::string, CVRemoteCalendarStoreRef>* stores = nullptr;
    return stores;
}

}  // namespace

CVRemoteCalendarStoreRef CVRemoteCalendarStore::storeForIdentifier(const std::optional<std::string>& identifier) {
    if (!identifier) return nullptr;
    std::lock_guard g(registryLock());
    auto* stores = registry();
    if (!stores) return nullptr;
    auto found = stores->find(*identifier);
    // The shared pointer is copied before the guard lets go, so the caller's store stays alive
    // even if another thread unregisters it right away.
    return found == stores->end() ? nullptr : found->second;
}

void CVRemoteCalendarStore::registerIdentifier(const std::string& identifier, CVRemoteCalendarStoreRef store) {
    std::lock_guard g(registryLock());
    if (!registry()) registry() = new std::map<std::string, CVRemoteCalendarStoreRef>;
    (*registry())[identifier] = std::move(store);
}

bool CVRemoteCalendarStore::unregisterIdentifier(const std::string& identifier, const CVRemoteCalendarStore* store) {
    CVRemoteCalendarStoreRef removed;  // released after the lock: its destructor may wait on its queue
    {
        std::lock_guard g(registryLock());
        if (!registry() || !store) return false;
        auto found = registry()->find(identifier);
        // Compares the object itself, not just the identifier, so an old store going away cannot
        // remove its successor.
        if (found == registry()->end() || found->second.get() != store) return false;
        removed = std::move(found->second);
        registry()->erase(found);
    }
    return true;
}

void CVRemoteCalendarStore::removeCorvaneDataObserverFromAllRemoteCalendarStores(const CorvaneData* record) {
    std::lock_guard g(registryLock());
    if (!registry()) return;
    // A store called here must not unregister itself: erasing the current entry would invalidate
    // the iterator the loop stands on.
    for (const auto& [identifier, store] : *registry())
        if (store) store->removeCorvaneDataObserver(record);
}

CVRemoteCalendarStoreRef CVRemoteCalendarStore::defaultStore() {
    CVLogAlways("**** abstract Calendar Store -- cannot instantiate");
    return nullptr;
}

void CVRemoteCalendarStore::resetRegistryForTesting() {
    std::lock_guard g(registryLock());
    if (registry()) registry()->clear();
}

void CVRemoteCalendarStore::pushUpdates(const std::vector<std::shared_ptr<CVCalendarItem>>& items) {
    std::vector<std::shared_ptr<CVCalendarEvent>> events;
    std::vector<std::shared_ptr<CVCalendarTask>> tasks;
    for (const auto& item : items) {
        // A null item fails both casts and is dropped.
        if (auto event = std::dynamic_pointer_cast<CVCalendarEvent>(item)) {
            events.push_back(std::move(event));
        } else if (auto task = std::dynamic_pointer_cast<CVCalendarTask>(item)) {
            tasks.push_back(std::move(task));
        }
    }
    // For example, to-do A, event B, to-do C become one event push of [B], then one to-do push of
    // [A, C].
    if (!events.empty()) pushEventsUpdates(events);
    if (!tasks.empty()) pushTaskUpdates(tasks);
}

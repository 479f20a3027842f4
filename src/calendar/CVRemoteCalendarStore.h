#pragma once
// CVRemoteCalendarStore — the abstract calendar store, and at class level the registry of the
// concrete stores by identifier. Linked items name their store by identifier ("storeType") and
// find it here; the push queue hands each store the items queued for it.
//
// Every store operation has a default that does nothing (none, NO, an empty dictionary), so an
// item whose store lacks an operation still works. Stores stay registered for the life of the
// process; a later registration under the same identifier replaces the earlier store.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"

class CorvaneData;
class CVCalendarItem;
class CVCalendarTask;
class CVCalendarEvent;

class CVRemoteCalendarStore : public std::enable_shared_from_this<CVRemoteCalendarStore> {
public:
    CVRemoteCalendarStore() = default;
    virtual ~CVRemoteCalendarStore() = default;

    // ---- The registry (under one recursive lock) ----
    // The store registered under the identifier; none for none or an unknown identifier.
    static std::shared_ptr<CVRemoteCalendarStore> storeForIdentifier(const std::optional<std::string>& identifier);
    static void registerIdentifier(const std::string& identifier, std::shared_ptr<CVRemoteCalendarStore> store);
    // Removes the registration when it is still `store`'s (a later one under the same identifier
    // stays); answers whether it removed one.
    static bool unregisterIdentifier(const std::string& identifier, const CVRemoteCalendarStore* store);
    // Passes the record to every registered store's removeCorvaneDataObserver, holding the lock.
    static void removeCorvaneDataObserverFromAllRemoteCalendarStores(const CorvaneData* record);
    // The abstract class has no shared store: it logs "**** abstract Calendar Store -- cannot
    // instantiate" and answers none. Concrete stores hide it with their shared instance.
    static std::shared_ptr<CVRemoteCalendarStore> defaultStore();
    // The identifier the class gives its stores: none for the abstract class.
    static std::optional<std::string> classStoreIdentifier() { return std::nullopt; }
    // Tests: forgets every registered store.
    static void resetRegistryForTesting();

    // ---- Instance operations with their defaults ----
    // The identifier of the store's class (a concrete store overrides it with its class's).
    virtual std::optional<std::string> storeIdentifier() const { return classStoreIdentifier(); }
    virtual std::string displayName() const { return "CVRemoteCalendarStore displayName"; }
    virtual void addCorvaneDataObserver(const CorvaneData*) {}
    virtual void removeCorvaneDataObserver(const CorvaneData*) {}
    virtual std::optional<std::string> defaultTaskCalendarIdentifier() const { return std::nullopt; }
    virtual std::optional<std::string> defaultEventCalendarIdentifier() const { return std::nullopt; }
    virtual std::optional<std::string> titleForCalendarWithIdentifier(const std::optional<std::string>&) const {
        return std::nullopt;
    }
    // A calendar's swatch and swatched title are drawn from its colour and title (src/calendar/ui).
    virtual std::optional<ns::Color> colorForCalendarWithIdentifier(const std::optional<std::string>&) const {
        return std::nullopt;
    }
    virtual void viewItemExternally(const std::shared_ptr<CVCalendarItem>&) {}
    virtual bool itemExistsForIdentifier(const std::string&) { return false; }
    // The store's own objects for an item identifier.
    virtual std::shared_ptr<void> remoteEventForIdentifier(const std::string&) { return nullptr; }
    virtual std::shared_ptr<void> remoteTaskForIdentifier(const std::string&) { return nullptr; }
    virtual std::shared_ptr<void> remoteItemForIdentifier(const std::string&) { return nullptr; }
    virtual void pushTaskUpdates(const std::vector<std::shared_ptr<CVCalendarTask>>&) {}
    virtual void pushEventsUpdates(const std::vector<std::shared_ptr<CVCalendarEvent>>&) {}
    virtual std::shared_ptr<void> fetchTaskUpdatesForCorvaneData(const std::shared_ptr<CorvaneData>&) {
        return nullptr;
    }
    virtual std::shared_ptr<void> fetchEventUpdatesForCorvaneData(const std::shared_ptr<CorvaneData>&) {
        return nullptr;
    }
    virtual void deleteTasks(const std::vector<std::shared_ptr<CVCalendarTask>>&) {}
    virtual void deleteEvents(const std::vector<std::shared_ptr<CVCalendarEvent>>&) {}
    virtual ns::Dictionary taskCalendarsByGroup() const { return {}; }
    virtual ns::Dictionary eventCalendarsByGroup() const { return {}; }

    // Splits the items into events and to-dos (others dropped), each in the given order, and pushes
    // the events first, then the to-dos; an empty group is not pushed.
    void pushUpdates(const std::vector<std::shared_ptr<CVCalendarItem>>& items);
};

using CVRemoteCalendarStoreRef = std::shared_ptr<CVRemoteCalendarStore>;

/*
 * Connects the tag data and database service tables to the calendar classes. One CalendarModel
 * object fills two table members: records ask it to build to-dos and events, and the update queue
 * asks it which store an item belongs to and hands it each store's group. Items travel as the
 * shared interface type and are cast back to CVCalendarItem here. Install keeps the tables' former
 * contents in two globals under one lock, and uninstall puts them back.
 */
#include "src/calendar/CVCalendarModel.h"

#include <mutex>
#include <optional>
#include <utility>

#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "src/database/CVDatabaseServices.h"
#include "src/tagdata/CVSaveRoad.h"

namespace {

class CalendarModel : public CVCalendarModelInterface, public CVCalendarSaveRoadInterface {
public:
    CVCalendarItemRef makeTask(const ns::Dictionary& dictionary) override {
        return CVCalendarTask::taskWithCorvaneDictionaryRepresentation(dictionary);
    }
    CVCalendarItemRef makeEvent(const ns::Dictionary& dictionary) override {
        return CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(dictionary);
    }
    void removeCorvaneDataObserverFromAllRemoteCalendarStores(const CorvaneData* record) override {
        CVRemoteCalendarStore::removeCorvaneDataObserverFromAllRemoteCalendarStores(record);
    }
    std::optional<std::string> storeIdentifier(const CVCalendarItemRef& item) override {
        auto linked = std::dynamic_pointer_cast<CVCalendarItem>(item);
        // An item that is no CVCalendarItem and one whose store is not found both read as having
        // no store identifier.
        auto store = linked ? linked->remoteStore() : nullptr;
        return store ? store->storeIdentifier() : std::nullopt;
    }
    void pushUpdates(const std::string& storeIdentifier, const CVCalendarItemList& items) override {
        auto store = CVRemoteCalendarStore::storeForIdentifier(storeIdentifier);
        // With no store registered under the identifier the items are left untouched, so their
        // remote status stays as it was.
        if (!store) return;
        std::vector<std::shared_ptr<CVCalendarItem>> linked;
        for (const auto& item : items)
            if (auto l = std::dynamic_pointer_cast<CVCalendarItem>(item)) linked.push_back(std::move(l));
        store->pushUpdates(linked);
    }
};

std::mutex gInstallLock;
std::optional<CVTagDataServices> gBefore;
std::optional<CVDatabaseServices> gDatabaseBefore;

}  // namespace

void CVInstallCalendarModel() {
    std::lock_guard g(gInstallLock);
    auto model = std::make_shared<CalendarModel>();
    auto before = CVTagDataServicesSlot().update([&](CVTagDataServices& services) {
        services.calendarModel = model;
        services.calendarSaveRoad = model;
    });
    gBefore = std::move(before);
    gDatabaseBefore = CVDatabaseServicesSlot().update([](CVDatabaseServices& services) {
        // The store is fetched when the rescan runs, so installing the model does not by itself
        // create the store or ask for calendar access.
        services.calendarRescan = [] { CVEventKitCalendarStore::defaultStore()->rescanCalendarItemLinks(); };
    });
}

void CVUninstallCalendarModel() {
    std::lock_guard g(gInstallLock);
    // Installs undo in reverse order, so the table goes back as it was.
    CVDatabaseServicesSlot().restore(std::exchange(gDatabaseBefore, std::nullopt));
    CVTagDataServicesSlot().restore(std::exchange(gBefore, std::nullopt));
}

#pragma once
// CVEventKitCalendarStore — the calendar store "EVENTKIT": keeps linked to-dos in step with
// reminders and linked events with calendar events of the system calendar store (ek::EventStore).
//
// Lookups tell "not found" from "cannot look up" (no access to the kind, a reminder fetch that timed
// out): only "not found" removes a linked item from its record. A save or commit that fails leaves
// the item's status 2, identifier and sync time as they were, drops the store's uncommitted changes
// and queues the item for the store's next push. The calendar is checked before anything is created.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventkit/EventStore.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/calendar/CVCalendarAlarm.h"
#include "src/calendar/CVRemoteCalendarStore.h"

// What a refresh of a record's to-dos or events found.
struct CVCalendarFetchResult {
    std::vector<std::shared_ptr<CVCalendarItem>> storeItems, changedItems, removedItems;
};

// A lookup's answer: the item, none (not found) or unavailable (cannot look up).
template <class T>
struct CVCalendarLookup {
    std::shared_ptr<T> item;
    bool available = true;
};

class CVEventKitCalendarStore : public CVRemoteCalendarStore {
public:
    static constexpr const char* kFetchQueueLabel = "quenbry.Corvane.calendarItemsFetchQueue";

    // A store over the given system store: asks access to reminders and events, observes the
    // system store's change notice. The notice reaches the store only once `make` has it whole
    // (owned, so that its work can hold it weakly): make stores with `make`.
    static std::shared_ptr<CVEventKitCalendarStore> make(std::shared_ptr<ek::EventStore> storeManager);
    explicit CVEventKitCalendarStore(std::shared_ptr<ek::EventStore> storeManager);
    ~CVEventKitCalendarStore() override;

    static std::optional<std::string> classStoreIdentifier() { return std::string("EVENTKIT"); }
    // The shared store over ~/Library/Calendars, made on first call.
    static std::shared_ptr<CVEventKitCalendarStore> defaultStore();
    // Start-up: makes the shared store off the main thread and registers it under "EVENTKIT".
    static void scheduleRegistration();
    // Shut-down: a registration still on its way does not happen, and a done one is taken back.
    static void cancelRegistration();
    // How long allTasks waits for the system store (30 s; tests shorten it).
    static void setAllTasksTimeout(double seconds);

    std::optional<std::string> storeIdentifier() const override { return classStoreIdentifier(); }
    std::string displayName() const override { return "EventKit"; }
    const std::shared_ptr<ek::EventStore>& storeManager() const { return storeManager_; }
    const std::shared_ptr<ns::DispatchQueue>& calendarFetchQueue() const { return fetchQueue_; }

    std::optional<std::string> defaultTaskCalendarIdentifier() const override;
    std::optional<std::string> defaultEventCalendarIdentifier() const override;

    // ---- Lookups (never on the main thread, only of the asked kind) ----
    CVCalendarLookup<ek::Reminder> lookUpTask(const std::string& identifier);
    CVCalendarLookup<ek::Event> lookUpEvent(const std::string& identifier);
    std::shared_ptr<void> remoteTaskForIdentifier(const std::string& identifier) override;
    std::shared_ptr<void> remoteEventForIdentifier(const std::string& identifier) override;
    std::shared_ptr<void> remoteItemForIdentifier(const std::string& identifier) override;
    bool itemExistsForIdentifier(const std::string& identifier) override;
    // Every reminder; none when they cannot be had (no access, time-out), never an empty stand-in.
    std::optional<std::vector<std::shared_ptr<ek::Reminder>>> allTasks();
    // Every event from three years back to four ahead, in 365-day windows.
    std::optional<std::vector<std::shared_ptr<ek::Event>>> allEvents();
    CVCalendarLookup<ek::Event> searchForEventWithCalendarItemIdentifier(const std::string& identifier);

    // ---- Push, refresh, delete ----
    void pushTaskUpdates(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) override;
    void pushEventsUpdates(const std::vector<std::shared_ptr<CVCalendarEvent>>& events) override;
    CVCalendarFetchResult fetchTaskUpdates(const std::shared_ptr<CorvaneData>& record);
    CVCalendarFetchResult fetchEventUpdates(const std::shared_ptr<CorvaneData>& record);
    std::shared_ptr<void> fetchTaskUpdatesForCorvaneData(const std::shared_ptr<CorvaneData>& record) override;
    std::shared_ptr<void> fetchEventUpdatesForCorvaneData(const std::shared_ptr<CorvaneData>& record) override;
    void deleteTasks(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) override;
    void deleteEvents(const std::vector<std::shared_ptr<CVCalendarEvent>>& events) override;

    // ---- Change handling ----
    // Schedules one refresh pass on the fetch queue.
    void eventStoreReceivedChangeNotification();
    // One pass over the cached records with linked items (runs on the fetch queue).
    void refreshPass();
    // Gives every message that a reminder or event links to a linked to-do or event for it, unless
    // its record already has one; only adds. Blocks on the store, so never on the main thread.
    void rescanCalendarItemLinks();

    // ---- Presentation ----
    std::optional<std::string> titleForCalendarWithIdentifier(
        const std::optional<std::string>& identifier) const override;
    std::optional<ns::Color> colorForCalendarWithIdentifier(
        const std::optional<std::string>& identifier) const override;
    // None for an identifier the system store does not know. Swatches and swatched titles are
    // drawn from the title and colour by the calendar interface (src/calendar/ui).
    std::optional<std::string> titleForCalendarSourceWithIdentifier(const std::optional<std::string>& identifier) const;

    // Shows the item in Reminders or Calendar: a to-do by opening its reminder URL, an event by
    // running the reveal script ("event", external identifier, calendar identifier). Never on the
    // main thread (an event is looked up). Failures are only logged.
    void viewItemExternally(const std::shared_ptr<CVCalendarItem>& item) override;
    // The reveal script: the host's Application Scripts folder + "QuenbryScripts/CorvaneRevealCalendarItem",
    // links resolved; none without a home.
    static std::optional<std::string> revealScriptPath();
    // Returns once every reveal script started so far has ended and its failure, if any, was logged.
    static void waitUntilRevealsFinish();

    // Calendars (ek::Calendar objects) by their source's title; sources titled alike share a group;
    // each group keeps the system's order.
    ns::Dictionary taskCalendarsByGroup() const override;
    ns::Dictionary eventCalendarsByGroup() const override;
    // (The pop-up menu items built from these groups are in src/calendar/ui.)

private:
    template <class Item>
    void queueRetry(const std::shared_ptr<Item>& item);
    template <class Item>
    std::vector<std::shared_ptr<Item>> withRetries(const std::vector<std::shared_ptr<Item>>& items);

    // What the change observer reaches the store through. The system store posts its change
    // notice on its watching thread, at any time: `make` sets the store once it is whole, and the
    // destructor clears it under the lock (a notice being delivered is not waited for when the
    // observer goes), so a notice never finds a half-made or half-destroyed store.
    struct ChangeRelay {
        std::mutex lock;
        CVEventKitCalendarStore* store = nullptr;
    };

    std::shared_ptr<ek::EventStore> storeManager_;
    std::shared_ptr<ns::DispatchQueue> fetchQueue_;
    std::shared_ptr<ChangeRelay> changeRelay_;
    ns::ScopedObserver changeObserver_;
    std::mutex retryLock_;
    std::vector<std::weak_ptr<CVCalendarTask>> taskRetries_;
    std::vector<std::weak_ptr<CVCalendarEvent>> eventRetries_;
};

// Brings the linked alarm's kind and trigger in line with the store alarm; true when anything changed.
bool updateFromEKAlarm(CVCalendarAlarm& alarm, const ek::Alarm& storeAlarm);

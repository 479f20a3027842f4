// The store registry and its abstract defaults, the push split, and the model behind the tag
// data services table: records hold real items, and the calendar-update queue reaches the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/Dispatch.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CorvaneData.h"
#include "tests/src/calendar/CalendarTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ThreadQueueDrain.h"
#include "src/calendar/ui/CVCalendarSwatches.h"

using caltest::CalendarTest;
using caltest::RecordingStore;

namespace {

// Exercises the calendar store registry, the answers of the base store, and the way items travel
// to a store. RecordingStore stands in for a real one and keeps pushes and views as strings, so
// tests compare whole call sequences, order included. Items take their store from the registry
// when they are built, so a store is registered before the items that should reach it. A queued
// update then waits until the thread queues are drained, while showing an item goes through a
// global dispatch queue.
class StoreTest : public CalendarTest {};

TEST_F(StoreTest, RegistryLooksUpAndReplaces) {
    // Holds only while no registration from an earlier test remains in the registry, which is
    // shared through static methods.
    EXPECT_FALSE(CVRemoteCalendarStore::storeForIdentifier("EVENTKIT"));
    EXPECT_FALSE(CVRemoteCalendarStore::storeForIdentifier(std::nullopt));
    auto first = std::make_shared<RecordingStore>();
    CVRemoteCalendarStore::registerIdentifier("EVENTKIT", first);
    EXPECT_EQ(CVRemoteCalendarStore::storeForIdentifier("EVENTKIT"), first);
    // Built between the two registrations, so it shows whether an item looks its store up once or
    // again at each use.
    auto early = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"storeType", "EVENTKIT"}});
    auto second = std::make_shared<RecordingStore>();
    CVRemoteCalendarStore::registerIdentifier("EVENTKIT", second);
    EXPECT_EQ(CVRemoteCalendarStore::storeForIdentifier("EVENTKIT"), second);
    EXPECT_EQ(early->remoteStore(), first) << "an item keeps the store it was built with";
    EXPECT_EQ(CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"storeType", "EVENTKIT"}})->remoteStore(),
              second);
}

TEST_F(StoreTest, AbstractDefaults) {
    // The static call yields no store and logs the refusal, although the class itself can be
    // constructed, as happens just below.
    EXPECT_FALSE(CVRemoteCalendarStore::defaultStore());
    EXPECT_TRUE(cvtest::logged("**** abstract Calendar Store -- cannot instantiate"));
    CVRemoteCalendarStore store;
    EXPECT_EQ(store.storeIdentifier(), CVRemoteCalendarStore::classStoreIdentifier());
    EXPECT_FALSE(store.storeIdentifier());
    EXPECT_EQ(store.displayName(), "CVRemoteCalendarStore displayName");
    EXPECT_FALSE(store.defaultTaskCalendarIdentifier());
    EXPECT_FALSE(store.defaultEventCalendarIdentifier());
    EXPECT_FALSE(store.titleForCalendarWithIdentifier("c"));
    EXPECT_FALSE(CVCalendarUI::swatchedTitleForCalendarWithIdentifier(store, "c"));
    EXPECT_FALSE(CVCalendarUI::swatchedTitleForCalendarWithIdentifier(store, "c", appkit::TextAttributes{}));
    EXPECT_FALSE(CVCalendarUI::swatchForCalendarWithIdentifier(store, "c"));
    EXPECT_FALSE(store.colorForCalendarWithIdentifier("c"));
    EXPECT_FALSE(store.itemExistsForIdentifier("i"));
    EXPECT_FALSE(store.remoteEventForIdentifier("i"));
    EXPECT_FALSE(store.remoteTaskForIdentifier("i"));
    EXPECT_FALSE(store.remoteItemForIdentifier("i"));
    // A null record is accepted and gives no updates.
    EXPECT_FALSE(store.fetchTaskUpdatesForCorvaneData(nullptr));
    EXPECT_FALSE(store.fetchEventUpdatesForCorvaneData(nullptr));
    EXPECT_TRUE(store.taskCalendarsByGroup().empty());
    EXPECT_TRUE(store.eventCalendarsByGroup().empty());
    // The sweep reaches registered stores and does nothing.
    CVRemoteCalendarStore::registerIdentifier("A", std::make_shared<CVRemoteCalendarStore>());
    // Nothing is checked afterwards: the test passes if the sweep copes with a null observer and a
    // plain base store.
    CVRemoteCalendarStore::removeCorvaneDataObserverFromAllRemoteCalendarStores(nullptr);
}

TEST_F(StoreTest, PushUpdatesSendsEventsFirstThenToDos) {
    // These items name no storeType. pushUpdates is called on the store directly, so the registry
    // plays no part.
    auto task = [](const char* id) { return CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"uid", id}}); };
    auto event = [](const char* id) {
        return CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"uid", id}});
    };
    struct Case {
        std::vector<std::shared_ptr<CVCalendarItem>> items;
        std::vector<std::string> calls;
    };
    // In the first case A, B, C splits into the event B, then the to-dos A and C in their original
    // order. A kind without items causes no call, so an empty list leaves the store untouched.
    const Case cases[] = {
        {{task("A"), event("B"), task("C")}, {"pushEvents B", "pushTasks A,C"}},
        {{task("A"), task("C")}, {"pushTasks A,C"}},
        {{event("B")}, {"pushEvents B"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // A new store for each case keeps the calls of one out of the next.
        RecordingStore store;
        store.pushUpdates(c.items);
        EXPECT_EQ(store.calls(), c.calls);
    }
}

class ModelTest : public CalendarTest {};

TEST_F(ModelTest, RecordsHoldRealItemsAndQueuedItemsReachTheirStore) {
    auto store = std::make_shared<RecordingStore>();
    // Must precede the first read of the record's items, which name EVENTKIT and need to find this
    // store.
    CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store);
    CVInstallSaveRoad();
    CVInstallCalendarModel();
    auto record = std::make_shared<CorvaneData>(ns::Dictionary{
        {kCVTasksDataKey, ns::Array{ns::Dictionary{{"uid", "T"}, {"storeType", "EVENTKIT"}, {"title", "Pay"}}}},
        {kCVEventsDataKey, ns::Array{ns::Dictionary{{"uid", "E"}, {"storeType", "EVENTKIT"}}}}});
    auto tasks = record->tasks();
    auto events = record->events();
    // A record may give no list for a kind, so both are checked before they are dereferenced.
    ASSERT_TRUE(tasks && events);
    auto task = std::dynamic_pointer_cast<CVCalendarTask>(tasks->at(0));
    auto event = std::dynamic_pointer_cast<CVCalendarEvent>(events->at(0));
    ASSERT_TRUE(task && event);
    EXPECT_EQ(task->title(), "Pay");
    // The dictionary carries no status, yet an item read from a record counts as stored.
    EXPECT_EQ(task->remoteStatus(), kCVRemoteStatusStored);

    // An item queued twice is pushed once; an item without store is skipped and stays queued.
    auto orphan = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"uid", "O"}});
    // Queueing reports success even for a repeat and for an item without store; the difference
    // shows only after the drain.
    EXPECT_TRUE(task->updateToRemoteStore());
    EXPECT_TRUE(task->updateToRemoteStore());
    EXPECT_TRUE(event->updateToRemoteStore());
    EXPECT_TRUE(orphan->updateToRemoteStore());
    // The pushes happen while the thread queues are worked off, so the recorded calls are complete
    // only after this.
    cvtest::drainThreadQueues();
    // The to-do was queued first and twice, yet the event's push leads and T appears once.
    EXPECT_EQ(store->calls(), (std::vector<std::string>{"pushEvents E", "pushTasks T"}));
    EXPECT_EQ(orphan->remoteStatus(), kCVRemoteStatusQueued);

    // The installs are undone in reverse order, so that neither carries over into later tests.
    CVUninstallCalendarModel();
    EXPECT_FALSE(CVCalendarModel());
    CVUninstallSaveRoad();
}

TEST_F(ModelTest, ViewItemExternallyPushesThenShows) {
    auto store = std::make_shared<RecordingStore>();
    CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store);
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"uid", "T"}, {"storeType", "EVENTKIT"}});
    task->viewItemExternally();
    // The work runs on this queue after viewItemExternally has returned, so checking sooner could
    // miss either call.
    ns::DispatchQueue::global(ns::DispatchPriority::High)->waitUntilIdle();
    // Pushing first means the store has been given the item before it is asked to show it.
    EXPECT_EQ(store->calls(), (std::vector<std::string>{"pushTasks T", "view T"}));
}

}  // namespace

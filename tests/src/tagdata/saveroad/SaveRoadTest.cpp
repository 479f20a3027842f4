// The road of a tag change: setter → the thread's save queue → the tag store, the change notice,
// Gmail duplicates, and the calendar, colour and scan batches.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"
#include "tests/src/tagdata/SaveRoadFakes.h"
#include "tests/src/tagdata/saveroad/CalendarFakes.h"
#include "tests/support/ThreadQueueDrain.h"

namespace {

using testsupport::FakeHost;

// Runs the real save road between a fake tag store, host and calendar. Setters fill queues,
// draining them lets the batches run, and the observer collects each change notice as one list of
// library ids, so both writes and notices can be compared batch by batch.
class SaveRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A function-local static is initialised once per process, so the clock is set for the
        // first test only. Time that a test has moved forward is not wound back for the next one.
        static const bool frozen = (ns::Clock::setNowForTesting(ns::Date{700000000}), true);
        (void)frozen;
        CVServices::resetAllForTesting();
        // Each fake fills two slots with the same object, so what goes in through one interface is
        // visible through the other.
        CVTagDataServicesSlot().install({.tagStore = store,
                                         .tagStoreSaveRoad = store,
                                         .calendarModel = calendar,
                                         .calendarSaveRoad = calendar,
                                         .hostMessages = host,
                                         .hostMessagesSaveRoad = host});
        CVInstallSaveRoad();
        ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
        KeywordManager::sharedInstance().setKeywords({});
        observer = ns::ScopedObserver(ns::NotificationCenter::defaultCenter(),
                                      ns::NotificationCenter::defaultCenter().addObserver(
                                          kCorvaneDidChangeForMessages, [this](const ns::Notification& n) {
                                              std::vector<uint64_t> ids;
                                              const ns::Value info(n.userInfo);
                                              for (const auto& m : info[kCorvaneMessagesKey].asArray())
                                                  ids.push_back(FakeHost::of(m.asObject<void>())->libraryID);
                                              // Sorted so that the order of messages within one
                                              // notice does not matter to the comparisons.
                                              std::sort(ids.begin(), ids.end());
                                              notices.push_back(ids);
                                          }));
    }
    // Draining comes first, while services and observer are still in place, so no queued work
    // outlives them. The observer's block captures this fixture and must be gone before it is
    // destroyed.
    void TearDown() override {
        drain();
        observer.reset();
        CVServices::resetAllForTesting();
    }
    void drain() { cvtest::drainThreadQueues(); }
    // The record goes into the store's cache and into the host, so a lookup by library id and one
    // through the message reach the same object.
    std::shared_ptr<CorvaneData> record(uint64_t libraryID, uint64_t gmailID = 0) {
        auto r = std::make_shared<CorvaneData>(libraryID, gmailID, std::nullopt, ns::Dictionary{}, std::nullopt);
        store->cache[libraryID] = r;
        host->add(r);
        return r;
    }

    testsupport::TemporaryHome home;
    std::shared_ptr<testsupport::FakeTagStore> store = std::make_shared<testsupport::FakeTagStore>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeCalendar> calendar = std::make_shared<FakeCalendar>();
    std::vector<std::vector<uint64_t>> notices;
    ns::ScopedObserver observer;
};

using Batches = std::vector<std::vector<uint64_t>>;

// Three setters leave one entry in the queue, because a record already waiting is not queued a
// second time. Nothing reaches the store until the queues are drained.
TEST_F(SaveRoadTest, ThreeChangesInOneMainTurnGiveOneHandOff) {
    auto r = record(11);
    r->setKeywords(std::vector<std::string>{"Work"});
    r->setProject("Alpha");
    r->setNotes("call back");
    ASSERT_EQ(CVThreadQueue::existingQueue(kCVSaveQueueName)->count(), 1u);
    EXPECT_TRUE(store->batches().empty());
    EXPECT_TRUE(r->queuedForSave());

    drain();
    EXPECT_EQ(store->batches(), (Batches{{11}}));
    // The mask keeps the three lowest bits, so other internal flags cannot disturb the comparison.
    EXPECT_EQ(r->internalFlags() & 7, kCVInternalFlag_saveToFile | kCVInternalFlag_saveToServer)
        << "the database took its flag; file and server still wait";
    EXPECT_FALSE(r->queuedForSave());
    EXPECT_EQ(notices, (Batches{{11}}));
    EXPECT_TRUE(ns::Thread::current().threadDictionary()[kCVBackgroundSaveTagDataThreadKey].isNull())
        << "the main thread never runs the background save";
}

// The thread announces the end of an operation itself, yet the store must still be empty at that
// point: with the draft flag set, the save waits for the thread to end.
TEST_F(SaveRoadTest, ThreadSavingADraftHandsOffAtItsExit) {
    auto r = record(21);
    Batches seenBeforeExit;
    auto thread = ns::Thread::detach("draft", [&] {
        CVThread::setCorvaneThreadFlag(kCVSavingDraftThreadFlag, true);
        r->setKeywords(std::vector<std::string>{"Draft"});
        r->setProject("Beta");
        CVThreadQueue::operationWillFinish();
        seenBeforeExit = store->batches();
    });
    // Joining comes before the reads, so the batch list copied inside the thread is complete and
    // the exit hand-off has run.
    thread->join();
    EXPECT_TRUE(seenBeforeExit.empty());
    EXPECT_EQ(store->batches(), (Batches{{21}})) << "written in place as the thread ended";
    EXPECT_TRUE(notices.empty());
    // Delivery needs the main run loop, which has not run since the thread started; the loop turns
    // until the notice arrives or the limit is reached.
    ns::RunLoop::main().runUntil([&] { return !notices.empty(); }, 30);
    EXPECT_EQ(notices, (Batches{{21}})) << "the notice follows on the main thread";
}

// Records 31 and 32 share Gmail id 900, while 33 has 901 and must stay out. Only the first record
// is changed, so the values found on the second were carried over by the save.
TEST_F(SaveRoadTest, GmailDuplicatesAreSavedTogether) {
    auto a = record(31, 900), b = record(32, 900);
    record(33, 901);
    a->setKeywords(std::vector<std::string>{"Shared"});
    a->setImportance(3);
    drain();
    ASSERT_FALSE(store->batches().empty());
    EXPECT_EQ(store->batches().front(), (std::vector<uint64_t>{31, 32}));
    EXPECT_EQ(b->keywords(), (std::vector<std::string>{"Shared"}));
    EXPECT_EQ(b->importance().integerValue(), 3);
}

TEST_F(SaveRoadTest, BackgroundSaveWritesDuplicatesOnceEvenAtThreadExit) {
    auto a = record(34, 902), b = record(35, 902);
    a->setImportance(2);
    b->setImportance(2);
    drain();
    // The two setters above have already caused writes; forgetting them leaves only what the
    // explicit background save does.
    store->savedBatches.clear();
    const void* saver = nullptr;
    bool marked = false;
    auto thread = ns::Thread::detach("saver", [&] {
        saver = &ns::Thread::current();
        // Only one of the pair is passed in, yet the batch has to hold both 34 and 35.
        CVBackgroundSaveTagData({a});
        // Read after the save has returned, so the mark must outlast the call.
        marked = ns::Thread::current().threadDictionary()[kCVBackgroundSaveTagDataThreadKey].boolValue();
    });
    thread->join();
    EXPECT_TRUE(marked);
    EXPECT_EQ(store->batches(), (Batches{{34, 35}})) << "duplicates that save on every change must not save again";
}

TEST_F(SaveRoadTest, AFailedBackgroundSaveLeavesTheThreadsSavesQueuedAsBefore) {
    auto failing = record(37, 903), later = record(38);
    // Makes the fake store throw for this Gmail id; the error has to come out of the background
    // save to be caught in the thread.
    store->failingGmailID = 903;
    bool threw = false;
    size_t queuedAfter = 0;
    auto thread = ns::Thread::detach("saver", [&] {
        try {
            CVBackgroundSaveTagData({failing});
        } catch (const std::runtime_error&) {
            threw = true;
        }
        // Gathering for the failed save ended with it: a later change goes to the thread's queue.
        later->setNotes("after the failure");
        // Looked up on the same thread, before its exit can hand the queue off. A missing queue
        // counts as 0, which fails the check below instead of dereferencing null.
        auto queue = CVThreadQueue::existingQueue(kCVSaveQueueName);
        queuedAfter = queue ? queue->count() : 0;
    });
    thread->join();
    // Switched off only after the join, so the thread does not read it meanwhile, and before
    // TearDown drains what is left.
    store->failingGmailID = 0;
    EXPECT_TRUE(threw);
    EXPECT_EQ(queuedAfter, 1u);
}

TEST_F(SaveRoadTest, NoticeNamesOnlyRecordsThatStillNeedIt) {
    auto a = record(41), b = record(42);
    a->setNotes("a");
    b->setNotes("b");
    b->setNeedsNotification(false);  // its notice went out another way
    drain();
    EXPECT_EQ(notices, (Batches{{41}}));
    EXPECT_FALSE(a->needsNotification());

    // Both records are named outright, but the first notice cleared the flag on 41 and the test
    // cleared it on 42, so the number of notices stays at 1.
    CVNotifyTagsDidChangeForMessages({host->libraryMessage(41), host->libraryMessage(42)});
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(notices.size(), 1u) << "no notice when no record needs one";
}

// The expected answer is no queue at all, not an empty one, both for a record with library id 0
// and for a temporary copy of it.
TEST_F(SaveRoadTest, RecordWithoutLibraryIdNeverReachesAQueue) {
    auto r = std::make_shared<CorvaneData>(0, ns::Dictionary{}, std::nullopt);
    r->setKeywords(std::vector<std::string>{"Lost"});
    EXPECT_EQ(CVThreadQueue::existingQueue(kCVSaveQueueName), nullptr);
    r->temporaryCopy()->setProject("Temp");
    EXPECT_EQ(CVThreadQueue::existingQueue(kCVSaveQueueName), nullptr);
}

TEST_F(SaveRoadTest, CalendarItemsArePushedPerStore) {
    auto i1 = FakeItem::task("1", "S1"), i2 = FakeItem::task("2", "S2"), i3 = FakeItem::event("3", "S1"),
         lost = FakeItem::task("4", std::nullopt);
    // Five calls give three pushed items: the repeated "1" counts once and "4" has no store to go
    // to. To-do "1" and event "3" share a batch because only the store decides the grouping.
    for (const auto& i : {i1, i2, i3, lost, i1}) CVQueueCalendarItemForUpdate(i);
    drain();
    EXPECT_EQ(calendar->pushedIds(),
              (std::vector<std::pair<std::string, std::vector<std::string>>>{{"S1", {"1", "3"}}, {"S2", {"2"}}}));
}

TEST_F(SaveRoadTest, ColoursAreSetPerStoreAndColourOnlyWhereTheyDiffer) {
    const auto red = ns::Color::calibratedRGB(1, 0, 0), blue = ns::Color::calibratedRGB(0, 0, 1);
    auto storeA = std::make_shared<int>(1), storeB = std::make_shared<int>(2);
    struct Case {
        uint64_t id;
        std::optional<ns::Color> tag, shown;
        std::shared_ptr<int> store;
    };
    // Record 52 already shows its colour and 53 has none to show, so both are left alone. Of the
    // rest, 51 and 56 share store and colour and go together, 54 differs in colour, and 55 differs
    // in store, which makes three batches.
    const std::vector<Case> cases = {{51, red, std::nullopt, storeA},          {52, red, red, storeA},
                                     {53, std::nullopt, std::nullopt, storeA}, {54, blue, red, storeA},
                                     {55, red, std::nullopt, storeB},          {56, red, blue, storeA}};
    for (const auto& c : cases) {
        auto r = std::make_shared<CorvaneData>(c.id, ns::Dictionary{}, std::nullopt);
        if (c.tag) r->setColor(*c.tag);
        host->add(r, c.store)->shown = c.shown;
        CVQueueMessageForColorChange(host->libraryMessage(c.id));
    }
    drain();
    EXPECT_EQ(host->recolored,
              (std::vector<std::pair<std::string, std::vector<uint64_t>>>{
                  {red.description(), {51, 56}}, {blue.description(), {54}}, {red.description(), {55}}}));
}

// Of the three ids queued, 61 has the flag, 62 has a record without it, and 63 has no record, so
// one scan with one id remains.
TEST_F(SaveRoadTest, ScansOnlyResidentRecordsThatNeedARereadFromTheirFile) {
    record(61)->addInternalFlag(kCVInternalFlag_rereadFromFile);
    record(62);
    for (uint64_t id : {61, 62, 63}) CVQueueMessageIDForEmlxScan(id);
    // The test clock is moved on by hand before the loop runs, so that work put off for a moment
    // falls due.
    ns::Clock::advanceForTesting(1);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(store->scanned, (Batches{{61}}));
}

// Message 71 is queued twice but finished once, at the place of its first request.
TEST_F(SaveRoadTest, RuleActionsAreFinishedForEachQueuedMessage) {
    record(71);
    record(72);
    for (uint64_t id : {71, 72, 71}) CVQueueMessageForFinalizingRuleAction(host->libraryMessage(id));
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(host->finalized, (std::vector<uint64_t>{71, 72}));
}

}  // namespace

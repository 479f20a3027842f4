// Per-thread coalescing queues: when a batch leaves its thread, in what order, and on which thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "tests/support/ThreadQueueDrain.h"

namespace {

// What the services were handed, in order, with the thread each call ran on.
struct Recorder {
    struct Call {
        std::string what;
        size_t count;
        bool onMain;
        // Serves only as an identity to compare; it is not dereferenced, as the thread may have
        // ended by the time a test looks at it.
        const void* thread;
    };
    // Guards calls, because services report from the main thread, from serial queues and from
    // threads that are ending.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;

    void add(const std::string& what, size_t count) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Both thread queries describe the caller, so add must be called directly inside the
            // service callback and not passed on to another thread.
            calls.push_back({what, count, ns::Thread::isMainThread(), &ns::Thread::current()});
        }
        changed.notify_all();
    }
    // Returns a copy, so a test can index and iterate it while other threads still add calls.
    std::vector<Call> snapshot() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // snapshot takes the mutex itself, so names must not be called by code that already holds
        // it.
        for (const auto& c : snapshot()) out.push_back(c.what);
        return out;
    }
};

class ThreadQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock stands still at 1000, so a timed queue comes due only when a test or the drain
        // moves time on, however slow the machine is.
        ns::Clock::setNowForTesting(ns::Date{1000});
        CVServices::resetAllForTesting();
        CVFoundationServices s;
        // The callbacks capture the fixture, so they must be gone from the services slot before
        // the fixture is destroyed; TearDown sees to that.
        s.backgroundSaveTagData = [this](const CVQueuedObjects& r) { rec.add("save", r.size()); };
        s.notifyTagsDidChangeForRecords = [this](const CVQueuedObjects& r) { rec.add("notifyRecords", r.size()); };
        s.notifyTagsDidChangeForMessages = [this](const CVQueuedObjects& m) { rec.add("notifyMessages", m.size()); };
        s.finalizeRuleActions = [this](const ns::Value&) { rec.add("finalize", 1); };
        s.scanEmlxFiles = [this](const std::vector<std::string>& ids) { rec.add("scan", ids.size()); };
        s.updateCalendarItems = [this](const CVQueuedObjects& i) {
            // The name carries the place of the call: "calendar@queue" when it runs on the serial
            // queue, plain "calendar" when it runs anywhere else.
            rec.add(CVThreadQueue::updateCalendarItemsQueue()->isCurrent() ? "calendar@queue" : "calendar", i.size());
        };
        s.changeColor = [this](const CVQueuedObjects& m) {
            rec.add(CVThreadQueue::changeColorQueue()->isCurrent() ? "color@queue" : "color", m.size());
        };
        CVFoundationServicesSlot().install(s);
    }
    void TearDown() override {
        // Draining comes first, while the recording services are still installed and rec is alive;
        // after the reset, leftover batches would no longer reach them.
        drain();
        CVServices::resetAllForTesting();
        ns::Clock::setNowForTesting(std::nullopt);
    }
    // Lets every queued batch reach the recorder.
    void drain() { cvtest::drainThreadQueues(); }
    // Runs fn on a thread of its own and waits until that thread has ended, exit handlers included.
    static void onThread(std::function<void()> fn) {
        auto thread = ns::Thread::detach("queue-test", std::move(fn));
        // The join also keeps references to the test's locals, captured by fn, valid for as long
        // as the thread uses them.
        thread->join();
    }

    Recorder rec;
};

TEST_F(ThreadQueueTest, ChangesInOneMainTurnLeaveAsOneBatchNoticeFirst) {
    auto record = std::make_shared<int>(1);
    auto other = std::make_shared<int>(2);
    // Together with the next line this makes four queueings of two objects, so the batch must hold
    // 2 and each service must be called once.
    for (int i = 0; i < 3; ++i) CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(record));
    CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(other));
    EXPECT_TRUE(rec.snapshot().empty()) << "nothing leaves before the next turn";
    ASSERT_NE(CVThreadQueue::existingQueue(kCVSaveQueueName), nullptr);

    drain();
    const auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "notifyRecords");
    EXPECT_TRUE(calls[0].onMain);
    EXPECT_EQ(calls[1].what, "save");
    EXPECT_FALSE(calls[1].onMain) << "the database write runs off the main thread";
    EXPECT_EQ(calls[1].count, 2u) << "a record changed three times is saved once";
    EXPECT_EQ(CVThreadQueue::existingQueue(kCVSaveQueueName), nullptr) << "the queue leaves the thread after its run";
}

TEST_F(ThreadQueueTest, SavingDraftThreadHandsOffAtItsExit) {
    const void* worker = nullptr;
    std::vector<std::string> beforeExit;
    onThread([&] {
        worker = &ns::Thread::current();
        // The flag has to be set before the first change is queued, because the kind of queue is
        // settled when the queue is made; the next test shows a late flag having no effect.
        CVThread::setCorvaneThreadFlag(kCVSavingDraftThreadFlag, true);
        CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(std::make_shared<int>(1)));
        CVThreadQueue::operationWillFinish();  // a run-at-end queue does not listen to this
        // Read inside the thread, since the exit handlers have already run by the time onThread
        // returns.
        beforeExit = rec.names();
    });
    EXPECT_TRUE(beforeExit.empty());
    // The save is recorded once the thread has been joined, but the notice needs a turn of the
    // main loop, which nothing else runs here.
    ns::RunLoop::main().runUntil([&] { return rec.snapshot().size() == 2; }, 30);
    const auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "save");
    EXPECT_EQ(calls[0].thread, worker) << "written in place, on the ending thread";
    EXPECT_EQ(calls[1].what, "notifyRecords");
    EXPECT_TRUE(calls[1].onMain) << "the notice follows on the main thread";
}

TEST_F(ThreadQueueTest, DraftFlagDoesNotChangeAnExistingTimedSaveQueue) {
    std::vector<std::string> afterOperationFinished;
    onThread([&] {
        CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(std::make_shared<int>(1)));
        CVThread::setCorvaneThreadFlag(kCVSavingDraftThreadFlag, true);
        // Joins the timed queue made by the first change, hence the count of 2 below, although the
        // draft flag is now set.
        CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(std::make_shared<int>(2)));
        CVThreadQueue::operationWillFinish();
        // Taken before the thread ends, so the save can only come from operationWillFinish and not
        // from an exit handler.
        afterOperationFinished = rec.names();
    });
    ASSERT_EQ(afterOperationFinished, std::vector<std::string>{"save"});
    EXPECT_EQ(rec.snapshot()[0].count, 2u);
}

TEST_F(ThreadQueueTest, OperationFinishedOnOneThreadLeavesAnotherThreadsQueues) {
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // 1: queued on B, 2: A has posted, 3: B checked
    std::vector<std::string> seenByB;
    auto threadB = ns::Thread::detach("B", [&] {
        CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(std::make_shared<int>(1)));
        {
            std::unique_lock<std::mutex> lock(m);
            stage = 1;
            cv.notify_all();
            // Keeps B alive with its change still queued while A posts; waiting releases the
            // mutex, which A needs to go on.
            cv.wait(lock, [&] { return stage == 2; });
        }
        // Must be read before B's own operationWillFinish, which runs the queue and would hide a
        // run caused by A.
        seenByB = rec.names();
        CVThreadQueue::operationWillFinish();
    });
    onThread([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage == 1; });
        CVThreadQueue::operationWillFinish();
        stage = 2;
        cv.notify_all();
    });
    threadB->join();
    EXPECT_TRUE(seenByB.empty()) << "another thread's notice ran this thread's queue";
    // Only the first entry is checked: the save ran on B, while a notice to the main thread may or
    // may not have been recorded as well.
    EXPECT_EQ(rec.names().front(), "save");
}

TEST_F(ThreadQueueTest, SaveChangesImmediatelyLeavesTheTimedSaveNothing) {
    CVThreadQueue::saveChangesImmediately();  // no queue: nothing happens
    EXPECT_EQ(CVThreadQueue::existingQueue(kCVSaveQueueName), nullptr);

    CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(std::make_shared<int>(1)));
    CVThreadQueue::saveChangesImmediately();
    // The save is handed to a serial queue, so the recorder may still be empty until that queue is
    // idle.
    CVThreadQueue::immediateSaveQueue()->waitUntilIdle();
    // No notifyRecords is expected with this save, neither here nor after the drain below.
    EXPECT_EQ(rec.names(), std::vector<std::string>{"save"});
    EXPECT_NE(CVThreadQueue::existingQueue(kCVSaveQueueName), nullptr) << "the queue and its timer stay";
    drain();
    EXPECT_EQ(rec.names(), std::vector<std::string>{"save"}) << "the timed save found an empty set";
    // Two separate queues carry the same label, so code that needs to tell them apart must compare
    // the queues and not their labels.
    EXPECT_NE(CVThreadQueue::immediateSaveQueue(), CVThreadQueue::timedSaveQueue());
    EXPECT_EQ(CVThreadQueue::immediateSaveQueue()->label(), CVThreadQueue::timedSaveQueue()->label());
}

TEST_F(ThreadQueueTest, RunNowOperationsActOnlyOnAnExistingQueue) {
    struct Case {
        const char* queueName;
        std::function<void()> fill;
        std::function<void()> runNow;
        std::vector<std::string> expected;
    };
    auto message = std::make_shared<int>(7);
    const std::vector<Case> cases = {
        {kCVNotificationQueueName,
         [&] { CVThreadQueue::queueObjectsForChangeNotification({CVQueuedObject::object(message)}); },
         CVThreadQueue::notifyOfChangesNow,
         {"notifyMessages"}},
        {kCVFinalizeRuleActionQueueName,
         [&] { CVThreadQueue::queueMessageForFinalizingRuleAction(CVQueuedObject::object(message)); },
         CVThreadQueue::finalizeRuleActionsNow,
         {"finalize"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queueName);
        // The rows share one recorder; without this the second row would still see the
        // notifyMessages call of the first.
        rec.calls.clear();
        // With no queue yet, the call must not reach the service. The same call after fill
        // delivers before it returns, as the check follows without any draining.
        c.runNow();
        EXPECT_TRUE(rec.names().empty());
        c.fill();
        c.runNow();
        EXPECT_EQ(rec.names(), c.expected);
        EXPECT_EQ(CVThreadQueue::existingQueue(c.queueName), nullptr);
        // Gives the main turn scheduled by fill its chance to deliver the batch a second time.
        ns::RunLoop::main().runUntilIdle();
        EXPECT_EQ(rec.names(), c.expected) << "the cancelled turn must not run it again";
    }
}

TEST_F(ThreadQueueTest, MessageFileScansGatherForOneSecond) {
    for (const char* id : {"41", "42", "41"}) CVThreadQueue::queueMessageIDForEmlxScan(id);
    // A turn of the main loop is not enough for this queue: the clock still reads 1000, so the
    // batch is not due.
    ns::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(rec.names().empty());
    // Moves the clock from 1000 to 1001. The ids 41, 42 and 41 then leave as one scan of 2, the
    // repeated id counting once.
    ns::Clock::advanceForTesting(1);
    ns::RunLoop::main().runUntilIdle();
    ASSERT_EQ(rec.names(), std::vector<std::string>{"scan"});
    EXPECT_EQ(rec.snapshot()[0].count, 2u);
}

TEST_F(ThreadQueueTest, CalendarAndColourBatchesLeaveThroughTheirSerialQueues) {
    auto item = std::make_shared<int>(1);
    CVThreadQueue::queueCalendarItemForUpdate(CVQueuedObject::object(item));
    CVThreadQueue::queueCalendarItemForUpdate(CVQueuedObject::object(item));
    CVThreadQueue::queueMessageForColorChange(CVQueuedObject::object(std::make_shared<int>(2)));
    drain();
    auto names = rec.names();
    // The two batches pass through different queues and may arrive in either order, so the names
    // are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"calendar@queue", "color@queue"}));

    rec.calls.clear();
    onThread([] { CVThreadQueue::queueCalendarItemForUpdate(CVQueuedObject::object(std::make_shared<int>(3))); });
    EXPECT_EQ(rec.names(), std::vector<std::string>{"calendar"}) << "off the main thread it runs in place, at exit";
}

TEST_F(ThreadQueueTest, WorkQueuedWhileAThreadEndsStillRuns) {
    // Replaces the save service alone and keeps the other recorders. The new one queues a calendar
    // item from inside the save, which here happens while the thread is already ending.
    CVFoundationServicesSlot().update([this](CVFoundationServices& services) {
        services.backgroundSaveTagData = [this](const CVQueuedObjects& r) {
            rec.add("save", r.size());
            CVThreadQueue::queueCalendarItemForUpdate(CVQueuedObject::object(std::make_shared<int>(9)));
        };
    });
    // A plain thread (not started by the kernel) ends its exit handlers as its thread-local storage
    // goes, after its run loop is gone.
    std::thread([] {
        // Makes the save wait for the end of the thread without the draft flag, so the calendar
        // item is queued as late as possible.
        CVThreadQueue::configureTagDataSaveQueueForThreadCompletion();
        CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(std::make_shared<int>(1)));
    }).join();
    // Nothing is drained first: both calls must have been recorded by the time join returned, the
    // calendar update after the save that queued it.
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"save", "calendar"}))
        << "a timed queue made at thread exit runs before the thread is gone";
}

TEST_F(ThreadQueueTest, PerformBlockOnThread) {
    ns::Thread& mainThread = ns::Thread::current();
    int ranHere = 0;
    EXPECT_TRUE(CVperformBlockOnThread(mainThread, true, [&] { ++ranHere; }));
    EXPECT_EQ(ranHere, 1) << "the calling thread runs it at once";

    // Each result starts as the opposite of what is expected, so a call that is never made fails
    // the test.
    std::atomic<bool> toMain{false}, toOther{true};
    std::atomic<bool> ranOnMain{false};
    ns::Thread* other = nullptr;
    auto otherThread = ns::Thread::detach("other", [&] { other = &ns::Thread::current(); });
    // Joined before the next thread starts, so that other is set by the time it is read there.
    otherThread->join();
    onThread([&] {
        // The main thread is blocked in join at this point, so the block can run only in the loop
        // below. The result says that it was accepted, not that it has run, and a call that waited
        // for it would never return.
        toMain = CVperformBlockOnThread(mainThread, false, [&] { ranOnMain = ns::Thread::isMainThread(); });
        toOther = CVperformBlockOnThread(*other, false, [] {});
    });
    EXPECT_TRUE(toMain);
    EXPECT_FALSE(toOther) << "another thread's loop cannot be reached";
    ns::RunLoop::main().runUntil([&] { return ranOnMain.load(); }, 30);
    EXPECT_TRUE(ranOnMain);
}

}  // namespace

// Queues whose threads the system refuses (as at the process's limit on threads): the work runs on
// a thread the queue has, or on the main thread when it has none; nothing throws through the
// caller, nothing is dropped, and waiting for the queue still ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/BackgroundClose.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "tests/platform/foundation/threads/TestSupport.h"

using namespace ns;

namespace {

class RefusedThreads : public ::testing::Test {
protected:
    void TearDown() override { Thread::refuseThreadStartsForTesting(false); }
};

// The order blocks ran in and the threads they ran on.
struct Runs {
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    void add(int i) {
        std::lock_guard l(m);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
    }
};

// Not on the caller of async, which may hold what the block needs (here a lock): the main thread
// runs them at its next turn, or when it waits for the queue; a sync caller runs its own.
TEST_F(RefusedThreads, AQueueWithoutAThreadRunsItsBlocksOnTheMainThread) {
    for (const bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent ? "concurrent" : "serial");
        auto queue = concurrent ? DispatchQueue::concurrent("test.refused.c") : DispatchQueue::serial("test.refused.s");
        Thread::refuseThreadStartsForTesting(true);
        Runs runs;
        std::mutex held;
        {
            std::lock_guard hold(held);
            EXPECT_NO_THROW(queue->async([&] {
                std::lock_guard taken(held);
                runs.add(0);
            }));
        }
        RunLoop::main().runUntil([&] { return !runs.order.empty(); }, cvtest::kBound);
        for (int i = 1; i < 3; ++i) queue->async([&runs, i] { runs.add(i); });
        bool onQueue = false;
        queue->sync([&] { onQueue = queue->isCurrent(); });
        DispatchGroup group;
        group.async(queue, [&runs] { runs.add(3); });
        queue->waitUntilIdle();
        EXPECT_TRUE(group.wait(cvtest::kBound));
        EXPECT_TRUE(onQueue);
        EXPECT_EQ(runs.order, (std::vector<int>{0, 1, 2, 3}));
        for (auto id : runs.threads) EXPECT_EQ(id, std::this_thread::get_id());
        // Threads come back: the queue starts them again.
        Thread::refuseThreadStartsForTesting(false);
        std::thread::id ranOn;
        queue->async([&] { ranOn = std::this_thread::get_id(); });
        queue->waitUntilIdle();
        EXPECT_NE(ranOn, std::this_thread::get_id());
    }
}

TEST_F(RefusedThreads, TheQueuesWorkerTakesWhatARefusedThreadWasFor) {
    auto queue = DispatchQueue::concurrent("test.refused.busy");
    cvtest::Latch started, release;
    std::thread::id worker;
    queue->async([&] {
        worker = std::this_thread::get_id();
        started.open();
        release.wait();
    });
    ASSERT_TRUE(started.wait());
    Thread::refuseThreadStartsForTesting(true);
    Runs runs;
    for (int i = 0; i < 3; ++i) queue->async([&runs, i] { runs.add(i); });
    EXPECT_TRUE(runs.order.empty());  // not on the caller: the worker there takes them
    release.open();
    queue->waitUntilIdle();
    EXPECT_EQ(runs.order, (std::vector<int>{0, 1, 2}));
    for (auto id : runs.threads) EXPECT_EQ(id, worker);
}

TEST_F(RefusedThreads, ABlockAfterADelayStillRuns) {
    auto queue = DispatchQueue::serial("test.refused.after");
    Thread::refuseThreadStartsForTesting(true);
    std::atomic<bool> ran{false};
    queue->after(0.01, [&] { ran = true; });
    RunLoop::main().runUntil([&] { return ran.load(); }, cvtest::kBound);
    EXPECT_TRUE(ran);
}

TEST_F(RefusedThreads, AnOperationQueueWithoutAThreadRunsOnTheMainThread) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    Thread::refuseThreadStartsForTesting(true);
    Runs runs;
    auto first = std::make_shared<Operation>([&runs] { runs.add(0); });
    auto second = std::make_shared<Operation>([&runs] { runs.add(1); });
    second->addDependency(first);
    queue.addOperation(second);
    queue.addOperation(first);
    queue.addOperation([&runs] { runs.add(2); });
    EXPECT_TRUE(runs.order.empty());  // not on the caller
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(second->isFinished());
    EXPECT_EQ(runs.order, (std::vector<int>{0, 1, 2}));
    for (auto id : runs.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(RefusedThreads, TheOperationQueuesWorkerTakesWhatARefusedThreadWasFor) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(4);
    cvtest::Latch started, release;
    std::thread::id worker;
    queue.addOperation([&] {
        worker = std::this_thread::get_id();
        started.open();
        release.wait();
    });
    ASSERT_TRUE(started.wait());
    Thread::refuseThreadStartsForTesting(true);
    Runs runs;
    for (int i = 0; i < 3; ++i) queue.addOperation([&runs, i] { runs.add(i); });
    EXPECT_EQ(queue.operationCount(), 4u);  // waiting, not lost and not on the caller
    release.open();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(runs.order, (std::vector<int>{0, 1, 2}));
    for (auto id : runs.threads) EXPECT_EQ(id, worker);
}

// A wait of the main thread for work handed to a queue that got no thread runs that work itself, and
// so does a wait for a worker that waits on such work (here a worker there before the limit, whose
// block waits for a block of a queue that got none); otherwise the main thread waits for itself.
TEST_F(RefusedThreads, AMainThreadWaitForWorkWithoutAThreadEnds) {
    for (const bool throughAWorker : {false, true}) {
        SCOPED_TRACE(throughAWorker ? "through a worker" : "directly");
        auto starved = DispatchQueue::serial("test.refused.starved");
        auto working = DispatchQueue::serial("test.refused.working");
        cvtest::Latch running, release;
        std::atomic<bool> ran{false};
        std::thread::id ranOn;
        auto work = [&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        };
        DispatchGroup group;
        if (throughAWorker) {
            group.async(working, [&] {
                running.open();
                release.wait();
                DispatchGroup inner;
                inner.async(starved, work);
                inner.wait();
            });
            ASSERT_TRUE(running.wait());
        }
        Thread::refuseThreadStartsForTesting(true);
        if (throughAWorker)
            release.open();
        else
            group.async(starved, work);
        EXPECT_TRUE(group.wait(cvtest::kBound));
        EXPECT_TRUE(ran);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        // However the wait ended, nothing the case started outlives it.
        RunLoop::main().runUntil([&] { return group.wait(0); }, cvtest::kBound);
        Thread::refuseThreadStartsForTesting(false);
    }
}

// Replaced files handed to closers that cannot start are closed all the same, not held for good.
TEST_F(RefusedThreads, FilesForClosersThatCannotStartAreStillClosed) {
    Thread::refuseThreadStartsForTesting(true);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    closeInBackground(fds);
    auto allClosed = [&] {
        for (const int fd : fds)
            if (::fcntl(fd, F_GETFD) != -1) return false;
        return true;
    };
    EXPECT_TRUE(RunLoop::main().runUntil(allClosed, cvtest::kBound));
}

TEST_F(RefusedThreads, AThreadThatCannotStartIsAnErrorForItsCaller) {
    Thread::refuseThreadStartsForTesting(true);
    std::atomic<bool> ran{false};
    EXPECT_FALSE(Thread::startDetached("test.refused", [&] { ran = true; }));
    EXPECT_THROW(Thread::detach("test.refused", [&] { ran = true; }), std::system_error);
    EXPECT_FALSE(ran);
}

}  // namespace

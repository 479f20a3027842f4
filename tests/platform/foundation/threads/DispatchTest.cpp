#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "tests/platform/foundation/threads/TestSupport.h"

using namespace ns;

namespace {

// Counts blocks running at once and remembers the peak.
struct Overlap {
    std::atomic<int> now{0}, peak{0};
    void enter() {
        int n = ++now;
        int p = peak;
        while (n > p && !peak.compare_exchange_weak(p, n)) {}
    }
    void leave() { --now; }
};

TEST(DispatchQueue, SerialQueueRunsBlocksOneAtATimeInOrder) {
    auto q = DispatchQueue::serial("test.serial");
    std::vector<int> order;  // only touched on the queue
    Overlap overlap;
    for (int i = 0; i < 500; ++i)
        q->async([&, i] {
            overlap.enter();
            order.push_back(i);
            overlap.leave();
        });
    std::vector<int> copy;
    q->sync([&] { copy = order; });  // queued behind everything above
    ASSERT_EQ(copy.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(copy[i], i);
    EXPECT_EQ(overlap.peak, 1);
}

// A worker waits a while for more blocks instead of ending with its queue; what the earlier blocks
// left for the thread's end still runs once the queue is empty, and later blocks get a thread object
// (and dictionary) of their own, as on a new thread.
TEST(DispatchQueue, AnEmptiedQueueEndsItsThreadObjectBeforeTheNextBlock) {
    auto q = DispatchQueue::serial("test.retire");
    cvtest::Latch ended;
    std::atomic<int> endings{0};
    q->async([&] {
        Thread::current().threadDictionary()["kept"] = Value(true);
        Thread::current().onExit([&] {
            ++endings;
            ended.open();
        });
    });
    ASSERT_TRUE(ended.wait()) << "the exit handler waits for the worker's end";
    bool freshDictionary = false;
    cvtest::Latch ran;
    q->async([&] {
        freshDictionary = Thread::current().threadDictionary().count("kept") == 0;
        ran.open();
    });
    ASSERT_TRUE(ran.wait());
    EXPECT_TRUE(freshDictionary);
    EXPECT_EQ(endings, 1);
}

TEST(DispatchQueue, SyncFromInsideItsOwnQueueRunsInline) {
    auto q = DispatchQueue::serial("test.reentrant");
    std::vector<std::string> order;
    q->sync([&] {
        EXPECT_TRUE(q->isCurrent());
        q->sync([&] { order.push_back("inner"); });
        order.push_back("outer");
    });
    EXPECT_FALSE(q->isCurrent());
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "outer"}));
}

TEST(DispatchQueue, SyncOnAnIdleQueueRunsOnTheCallingThreadAndStaysExclusive) {
    auto q = DispatchQueue::serial("test.inline-sync");
    std::thread::id ranOn;
    q->sync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // Blocks queued while a synchronous block runs inline wait for it, and keep their order.
    Overlap overlap;
    std::vector<int> order;
    q->sync([&] {
        overlap.enter();
        for (int i = 0; i < 50; ++i)
            q->async([&, i] {
                overlap.enter();
                order.push_back(i);
                overlap.leave();
            });
        std::this_thread::yield();
        overlap.leave();
    });
    q->waitUntilIdle();
    EXPECT_EQ(overlap.peak, 1);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueue, BarrierRunsAloneBetweenTheBlocksAroundIt) {
    auto q = DispatchQueue::concurrent("test.concurrent");
    cvtest::Latch readersRunning;
    std::atomic<int> started{0};
    std::mutex m;
    std::vector<std::string> log;
    auto note = [&](std::string s) {
        std::lock_guard l(m);
        log.push_back(std::move(s));
    };
    Overlap overlap;
    std::atomic<int> overlapDuringBarrier{0};
    // Two readers that hold each other up: they can only finish if they run side by side.
    for (int i = 0; i < 2; ++i)
        q->async([&] {
            overlap.enter();
            if (++started == 2) readersRunning.open();
            EXPECT_TRUE(readersRunning.wait()) << "readers of a concurrent queue must run together";
            note("reader");
            overlap.leave();
        });
    q->barrierAsync([&] {
        overlap.enter();
        overlapDuringBarrier = overlap.now.load();
        note("barrier");
        overlap.leave();
    });
    for (int i = 0; i < 4; ++i) q->async([&] { note("after"); });
    q->waitUntilIdle();

    EXPECT_EQ(overlapDuringBarrier, 1);
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0], "reader");
    EXPECT_EQ(log[1], "reader");
    EXPECT_EQ(log[2], "barrier");
    for (size_t i = 3; i < log.size(); ++i) EXPECT_EQ(log[i], "after");
}

// Blocks held back by a barrier (queued or run inline by barrierSync) start side by side once it
// ends, not one after another on the worker that ran it.
TEST(DispatchQueue, TheBlocksHeldBehindABarrierStartSideBySideAtItsEnd) {
    for (const bool inlineBarrier : {false, true}) {
        SCOPED_TRACE(inlineBarrier ? "barrierSync" : "barrierAsync");
        auto q = DispatchQueue::concurrent("test.after-barrier");
        std::atomic<int> started{0};
        cvtest::Latch together, bothRan, queued;
        std::atomic<int> ran{0};
        auto queueReaders = [&] {
            for (int i = 0; i < 2; ++i)
                q->async([&] {
                    if (++started == 2) together.open();
                    EXPECT_TRUE(together.wait()) << "the readers must run together";
                    if (++ran == 2) bothRan.open();
                });
        };
        if (inlineBarrier) {
            q->barrierSync(queueReaders);
        } else {
            q->barrierAsync([&] { EXPECT_TRUE(queued.wait()); });
            queueReaders();
            queued.open();
        }
        ASSERT_TRUE(bothRan.wait());
        q->waitUntilIdle();
    }
}

// A timer thread sleeps until its earliest block is due: a block due sooner than those waiting
// still runs at its own time.
TEST(DispatchQueue, AfterRunsABlockDueSoonerThanTheOnesWaiting) {
    auto q = DispatchQueue::serial("test.after-order");
    cvtest::Latch first;
    q->after(0, [&] { first.open(); });
    ASSERT_TRUE(first.wait()) << "the timer thread runs, and next sleeps for what comes";
    q->after(600, [] {});
    cvtest::Latch soon;
    std::vector<int> order;  // touched on the queue only
    q->after(0.02, [&] { order.push_back(2); });
    q->after(0.01, [&] { order.push_back(1); });
    q->after(0.02, [&] {
        order.push_back(3);
        soon.open();
    });
    ASSERT_TRUE(soon.wait());
    q->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueue, BarrierSyncSeesEveryEarlierWrite) {
    auto c = DispatchQueue::concurrent("test.counter");
    int counter = 0;  // written by barriers only, read under barrierSync
    for (int i = 0; i < 100; ++i) c->barrierAsync([&] { ++counter; });
    int seen = -1;
    c->barrierSync([&] { seen = counter; });
    EXPECT_EQ(seen, 100);
}

TEST(DispatchQueue, OnceRunsExactlyOnceAcrossThreads) {
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { dispatchOnce(flag, [&] { ++runs; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
}

TEST(DispatchGroup, NotifyRunsAfterEveryMemberAndWaitHonoursItsBound) {
    DispatchGroup group;
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) group.async(DispatchQueue::global(DispatchPriority::High), [&] { ++done; });
    auto serial = DispatchQueue::serial("test.notify");
    cvtest::Latch notified;
    int seenAtNotify = -1;
    group.notify(serial, [&] {
        seenAtNotify = done;
        notified.open();
    });
    EXPECT_TRUE(group.wait(cvtest::kBound));
    ASSERT_TRUE(notified.wait());
    EXPECT_EQ(seenAtNotify, 10);

    DispatchGroup open;
    open.enter();
    EXPECT_FALSE(open.wait(0));
    open.leave();
    open.leave();  // unbalanced: ignored
    EXPECT_TRUE(open.wait(0));
}

TEST(DispatchApply, RunsEveryIndexOnceSideBySideAndRethrowsAfterTheRest) {
    // Every index once, across the queue's threads and the caller; the first index waits until
    // another index has started elsewhere, which only a helper thread can do.
    constexpr size_t kIterations = 2000;
    const bool several = std::thread::hardware_concurrency() > 1;
    std::vector<std::atomic<int>> runs(kIterations);
    cvtest::Latch anotherStarted;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> helperRan{false};
    bool waited = true;
    dispatchApply(kIterations, DispatchQueue::global(), [&](size_t i) {
        const bool onCaller = std::this_thread::get_id() == caller;
        if (!onCaller) helperRan = true;
        if (several && i == 0 && onCaller) waited = anotherStarted.wait();
        if (i != 0) anotherStarted.open();
        ++runs[i];
    });
    EXPECT_TRUE(waited);
    for (size_t i = 0; i < kIterations; ++i) EXPECT_EQ(runs[i], 1) << i;
    if (several) {
        EXPECT_TRUE(helperRan);
    }

    // With the queue's only thread held, the caller runs every index itself. The held block is
    // known to run before the indexes are handed out, and has ended before its latches go.
    auto serial = DispatchQueue::serial("test.apply-held");
    cvtest::Latch held, release;
    serial->async([&] {
        held.open();
        release.wait();
    });
    EXPECT_TRUE(held.wait());
    std::atomic<int> ran{0};
    dispatchApply(50, serial, [&](size_t) { ++ran; });
    EXPECT_EQ(ran, 50);
    release.open();
    serial->waitUntilIdle();

    // A throwing index: the rest still run, and the exception reaches the caller.
    std::atomic<int> others{0};
    EXPECT_THROW(dispatchApply(100, DispatchQueue::global(),
                               [&](size_t i) {
                                   if (i == 7) throw std::runtime_error("index 7");
                                   ++others;
                               }),
                 std::runtime_error);
    EXPECT_EQ(others, 99);
}

TEST(DispatchQueue, MainQueueRunsOnTheMainRunLoop) {
    auto mainQ = DispatchQueue::main();
    std::atomic<bool> onMain{false}, posted{false};
    std::thread([&] {
        mainQ->async([&] { onMain = Thread::isMainThread(); });
        posted = true;
    }).join();
    EXPECT_FALSE(onMain) << "waits for the run loop";
    mainQ->waitUntilIdle();
    EXPECT_TRUE(onMain);

    bool inline_ = false;
    mainQ->sync([&] { inline_ = true; });
    EXPECT_TRUE(inline_);
}

TEST(DispatchQueue, AfterOnMainFollowsTheClockAndElsewhereRealTime) {
    Clock::setNowForTesting(Date{500});
    bool fired = false;
    DispatchQueue::main()->after(5, [&] { fired = true; });
    RunLoop::main().runUntilIdle();
    EXPECT_FALSE(fired);
    Clock::advanceForTesting(5);
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(fired);
    Clock::setNowForTesting(std::nullopt);

    cvtest::Latch later;
    std::atomic<bool> onQueue{false};
    auto q = DispatchQueue::serial("test.after");
    q->after(0.01, [&] {
        onQueue = q->isCurrent();
        later.open();
    });
    ASSERT_TRUE(later.wait());
    EXPECT_TRUE(onQueue);
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "tests/platform/foundation/threads/TestSupport.h"

using namespace ns;

namespace {

// Fixes the clock for the test and gives the real one back afterwards.
class FixedClock : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setNowForTesting(Date{1000});
        RunLoop::main().runUntilIdle();  // nothing left over from another test
    }
    void TearDown() override { Clock::setNowForTesting(std::nullopt); }
};

TEST(Thread, MainThreadIsTheOneThatLoadedTheKernel) {
    EXPECT_TRUE(Thread::isMainThread());
    EXPECT_EQ(&Thread::current(), &Thread::current());
    std::atomic<int> onOther{-1};
    auto t = Thread::detach("other", [&] { onOther = Thread::isMainThread(); });
    t->join();
    EXPECT_EQ(onOther, 0);
}

TEST(Thread, DictionariesAreIsolatedAndExitHandlersRunBeforeJoinReturns) {
    Thread::current().threadDictionary()["k"] = "main";
    std::vector<std::string> events;  // written only by the started thread until join()
    Value seenBefore;
    auto t = Thread::detach("worker-1", [&] {
        auto& me = Thread::current();
        seenBefore = me.threadDictionary()["k"];
        me.threadDictionary()["k"] = "worker";
        me.onExit([&] { events.push_back("exit:" + Thread::current().name()); });
        me.onExit([&] { events.push_back("second"); });
        events.push_back("body");
    });
    t->join();
    EXPECT_TRUE(t->isFinished());
    EXPECT_TRUE(seenBefore.isNull());
    EXPECT_EQ(events, (std::vector<std::string>{"body", "exit:worker-1", "second"}));
    EXPECT_EQ(Thread::current().threadDictionary()["k"], Value("main"));
}

TEST(Thread, ThreadsNotStartedHereGetAnObjectAndTheirExitHandlers) {
    std::atomic<bool> exited{false};
    std::atomic<bool> wasMain{true};
    std::thread plain([&] {
        wasMain = Thread::isMainThread();
        Thread::current().onExit([&] { exited = true; });
    });
    plain.join();  // thread-local destruction completes before join returns
    EXPECT_FALSE(wasMain);
    EXPECT_TRUE(exited);
}

TEST_F(FixedClock, BlocksRunOnTheNextTurnInOrderIncludingWhatTheySchedule) {
    auto& loop = RunLoop::main();
    std::vector<int> order;
    loop.performOnNextTurn([&] {
        order.push_back(1);
        loop.performOnNextTurn([&] { order.push_back(3); });
    });
    std::thread([&] { loop.performOnNextTurn([&] { order.push_back(2); }); }).join();
    EXPECT_TRUE(order.empty()) << "nothing runs before the loop turns";
    loop.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A block that turns the loop itself (a command waiting for work handed to the main thread) runs the
// blocks already queued behind it, each once and in order, whichever way it turns the loop.
TEST_F(FixedClock, ABlockThatTurnsTheLoopRunsTheBlocksQueuedBehindIt) {
    auto& loop = RunLoop::main();
    const struct {
        const char* name;
        std::function<void(bool& handedOver)> turn;
    } turns[] = {
        {"runUntilIdle", [&](bool&) { loop.runUntilIdle(); }},
        {"runOnce", [&](bool&) { loop.runOnce(); }},
        {"runUntil", [&](bool& handedOver) { loop.runUntil([&] { return handedOver; }, 10); }},
    };
    for (const auto& turn : turns) {
        std::vector<int> order;
        bool handedOver = false;
        loop.performOnNextTurn([&] {
            order.push_back(1);
            turn.turn(handedOver);
            order.push_back(4);
        });
        loop.performOnNextTurn([&] {
            order.push_back(2);
            handedOver = true;
        });
        loop.performOnNextTurn([&] { order.push_back(3); });
        loop.runUntilIdle();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4})) << turn.name;
    }
}

TEST_F(FixedClock, TimersFireAsTheClockAdvances) {
    auto& loop = RunLoop::main();
    int once = 0, every2 = 0, moved = 0;
    loop.addTimer(5, false, [&] { ++once; });
    auto repeating = loop.addTimer(2, true, [&] { ++every2; });
    auto postponed = loop.addTimer(1, false, [&] { ++moved; });
    postponed.setFireDate(Date{1007});

    struct Step {
        double advance;
        int once, every2, moved;
    };
    const Step steps[] = {
        {0, 0, 0, 0}, {1.5, 0, 0, 0}, {0.5, 0, 1, 0},  // t=1002
        {3, 1, 2, 0},  // t=1005: the repeating timer fires once per run, not once per missed period
        {0, 1, 2, 0},  // nothing more is due
        {2, 1, 3, 1},  // t=1007
    };
    for (const auto& s : steps) {
        Clock::advanceForTesting(s.advance);
        loop.runUntilIdle();
        EXPECT_EQ(once, s.once) << "at " << Clock::now().seconds;
        EXPECT_EQ(every2, s.every2) << "at " << Clock::now().seconds;
        EXPECT_EQ(moved, s.moved) << "at " << Clock::now().seconds;
    }
    EXPECT_TRUE(repeating.isValid());
    EXPECT_FALSE(postponed.isValid()) << "a one-shot timer is spent once fired";
    repeating.invalidate();
    Clock::advanceForTesting(10);
    loop.runUntilIdle();
    EXPECT_EQ(every2, 3);
}

TEST_F(FixedClock, TinyRepeatingTimerFiresOncePerRunAndMayInvalidateItself) {
    auto& loop = RunLoop::main();
    int fired = 0;
    TimerHandle self;
    self = loop.addTimer(0, true, [&] {
        if (++fired == 2) self.invalidate();
    });
    const int expected[] = {1, 2, 2};
    for (int e : expected) {
        Clock::advanceForTesting(1);
        loop.runUntilIdle();  // must return although the timer is due again at once
        EXPECT_EQ(fired, e);
    }
    EXPECT_FALSE(self.isValid());
}

TEST(RunLoop, RunUntilHonoursItsBoundAndSeesWorkFromOtherThreads) {
    auto& loop = RunLoop::main();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 0.05));

    bool done = false;  // touched only on the main thread
    std::thread poster([&] { loop.performOnNextTurn([&] { done = true; }); });
    EXPECT_TRUE(loop.runUntil([&] { return done; }, cvtest::kBound));
    poster.join();
}

TEST(RunLoop, PerformOnMainThreadWaitsForTheMainLoop) {
    auto& loop = RunLoop::main();
    std::atomic<bool> ranOnMain{false}, returned{false};
    std::thread worker([&] {
        performOnMainThread([&] { ranOnMain = Thread::isMainThread(); }, true);
        returned = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return returned.load(); }, cvtest::kBound));
    worker.join();
    EXPECT_TRUE(ranOnMain);

    bool inline_ = false;
    performOnMainThread([&] { inline_ = true; }, false);
    EXPECT_TRUE(inline_) << "already on main: runs at once";
}

TEST(RunLoop, StopEndsRunFromTheLoopOrAnotherThread) {
    auto& loop = RunLoop::main();
    loop.stop();  // nothing runs: must not end the next run early
    int turns = 0;
    loop.performOnNextTurn([&] {
        ++turns;
        loop.performOnNextTurn([&] {
            ++turns;
            loop.stop();
        });
    });
    loop.run();  // returns only because the second block stopped it
    EXPECT_EQ(turns, 2) << "an early stop with no run going was kept and cut the run short";

    std::thread stopper;
    bool started = false;
    loop.performOnNextTurn([&] {
        started = true;
        stopper = std::thread([&] { loop.stop(); });
    });
    loop.run();
    stopper.join();
    EXPECT_TRUE(started);
}

TEST(RunLoop, AStopRequestedBeforeTheLoopRunsEndsItsNextRunAtOnce) {
    auto& loop = RunLoop::main();
    loop.requestStop();  // as a signal during start-up does
    loop.run();          // returns at once: nothing would stop it otherwise
    bool ranAgain = false;
    loop.performOnNextTurn([&] {
        ranAgain = true;
        loop.requestStop();  // while running: as stop()
    });
    loop.run();
    EXPECT_TRUE(ranAgain) << "the early request ended one run only";
}

// A thread's own loop goes with the thread: stopping it from another thread must touch nothing of
// it once the stop is seen (a race the thread sanitizer reports; a plain build may crash now and then).
TEST(RunLoop, StoppingAnotherThreadsLoopTouchesNothingOnceTheLoopCanEnd) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<RunLoop*> running{nullptr};
        std::thread worker([&] {
            RunLoop& own = RunLoop::current();
            own.performOnNextTurn([&] { running = &own; });
            own.run();
        });
        RunLoop* loop = nullptr;
        while (!(loop = running.load())) std::this_thread::yield();
        loop->stop();
        worker.join();
    }
}

}  // namespace

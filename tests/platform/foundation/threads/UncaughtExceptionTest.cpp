// An exception that escapes a block the platform runs for others is logged by name and reason, and
// the queue, run loop or operation queue goes on with what follows; a synchronous hand-off gives
// the exception back to its caller.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/foundation/Date.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "tests/platform/foundation/threads/TestSupport.h"

using namespace ns;

namespace {

struct SelectorMissing : std::logic_error {
    using std::logic_error::logic_error;
};

// Both texts must be in the same captured line. Lines of earlier tests would match too, so callers
// clear the capture first.
bool loggedLine(const std::string& a, const std::string& b) {
    for (const std::string& line : SystemLog::capturedLines())
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    return false;
}

TEST(UncaughtExceptions, AQueuedBlockThatThrowsIsLoggedAndTheQueueGoesOn) {
    SystemLog::clearCaptured();
    auto queue = DispatchQueue::serial("test.throwing");
    std::atomic<bool> after{false};
    // The queue is serial, so the second block can set the flag only once this one has thrown and
    // been dealt with.
    queue->async([] { throw SelectorMissing("unrecognized selector +criterion on macOS 10.8"); });
    queue->async([&] { after = true; });
    queue->waitUntilIdle();
    EXPECT_TRUE(after);
    EXPECT_TRUE(loggedLine("'(anonymous namespace)::SelectorMissing' in a block of queue \"test.throwing\"",
                           "reason: 'unrecognized selector +criterion on macOS 10.8'"));

    DispatchGroup group;
    group.async(queue, [] { throw std::runtime_error("in a group"); });
    EXPECT_TRUE(group.wait(cvtest::kBound)) << "the failed block still leaves its group";

    OperationQueue operations;
    // An int has no what(), so the log can give its type but only an empty reason.
    operations.addOperation([] { throw 7; });
    auto next = operations.addOperation([] {});
    operations.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(next->isFinished());
    EXPECT_TRUE(loggedLine("'int' in an operation", "reason: ''"));
}

TEST(UncaughtExceptions, TheMainRunLoopLogsAThrowingBlockTimerOrObserverAndRunsTheRest) {
    // With the clock fixed, timers added with a delay of 0 are due at once; the loop is then
    // emptied so that leftover work cannot throw or log here.
    Clock::setNowForTesting(Date{1000});
    auto& loop = RunLoop::main();
    loop.runUntilIdle();
    SystemLog::clearCaptured();
    int ran = 0;
    bool observerThrew = false;
    uint64_t observer = loop.addTurnObserver([&] {
        if (observerThrew) return;
        // Set before the throw, so the observer fails on its first call only and returns quietly
        // on later turns.
        observerThrew = true;
        throw std::runtime_error("observer");
    });
    loop.performOnNextTurn([] { throw std::runtime_error("block"); });
    loop.performOnNextTurn([&] { ++ran; });
    loop.addTimer(0, false, [] { throw std::runtime_error("timer"); });
    loop.addTimer(0, false, [&] { ++ran; });
    loop.runUntilIdle();
    // The main loop outlives this test, and the observer refers to its local variables, so it must
    // be removed before they go.
    loop.removeTurnObserver(observer);
    Clock::setNowForTesting(std::nullopt);
    // One count comes from the block and one from the timer, each added behind one that throws.
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(loggedLine("in a main run loop turn observer", "reason: 'observer'"));
    EXPECT_TRUE(loggedLine("in a main run loop block", "reason: 'block'"));
    EXPECT_TRUE(loggedLine("in a main run loop timer", "reason: 'timer'"));
}

TEST(UncaughtExceptions, ASynchronousHandOffThrowsInItsCaller) {
    auto& loop = RunLoop::main();
    std::atomic<bool> done{false}, caught{false};
    std::thread caller([&] {
        try {
            // The block runs on the main thread while this thread waits, and its exception has to
            // cross back to be caught here.
            performOnMainThread([] { throw std::runtime_error("on main"); }, true);
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "on main";
        }
        done = true;
    });
    // Turns the loop before joining: the caller waits for the main thread to run its block, so
    // joining first would leave each waiting for the other.
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, cvtest::kBound));
    caller.join();
    EXPECT_TRUE(caught);
}

}  // namespace

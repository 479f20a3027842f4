// The host's worker thread: monitored invocations run one at a time on it, higher priority first,
// in arrival order among equals, and cancelled ones not at all.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"

namespace {

TEST(MCWorkerThread, RunsByPriorityOnItsOwnThread) {
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    // The worker and its list of finished tasks are shared by the whole process, so names left by
    // earlier work would break the comparison at the end.
    mail::MCWorkerThread::clearCompletedTaskNames();

    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    std::string activityWhileBlocked;
    // Holds the worker while the others are queued; otherwise "low" could run before "high" had
    // arrived.
    auto gate = mail::MCMonitoredInvocation::invocationWithSelector(
        "gate",
        [&] {
            std::unique_lock<std::mutex> lock(m);
            started = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        },
        "gate", 13, false);
    mail::MCWorkerThread::addInvocationToQueue(gate);
    {
        std::unique_lock<std::mutex> lock(m);
        // The gate must be running, not just queued: its priority is 13, and the entries with 20
        // would otherwise overtake it.
        cv.wait(lock, [&] { return started; });
    }
    activityWhileBlocked = mail::MCWorkerThread::currentActivity();

    std::vector<std::string> order;
    std::vector<bool> onWorker;
    auto make = [&](const std::string& name, int priority, bool cancellable) {
        return mail::MCMonitoredInvocation::invocationWithSelector(
            name,
            [&order, &onWorker, name] {
                // Written on the worker without a lock, so the test reads both vectors only after
                // waitUntilIdle.
                order.push_back(name);
                onWorker.push_back(mail::MCWorkerThread::isWorkerThread());
            },
            name, priority, cancellable);
    };
    auto cancelled = make("cancelled", 20, true), stubborn = make("stubborn", 1, false);
    for (const auto& inv :
         {make("low", 1, false), make("high", 20, false), cancelled, make("high2", 20, false), stubborn})
        mail::MCWorkerThread::addInvocationToQueue(inv);
    // Has to happen while the gate still blocks the worker, before the invocation could start.
    EXPECT_TRUE(cancelled->cancel());
    EXPECT_FALSE(stubborn->cancel()) << "an invocation that cannot be cancelled ignores the request";
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());

    EXPECT_EQ(activityWhileBlocked, "gate");
    // The two entries with 20 come first, then the two with 1, each pair in order of arrival. The
    // gate records nothing here and shows up only among the completed names.
    EXPECT_EQ(order, (std::vector<std::string>{"high", "high2", "low", "stubborn"}));
    EXPECT_EQ(onWorker, std::vector<bool>(4, true));
    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames(),
              (std::vector<std::string>{"gate", "high", "high2", "low", "stubborn"}));
    EXPECT_FALSE(mail::MCWorkerThread::isWorkerThread());
}

}  // namespace

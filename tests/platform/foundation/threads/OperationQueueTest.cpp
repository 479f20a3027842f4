#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "platform/foundation/OperationQueue.h"
#include "tests/platform/foundation/threads/TestSupport.h"

using namespace ns;

namespace {

struct OrderLog {
    std::mutex m;
    std::vector<std::string> names;
    std::function<void()> add(std::string name) {
        return [this, name] {
            std::lock_guard l(m);
            names.push_back(name);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard l(m);
        return names;
    }
};

TEST(OperationQueue, HigherPriorityWaitingOperationStartsFirst) {
    OperationQueue q;
    q.setMaxConcurrentOperationCount(1);
    cvtest::Latch release;
    OrderLog log;
    q.addOperation([&] { EXPECT_TRUE(release.wait()); });
    for (auto name : {"low1", "low2", "low3"}) q.addOperation(log.add(name), QueuePriority::Low);
    q.addOperation(log.add("normal"), QueuePriority::Normal);
    q.addOperation(log.add("high"), QueuePriority::VeryHigh);
    auto raised = q.addOperation(log.add("raised"), QueuePriority::VeryLow);
    raised->setQueuePriority(QueuePriority::High);  // while it waits
    EXPECT_EQ(q.operationCount(), 7u);
    release.open();
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"high", "raised", "normal", "low1", "low2", "low3"}));
    EXPECT_EQ(q.operationCount(), 0u);
}

TEST(OperationQueue, DependenciesHoldOperationsBackAcrossQueues) {
    OperationQueue first, second;
    OrderLog log;
    auto a = std::make_shared<Operation>(log.add("a"));
    auto b = std::make_shared<Operation>(log.add("b"));
    auto c = std::make_shared<Operation>(log.add("c"));
    c->addDependency(b);
    b->addDependency(a);
    EXPECT_FALSE(b->isReady());
    second.addOperation(c);
    first.addOperation(b);
    first.setSuspended(true);
    first.addOperation(a);  // nothing can start until a does
    EXPECT_EQ(log.get().size(), 0u);
    first.setSuspended(false);
    c->waitUntilFinished();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(a->isFinished() && b->isFinished() && c->isFinished());
}

TEST(OperationQueue, CancelledOperationFinishesWithoutRunningAndReleasesDependents) {
    OperationQueue q;
    q.setSuspended(true);
    OrderLog log;
    auto never = std::make_shared<Operation>([] {});  // never finishes: not in any queue
    auto cancelled = std::make_shared<Operation>(log.add("cancelled"));
    cancelled->addDependency(never);
    q.addOperation(cancelled);
    auto after = std::make_shared<Operation>(log.add("after"));
    after->addDependency(cancelled);
    std::atomic<bool> completion{false};
    cancelled->setCompletionBlock([&] { completion = true; });
    q.addOperation(after);
    cancelled->cancel();
    q.setSuspended(false);
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"after"}));
    EXPECT_TRUE(cancelled->isFinished());
    EXPECT_TRUE(cancelled->isCancelled());
    EXPECT_TRUE(completion);
}

TEST(OperationQueue, NeverRunsMoreThanTheMaximumAtOnce) {
    for (int max : {1, 3}) {
        OperationQueue q;
        q.setMaxConcurrentOperationCount(max);
        std::atomic<int> now{0}, peak{0};
        for (int i = 0; i < 40; ++i)
            q.addOperation([&] {
                int n = ++now;
                int p = peak;
                while (n > p && !peak.compare_exchange_weak(p, n)) {}
                std::this_thread::yield();
                --now;
            });
        q.waitUntilAllOperationsAreFinished();
        EXPECT_LE(peak, max);
        EXPECT_GE(peak, 1);
    }
}

class CountingOperation : public Operation {
public:
    std::atomic<int>* runs;
    explicit CountingOperation(std::atomic<int>* r) : runs(r) {}
    void main() override { ++*runs; }
};

TEST(OperationQueue, SubclassMainRunsOnceEvenWhenAddedTwice) {
    std::atomic<int> runs{0};
    auto op = std::make_shared<CountingOperation>(&runs);
    OperationQueue q;
    q.addOperations({op, op}, true);
    q.addOperation(op);  // finished operations are not run again
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(runs, 1);
}

// A queue fed one operation at a time (each added once the last has finished) runs them on a worker
// it keeps rather than on a new thread each: kernel thread ids, which a new thread never shares with
// one that ended moments ago.
TEST(OperationQueue, OperationsAddedOneAtATimeShareTheirWorker) {
    OperationQueue q;
    std::mutex m;
    std::set<pid_t> threads;
    constexpr int kOperations = 8;
    for (int i = 0; i < kOperations; ++i) {
        q.addOperation([&] {
            std::lock_guard l(m);
            threads.insert(::gettid());
        });
        q.waitUntilAllOperationsAreFinished();
    }
    std::lock_guard l(m);
    // One in the usual case; a machine too loaded to add the next one before a worker gives up
    // waiting may see a few.
    EXPECT_LE(threads.size(), static_cast<size_t>(kOperations / 2));
}

// A queue's quality of service sets the niceness its operations run at, relative to the process's:
// Background and Utility work yields the processor, the others run as a new thread does.
TEST(OperationQueue, QualityOfServiceSetsTheThreadsNiceness) {
    const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    const struct {
        QualityOfService quality;
        int steps;
    } cases[] = {{QualityOfService::Default, 0}, {QualityOfService::Utility, 2}, {QualityOfService::Background, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        OperationQueue q;
        q.setQualityOfService(c.quality);
        EXPECT_EQ(q.qualityOfService(), c.quality);
        int seen = -100;
        q.addOperation([&] { seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
        q.waitUntilAllOperationsAreFinished();
        EXPECT_EQ(seen, std::min(process + c.steps, 19));
    }
}

// A forked child has none of the parent's waiting workers: an operation it adds still runs.
TEST(OperationQueue, AForkedChildRunsWhatItAdds) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow it: it ends a forked child of a threaded process that starts a thread.
    GTEST_SKIP() << "a forked child's threads are not supported under ThreadSanitizer";
#endif
    OperationQueue q;
    q.addOperation([] {});
    q.waitUntilAllOperationsAreFinished();  // its worker now waits for more
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cvtest::Latch ran;
        q.addOperation([&] { ran.open(); });
        ::_exit(ran.wait() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// The thread and lock contracts: broken, they stop the program with a line that says what broke,
// where the contracts are checked; elsewhere they cost nothing and change nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/foundation/Contracts.h"
#include "platform/foundation/Thread.h"

namespace {

void callOutUnderALeafLock() {
    std::mutex mutex;
    ns::LeafLock<std::mutex> lock(mutex);
    NS_ASSERT_NO_LEAF_LOCK("a call out");
}

void mainThreadWorkOnAnotherThread() {
    std::thread([] { NS_ASSERT_MAIN_THREAD("main-thread work"); }).join();
}

TEST(Contracts, ABrokenContractStopsTheProgramWhereContractsAreChecked) {
    ns::Thread::markMainThread();
    if (NS_CONTRACTS_CHECKED) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(callOutUnderALeafLock(), "Contract broken at .*: a call out: called out while holding a lock");
        EXPECT_DEATH(mainThreadWorkOnAnotherThread(), "main-thread work: called off the main thread");
    } else {
        callOutUnderALeafLock();
        mainThreadWorkOnAnotherThread();
    }
}

TEST(Contracts, KeptContractsPass) {
    ns::Thread::markMainThread();
    std::mutex mutex;
    {
        ns::LeafLock<std::mutex> lock(mutex);
        EXPECT_EQ(ns::contracts::leafLocksHeld(), NS_CONTRACTS_CHECKED ? 1 : 0);
    }
    NS_ASSERT_NO_LEAF_LOCK("a call out after the lock is let go");
    NS_ASSERT_MAIN_THREAD("main-thread work on the main thread");
    EXPECT_EQ(ns::contracts::leafLocksHeld(), 0);
}

}  // namespace

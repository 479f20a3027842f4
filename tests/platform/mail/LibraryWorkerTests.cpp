// The library's worker counts as idle only once the work queued on it, and the work it runs, ended:
// the host's end waits for it before it closes the library the work writes through.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/mail/MFLibraryWorker.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadGuards.h"

namespace {

TEST(LibraryWorker, IsIdleOnlyOnceTheWorkRunningAndQueuedHasEnded) {
    cvtest::TestHome home{"cv-worker-"};
    auto ran = std::make_shared<std::atomic<int>>(0);
    cvtest::Gate started, held;
    mail::LibraryWorker::async([started, held, ran] {
        started.open();
        held.wait();
        ++*ran;
    });
    started.wait();
    EXPECT_FALSE(mail::LibraryWorker::waitUntilIdle(0));  // nothing queued, one running
    mail::LibraryWorker::async([ran] { ++*ran; });

    held.open();
    EXPECT_TRUE(mail::LibraryWorker::waitUntilIdle(60));
    EXPECT_EQ(*ran, 2);
}

}  // namespace

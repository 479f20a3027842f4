// The count engine on the host at a day change: the follow-up mailboxes are flagged for their
// recount by a task of the host's worker thread, which shows its name, whatever thread posts the
// notice.
#include <algorithm>
#include <thread>

#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/bundle/CVDayRollover.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "tests/src/tagdata/mailboxes/MailboxTestSupport.h"

namespace {

class DayChangeCountTest : public mailboxtest::MailboxTest {
protected:
    void TearDown() override {
        CVUninstallCountEngine();
        MailboxTest::TearDown();
    }
};

TEST_F(DayChangeCountTest, ADayChangeFlagsTheFollowUpMailboxesInANamedWorkerTask) {
    // Counting off, without a teardown: the stores still collect, and no count clears the flags
    // read below, however long the test takes.
    set("countInterval", ns::Value(int64_t{-2}));
    // The stores are built once the tag lists have loaded.
    ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
    ASSERT_TRUE(ProjectManager::sharedInstance().waitForInitialization());
    CVInstallCountEngine();
    auto manager = CVSharedCountManager();
    ASSERT_TRUE(manager);
    manager->rulesDidFinishLoading();
    // The start-up's reset starts the main store's collection, whose end flags every tag mailbox:
    // that has to be over before the flags are cleared.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return manager->mainCountStoreHasFinishedOpening(); }, 60));
    mail::runIdleWaiters();  // a later gathering too, whose notice the main queue then delivers
    ns::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(manager->waitUntilIdle(60)) << "the count engine was not idle within 60 s";
    size_t followUps = 0;
    for (const auto& [identifier, detail] : manager->monitoredMailboxDictionary()) {
        detail->setNeedsRecount(false);
        followUps += identifier.starts_with("CVTickle://");
    }
    ASSERT_GT(followUps, 0u);
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    mail::MCWorkerThread::clearCompletedTaskNames();

    std::thread([] { ns::NotificationCenter::defaultCenter().post(kCVDayDidChangeNotification); }).join();
    ns::RunLoop::main().runUntilIdle();  // the notice goes on from the main thread
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());

    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames(), std::vector<std::string>{"Updating keyword counts"});
    for (const auto& [identifier, detail] : manager->monitoredMailboxDictionary()) {
        EXPECT_EQ(detail->needsRecount(), identifier.starts_with("CVTickle://")) << identifier;
    }
}

}  // namespace

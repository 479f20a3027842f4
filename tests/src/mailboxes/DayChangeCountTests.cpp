// The count engine on the host at a day change: the follow-up mailboxes are flagged for their
// recount by a task of the host's worker thread, which shows its name, whatever thread posts the
// notice.
#include <algorithm>
#include <thread>

#include "platform/foundation/NotificationCenter.h"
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
    CVInstallCountEngine();
    auto manager = CVSharedCountManager();
    ASSERT_TRUE(manager);
    manager->rulesDidFinishLoading();
    manager->waitUntilIdle();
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

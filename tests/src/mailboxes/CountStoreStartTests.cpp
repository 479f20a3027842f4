// The count engine on the host at start-up: a reset of the count stores asked for before the tag
// lists or the accounts have loaded builds nothing; it runs once the last of them has, and the tag
// mailboxes are counted from the stores it builds.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFMailAccount.h"
#include "src/database/CVDBController.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "tests/src/tagdata/mailboxes/MailboxTestSupport.h"

namespace {

// What the plug-in's account extension answers: whether the host's accounts have loaded.
std::atomic<bool> gAccountsLoaded{true};

class CountStoreStartTest : public mailboxtest::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        static std::once_flag once;
        std::call_once(once, [] {
            objc::addClassMethod(mail::MFMailAccount::cls(), "cvMailAccountInitializationIsComplete",
                                 [](objc::Class) { return gAccountsLoaded.load(); });
        });
        set("countInterval", ns::Value(int64_t{0}));
        ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
        ASSERT_TRUE(ProjectManager::sharedInstance().waitForInitialization());
    }
    void TearDown() override {
        CVUninstallCountEngine();
        ProjectManager::sharedInstance().setInitializationComplete(true);
        gAccountsLoaded = true;
        MailboxTest::TearDown();
    }
};

struct HeldCondition {
    const char* name;
    std::function<void()> hold;
    std::function<void()> release;
};

TEST_F(CountStoreStartTest, AResetAskedForBeforeTheListsAndAccountsLoadedRunsOnceTheyHave) {
    const HeldCondition cases[] = {
        {"project list", [] { ProjectManager::sharedInstance().setInitializationComplete(false); },
         [] { ProjectManager::sharedInstance().setInitializationComplete(true); }},
        {"accounts", [] { gAccountsLoaded = false; },
         [] {
             gAccountsLoaded = true;
             ns::NotificationCenter::defaultCenter().post(kCorvaneAccountsDidFinishLoading);
         }},
    };
    for (const HeldCondition& held : cases) {
        SCOPED_TRACE(held.name);
        held.hold();
        CVInstallCountEngine();
        auto manager = CVSharedCountManager();
        ASSERT_TRUE(manager);
        manager->rulesDidFinishLoading();
        manager->waitUntilIdle();
        EXPECT_TRUE(manager->countStoreIdentifiers().empty());
        // What the recount without stores left, so that a later count shows.
        std::map<std::string, std::shared_ptr<const CVCountedMessages>> before;
        for (const auto& [identifier, detail] : manager->monitoredMailboxDictionary())
            before[identifier] = detail->messageCountSnapshot();
        ASSERT_FALSE(before.empty());

        held.release();
        const auto countedAgain = [&] {
            if (!manager->mainCountStoreHasFinishedOpening()) return false;
            for (const auto& [identifier, detail] : manager->monitoredMailboxDictionary()) {
                const auto counted = detail->messageCountSnapshot();
                if (detail->needsRecount() || !counted || counted == before[identifier]) return false;
            }
            return true;
        };
        EXPECT_TRUE(ns::RunLoop::main().runUntil(countedAgain, 60));
        EXPECT_EQ(manager->countStoreIdentifiers(), std::vector<std::string>{kCVMainCountStoreIdentifier});
        const auto shown = CVShownCounts();
        for (const auto& [identifier, snapshot] : before) EXPECT_TRUE(shown.count(identifier)) << identifier;
        mail::runIdleWaiters();
        ns::RunLoop::main().runUntilIdle();
        CVUninstallCountEngine();
    }
}

}  // namespace

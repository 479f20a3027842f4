// The count engine on the host at start-up: a reset of the count stores asked for before the tag
// lists or the accounts have loaded builds nothing; it runs once the last of them has, and the tag
// mailboxes are counted from the stores it builds, those the lists' load brought among them.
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
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"
#include "tests/src/tagdata/KeywordTestSupport.h"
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
        KeywordManager::sharedInstance().setInitializationComplete(true);
        KeywordManager::sharedInstance().setKeywords({});
        keywordtest::settleVocabulary();
        KeywordMailboxes::shared().setKeywordMailboxes(std::nullopt);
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
    // A preferred keyword's mailbox exists only once the keyword list has loaded.
    set("showKeywordMailboxes", true);
    KeywordManager::sharedInstance().setKeywords({keywordtest::kw("Urgent", 17)});
    keywordtest::settleVocabulary();
    const HeldCondition cases[] = {
        {"keyword list",
         [] {
             KeywordMailboxes::shared().setKeywordMailboxes(std::nullopt);
             KeywordManager::sharedInstance().setInitializationComplete(false);
         },
         [] { KeywordManager::sharedInstance().setInitializationComplete(true); }},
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
            const auto monitored = manager->monitoredMailboxDictionary();
            if (!monitored.count("CVKeyword://Urgent")) return false;
            for (const auto& [identifier, detail] : monitored) {
                const auto counted = detail->messageCountSnapshot();
                if (detail->needsRecount() || !counted || counted == before[identifier]) return false;
            }
            return true;
        };
        EXPECT_TRUE(ns::RunLoop::main().runUntil(countedAgain, 60));
        EXPECT_EQ(manager->countStoreIdentifiers(), std::vector<std::string>{kCVMainCountStoreIdentifier});
        const auto shown = CVShownCounts();
        for (const auto& [identifier, snapshot] : before) EXPECT_TRUE(shown.count(identifier)) << identifier;
        EXPECT_TRUE(shown.count("CVKeyword://Urgent"));
        mail::runIdleWaiters();
        ns::RunLoop::main().runUntilIdle();
        CVUninstallCountEngine();
    }
}

}  // namespace

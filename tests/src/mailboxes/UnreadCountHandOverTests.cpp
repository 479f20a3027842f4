// The host's smart-mailbox unread counting with the plug-in's extension: mailboxes that test tags
// (children included) leave the host's list, the rest keep their walking order; the host's own
// counts asked off the main thread before the rules are read run once the rules are read.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFCriterion.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "src/mailboxes/MFSmartMailboxUnreadCountManager_CV.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "tests/src/tagdata/mailboxes/MailboxTestSupport.h"
#include "tests/support/TestMain.h"

namespace {

std::mutex gLock;
std::condition_variable gCountedChanged;
std::vector<std::string> gHandedToHost, gCountedByHost;
std::atomic<bool> gRulesRead{false};

// The router's rules-read flag, as the router extension answers it once installed.
void answerRulesRead() {
    static const bool added = objc::addClassMethod(objc::objc_lookUpClass("MFMessageRouter"), "cvRulesHaveBeenRead",
                                                   [](objc::Class) { return gRulesRead.load(); });
    (void)added;
}

std::vector<std::string> names(const mail::MailboxList& boxes) {
    std::vector<std::string> out;
    for (const auto& box : boxes) out.push_back(box->mailboxName());
    return out;
}

objc::Class hostClass() {
    static objc::Class cls = objc::ClassBuilder("CVTestUnreadCountManager", "NSObject")
                                 .method("setSmartMailboxes:",
                                         [](objc::Object*, mail::MailboxList boxes) {
                                             std::lock_guard guard(gLock);
                                             gHandedToHost = names(boxes);
                                         })
                                 .method("_updateSmartMailboxUnreadCountUsingSpotlight:",
                                         [](objc::Object*, mail::MailboxRef box) {
                                             std::lock_guard guard(gLock);
                                             gCountedByHost.push_back(box->mailboxName());
                                         })
                                 .method("_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:",
                                         [](objc::Object*, mail::MailboxRef box, bool total) {
                                             std::lock_guard guard(gLock);
                                             gCountedByHost.push_back(box->mailboxName() + (total ? "+" : ""));
                                             gCountedChanged.notify_all();
                                         })
                                 .registerClass();
    return cls;
}

mail::MailboxRef smart(const std::string& name, bool tags, mail::MailboxList children = {}) {
    auto leaf = mail::MFMessageCriterion::make();
    leaf->setCriterionIdentifier(tags ? "Corvane KeyWord" : "Subject");
    leaf->setQualifier(3);
    leaf->setExpression(name);
    auto user = mail::MFMessageCriterion::make();
    user->setCriterionType(mail::kCriterionTypeCompound);
    user->setAllCriteriaMustBeSatisfied(true);
    user->setCriteria({leaf});
    auto box = mail::MFMailbox::make();
    box->setMailboxName(name);
    box->setMailboxType(mail::kMailboxTypeSmart);
    box->setUuid(name);
    box->setCriteria({user});
    objc::send(box, "setChildren:", std::move(children));
    return box;
}

class UnreadCountHandOverTest : public mailboxtest::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        CVInstallSmartMailboxUnreadCountExtension(hostClass());
        answerRulesRead();
        gRulesRead = false;
        std::lock_guard guard(gLock);
        gHandedToHost.clear();
        gCountedByHost.clear();
    }
    void TearDown() override {
        CVUninstallSmartMailboxUnreadCountExtension();
        MailboxTest::TearDown();
    }
    std::vector<std::string> counted() {
        std::lock_guard guard(gLock);
        return gCountedByHost;
    }
};

TEST_F(UnreadCountHandOverTest, TagMailboxesLeaveTheHostsListAndItsCountsWaitForTheRules) {
    auto plainChild = smart("B", false), tagChild = smart("A", true), grandChild = smart("D", false);
    auto top = smart("C", true, {grandChild});
    auto folder = smart("F", false, {tagChild, plainChild});
    auto manager = objc::class_createInstance(hostClass());
    EXPECT_EQ(names(MFSmartMailboxUnreadCountManager_CV::collectChildrenOfMailbox(folder)),
              (std::vector<std::string>{"A", "B"}));

    // A child with tags goes to the engine while its parent stays; descendants follow their parent.
    objc::send(manager, "setSmartMailboxes:", mail::MailboxList{folder, top});
    {
        std::lock_guard guard(gLock);
        EXPECT_EQ(gHandedToHost, (std::vector<std::string>{"F", "B", "D"}));
    }

    // On the main thread the host counts at once, but never a mailbox that tests tags.
    objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:", plainChild);
    objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:", tagChild);
    EXPECT_EQ(counted(), std::vector<std::string>{"B"});

    // Off the main thread before the rules are read: held back, then all counted once they are.
    std::thread([&] {
        objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:", plainChild);
        objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:", grandChild);
    }).join();
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(counted(), std::vector<std::string>{"B"});
    gRulesRead = true;
    ns::NotificationCenter::defaultCenter().post(kCorvaneRulesDidFinishLoading);
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->waitUntilIdle();
    EXPECT_EQ(counted(), (std::vector<std::string>{"B", "B", "D"}));
    // With the rules read, a request off the main thread counts at once.
    std::thread([&] { objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:", grandChild); }).join();
    EXPECT_EQ(counted().size(), 4u);
}

// 10.9 to 10.11 count through the form with the total-count flag: a request off the main thread
// before the rules are read is asked again a second later, and counted once the rules are read.
TEST_F(UnreadCountHandOverTest, OlderReleasesAskAgainUntilTheRulesAreRead) {
    CVUninstallSmartMailboxUnreadCountExtension();
    emulateOS("10.10.5");
    mail::resetHostOSVersionForTesting();
    CVInstallSmartMailboxUnreadCountExtension(hostClass());
    auto manager = objc::class_createInstance(hostClass());
    auto plain = smart("P", false), tagged = smart("T", true);

    objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:", tagged, true);
    objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:", plain, true);
    EXPECT_EQ(counted(), std::vector<std::string>{"P+"});

    std::thread([&] {
        objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:", plain, false);
    }).join();
    EXPECT_EQ(counted(), std::vector<std::string>{"P+"}) << "held back while the rules are unread";
    gRulesRead = true;
    {
        std::unique_lock guard(gLock);
        EXPECT_TRUE(
            gCountedChanged.wait_for(guard, std::chrono::minutes(2), [] { return gCountedByHost.size() == 2; }));
        EXPECT_EQ(gCountedByHost.back(), "P");
    }
    CVUninstallSmartMailboxUnreadCountExtension();
    emulateOS("10.13.6");
    mail::resetHostOSVersionForTesting();
}

}  // namespace

// The Dock badge on a tag or smart mailbox: every choice kept in the plug-in's settings, and the
// restore 2 seconds after load, which prefers the plug-in's settings to the host's own.
#include "platform/foundation/Date.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/DockCountController.h"
#include "platform/mail/SmartMailboxes.h"
#include "platform/mail/ui/Preferences.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mailboxes/ui/DockCountController_CV.h"
#include "tests/src/database/DatabaseTestSupport.h"

namespace {

class DockBadgeTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        mail::registerPreferencesClasses();
        mail::DockCountController::resetForTesting();
        mail::NSPreferences::resetForTesting();
        ns::Clock::setNowForTesting(ns::Date{800000000});
        work_ = mail::SmartMailboxes::makeSmartMailbox("Work", nullptr);
        home_box_ = mail::SmartMailboxes::makeSmartMailbox("Home", nullptr);
        mail::MailboxesController::shared()->setSmartMailboxes({work_, home_box_});
    }
    void TearDown() override {
        CVUninstallDockCountExtension();
        for (const char* key : {"MailDockBadge", "MailDockBadgeMailbox"})
            CVDefaults::sharedDefaults().setObject(ns::Value(), key);
        ns::ProcessInfo::setArguments({});
        CVDefaults::sharedDefaults().resetCache();
        mail::MailboxesController::shared()->setSmartMailboxes({});
        mail::DockCountController::resetForTesting();
        mail::NSPreferences::resetForTesting();
        ns::Clock::setNowForTesting(std::nullopt);
        TempHomeTest::TearDown();
    }
    // The host remembers a mailbox in its own defaults (here through the launch arguments).
    static void hostRemembers(const std::string& identifier) {
        ns::ProcessInfo::setArguments({"mailhost", "-MailDockBadgeMailbox", identifier});
        CVDefaults::sharedDefaults().resetCache();
    }
    static void twoSecondsPass() {
        ns::RunLoop::main().runUntilIdle();
        ns::Clock::advanceForTesting(2.1);
        ns::RunLoop::main().runUntilIdle();
    }
    mail::MailboxRef work_, home_box_;
};

TEST_F(DockBadgeTest, TheRestorePrefersThePluginsSettingsAndFindsOnlyExistingMailboxes) {
    auto& defaults = CVDefaults::sharedDefaults();
    auto dock = mail::DockCountController::sharedInstance();
    struct Case {
        const char* name;
        std::string hostDefault;
        std::optional<std::string> pluginMailbox;
        int64_t pluginScope;
        mail::MailboxRef hostFinds, expected;
        int64_t expectedScope;
    } cases[] = {
        {"host only", work_->uuid(), std::nullopt, 0, work_, work_, 4},
        {"plug-in wins", work_->uuid(), home_box_->URLString(), 4, work_, home_box_, 4},
        {"plug-in scope", "", work_->URLString(), 2, nullptr, work_, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mail::DockCountController::resetForTesting();
        hostRemembers(c.hostDefault);
        defaults.setDefaultsInDictionary(
            {{"MailDockBadgeMailbox", c.pluginMailbox ? ns::Value(*c.pluginMailbox) : ns::Value()},
             {"MailDockBadge", c.pluginMailbox ? ns::Value(c.pluginScope) : ns::Value()}});
        CVInstallDockCountExtension();
        ns::RunLoop::main().runUntilIdle();
        // Before the 2 seconds only what the host finds itself (its own smart mailboxes).
        EXPECT_EQ(dock->mailBadgeMailbox(), c.hostFinds);
        twoSecondsPass();
        EXPECT_EQ(dock->mailBadgeMailbox(), c.expected);
        EXPECT_EQ(dock->mailBadgeScope(), c.expectedScope);
        EXPECT_EQ(defaults.stringForKey("MailDockBadgeMailbox"), c.expected->URLString());
        EXPECT_EQ(defaults.integerForKey("MailDockBadge"), c.expectedScope);
        CVUninstallDockCountExtension();
    }
    // A mailbox that is gone changes nothing.
    mail::DockCountController::resetForTesting();
    ns::ProcessInfo::setArguments({});
    defaults.resetCache();
    defaults.setDefaultsInDictionary({{"MailDockBadgeMailbox", ns::Value()}, {"MailDockBadge", ns::Value()}});
    CVInstallDockCountExtension();
    const auto before = std::make_pair(dock->mailBadgeMailbox(), dock->mailBadgeScope());
    objc::send(dock, "_CV_setMailBadgeMailboxUUID:", std::string("smartmailbox://gone"));
    EXPECT_EQ(std::make_pair(dock->mailBadgeMailbox(), dock->mailBadgeScope()), before);
    EXPECT_TRUE(defaults.objectForKey("MailDockBadgeMailbox").isNull());
}

TEST_F(DockBadgeTest, EveryChoiceIsKeptAndTheGeneralPaneFollowsTheRestore) {
    auto& defaults = CVDefaults::sharedDefaults();
    auto dock = mail::DockCountController::sharedInstance();
    auto general = std::dynamic_pointer_cast<mail::GeneralPreferences>(
        mail::NSPreferences::sharedPreferences()->moduleNamed("General"));
    ASSERT_TRUE(general);
    objc::send(general, "_setupDockCountPopup");
    EXPECT_EQ(general->dockCountPopup()->selectedTag(), mail::kDockBadgeScopeInbox);

    hostRemembers(home_box_->uuid());
    CVInstallDockCountExtension();
    twoSecondsPass();
    EXPECT_EQ(general->dockCountPopup()->titleOfSelectedItem(), "Home");

    // A person picks a scope without a mailbox: the scope is kept, the mailbox setting goes.
    ASSERT_TRUE(general->dockCountPopup()->chooseItemWithTitle("All Mailboxes"));
    EXPECT_EQ(dock->mailBadgeScope(), mail::kDockBadgeScopeAllMailboxes);
    EXPECT_EQ(defaults.integerForKey("MailDockBadge"), mail::kDockBadgeScopeAllMailboxes);
    EXPECT_TRUE(defaults.objectForKey("MailDockBadgeMailbox").isNull());
    dock->setMailBadgeScope(mail::kDockBadgeScopeMailbox, work_);
    EXPECT_EQ(defaults.stringForKey("MailDockBadgeMailbox"), work_->URLString());
}

}  // namespace

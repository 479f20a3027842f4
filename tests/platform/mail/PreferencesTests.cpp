// The host's preferences window: panes by name around the shared object, and the General pane's
// Dock count pop-up following the Dock badge controller.
#include <gtest/gtest.h>

#include "platform/mail/DockCountController.h"
#include "platform/mail/SmartMailboxes.h"
#include "platform/mail/ui/Preferences.h"
#include "tests/support/TestHome.h"

namespace {

// Checks the shared preferences object and the General pane's pop-up against the Dock badge
// controller. The objects under test are shared across the process, so the fixture resets them and
// empties the smart mailbox list both before and after a test, and neither test sees what the
// other left. One test finds and selects panes by name. The other drives the pop-up in both
// directions: from controller to pop-up by sending _setupDockCountPopup, and from pop-up to
// controller by choosing a title.
struct PreferencesTest : ::testing::Test {
    cvtest::TestHome home{"cv-prefs-"};
    void SetUp() override {
        mail::registerPreferencesClasses();
        mail::NSPreferences::resetForTesting();
        mail::DockCountController::resetForTesting();
        mail::MailboxesController::shared()->setSmartMailboxes({});
    }
    void TearDown() override {
        mail::NSPreferences::resetForTesting();
        mail::DockCountController::resetForTesting();
        mail::MailboxesController::shared()->setSmartMailboxes({});
    }
};

TEST_F(PreferencesTest, PanesAreKeptByNameInTheOrderAdded) {
    auto prefs = mail::NSPreferences::sharedPreferences();
    EXPECT_EQ(prefs, mail::NSPreferences::sharedPreferences());
    auto pane = objc::createInstance<mail::PreferencesModule>(mail::PreferencesModule::cls());
    EXPECT_TRUE(prefs->addPreferenceNamed("Tags", pane));
    // A name already taken is refused; the lookup of "Tags" further down must still give the first
    // pane.
    EXPECT_FALSE(prefs->addPreferenceNamed(
        "Tags", objc::createInstance<mail::PreferencesModule>(mail::PreferencesModule::cls())));
    auto modules = prefs->preferenceModules();
    // Two panes: General, which the shared object holds without the test adding it, and Tags. The
    // refused duplicate leaves no entry.
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0]->preferencesName(), "General");
    EXPECT_NE(std::dynamic_pointer_cast<mail::GeneralPreferences>(modules[0]), nullptr);
    EXPECT_EQ(prefs->moduleNamed("Tags"), pane);
    EXPECT_EQ(prefs->moduleNamed("Nope"), nullptr);

    prefs->showPreferencesPanel();
    ASSERT_TRUE(prefs->window() && prefs->window()->isVisible());
    EXPECT_EQ(prefs->selectedModuleName(), "General");
    EXPECT_TRUE(prefs->selectModuleNamed("Tags"));
    EXPECT_EQ(prefs->window()->contentView()->subviews().front(), pane->preferencesView());
    // A failed selection changes nothing, so Tags stays the selected pane.
    EXPECT_FALSE(prefs->selectModuleNamed("Nope"));
    EXPECT_EQ(prefs->selectedModuleName(), "Tags");
}

TEST_F(PreferencesTest, TheDockPopupShowsAndSetsTheBadgeChoice) {
    auto urgent = mail::SmartMailboxes::makeSmartMailbox("Urgent", nullptr);
    mail::MailboxesController::shared()->setSmartMailboxes({urgent});
    auto general = std::dynamic_pointer_cast<mail::GeneralPreferences>(
        mail::NSPreferences::sharedPreferences()->moduleNamed("General"));
    ASSERT_TRUE(general);
    auto popup = general->dockCountPopup();
    ASSERT_TRUE(popup);

    auto dock = mail::DockCountController::sharedInstance();
    dock->setMailBadgeScope(mail::kDockBadgeScopeAllMailboxes, nullptr);
    // The badge scope was set directly on the controller, so the pop-up is set up again before its
    // selection is read.
    objc::send(general, "_setupDockCountPopup");
    EXPECT_EQ(popup->selectedTag(), mail::kDockBadgeScopeAllMailboxes);

    // A person picks the smart mailbox: the badge counts it.
    ASSERT_TRUE(popup->chooseItemWithTitle("Urgent"));
    EXPECT_EQ(dock->mailBadgeScope(), mail::kDockBadgeScopeMailbox);
    EXPECT_EQ(dock->mailBadgeMailbox(), urgent);

    // A mailbox outside the list (set by someone else) still shows, selected.
    auto other = mail::SmartMailboxes::makeSmartMailbox("Elsewhere", nullptr);
    dock->setMailBadgeScope(mail::kDockBadgeScopeMailbox, other);
    objc::send(general, "_setupDockCountPopup");
    EXPECT_EQ(popup->titleOfSelectedItem(), "Elsewhere");

    ASSERT_TRUE(popup->chooseItemWithTitle("Inbox Only"));
    EXPECT_EQ(dock->mailBadgeScope(), mail::kDockBadgeScopeInbox);
    // Choosing the inbox must also clear the mailbox set above, or "Elsewhere" would linger beside
    // a scope that has no use for it.
    EXPECT_EQ(dock->mailBadgeMailbox(), nullptr);
}

}  // namespace

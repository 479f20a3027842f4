// The pane in the host's preferences window from 10.13: the last tab, saved whenever its view goes,
// never filled again while it lives; before 10.13 the tab list is the host's own.
#include <gtest/gtest.h>

#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MailPreferences.h"
#include "platform/mail/ui/Preferences.h"
#include "src/preferences/ui/CVPreferencesHosting.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/src/preferences/ui/PreferencesSupport.h"

namespace {

// Shows the preferences pane inside the emulated host on two releases and checks when its values
// reach the settings file. start() builds the emulated system, registers the window classes,
// installs the hosting and only then creates the host's preferences object. The tests change a
// value in the pane, leave it by switching tabs, switching modules or closing the window, and read
// the file back through stored(). TearDown undoes the global registrations and caches so that the
// next test can start another release.
class HostingTest : public ::testing::Test {
protected:
    // The release differs between tests, so each calls this itself instead of relying on SetUp.
    // The cached host version is reset after the new system is in place, because everything below
    // may depend on it.
    void start(const std::string& release) {
        system = std::make_unique<EmulatedSystem>(release);
        mail::resetHostOSVersionForTesting();
        appkit::resetApplicationStateForTesting();
        CVResetRememberedPathsForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        CVRegisterTaggingWindowClasses();
        CVRegisterPreferencePanelNib();
        mail::registerMailPreferencesClass();
        mail::registerPreferencesClasses();
        mail::NSPreferences::resetForTesting();
        ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
        // Comes after the host classes are registered and before sharedPreferences() creates the
        // object, so that the tab list is built with the hosting already installed.
        CVInstallPreferencesHosting();
        preferences = mail::MailPreferences::sharedPreferences();
        preferences->showWindow();
    }
    void TearDown() override {
        mail::MailPreferences::resetForTesting();
        mail::NSPreferences::resetForTesting();
        preferences.reset();
        CVUninstallPreferencesHosting();
        appkit::resetApplicationStateForTesting();
        // Runs whatever is still queued while the emulated system exists. The system is released
        // only afterwards, and the version cache is cleared last.
        ns::RunLoop::main().runUntilIdle();
        CVDefaults::resetSharedDefaultsForTesting();
        system.reset();
        mail::resetHostOSVersionForTesting();
    }
    // Reads the property list from disk instead of asking CVDefaults, so a value that was set but
    // not yet saved does not show. A missing file gives null.
    ns::Value stored(const std::string& key) {
        auto file = ns::readPropertyListFile(*CVDefaults::settingsFilePath());
        return file ? (*file)[key] : ns::Value();
    }
    std::unique_ptr<EmulatedSystem> system;
    std::shared_ptr<mail::MailPreferences> preferences;
};

TEST_F(HostingTest, From10_13ThePaneIsTheLastTabSavedWheneverItsViewGoes) {
    start("10.13.6");
    EXPECT_EQ(preferences->tabIdentifiers(), (std::vector<std::string>{"general", "corvanepref"}));
    ASSERT_TRUE(preferences->selectTabWithIdentifier("corvanepref"));
    auto pane = CVCurrentPreferencesController();
    ASSERT_TRUE(pane);
    // The pane's tab must be the last one, hence back(). The cast gives null if another kind of
    // controller sits there.
    auto tab = std::dynamic_pointer_cast<CVPreferencesViewController>(
        preferences->tabView()->tabViewItems().back().viewController);
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->preferredContentSize().width, kCVPreferencesModuleWidth);
    EXPECT_EQ(tab->preferredContentSize().height, kCVPreferencesModuleHeight);

    pane->setValue("showTickleDateColumn", ns::Value(true));
    // Setting a value changes the pane alone; the file gets it when the tab is left.
    EXPECT_TRUE(stored("showTickleDateColumn").isNull());
    ASSERT_TRUE(preferences->selectTabWithIdentifier("general"));
    EXPECT_EQ(stored("showTickleDateColumn"), ns::Value(true));

    // Written elsewhere after the save: the pane shown again keeps what it had.
    CVDefaults::sharedDefaults().setDefault(ns::Value("elsewhere"), "sharedKeywordsURL");
    ASSERT_TRUE(preferences->selectTabWithIdentifier("corvanepref"));
    EXPECT_EQ(CVCurrentPreferencesController(), pane);
    // A key the pane does not hold is treated as null, which also differs from "elsewhere". The
    // check thus fails only if the pane was filled again from the defaults.
    EXPECT_NE(pane->values().count("sharedKeywordsURL") ? pane->values().at("sharedKeywordsURL") : ns::Value(),
              ns::Value("elsewhere"));

    // The file holds true from the earlier save, so finding false afterwards can only come from
    // closing the window.
    pane->setValue("showTickleDateColumn", ns::Value(false));
    preferences->window()->performClose();
    EXPECT_EQ(stored("showTickleDateColumn"), ns::Value(false)) << "closing the window saves the pane";
    EXPECT_TRUE(ns::fileExists(*CVquenbryPathCreateIfNeeded() + "/CorvanePreferencesBackup.plist"));
}

TEST_F(HostingTest, Before10_13ThePaneIsOneModuleWithOneToolbarItem) {
    start("10.12.6");
    EXPECT_EQ(preferences->tabIdentifiers(), (std::vector<std::string>{"general"})) << "no tab is appended";
    ns::RunLoop::main().runUntilIdle();  // the deferred first request
    std::shared_ptr<mail::NSPreferences> shared;
    // Asked for three times because each request passes the point where the module is added. The
    // titles below must still show Corvane once.
    for (int i = 0; i < 3; ++i)
        shared = objc::send<std::shared_ptr<mail::NSPreferences>>(mail::NSPreferences::cls(), "sharedPreferences");
    EXPECT_EQ(objc::send<std::vector<std::string>>(shared, "_preferenceTitles"),
              (std::vector<std::string>{"General", "Corvane"}));
    EXPECT_EQ(objc::send<std::vector<std::string>>(shared, "toolbarItemIdentifiers"),
              (std::vector<std::string>{"General", "Corvane"}));
    EXPECT_EQ(objc::send<objc::Class>(mail::NSPreferences::cls(), "defaultPreferencesClass"),
              objc::objc_getClass("MailPreferences"))
        << "the framework is told to make the host's own class";

    shared->showPreferencesPanel();
    ASSERT_TRUE(shared->selectModuleNamed("Corvane"));
    auto pane = CVCurrentPreferencesController();
    ASSERT_TRUE(pane);
    // In this form too the pane is run by the shared controller, so values set on it are the ones
    // saved when the module changes.
    EXPECT_EQ(pane, CVPreferencesController::sharedInstance());
    pane->setValue("showTickleDateColumn", ns::Value(true));
    ASSERT_TRUE(shared->selectModuleNamed("General"));
    EXPECT_EQ(stored("showTickleDateColumn"), ns::Value(true)) << "leaving the pane saves it";
}

}  // namespace

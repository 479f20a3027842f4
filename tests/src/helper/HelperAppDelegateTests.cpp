// The helper's frame and its sync-folder mirror, in a home of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/application/Workspace.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "platform/launchservices/LaunchServices.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/helper/CVHelperAppDelegate.h"
#include "tests/support/TestHome.h"

namespace {

using Names = std::vector<std::string>;

// The delegate is called directly, with its bundle inside a mail plug-in bundle in the test's
// home. The clock stands still at a fixed time unless a test moves it, and quitting is counted
// instead of ending the process.
class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        CVResetRememberedPathsForTesting();
        // Set, these variables would lead away from the home; unset, the defaults below the home
        // directory apply, and the test leaves the user's own configuration alone.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        ns::ProcessInfo::setArguments({"CorvaneHelper"});
        ns::Clock::setNowForTesting(ns::Date{800000000});
        ns::SystemLog::clearCaptured();
        // The helper sits inside the plug-in's bundle, so removing the Bundles folder later makes
        // the plug-in count as not installed. Only the folders are made here, not the program
        // file.
        executable = home.path() +
                     "/Library/Mail/Bundles/Corvane.mailbundle/Contents/Resources/CorvaneHelper.app/"
                     "Contents/MacOS/CorvaneHelper";
        ASSERT_TRUE(ns::createDirectory(ns::deletingLastPathComponent(executable), true));
        sync = home.path() + "/Sync";
        local = home.path() + "/Library/Mail/Quenbry";
        ASSERT_TRUE(ns::createDirectory(local, true));
        // This process stands for the running host: a helper that starts without one quits.
        ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.apple.mail"));
        delegate = std::make_unique<CVHelperAppDelegate>(executable, "100", [this] { ++terminations; });
        delegate->postNotification = [this](const std::string& name) { posted.push_back(name); };
    }
    void TearDown() override {
        delegate.reset();
        ns::Clock::setNowForTesting(std::nullopt);
        ns::ProcessInfo::setArguments({});
    }

    // Unlike syncSettings(), this does not make the delegate forget what it has read: the caching
    // test relies on that. The folder argument selects the plain preferences or those in the
    // host's container.
    void settings(const ns::Dictionary& values, const std::string& folder = "/Library/Preferences") {
        ASSERT_TRUE(ns::createDirectory(home.path() + folder, true));
        ASSERT_TRUE(ns::writePropertyListFile(home.path() + folder + "/quenbry.Corvane.plist", ns::Value(values)));
    }
    // Method 2 turns the sync folder on, and 0, used further down, turns it off even with a path
    // set.
    void syncSettings(const std::string& folder, int method = 2) {
        settings({{"settingsSyncMethod", method}, {"syncFolderPath", folder}, {"logSettingsSync", true}});
        delegate->invalidateDefaultCache();
    }
    static bool logged(const std::string& text) {
        for (const auto& line : ns::SystemLog::capturedLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    cvtest::TestHome home{"cv-helper-"};
    std::string executable, sync, local;
    std::unique_ptr<CVHelperAppDelegate> delegate;
    Names posted;
    int terminations = 0;
};

TEST_F(HelperTest, SettingsComeFromTheContainerFirstCachedAndOverriddenByCVArguments) {
    // Both files have syncFolderPath with different values, so the one returned shows which file
    // was used.
    settings({{"logOpenMeta", false}, {"syncFolderPath", "/preferences"}});
    settings({{"syncFolderPath", "/container"}}, "/Library/Containers/com.apple.mail/Data/Library/Preferences");
    EXPECT_EQ(delegate->defaultForKey("syncFolderPath"), ns::Value("/container"));

    settings({{"syncFolderPath", "/changed"}}, "/Library/Containers/com.apple.mail/Data/Library/Preferences");
    // The first read was at 800000000. After 60 s the old value is still given though the file has
    // changed; after 121 s the 120 s are over and the file is read again.
    ns::Clock::setNowForTesting(ns::Date{800000060});
    EXPECT_EQ(delegate->defaultForKey("syncFolderPath"), ns::Value("/container")) << "read once within 120 s";
    ns::Clock::setNowForTesting(ns::Date{800000121});
    EXPECT_EQ(delegate->defaultForKey("syncFolderPath"), ns::Value("/changed"));

    // Only the argument starting with "-CV" becomes an override. The second lacks the prefix, so
    // it does not switch on its log key below.
    ns::ProcessInfo::setArguments({"CorvaneHelper", "-CVlogOpenMeta", "YES", "-logSettingsSync", "YES"});
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    EXPECT_EQ(delegate->launchOverrides(), (ns::Dictionary{{"CVlogOpenMeta", "YES"}}));
    EXPECT_TRUE(logged("CorvaneHelper Launch Arguments:"));
    EXPECT_TRUE(logged("CorvaneHelper 100 Launched"));
    // The argument wins over the false in the preferences file. The line is made of the key in
    // brackets, the given name, the number and the text.
    delegate->logForKey("logOpenMeta", "scan", 12, "switched on by the argument");
    delegate->logForKey("logSettingsSync", "scan", 13, "not an override");
    EXPECT_TRUE(logged("(logOpenMeta)scan: 12: switched on by the argument"));
    EXPECT_FALSE(logged("not an override"));
}

TEST_F(HelperTest, LaunchRegistersTheHostForTheSchemesOrQuitsWithoutThePlugIn) {
    const char* schemes[] = {"corvanelog", "corvanekeyword", "cvkw", "corvaneproject"};
    // No application entry for the host: no handler names it, and each failure is logged.
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    for (const char* scheme : schemes)
        EXPECT_EQ(launchservices::LSCopyDefaultHandlerForURLScheme(scheme), std::nullopt) << scheme;
    const std::string status = std::to_string(launchservices::kLSApplicationNotFoundErr);
    EXPECT_TRUE(logged("Couldn't set handler for Corvane cvdefaults: " + status));
    EXPECT_TRUE(logged("Couldn't set handler for Corvane Project Search: " + status));
    int keywordLines = 0;
    // A loop of its own, since logged() tells whether a line is there but not how many times: two
    // schemes share this text, so two lines are expected.
    for (const auto& line : ns::SystemLog::capturedLines())
        keywordLines += line.find("Couldn't set handler for Corvane Keyword Search: " + status) != std::string::npos;
    EXPECT_EQ(keywordLines, 2) << "corvanekeyword and cvkw";

    // With an entry for the host in place, the same registration now succeeds for the four
    // schemes. The call is repeated directly, without another launch.
    ASSERT_TRUE(launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", {"/usr/bin/true"}));
    delegate->registerCorvaneUrlSchema();
    for (const char* scheme : schemes)
        EXPECT_EQ(launchservices::LSCopyDefaultHandlerForURLScheme(scheme), "com.apple.mail") << scheme;
    EXPECT_EQ(terminations, 0);

    // The host is still registered as running, so the quit below comes from the missing plug-in
    // and not from a missing host.
    std::filesystem::remove_all(home.path() + "/Library/Mail/Bundles");
    // Added beforehand to show that the helper takes its login item away as it quits.
    ASSERT_FALSE(launchservices::LSAddLoginItem("Corvane Helper", kCVHelperBundleID, {executable}).empty());
    EXPECT_FALSE(delegate->applicationDidFinishLaunching());
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(launchservices::LSLoginItems().empty());
    EXPECT_TRUE(logged("Corvane is not installed -- Quitting Corvane Helper App and removing from login items"));
}

// A helper that comes up after its host has ended (the host quit while the launcher started it)
// never hears of that end: it looks at its start, and quits unless it is kept at login or does
// not follow the host at all.
TEST_F(HelperTest, AtItsStartTheHelperQuitsWhenItsHostNoLongerRuns) {
    struct Case {
        const char* what;
        bool hostRuns;
        ns::Dictionary settings;
        Names arguments;
        bool stays;
    };
    // A setting that is absent acts like false: the helper quits without its host. Either a true
    // in the file or the "-CV" argument keeps it, and so does switching off the scanning of
    // external projects, which is what ties it to the host.
    const std::vector<Case> cases = {
        {"no host", false, {}, {}, false},
        {"no host, not kept at login", false, {{"launchCorvaneHelperAtLogin", false}}, {}, false},
        {"no host, kept at login", false, {{"launchCorvaneHelperAtLogin", true}}, {}, true},
        {"no host, kept by a launch argument", false, {}, {"-CVlaunchCorvaneHelperAtLogin", "YES"}, true},
        {"no host, which it does not follow", false, {}, {"-disableExternalProjectScanning", "YES"}, true},
        {"the host runs", true, {{"launchCorvaneHelperAtLogin", false}}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list of running applications outlives a case, so each case puts the host in or takes
        // it out itself.
        if (c.hostRuns)
            ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.apple.mail"));
        else
            ns::Workspace::unregisterRunningApplication("com.apple.mail");
        settings(c.settings);
        Names arguments{"CorvaneHelper"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ns::ProcessInfo::setArguments(arguments);
        // Otherwise the quitting line of an earlier case would be found again in a case where the
        // helper stays.
        ns::SystemLog::clearCaptured();
        int ended = 0;
        // A new helper for each case: it has read no settings yet, and its own counter starts at
        // 0. The one from the fixture could still hold values from the case before.
        CVHelperAppDelegate helper(executable, "100", [&ended] { ++ended; });
        EXPECT_EQ(helper.applicationDidFinishLaunching(), c.stays);
        EXPECT_EQ(ended, c.stays ? 0 : 1);
        EXPECT_EQ(logged("Mail is not running -- Quitting Corvane Helper App"), !c.stays);
    }
}

// A host that ends once the helper has started is followed to its end, however soon that comes.
TEST_F(HelperTest, TheHelperQuitsWhenTheHostItStartedBesideEnds) {
    ns::Clock::setNowForTesting(std::nullopt);  // the wait below runs on the clock
    ns::Workspace::unregisterRunningApplication("com.apple.mail");
    ns::Workspace::stopFollowingApplicationsForTesting();  // followed afresh, in this test's home
    // The host has to be a real process that can end, so a sleeping one stands in for it,
    // registered under its own process identifier instead of the test's.
    ns::Task host("/bin/sleep", {"60"});
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.apple.mail", host.processIdentifier()));
    EXPECT_TRUE(delegate->applicationDidFinishLaunching());
    EXPECT_EQ(terminations, 0);
    host.terminate();
    // The notice of the end arrives through the run loop, which therefore has to turn while the
    // test waits.
    EXPECT_TRUE(ns::RunLoop::main().runUntil([this] { return terminations > 0; }, 60)) << "the host's end went unseen";
    // Called after the check, so the helper had to notice the end before the test itself waited
    // for the process.
    host.waitUntilExit();
    // The delegate goes before the following of applications is stopped, so nothing is left
    // listening when the next test starts. TearDown resets the empty pointer again, which has no
    // effect.
    delegate.reset();
    ns::Workspace::stopFollowingApplicationsForTesting();
}

TEST_F(HelperTest, TheLoginItemReplacesOurStaleOneAndLeavesOthers) {
    // Ours is known by its bundle identifier: this item has another name and an old program path,
    // yet it is replaced. The second item has a foreign identifier and must stay.
    ASSERT_FALSE(launchservices::LSAddLoginItem("Old Helper", kCVHelperBundleID, {"/old/place/CorvaneHelper"}).empty());
    ASSERT_FALSE(launchservices::LSAddLoginItem("Other", "org.example.other", {"/usr/bin/other"}).empty());
    settings({{"launchCorvaneHelperAtLogin", true}});
    delegate->preferencesDidChange();
    // The stale item is gone, "Other" has moved to the front and the new item follows it with the
    // present program path.
    auto items = launchservices::LSLoginItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "Other");
    EXPECT_EQ(items[1].name, "Corvane Helper");
    EXPECT_EQ(items[1].program, executable);
    EXPECT_FALSE(delegate->addCorvaneHelperToLoginItems()) << "present: nothing added";

    // An override keeps the helper running after the host, but the file decides the login item.
    ns::ProcessInfo::setArguments({"CorvaneHelper", "-CVlaunchCorvaneHelperAtLogin", "YES"});
    // The clock has not moved and the delegate was not told to forget its values, so
    // preferencesDidChange has to take up the new file by itself.
    settings({{"launchCorvaneHelperAtLogin", false}});
    delegate->preferencesDidChange();
    items = launchservices::LSLoginItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "Other");
    // The file says false, but the argument still says to stay. Once the argument is gone, the
    // same notice makes the helper quit.
    delegate->mailDidTerminate({{"NSApplicationBundleIdentifier", "com.apple.mail"}});
    EXPECT_EQ(terminations, 0);
    ns::ProcessInfo::setArguments({"CorvaneHelper"});
    delegate->mailDidTerminate({{"NSApplicationBundleIdentifier", "com.apple.mail"}});
    EXPECT_EQ(terminations, 1);
}

TEST_F(HelperTest, ChangedSyncFilesAreAnnouncedOnlyWhenTheyDifferFromTheLocalCopy) {
    syncSettings(sync);
    ASSERT_TRUE(delegate->startSyncFolderWatcher());
    // The local copy stays "mine" throughout; the cases change the shared file and the path that
    // is reported.
    ASSERT_TRUE(ns::writeFileAtomically(local + "/CorvaneProjects.plist", "mine"));
    ASSERT_TRUE(ns::createDirectory(sync + "/Sub", true));
    struct Case {
        const char* what;
        std::optional<std::string> shared;  // the sync folder's CorvaneProjects.plist
        std::string reported;
        Names posted;
    };
    // A deleted shared file counts as different. In the last two cases the shared project file
    // does differ, but the reported path is not that of the file directly in the sync folder, so
    // nothing is announced.
    const std::vector<Case> cases = {
        {"different", "theirs", sync + "/CorvaneProjects.plist", {"CorvaneHelperDidUpdateProjectFile"}},
        {"identical", "mine", sync + "/CorvaneProjects.plist", {}},
        {"deleted", std::nullopt, sync + "/CorvaneProjects.plist", {"CorvaneHelperDidUpdateProjectFile"}},
        {"in a sub-folder", "theirs", sync + "/Sub/CorvaneProjects.plist", {}},
        {"another file", "theirs", sync + "/Notes.plist", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.shared)
            ASSERT_TRUE(ns::writeFileAtomically(sync + "/CorvaneProjects.plist", *c.shared));
        else
            ns::removeItem(sync + "/CorvaneProjects.plist");
        // The names pile up in one list, so it is emptied before each case.
        posted.clear();
        // Called directly instead of through the watcher, so the result depends on the path given
        // here and on the two files as they are now.
        delegate->syncFilesDidChange({c.reported});
        EXPECT_EQ(posted, c.posted);
    }
    // The setting is compared as text: with a trailing "/" no reported path matches.
    syncSettings(sync + "/");
    // The shared file differs from the local one, so the silence below comes from the path alone:
    // the setting ends in "/Sync/" while the reported path is the plain one.
    ASSERT_TRUE(ns::writeFileAtomically(sync + "/CorvaneProjects.plist", "theirs"));
    posted.clear();
    delegate->syncFilesDidChange({sync + "/CorvaneProjects.plist"});
    EXPECT_EQ(posted, Names{});
}

TEST_F(HelperTest, TheWatcherFollowsTheSettingsAndAnnouncesForeignChangesOnly) {
    ns::Clock::setNowForTesting(std::nullopt);  // the stream's latency runs on the clock
    // Set before the settings start the watcher, so that the stream is created with the short
    // delay.
    setenv("CORVANE_FSEVENTS_LATENCY", "0.05", 1);
    syncSettings(sync);
    delegate->preferencesDidChange();
    EXPECT_EQ(delegate->currentSyncFolderPath(), sync) << "made when missing";
    EXPECT_TRUE(ns::fileExists(sync));

    // The helper's own push does not come back; another program's change does.
    ASSERT_TRUE(ns::writeFileAtomically(local + "/CorvaneKeywords.plist", "my keywords"));
    // The first push copies the file and returns true. The second finds the same content and
    // returns false, so a repeated push causes no new change in the folder.
    EXPECT_TRUE(delegate->pushSyncFile("CorvaneKeywords.plist"));
    EXPECT_EQ(ns::readFile(sync + "/CorvaneKeywords.plist"), "my keywords");
    EXPECT_FALSE(delegate->pushSyncFile("CorvaneKeywords.plist")) << "identical: nothing copied";
    // Were the push's own change reported, the folder's copy would now differ from the local one.
    ASSERT_TRUE(ns::writeFileAtomically(local + "/CorvaneKeywords.plist", "newer keywords"));
    ASSERT_TRUE(ns::writeFileAtomically(sync + "/CorvaneProjects.plist", "from another computer"));
    // Ends at the first notice. If the push had been reported as well, a notice for the keywords
    // would be in the list, and the comparison with the one name would fail.
    ns::RunLoop::main().runUntil([this] { return !posted.empty(); }, 30);
    EXPECT_EQ(posted, Names{"CorvaneHelperDidUpdateProjectFile"});
    // The two are the pushed keywords and the projects file; a leftover from copying would be a
    // third.
    EXPECT_EQ(ns::contentsOfDirectory(sync).size(), 2u) << "no temporary file left";

    const std::string other = home.path() + "/Other Sync";
    // Another folder in the settings moves the watcher over without a restart. With method 0 there
    // is no current folder at all, although the path is still set.
    syncSettings(other);
    delegate->preferencesDidChange();
    EXPECT_EQ(delegate->currentSyncFolderPath(), other);
    syncSettings(other, 0);
    delegate->preferencesDidChange();
    EXPECT_EQ(delegate->currentSyncFolderPath(), std::nullopt);
    // The variable belongs to the whole process and TearDown does not touch it, so later tests
    // would run with the short delay.
    unsetenv("CORVANE_FSEVENTS_LATENCY");
}

}  // namespace

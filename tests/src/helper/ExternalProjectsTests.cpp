// Task applications' projects and the Finder's tags into "ExternalProjects", and the interval job
// that fetches them; the task applications are cv-task-app processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "corvane/BuildPaths.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/helper/CVHelperAppDelegate.h"
#include "tests/support/TestHome.h"

namespace {

using Names = std::vector<std::string>;

// Gives the same array form that file() reads back, so a fetched list compares directly with the
// expected one. names({}) is an empty array, which stands for a file holding no projects, not for
// a missing file.
ns::Value names(const Names& items) {
    ns::Array array;
    for (const auto& item : items) array.emplace_back(item);
    return ns::Value(array);
}

// The home is the first member, so it is destroyed last, after the delegate and the task
// applications that use files in it. Each task application is a real process of its own, found
// through the list of running applications, while the delegate runs inside the test and is called
// directly.
class ExternalProjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        // Each test has a new home. Paths remembered from the previous one have to go before the
        // delegate is built.
        CVResetRememberedPathsForTesting();
        ns::ProcessInfo::setArguments({"CorvaneHelper"});
        ns::SystemLog::clearCaptured();
        const std::string contents = home.path() + "/CorvaneHelper.app/Contents";
        ASSERT_TRUE(ns::createDirectory(contents + "/Resources", true));
        // The bundle gets its resource before the delegate is built. The program path handed to
        // the delegate below is only text: no file is made at Contents/MacOS.
        ASSERT_TRUE(ns::writeFileAtomically(contents + "/Resources/OFProjectsScript.txt", "return projects"));
        external = home.path() + "/Library/Mail/Quenbry/ExternalProjects";
        delegate =
            std::make_unique<CVHelperAppDelegate>(contents + "/MacOS/CorvaneHelper", "100", [this] { ++terminations; });
        delegate->postNotification = [this](const std::string& name) { posted.push_back(name); };
    }
    void TearDown() override {
        // The delegate goes first, so it is no longer there when the task applications end.
        delegate.reset();
        // quit() empties the pointer but leaves the map entry, so the loop's iterator stays valid.
        // Applications a test has already quit are passed over.
        for (auto& [id, app] : apps) quit(id);
        ns::Clock::setNowForTesting(std::nullopt);
        ns::ProcessInfo::setArguments({});
    }

    // Replaces the whole settings file: a key left out of the call is gone afterwards, and
    // settings({}) leaves none. The delegate keeps values it has read, so without the invalidation
    // it could go on using the former ones.
    void settings(const ns::Dictionary& values) {
        ASSERT_TRUE(ns::createDirectory(home.path() + "/Library/Preferences", true));
        ASSERT_TRUE(
            ns::writePropertyListFile(home.path() + "/Library/Preferences/quenbry.Corvane.plist", ns::Value(values)));
        delegate->invalidateDefaultCache();
    }
    // Starts a task application answering with these projects; returns once it is listed running.
    void start(const std::string& id, const ns::Value& projects, const Names& flags = {}) {
        // Named after the bundle identifier, so applications running side by side each answer from
        // their own file.
        const std::string file = home.path() + "/" + id + ".json";
        ASSERT_TRUE(ns::writeFileAtomically(file, ns::toJSON(projects)));
        Names args = {"--bundle-id", id, "--projects", file};
        args.insert(args.end(), flags.begin(), flags.end());
        auto task = std::make_unique<ns::Task>(std::string(CORVANE_BINARY_DIR) + "/bin/cv-task-app", args);
        ASSERT_TRUE(task->launch());
        // Stored before the wait, so that TearDown still ends the process when it does not show up
        // within the 30 seconds.
        apps[id] = std::move(task);
        ASSERT_TRUE(ns::RunLoop::main().runUntil(
            [&] {
                for (const auto& app : ns::Workspace::runningApplications())
                    if (app.bundleIdentifier == id) return true;
                return false;
            },
            30));
    }
    // Does nothing for an identifier that was not started or has been quit already. It waits for
    // the process to exit, so that the next fetch does not meet an application that is just
    // ending.
    void quit(const std::string& id) {
        auto it = apps.find(id);
        if (it == apps.end() || !it->second) return;
        it->second->terminate();
        it->second->waitUntilExit();
        it->second.reset();
    }
    // A missing or unreadable file gives a default Value, which does not equal a names() list.
    ns::Value file(const std::string& name) {
        return ns::readPropertyListFile(external + "/" + name).value_or(ns::Value());
    }
    // Tells a rewrite from no write: a file replaced with the same content compares equal but has
    // another inode. A missing file gives 0.
    ino_t inode(const std::string& name) {
        struct stat st {};
        return ::stat((external + "/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Counts lines, not occurrences within a line, and from SetUp on: the numbers the tests expect
    // are totals over the fetches so far.
    static int logged(const std::string& text) {
        int count = 0;
        for (const auto& line : ns::SystemLog::capturedLines()) count += line.find(text) != std::string::npos;
        return count;
    }

    // The task applications listen on sockets in the home.
    cvtest::ShortTestHome home{"cv-ext-"};
    std::string external;
    std::unique_ptr<CVHelperAppDelegate> delegate;
    // Keyed by bundle identifier; the pointer is empty once the application has been quit, and
    // start() may fill it again.
    std::map<std::string, std::unique_ptr<ns::Task>> apps;
    Names posted;
    int terminations = 0;
};

TEST_F(ExternalProjectsTest, OmniFocus2IsAskedFirstAndAnEditionWithoutScriptingIsReportedOnce) {
    settings({{"showOmniFocusProjects", true}, {"logOmniFocusProjects", true}});
    // Both editions run with different lists, so the file's content tells which one answered.
    start("com.omnigroup.OmniFocus", names({"Old edition"}));
    start("com.omnigroup.OmniFocus2", names({"Garden", "", "House"}));
    delegate->fetchOmniFocusProjects();
    EXPECT_EQ(file("OmniFocusProjects.plist"), names({"Garden", "House"})) << "empty names left out";
    const ino_t written = inode("OmniFocusProjects.plist");
    delegate->fetchOmniFocusProjects();
    EXPECT_EQ(inode("OmniFocusProjects.plist"), written) << "unchanged: not written again";

    quit("com.omnigroup.OmniFocus2");
    start("com.omnigroup.OmniFocus2.MacAppStore", names({"Store"}), {"--no-scripting"});
    for (int i = 0; i < 3; ++i) delegate->fetchOmniFocusProjects();
    EXPECT_EQ(logged("OmniFocus 2 regular edition is not AppleScriptable"), 1);
    // One line for each of the three passes, although the older edition started above is still
    // running: as long as the edition without scripting is there, the older one is not asked in
    // its place. The line about that edition comes once for the three.
    EXPECT_EQ(logged("OmniFocus is not running"), 3);
    EXPECT_EQ(file("OmniFocusProjects.plist"), names({"Garden", "House"})) << "kept as it was";

    // Another instance is a new start: the older edition compiles and answers.
    quit("com.omnigroup.OmniFocus2.MacAppStore");
    delegate->fetchOmniFocusProjects();
    EXPECT_EQ(file("OmniFocusProjects.plist"), names({"Old edition"}));
}

TEST_F(ExternalProjectsTest, AFailedOmniFocusRunStopsFetchingFromThatInstance) {
    settings({{"showOmniFocusProjects", true}});
    // The application is listed as running and can be asked, but running the script fails.
    start("com.omnigroup.OmniFocus", names({"A"}), {"--run-error"});
    delegate->fetchOmniFocusProjects();
    delegate->fetchOmniFocusProjects();
    // Two fetches, one line: the second did not ask the same instance again. No file is made
    // either, unlike for Things below, where a failing run writes an empty list.
    EXPECT_EQ(logged("Error requesting OmniFocus projects:"), 1);
    EXPECT_FALSE(ns::fileExists(external + "/OmniFocusProjects.plist"));
}

TEST_F(ExternalProjectsTest, ThingsThenThings3ShareOneFileAndTheSettingGatesBoth) {
    settings({{"showThingsProjects", true}});
    start("com.culturedcode.things_beta", names({"Beta project"}));
    start("com.culturedcode.ThingsMac", names({"Three"}));
    delegate->fetchExternalProjects();
    EXPECT_EQ(file("ThingsProjects.plist"), names({"Three"})) << "Things 3 is fetched last";
    // With false the fetch goes to the edition before Things 3. The file turns from "Three" to
    // "Beta project", so a fetch replaces the list and does not add to it.
    delegate->fetchThingsProjects(false);
    EXPECT_EQ(file("ThingsProjects.plist"), names({"Beta project"}));

    settings({{"showThingsProjects", false}});
    // Had the setting let the fetches through, Things 3 would have come last again and left
    // "Three".
    delegate->fetchExternalProjects();
    EXPECT_EQ(file("ThingsProjects.plist"), names({"Beta project"})) << "neither asked";

    // A failing run writes the (empty) list collected so far.
    settings({{"showThingsProjects", true}});
    // Both go, so that the failing application is the one left to ask.
    quit("com.culturedcode.ThingsMac");
    quit("com.culturedcode.things_beta");
    start("com.culturedcode.things", names({"X"}), {"--run-error"});
    delegate->fetchThingsProjects(false);
    // "Beta project" is replaced by an empty array: the file is written even though the run
    // failed, and "X" does not reach it.
    EXPECT_EQ(file("ThingsProjects.plist"), names({}));
    EXPECT_EQ(logged("Error requesting Things:"), 1);
}

TEST_F(ExternalProjectsTest, TheHitListGivesItsListsAndTheListsOfItsFoldersOneLevelDeep) {
    settings({{"showHitListProjects", true}});
    delegate->fetchHitListProjects();
    EXPECT_FALSE(ns::fileExists(external + "/HitListProjects.plist")) << "not running: nothing written";
    // Texts are lists, objects are folders. "Inbox" is taken; the folder "Work" gives "Plans" but
    // not its own name, its empty list name or its inner folder "Deep"; the last empty text is
    // dropped. Two names remain.
    const auto tree = ns::parseJSON(R"(["Inbox", {"folder": "Work", "lists": ["Plans", "", {"folder": "Deep"}]}, ""])");
    start("com.potionfactory.thehitlist", *tree);
    delegate->fetchHitListProjects();
    EXPECT_EQ(file("HitListProjects.plist"), names({"Inbox", "Plans"}));
}

TEST_F(ExternalProjectsTest, FinderTagsAreListedAndAnnouncedOnlyWhenChanged) {
    const std::string synced = home.path() + "/Library/SyncedPreferences";
    ASSERT_TRUE(ns::createDirectory(synced, true));
    // The tags lie four keys deep: values, FinderTagDict, value, FinderTags. The file is replaced
    // whole at each call.
    auto finder = [&](const ns::Array& tags) {
        const ns::Value plist(ns::Dictionary{
            {"values",
             ns::Dictionary{{"FinderTagDict", ns::Dictionary{{"value", ns::Dictionary{{"FinderTags", tags}}}}}}}});
        ASSERT_TRUE(ns::writePropertyListFile(synced + "/com.apple.finder.plist", plist));
    };
    delegate->fetchFinderTags();
    EXPECT_TRUE(posted.empty()) << "no Finder file: no change";

    // Of the four, "Hidden" is dropped for its true "v" and the last for having no name. "Red"
    // keeps its 6 as colorNum, and "Plain", without an "l", gets 0.
    finder({ns::Dictionary{{"n", "Red"}, {"l", 6}}, ns::Dictionary{{"n", "Hidden"}, {"v", true}},
            ns::Dictionary{{"n", "Plain"}}, ns::Dictionary{{"l", 2}}});
    delegate->fetchFinderTags();
    EXPECT_EQ(file("FinderTags.plist"),
              ns::Value(ns::Array{ns::Dictionary{{"title", "Red"}, {"colorNum", 6}, {"source", 2}},
                                  ns::Dictionary{{"title", "Plain"}, {"colorNum", 0}, {"source", 2}}}));
    EXPECT_EQ(posted, Names{"CorvaneFinderTagsWereModified"});
    delegate->fetchFinderTags();
    EXPECT_EQ(posted.size(), 1u) << "unchanged: not announced again";
}

TEST_F(ExternalProjectsTest, TheIntervalJobFollowsTheHostsLaunchAndEnd) {
    // The clock stands still, so the interval job comes due only when the test moves the time on.
    ns::Clock::setNowForTesting(ns::Date{800000000});
    const std::string synced = home.path() + "/Library/SyncedPreferences";
    ASSERT_TRUE(ns::createDirectory(synced, true));
    int tag = 0;
    // Writes a new name at each call (T1, T2, ...). Since an unchanged list is not announced, a
    // growing count of posted notices shows that the job has run.
    auto changeFinderTags = [&] {
        const ns::Array tags{ns::Dictionary{{"n", "T" + std::to_string(++tag)}}};
        ASSERT_TRUE(ns::writePropertyListFile(
            synced + "/com.apple.finder.plist",
            ns::Value(ns::Dictionary{
                {"values", ns::Dictionary{
                               {"FinderTagDict", ns::Dictionary{{"value", ns::Dictionary{{"FinderTags", tags}}}}}}}})));
    };
    const ns::Dictionary host{{"NSApplicationBundleIdentifier", "com.apple.mail"}};
    const ns::Dictionary other{{"NSApplicationBundleIdentifier", "org.example.other"}};

    changeFinderTags();
    delegate->runIntervalActions();
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(delegate->runInterval(), 300) << "host not running";

    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.apple.mail"));
    // The host is already listed as running here, yet the interval stays at 300: it changes on the
    // host's own launch notice.
    delegate->mailDidLaunch(other);
    EXPECT_EQ(delegate->runInterval(), 300) << "another application changes nothing";
    changeFinderTags();
    delegate->mailDidLaunch(host);
    EXPECT_EQ(delegate->runInterval(), 30);
    EXPECT_EQ(posted.size(), 2u) << "ran at once";
    changeFinderTags();
    // 29 seconds after the launch the changed tags are still unannounced; one second more makes 30
    // and the job runs.
    ns::Clock::advanceForTesting(29);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(posted.size(), 2u);
    ns::Clock::advanceForTesting(1);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(posted.size(), 3u) << "every 30 s while the host runs";

    // The ended host may still be listed (not yet reaped): its own notice does not count it.
    settings({{"launchCorvaneHelperAtLogin", true}});
    ns::Dictionary ended = host;
    // The notice names the ended process, here the test's own, which stands for the host and is
    // still listed.
    ended["NSApplicationProcessIdentifier"] = ns::Value(static_cast<int64_t>(::getpid()));
    delegate->mailDidTerminate(ended);
    EXPECT_EQ(delegate->runInterval(), 300);
    ns::Workspace::unregisterRunningApplication("com.apple.mail");
    EXPECT_EQ(terminations, 0) << "kept at login";
    // Without the login setting the host's end makes the helper quit, while the end of another
    // application still does not.
    settings({});
    delegate->mailDidTerminate(other);
    EXPECT_EQ(terminations, 0);
    delegate->mailDidTerminate(host);
    EXPECT_EQ(terminations, 1);
}

// A task application whose socket path would not fit in a socket address says so as it exits,
// rather than leaving its caller waiting for it to show up as running.
TEST(TaskApplication, SaysWhyItExitsWhenItsSocketPathIsTooLong) {
    cvtest::TestHome home{"cv-task-app-"};
    // The 100 letters and "/com.example.Tasks.sock", 23 more, come to 123 bytes even before the
    // rest of the home's path, so the limit of 107 is passed wherever the temporary home lies.
    const std::string longHome = home.path() + "/" + std::string(100, 'h');
    ASSERT_TRUE(ns::createDirectory(longHome, true));
    cvtest::ScopedHome inLongHome{longHome};
    ASSERT_TRUE(ns::writeFileAtomically(longHome + "/projects.json", "[\"A\"]"));
    // The call returns once the process has ended, so getting an exit status here already shows
    // that it did not stay and wait.
    const ns::TaskResult run =
        ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/cv-task-app",
                      {"--bundle-id", "com.example.Tasks", "--projects", longHome + "/projects.json"});
    EXPECT_EQ(run.exitStatus, 1);
    // The start of the path and the number of bytes depend on the temporary home, so the two
    // checks match the text around them.
    EXPECT_NE(run.stderr.find("/com.example.Tasks.sock: the path is "), std::string::npos) << run.stderr;
    EXPECT_NE(run.stderr.find(" bytes, over the 107 a socket's path may have"), std::string::npos) << run.stderr;
}

}  // namespace

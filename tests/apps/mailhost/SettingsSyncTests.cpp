// Settings synchronisation in a running mailhost with the built bundle and the real launcher
// script: "settings sync" runs, what they copy, and what they refuse; a folder chosen in the pane.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/HomeProcesses.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

// Whether the process runs (one that ended but is not reaped yet does not).
bool alive(int pid) {
    const auto stat = ns::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::vector<std::string> names(const ns::Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.asArray()) out.push_back(item.stringValue());
    return out;
}

class SettingsSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        ASSERT_EQ(emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX"}, 2)).size(), 2u);
        mailhosttest::installBundle(mail_);
        const std::string scripts = home_.path() + "/Library/Application Scripts/com.apple.mail/QuenbryScripts";
        fs::create_directories(scripts);
        fs::copy_file(std::string(CORVANE_BINARY_DIR) + "/bin/CorvaneHelperLauncher",
                      scripts + "/CorvaneHelperLauncher");
        sync_ = home_.path() + "/Shared Folder";
        fs::create_directories(sync_);
        local_ = mail_ + "/Quenbry/SettingsSync";
    }
    void settings(int method) {
        fs::create_directories(home_.path() + "/Library/Preferences");
        ASSERT_TRUE(
            ns::writePropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist",
                                      ns::Value(ns::Dictionary{{"settingsSyncMethod", ns::Value(method)},
                                                               {"syncFolderPath", ns::Value(sync_)},
                                                               {"launchCorvaneHelperAtLogin", ns::Value(false)}})));
    }
    // The helper the plug-in started ends with the host (not kept at login), but the launcher runs
    // the host started (a relaunch, a pull) go on after it: whatever still runs from this home is
    // ended here, and gone before the home is removed.
    void TearDown() override {
        EXPECT_TRUE(cvtest::endProcessesRunningFrom(home_.path())) << "a launcher run or helper outlived the test";
    }
    std::vector<int> helperPids() const {
        std::vector<int> pids;
        for (const auto& name : ns::contentsOfDirectory(home_.path() + "/Library/Caches/corvane-running-applications"))
            if (name.rfind("quenbry.CorvaneHelper@", 0) == 0) {
                const int pid = std::atoi(name.c_str() + 22);
                if (pid > 0 && alive(pid)) pids.push_back(pid);
            }
        return pids;
    }

    // The host and the helper of this test talk on a bus of their own: a helper of an earlier test
    // that is still on its way out hears none of their notices. Made first, it goes last.
    cvtest::PrivateSessionBus bus_;
    cvtest::TestHome home_{"cv-settingssync-"};
    std::string mail_, sync_, local_;
};

TEST_F(SettingsSyncTest, CommandsRunTheLauncherAndAnswerWithItsLists) {
    settings(2);
    const std::string projects =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict><key>title</key>"
        "<string>From the other computer</string></dict></array></plist>\n";
    ASSERT_TRUE(ns::writeFileAtomically(sync_ + "/CorvaneProjects.plist", projects));
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"settings sync pull projects", "settings sync check projects smbs", "settings sync push smbs",
                       "settings sync pull diary", "settings sync sideways projects", "settings sync pull", "helper",
                       "helper now", "quit"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_TRUE(replies[0]["result"]["changedFiles"].isArray());
    // The project list may write the pulled list back in its own layout once it has read it: the
    // contents count, not the bytes.
    EXPECT_EQ(ns::readPropertyListFile(local_ + "/CorvaneProjects.plist"), ns::propertyListFromData(projects))
        << "start-up or the command pulled it";
    const ns::Value check = replies[1]["result"];
    EXPECT_EQ(names(check["needsPull"]), std::vector<std::string>{});
    EXPECT_EQ(names(check["conflicts"]), std::vector<std::string>{});
    EXPECT_TRUE(replies[2]["ok"].boolValue()) << ns::toJSON(replies[2]);
    for (size_t i : {3, 4, 5, 7}) EXPECT_FALSE(replies[i]["ok"].boolValue()) << i;
    EXPECT_EQ(replies[6]["result"]["launcher"], ns::Value(ns::Array{"relaunch"})) << ns::toJSON(replies[6]);
}

TEST_F(SettingsSyncTest, WithoutFolderSynchronisationNothingRuns) {
    settings(0);
    ASSERT_TRUE(ns::writeFileAtomically(sync_ + "/CorvaneProjects.plist", "theirs"));
    const auto replies = mailhosttest::scriptReplies(home_.path(), {"settings sync pull projects", "quit"});
    EXPECT_FALSE(replies[0]["ok"].boolValue());
    EXPECT_NE(replies[0]["error"].stringValue().find("settingsSyncMethod"), std::string::npos);
    EXPECT_NE(ns::readFile(local_ + "/CorvaneProjects.plist"), "theirs");
}

// The plug-in starts the helper through the launcher; the helper watches the sync folder, and a
// project list written there by another computer is pulled into the plug-in's copy. The helper
// ends with the host when it is not kept at login.
TEST_F(SettingsSyncTest, TheHelperAnnouncesAChangedSyncFileAndEndsWithTheHost) {
    settings(2);
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    auto ctl = [this](const std::vector<std::string>& args) {
        return ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", args,
                             mailhosttest::hostTaskOptions(home_.path()));
    };
    ASSERT_EQ(ctl({"--wait", "60", "idle"}).exitStatus, 0);
    auto helperPid = [this] {
        const auto pids = helperPids();
        return pids.empty() ? -1 : pids.front();
    };
    ns::RunLoop::main().runUntil([&] { return helperPid() > 0; }, 60);
    const int helper = helperPid();
    ASSERT_GT(helper, 0) << "the launcher started the helper";
    // The helper watches once it has read the settings: its sync folder exists, so wait for the
    // plug-in's start-up pull to settle, then change the file as another computer would.
    const std::string projects =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict><key>title</key>"
        "<string>Written elsewhere</string></dict></array></plist>\n";
    bool pulled = false;
    for (int attempt = 0; attempt < 30 && !pulled; ++attempt) {
        ASSERT_TRUE(ns::writeFileAtomically(sync_ + "/CorvaneProjects.plist", projects + std::to_string(attempt)));
        pulled = ns::RunLoop::main().runUntil(
            [&] { return ns::readFile(local_ + "/CorvaneProjects.plist") == projects + std::to_string(attempt); }, 10);
    }
    EXPECT_TRUE(pulled) << "the changed sync-folder file reached the plug-in's copy";

    ASSERT_EQ(ctl({"--wait", "10", "quit"}).exitStatus, 0);
    host.waitUntilExit();
    ns::RunLoop::main().runUntil([&] { return !alive(helper); }, 30);
    EXPECT_FALSE(alive(helper)) << "the helper ended with the host";
}

// A new folder chosen in the preference pane (its button shows while the method is the sync
// folder): the launcher compares (CHECK) and pushes the settings files there, and only then is the
// folder stored.
TEST_F(SettingsSyncTest, ANewFolderChosenInThePaneIsFilledThroughTheLauncherAndThenStored) {
    settings(2);
    const std::string chosen = home_.path() + "/Chosen Folder";
    fs::create_directories(chosen);
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    auto ctl = [this](std::vector<std::string> lines) {
        lines.insert(lines.begin(), {"--wait", "60"});
        return mailhosttest::parseReplies(ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", lines,
                                                        mailhosttest::hostTaskOptions(home_.path()))
                                              .stdout);
    };
    auto replies =
        ctl({"preferences Sync", "answer panel \"" + chosen + "\"", "click \"Preferences\" \"Choose Folder…\""});
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    auto stored = [this](const char* key) {
        auto file = ns::readPropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist");
        return file ? (*file)[key] : ns::Value();
    };
    const bool done = ns::RunLoop::main().runUntil(
        [&] { return stored("syncFolderPath") == ns::Value(chosen) && stored("settingsSyncMethod") == ns::Value(2); },
        60);
    ctl({"quit"});
    host.waitUntilExit();
    EXPECT_TRUE(done) << "stored once the push had ended: " << ns::toJSON(stored("syncFolderPath"));
    for (const char* name : {"CorvaneKeywords.plist", "CorvaneProjects.plist"})
        EXPECT_TRUE(fs::exists(chosen + "/" + name)) << name;
}

}  // namespace

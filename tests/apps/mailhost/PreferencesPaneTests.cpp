// The preference pane in a running mailhost with the built bundle (the default emulated system,
// 10.13 on): its tabs, a setting written at once, a message colour picked through the colour panel,
// a quick button written when the window closes (with the backup), a project's smart mailbox, and
// uninstalling (with the file manager shown when something stays).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

// Runs the built mailhost on a small generated mail store, drives its preference pane with text
// commands, and checks both the replies and the files left on disk. The fixture lays down store,
// bundle and settings before a host starts. Most tests hand their commands to run(), whose script
// ends with "quit", and then read the property lists back; the 10.12.6 test starts the host itself
// on an altered system root, and the keyword test talks to a live host through mailctl. Quick
// button checks compare the first button's "Value", or null when the list is empty.
ns::Value firstQuickButtonDays(const ns::Value& buttons) {
    return buttons.asArray().empty() ? ns::Value() : buttons.asArray().front()["Value"];
}

class PreferencesPaneTest : public ::testing::Test {
protected:
    // The order matters: the store has to exist before the bundle is installed into it, and the
    // Preferences folder before the settings file is written there.
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        ASSERT_EQ(emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX"}, 2)).size(), 2u);
        mailhosttest::installBundle(mail_);
        fs::create_directories(home_.path() + "/Library/Preferences");
        // Both settings start as false, so a later true for "includeFinderTags" can only come from
        // the click in the pane.
        ASSERT_TRUE(ns::writePropertyListFile(settingsPath(),
                                              ns::Value(ns::Dictionary{{"launchCorvaneHelperAtLogin", ns::Value(false)},
                                                                       {"includeFinderTags", ns::Value(false)}})));
    }
    std::string settingsPath() const { return home_.path() + "/Library/Preferences/quenbry.Corvane.plist"; }
    // Reads the file anew at each call, so it shows what is stored on disk at that moment and not
    // what a host holds in memory. A file that cannot be read gives null.
    ns::Value setting(const std::string& key) const {
        auto file = ns::readPropertyListFile(settingsPath());
        return file ? (*file)[key] : ns::Value();
    }
    // Wraps the lines in a start and an end, then drops the replies to the first line and to
    // "quit". The reply to the added "preferences" stays as replies[0], so the caller's first line
    // is answered in replies[1]: five lines passed in give six replies.
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), {"complete deferred account initialization", "preferences"});
        lines.push_back("quit");
        auto replies = mailhosttest::scriptReplies(home_.path(), lines);
        return {replies.begin() + 1, replies.end() - 1};
    }

    cvtest::TestHome home_{"cv-prefpane-"};
    // Set in SetUp from the home's path; the store, the Bundles folder and the Quenbry folder with
    // the pane's own files lie under it.
    std::string mail_;
};

// Two runs share one home. The first chooses "9" and quits with the window still open, the second
// makes the same choice and closes the window first, so the difference in the stored files comes
// from the close.
TEST_F(PreferencesPaneTest, ImmediateSettingsAtOnceTheRestWhenTheWindowCloses) {
    auto replies = run({"preferences Keywords", "click \"Preferences\" \"includeFinderTags\"", "preferences General",
                        "choose \"Preferences\" \"quickButton1Days\" \"9\"", "preferences Nothing"});
    ASSERT_EQ(replies.size(), 6u);
    // On this system the panes are listed by identifier, while the 10.12.6 test below expects
    // their titles.
    EXPECT_EQ(replies[0]["result"]["panes"], ns::Value(ns::Array{ns::Value("general"), ns::Value("corvanepref")}));
    EXPECT_EQ(replies[0]["result"]["pane"], ns::Value("corvanepref"));
    EXPECT_EQ(replies[1]["result"]["tab"], ns::Value("Keywords"));
    EXPECT_FALSE(replies[5]["ok"].boolValue()) << "a tab the pane lacks";
    EXPECT_EQ(setting("includeFinderTags"), ns::Value(true)) << "stored at the click";
    EXPECT_NE(firstQuickButtonDays(setting("defaultTickleDateButtons")), ns::Value("9")) << "no save without a close";
    EXPECT_FALSE(fs::exists(mail_ + "/Quenbry/CorvanePreferencesBackup.plist"));

    // Replies here count from the added "preferences" at 0: the two colour panel lines are 3 and
    // 4, and the close is 7.
    replies =
        run({"preferences Colors", "click \"Preferences\" \"color2\"", "color panel 255 0 0", "color panel 300 0 0",
             "preferences General", "choose \"Preferences\" \"quickButton1Days\" \"9\"", "close \"Preferences\""});
    EXPECT_TRUE(replies[3]["ok"].boolValue());
    EXPECT_FALSE(replies[4]["ok"].boolValue()) << "a colour value out of range";
    // The refused 300 came after the accepted 255, so this also shows that a refused colour leaves
    // the stored one alone.
    EXPECT_EQ(setting("messageColors")["color2"], ns::Value("255 0 0"));
    EXPECT_EQ(firstQuickButtonDays(setting("defaultTickleDateButtons")), ns::Value("9"));
    auto backup = ns::readPropertyListFile(mail_ + "/Quenbry/CorvanePreferencesBackup.plist");
    ASSERT_TRUE(backup);
    EXPECT_EQ(firstQuickButtonDays((*backup)["defaultTickleDateButtons"]), ns::Value("9"));
}

TEST_F(PreferencesPaneTest, Before10_13ThePaneIsAModuleOfTheSharedPreferences) {
    // The default emulated system with its release set back to 10.12.6 (the mail build kept).
    const std::string root = home_.path() + "/system-root";
    // Works on a copy under the test's home, because the version file is rewritten below and the
    // built system root must stay as it is for the other tests.
    fs::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root, fs::copy_options::recursive);
    const std::string version = root + "/System/Library/CoreServices/SystemVersion.plist";
    auto plist = ns::readPropertyListFile(version);
    ASSERT_TRUE(plist);
    // Changes two keys in the dictionary read from the file and writes the whole of it back, which
    // keeps the other entries, the build among them.
    ns::Dictionary dict = plist->asDictionary();
    dict["ProductVersion"] = ns::Value("10.12.6");
    dict["ProductUserVisibleVersion"] = ns::Value("10.12.6");
    ASSERT_TRUE(ns::writePropertyListFile(version, ns::Value(dict)));
    // Written by hand because run() takes no system root. Its trimming does not apply either, so
    // the seven lines give seven replies, counted from the first line at 0.
    const std::string script = home_.path() + "/script.txt";
    ASSERT_TRUE(ns::writeFileAtomically(script,
                                        "complete deferred account initialization\npreferences\npreferences\n"
                                        "preferences General\nchoose \"Corvane\" \"quickButton1Days\" \"9\"\n"
                                        "close \"Corvane\"\nquit\n"));
    const ns::TaskResult result = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {"--script", script},
                                                mailhosttest::hostTaskOptions(home_.path(), root));
    ASSERT_EQ(result.exitStatus, 0) << result.stderr;
    auto replies = mailhosttest::parseReplies(result.stdout);
    ASSERT_EQ(replies.size(), 7u) << result.stdout;
    // Replies 1 and 2 answer the two plain "preferences" lines; asking a second time must not add
    // the pane again.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(replies[i]["result"]["panes"], ns::Value(ns::Array{ns::Value("General"), ns::Value("Corvane")}));
        EXPECT_EQ(replies[i]["result"]["toolbar"], ns::Value(ns::Array{ns::Value("General"), ns::Value("Corvane")}))
            << "one toolbar item however often the window is asked for";
    }
    // Reply 5 is the close. The window is addressed as "Corvane" here, not as "Preferences".
    EXPECT_TRUE(replies[5]["ok"].boolValue()) << result.stdout;
    EXPECT_EQ(firstQuickButtonDays(setting("defaultTickleDateButtons")), ns::Value("9")) << "saved at the close";
}

TEST_F(PreferencesPaneTest, UninstallRemovesTheListedPathsAndAsksForARestart) {
    // The bundle lists two paths; a recording launcher stands in for the restart.
    const std::string info = mail_ + "/Bundles/Corvane.mailbundle/Contents/Info.plist";
    auto plist = ns::readPropertyListFile(info);
    ASSERT_TRUE(plist);
    ns::Dictionary dict = plist->asDictionary();
    // The first path is made below as a folder with another folder inside, so removal has to cope
    // with one that isn't empty. The test does not create "~/junk", so the list also names a path
    // that is missing.
    dict["UninstallPaths"] = ns::Value(ns::Array{ns::Value("~/Library/Mail/Quenbry/Leftover"), ns::Value("~/junk")});
    ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(dict)));
    fs::create_directories(mail_ + "/Quenbry/Leftover/inner");
    const std::string scripts = home_.path() + "/Library/Application Scripts/com.apple.mail/QuenbryScripts";
    fs::create_directories(scripts);
    // The script appends its arguments to a file in the home, which lets the test see afterwards
    // what it was asked to do. It needs the execute bit set below to be run as a program.
    ASSERT_TRUE(ns::writeFileAtomically(scripts + "/CorvaneHelperLauncher",
                                        "#!/bin/sh\necho \"$*\" >> \"$HOME/launcher-runs\"\n"));
    ASSERT_EQ(::chmod((scripts + "/CorvaneHelperLauncher").c_str(), 0755), 0);

    auto replies = run({"preferences Advanced", "click \"Preferences\" \"uninstall:\"",
                        "click \"Uninstall Corvane?\" \"Uninstall\"", "idle"});
    // Starts at 1 to check the replies to the lines passed in; reply 0 belongs to the
    // "preferences" that run() adds.
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(replies[i]["ok"].boolValue()) << i;
    EXPECT_FALSE(fs::exists(mail_ + "/Quenbry/Leftover"));
    auto runs = ns::readFile(home_.path() + "/launcher-runs");
    ASSERT_TRUE(runs);
    EXPECT_NE(runs->find("relaunchMail"), std::string::npos) << *runs;
}

// The project table's Smart Mailbox button puts the selected project's smart mailbox into the
// "Projects" folder of the host's smart mailboxes, once however often it is pressed.
TEST_F(PreferencesPaneTest, TheSmartMailboxButtonPutsTheProjectIntoTheProjectsFolder) {
    // Add makes the project the button then acts on, and the button is pressed twice to show that
    // the second press adds nothing. Reply 5 is the listing.
    auto replies =
        run({"preferences Projects", "click \"Preferences\" \"Add\"", "click \"Preferences\" \"Smart Mailbox\"",
             "click \"Preferences\" \"Smart Mailbox\"", "smart mailboxes"});
    for (size_t i = 1; i < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const auto& list = replies[5]["result"].asArray();
    ASSERT_EQ(list.size(), 1u) << ns::toJSON(replies[5]);
    EXPECT_EQ(list.front()["name"].stringValue(), "Projects");
    // Still one mailbox after two presses; its name is the one Add gave the new project.
    ASSERT_EQ(list.front()["mailboxes"].asArray().size(), 1u) << ns::toJSON(replies[5]);
    EXPECT_EQ(list.front()["mailboxes"].asArray().front()["name"].stringValue(), "New Project");
}

// An uninstall that leaves something behind offers to show the plug-in in the file manager.
TEST_F(PreferencesPaneTest, AFailedUninstallShowsThePluginInTheFileManager) {
    const std::string info = mail_ + "/Bundles/Corvane.mailbundle/Contents/Info.plist";
    auto plist = ns::readPropertyListFile(info);
    ASSERT_TRUE(plist);
    ns::Dictionary dict = plist->asDictionary();
    dict["UninstallPaths"] = ns::Value(ns::Array{ns::Value("/")});  // refused: never removed
    ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(dict)));
    auto replies = run({"preferences Advanced", "click \"Preferences\" \"uninstall:\"",
                        "click \"Uninstall Corvane?\" \"Uninstall\"",
                        "click \"Some files could not be removed\" \"Show in Finder\"", "log 200"});
    for (size_t i = 1; i < replies.size(); ++i)
        EXPECT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const std::string bundle = mail_ + "/Bundles/Corvane.mailbundle";
    size_t reveals = 0;
    // Adds 1 for a log line that holds the reveal of this bundle, so the check below fails both
    // when nothing was revealed and when it happened twice.
    for (const auto& line : replies[5]["result"].asArray())
        reveals += line.stringValue().find("reveal " + bundle) != std::string::npos;
    EXPECT_EQ(reveals, 1u) << ns::toJSON(replies[5]);
}

// A keyword added and renamed in the pane's keyword area reaches the keyword list file.
TEST_F(PreferencesPaneTest, AKeywordRenamedInThePaneReachesTheKeywordListFile) {
    const auto options = mailhosttest::hostTaskOptions(home_.path());
    // Started without a script: the test has to ask again and again whether the editor is ready
    // before it types, which a fixed list of lines cannot do.
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    // Each call is a separate mailctl process talking to the same host, with each command line
    // passed as one argument.
    auto mailctl = [&](std::vector<std::string> lines) {
        lines.insert(lines.begin(), {"--wait", "60"});
        return mailhosttest::parseReplies(
            ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", lines, options).stdout);
    };
    auto replies = mailctl({"preferences Keywords", "click \"Preferences\" \"addKeyWord:\""});
    // The editor opens on the new keyword, growing out of its token; it takes the keys once it is key.
    auto editorIsKey = [&] {
        for (const auto& reply : mailctl({"windows"}))
            for (const auto& window : reply["result"].asArray())
                if (window["title"].stringValue() == "Keyword Editor" && window["key"].boolValue()) return true;
        return false;
    };
    bool opened = false;
    // Asks first and sleeps after, so it stops as soon as the editor is key; 300 turns of 100 ms
    // give it at least 30 seconds.
    for (int turn = 0; turn < 300 && !(opened = editorIsKey()); ++turn) ::usleep(100 * 1000);
    // Only an EXPECT, so that a failure here still reaches the "quit" below and the host is not
    // left running.
    EXPECT_TRUE(opened);
    // Cmd+A selects the title already there, so the typed text replaces it instead of being added
    // to it. The replies join the earlier ones and are checked together at the end.
    for (const auto& reply : mailctl({"key cmd+a", "type \"Budget 2027\"", "key return"})) replies.push_back(reply);
    const std::string file = mail_ + "/Quenbry/CorvaneKeywords.plist";
    // Gives an empty list while the file is absent or is not an array, so it can be polled before
    // the host has first written it.
    auto titles = [&] {
        std::vector<std::string> out;
        if (auto list = ns::readPropertyListFile(file); list && list->isArray())
            for (const auto& k : list->asArray()) out.push_back(k["title"].stringValue());
        return out;
    };
    auto holds = [&](const std::string& title) {
        const auto all = titles();
        return std::find(all.begin(), all.end(), title) != all.end();
    };
    // Waits for the write while the host is still running and keeps the answer. Looking only after
    // the quit would not tell this write from one made as the host ends.
    const bool written = ns::RunLoop::main().runUntil([&] { return holds("Budget 2027"); }, 60);
    mailctl({"quit"});
    host.waitUntilExit();
    for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    EXPECT_TRUE(written) << ns::toJSON(ns::Value(replies));
    // Read after the host has ended, so it sees the final file: the old title must be gone, not
    // merely joined by the new one.
    EXPECT_FALSE(holds("New Keyword")) << "renamed, not added beside it";
}

}  // namespace

// The settings-sync manager against a launcher stand-in that records its arguments and answers
// what the test says, and once against the real launcher script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/preferences/CVSettingSyncManager.h"
#include "tests/src/tagdata/ListFileTestSupport.h"

namespace {

using namespace listfiletest;
using Names = std::vector<std::string>;

// Runs the shared CVSettingSyncManager inside a temporary HOME where a small shell script sits at
// the launcher's path. The script leaves its arguments in a file under HOME and prints the JSON
// and exit status that answer() gave it. run() clears the traces of the last sync, starts a new
// one and turns the main run loop until the completion arrives. The tests then compare three
// things: the arguments, the file names passed to tellOwner, and the error and answer. Other tests
// enter through pullFiles, distributed notices or the control command, which need the sync
// settings in place first.
class SettingSyncManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread checks in tellOwner and recordInto() compare against the thread marked here.
        ns::Thread::markMainThread();
        home = std::make_unique<TemporaryHome>();
        // The scripts path is derived from HOME, so the temporary home has to exist before this
        // line. The optional is dereferenced unchecked and is empty when HOME is unset.
        folder = *CVapplicationScriptsPath() + "/QuenbryScripts";
        ASSERT_TRUE(ns::createDirectory(folder, true));
        argsFile = home->path() + "/launcher-args";
        answer("{\"changedFiles\": []}");
        // Only tellOwner is replaced. The callback holds this fixture, so TearDown must put the
        // earlier table back before the fixture is destroyed.
        services = CVSettingSyncServicesSlot().update([this](CVSettingSyncServices& table) {
            table.tellOwner = [this](const std::string& fileName) {
                EXPECT_TRUE(ns::Thread::isMainThread());
                told.push_back(fileName);
            };
        });
    }
    void TearDown() override { CVSettingSyncServicesSlot().restore(services); }

    // The stand-in: records its arguments, prints `json`, ends with `status`.
    void answer(const std::string& json, int status = 0) {
        const std::string launcher = folder + "/CorvaneHelperLauncher";
        // Each argument gets a line of its own, and "$@" keeps one with spaces whole. The file is
        // overwritten on each run, so it shows the last run only. The JSON stands between single
        // quotes in the script and therefore must not contain one.
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/launcher-args\"\nprintf '%s' '" + json +
                                   "'\nexit " + std::to_string(status) + "\n";
        ASSERT_TRUE(ns::writeFileAtomically(launcher, script));
        // The script is started through its #! line, which needs the execute bit, so the mode is
        // set after each write.
        ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
    }
    // No file means the launcher never ran, which nullopt keeps apart from a run. For example
    // "PULL\nsmbs\n" becomes {"PULL", "smbs"}. A run without arguments would give one empty
    // string, because printf still prints its newline once.
    std::optional<Names> launcherArguments() const {
        const auto text = ns::readFile(argsFile);
        if (!text) return std::nullopt;
        Names lines;
        size_t start = 0;
        for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text->substr(start, end - start));
        return lines;
    }

    // The called flag tells a completion that reported no error and an empty answer from one that
    // has not come yet.
    struct Outcome {
        bool called = false;
        std::optional<ns::Error> error;
        ns::Dictionary answer;
    };
    // The callback writes through a reference, so the outcome must stay alive until the completion
    // has been called.
    CVSettingSyncCompletion recordInto(Outcome& outcome) {
        return [&outcome](const std::optional<ns::Error>& error, const ns::Dictionary& answer) {
            EXPECT_TRUE(ns::Thread::isMainThread());
            outcome = {true, error, answer};
        };
    }
    // ASSERT_TRUE can only be used in a function returning void, which is why the waiting is kept
    // apart from run().
    static void waitFor(const Outcome& outcome) {
        ns::RunLoop::main().runUntil([&] { return outcome.called; }, 60);
        ASSERT_TRUE(outcome.called);
    }
    // The arguments file and the told list are emptied first. Otherwise a sync that never starts
    // the launcher would seem to have the arguments of the one before it.
    Outcome run(const std::string& verb, const std::optional<std::string>& path, const Names& ids) {
        Outcome outcome;
        ns::removeItem(argsFile);
        told.clear();
        CVSettingSyncManager::manager().performSync(verb, path, ids, recordInto(outcome));
        waitFor(outcome);
        return outcome;
    }

    std::unique_ptr<TemporaryHome> home;
    std::string folder, argsFile;
    std::vector<std::string> told;
    std::optional<CVSettingSyncServices> services;
};

// PUSH keeps only the ids in syncItemsForWrite, PULL only those in syncItemsForRead, and CHECK
// ignores both lists. The order of the request survives: smbs, projects, keywords is pulled as
// smbs, keywords although the setting names keywords first. An absent or empty path leaves out the
// -d pair.
TEST_F(SettingSyncManagerTest, FiltersAndArgumentVectors) {
    set("syncItemsForWrite", ns::Array{"projects"});
    set("syncItemsForRead", ns::Array{"keywords", "smbs"});
    // The space, the semicolon and the $(...) would all mean something to a shell. The expected
    // vectors demand that the path arrives as one unchanged argument after -d.
    const std::string odd = home->path() + "/Sync; $(touch injected)";
    struct Case {
        const char* verb;
        std::optional<std::string> path;
        Names ids;
        std::optional<Names> arguments;  // nullopt: the launcher is not run
    };
    const std::vector<Case> cases = {
        {"PUSH", odd, {"keywords", "projects"}, Names{"-d", odd, "PUSH", "projects"}},
        {"PUSH", odd, {"keywords"}, std::nullopt},
        {"PULL", std::nullopt, {"smbs", "projects", "keywords"}, Names{"PULL", "smbs", "keywords"}},
        {"CHECK", std::string(), {"inbox", "projects"}, Names{"CHECK", "inbox", "projects"}},
        {"CHECK", odd, {"keywords"}, Names{"-d", odd, "CHECK", "keywords"}},
    };
    // CHECK needs more lists than changedFiles, so one answer carrying all four serves each verb.
    // Its lists are empty but the dictionary is not, which lets the loop tell a run from a skipped
    // one.
    answer("{\"changedFiles\": [], \"needsPull\": [], \"needsPush\": [], \"conflicts\": []}");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + (c.ids.empty() ? "" : c.ids[0]));
        const Outcome outcome = run(c.verb, c.path, c.ids);
        EXPECT_EQ(launcherArguments(), c.arguments);
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.answer.empty(), !c.arguments) << "a run that nothing is left for answers empty";
    }
    EXPECT_FALSE(ns::fileExists(home->path() + "/injected"));
}

TEST_F(SettingSyncManagerTest, APullTellsTheOwnersOfListedFilesInTheirOrderOnlyWhenItSucceeded) {
    // Neither this order nor the order of the requested ids is the one expected in the pull row,
    // so the order of telling must come from the manager itself. Other.plist belongs to no owner
    // and is passed over.
    const std::string listed =
        "{\"changedFiles\": [\"CorvaneSmartMailboxes.plist\", \"CorvaneKeywords.plist\", \"Other.plist\", "
        "\"CorvaneInboxRules.plist\", \"CorvaneProjects.plist\"]}";
    const Names all{"keywords", "projects", "inbox", "smbs"};
    struct Case {
        const char* what;
        std::string json;
        int status;
        const char* verb;
        Names told;
        bool error, emptyAnswer;
    };
    // Output that is not a JSON object gives an empty answer without an error. An object that
    // lacks the lists its verb needs is an error, yet the answer is still handed over. Exit status
    // 3 also keeps the answer, but nobody is told although the files are listed.
    const std::vector<Case> cases = {
        {"pull",
         listed,
         0,
         "PULL",
         {"CorvaneProjects.plist", "CorvaneKeywords.plist", "CorvaneInboxRules.plist", "CorvaneSmartMailboxes.plist"},
         false,
         false},
        {"push", listed, 0, "PUSH", {}, false, false},
        {"task error", listed, 3, "PULL", {}, true, false},
        {"not JSON", "changed everything", 0, "PULL", {}, false, true},
        {"empty output", "", 0, "PULL", {}, false, true},
        {"JSON but no object", "[1]", 0, "PULL", {}, false, true},
        {"no changedFiles", "{\"log\": \"unknown file identifier\"}", 0, "PULL", {}, true, false},
        {"CHECK without its lists", "{\"changedFiles\": []}", 0, "CHECK", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.json, c.status);
        const Outcome outcome = run(c.verb, home->path(), all);
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(outcome.error.has_value(), c.error);
        EXPECT_EQ(outcome.answer.empty(), c.emptyAnswer);
    }
}

TEST_F(SettingSyncManagerTest, ClassMethodsAndTheHelpersNoticesActOnlyWithFolderSynchronisation) {
    set("syncFolderPath", home->path());
    answer("{\"changedFiles\": [\"CorvaneKeywords.plist\"]}");
    CVSettingSyncManager::manager();  // observing from now on
    bool delivered = false;
    auto& center = ns::DistributedNotificationCenter::defaultCenter();
    // A second observer shows that the notice really arrived. Without it, the checks that nothing
    // ran could pass simply because the notice was still on its way.
    const auto token =
        center.addObserver("CorvaneHelperDidUpdateKeywordsFile", [&](const ns::Notification&) { delivered = true; });
    bool called = false;
    CVSettingSyncManager::pullFiles({"keywords"},
                                    [&](const std::optional<ns::Error>&, const ns::Dictionary&) { called = true; });
    CVSettingSyncManager::manager().keywordsWereExternallySynced();
    center.post("CorvaneHelperDidUpdateKeywordsFile");
    ns::RunLoop::main().runUntil([&] { return delivered; }, 60);
    center.removeObserver(token);
    ASSERT_TRUE(delivered);
    // Lets work queued by the manager's own observer finish before the absence of a run is
    // checked.
    ns::RunLoop::main().runUntilIdle();
    // With the method unset, pullFiles drops the request altogether: the completion is not called,
    // not even with an error.
    EXPECT_FALSE(called);
    EXPECT_FALSE(ns::fileExists(argsFile)) << "method 0 runs nothing";

    set("settingsSyncMethod", 2);
    ns::DistributedNotificationCenter::defaultCenter().post("CorvaneHelperDidUpdateProjectFile");
    // A pull started by a notice has no completion to wait for, so the told list is the sign that
    // it ended.
    ns::RunLoop::main().runUntil([this] { return !told.empty(); }, 60);
    // The project notice asks for the id projects, and the folder comes from syncFolderPath. That
    // path was already set in the first half, so the method alone made the difference.
    EXPECT_EQ(launcherArguments(), (Names{"-d", home->path(), "PULL", "projects"}));
    EXPECT_EQ(told, Names{"CorvaneKeywords.plist"}) << "the owners the answer lists are told";
}

TEST_F(SettingSyncManagerTest, ALauncherThatCannotBeRunAnswersAtOnceWithTheReason) {
    const std::string launcher = folder + "/CorvaneHelperLauncher";
    set("settingsSyncMethod", 2);
    set("syncFolderPath", home->path());
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* reason;
    };
    // The second row leaves an executable file in place whose interpreter is missing, so the start
    // itself fails rather than the search for the file. The last row takes away HOME, from which
    // the scripts folder is found.
    const std::vector<Case> cases = {
        {"no launcher", [&] { ns::removeItem(launcher); }, "the launcher could not be started"},
        {"an interpreter that is not there",
         [&] {
             ASSERT_TRUE(ns::writeFileAtomically(launcher, "#!/nonexistent/sh\n"));
             ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
         },
         "the launcher could not be started"},
        {"no Application Scripts folder", [] { unsetenv("HOME"); }, "no Application Scripts folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied into a string because the pointer from getenv may not survive unsetenv. HOME is
        // put back at the end of each row for whatever runs next.
        const std::string savedHome = getenv("HOME");
        c.arrange();
        Outcome outcome;
        CVSettingSyncManager::manager().performSync("CHECK", home->path(), {"keywords"}, recordInto(outcome));
        waitFor(outcome);
        ASSERT_TRUE(outcome.error);
        EXPECT_NE(outcome.error->message.find(c.reason), std::string::npos) << outcome.error->message;
        EXPECT_TRUE(outcome.answer.empty());
        // The host's "settings sync" command answers the same way, and at once too.
        const ns::Value reply = CVSettingSyncControlRun("PULL", {"keywords"});
        EXPECT_NE(reply["error"].stringValue().find(c.reason), std::string::npos) << ns::toJSON(reply);
        setenv("HOME", savedHome.c_str(), 1);
    }
}

// Every PULL the helper's notices ask for while one runs is answered by one more run.
TEST_F(SettingSyncManagerTest, ABurstOfNoticesStartsOnePullAndOneMore) {
    set("settingsSyncMethod", 2);
    set("syncFolderPath", home->path());
    const std::string runs = home->path() + "/launcher-runs", gate = home->path() + "/gate";
    const std::string launcher = folder + "/CorvaneHelperLauncher";
    // Each run adds a line as it starts and then waits until the gate file exists. This holds the
    // first pull open for as long as the test needs it.
    ASSERT_TRUE(ns::writeFileAtomically(launcher,
                                        "#!/bin/sh\necho run >> \"$HOME/launcher-runs\"\n"
                                        "while [ ! -e \"$HOME/gate\" ]; do sleep 0.01; done\n"
                                        "printf '%s' '{\"changedFiles\": []}'\n"));
    ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
    // A missing file counts as zero runs, so this can be polled before the script has started.
    auto runCount = [&] {
        const std::string text = ns::readFile(runs).value_or("");
        return std::count(text.begin(), text.end(), '\n');
    };
    auto& center = ns::DistributedNotificationCenter::defaultCenter();
    CVSettingSyncManager::manager();  // observing from now on
    int delivered = 0;
    const auto token =
        center.addObserver("CorvaneHelperDidUpdateKeywordsFile", [&](const ns::Notification&) { ++delivered; });
    ASSERT_TRUE(center.post("CorvaneHelperDidUpdateKeywordsFile"));
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return runCount() == 1; }, 60)) << "the first notice's pull";
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(center.post("CorvaneHelperDidUpdateKeywordsFile"));
    // One notice before the burst and 300 in it make 301. All must be delivered while the gate is
    // shut, since one arriving after the waiting run had begun could ask for a further run.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return delivered == 301; }, 60));
    center.removeObserver(token);
    Outcome outcome;  // joins the run the notices wait for
    CVSettingSyncManager::pullFiles({"keywords"}, recordInto(outcome));
    // The gate file stays, so the first run ends and the second passes straight through.
    ASSERT_TRUE(ns::writeFileAtomically(gate, ""));
    waitFor(outcome);
    EXPECT_FALSE(outcome.error);
    // One run per request would have made 302, from 301 notices and the direct pullFiles call.
    EXPECT_EQ(runCount(), 2);
}

TEST_F(SettingSyncManagerTest, ThePullOfTheRealLauncherReplacesTheLocalCopy) {
    // SetUp has already written the script under this name, so the copy has to be allowed to
    // overwrite it.
    std::filesystem::copy_file(std::string(CORVANE_BINARY_DIR) + "/bin/CorvaneHelperLauncher",
                               folder + "/CorvaneHelperLauncher", std::filesystem::copy_options::overwrite_existing);
    const std::string sync = home->path() + "/Shared Sync";
    ASSERT_TRUE(ns::createDirectory(sync, true));
    ASSERT_TRUE(ns::writeFileAtomically(sync + "/CorvaneProjects.plist", "projects from the other computer"));
    // The shared folder has no keywords file. Asking for it must neither fail the pull nor cause
    // its owner to be told.
    const Outcome outcome = run("PULL", sync, {"projects", "keywords"});
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(told, Names{"CorvaneProjects.plist"});
    EXPECT_EQ(ns::readFile(*CVquenbrySyncSettingsPathCreateIfNeeded() + "/CorvaneProjects.plist"),
              "projects from the other computer");
}

}  // namespace

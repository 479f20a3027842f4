// The sync section against a launcher stand-in that records its runs, uninstalling, and the
// credits window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/appkit/Event.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/ui/CVBlockButton.h"
#include "src/preferences/ui/CVCreditsWindowController.h"
#include "tests/src/preferences/ui/PreferencesSupport.h"
#include "tests/support/ThreadQueueDrain.h"

using prefstest::PreferencesTest;

namespace {

using Runs = std::vector<std::string>;

// Tests the pane's folder synchronisation, the removal of files at uninstall with its question
// sheet, and the credits window. For synchronisation, a shell script takes the launcher's place,
// logs its runs in the home and prints a prepared answer. A test sets that answer with launcher(),
// changes the method, and compares runs() and the stored settings. Transfers go on after
// setSyncMethod returns, so the thread queues are drained before their results are checked. The
// uninstall and credits tests do without the script.
class SyncPaneTest : public PreferencesTest {
protected:
    void SetUp() override {
        // The base goes first: it creates the home and resets the remembered paths that the lines
        // below depend on.
        PreferencesTest::SetUp();
        folder = home->file("SyncFolder");
        ASSERT_TRUE(ns::createDirectory(folder, true));
        scripts = *CVapplicationScriptsPath() + "/QuenbryScripts";
        ASSERT_TRUE(ns::createDirectory(scripts, true));
        // The pane is filled here, so each test starts from a configured pane.
        controller->initializeFromDefaults();
    }
    // The stand-in appends one line per run ("VERB id id") and answers the verb's JSON.
    void launcher(const std::string& checkAnswer) {
        // A leading -d and its value are dropped, so the next argument is the verb: "-d X PULL
        // projects" is logged as "PULL projects". The answer is put between single quotes and must
        // not contain one itself. The log goes to $HOME, which has to be the test's home for
        // runs() to find it.
        const std::string script =
            "#!/bin/sh\n"
            "[ \"$1\" = -d ] && shift 2\n"
            "verb=$1; shift\n"
            "echo \"$verb $*\" >> \"$HOME/runs\"\n"
            "if [ \"$verb\" = CHECK ]; then printf '%s' '" +
            checkAnswer + "'; else printf '{\"changedFiles\": []}'; fi\n";
        ASSERT_TRUE(ns::writeFileAtomically(scripts + "/CorvaneHelperLauncher", script));
        // The script needs its execute bits, or it could not be started as a program.
        ASSERT_EQ(::chmod((scripts + "/CorvaneHelperLauncher").c_str(), 0755), 0);
    }
    Runs runs() const {
        Runs out;
        auto text = ns::readFile(home->file("runs"));
        // Without a run there is no log, which counts as an empty list and not as an error.
        if (!text) return out;
        size_t start = 0;
        // The store restarts the helper when the sync keys change, and the list owners push their
        // own file after a write while folder synchronisation is on: those runs are not the pane's.
        for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text->substr(start, end - start);
            // The PUSH lines are matched whole, so the pane's "PUSH keywords smbs inbox" is kept.
            // A push of keywords alone is dropped whoever started it, so tests cannot check for
            // one.
            if (line.rfind("relaunch ", 0) == 0 || line == "PUSH keywords" || line == "PUSH projects") continue;
            out.push_back(line);
        }
        // A last line without its newline is left out, so a line still being written is never
        // reported in part.
        return out;
    }
    std::string folder, scripts;
};

TEST_F(SyncPaneTest, TheSameMethodAndFolderStartNothing) {
    launcher("{}");
    // Method and folder are stored first, so the call below asks for what is already in force.
    CVDefaults::sharedDefaults().setDefaultsInDictionary(
        {{"settingsSyncMethod", ns::Value(int64_t{2})}, {"syncFolderPath", ns::Value(folder)}});
    controller->setSyncMethod(2, folder);
    // Every launcher run started by now, and what their answers start, has ended.
    cvtest::drainThreadQueues();
    // (A list write queued earlier may push its own file meanwhile; that is the list's owner.)
    for (const auto& run : runs()) EXPECT_NE(run.rfind("CHECK", 0), 0u) << run;
}

TEST_F(SyncPaneTest, ACancelledFolderPanelKeepsTheOldMethod) {
    launcher("{}");
    CVDefaults::sharedDefaults().setDefault(ns::Value(int64_t{1}), "settingsSyncMethod");
    // An empty answer stands for a cancelled panel. No folder is stored, so choosing method 2 has
    // to ask for one.
    appkit::OpenPanel::setAnswerHandler([](const appkit::OpenPanel&) { return std::nullopt; });
    controller->setSyncMethodAction(2);
    ns::RunLoop::main().runUntilIdle();
    // The handler is set on the class, not on one panel, so it is cleared to keep it from
    // answering later panels.
    appkit::OpenPanel::setAnswerHandler(nullptr);
    EXPECT_EQ(stored("settingsSyncMethod"), ns::Value(int64_t{1}));
    // The pane's own copy has to go back as well, or a later save could store the cancelled
    // choice.
    EXPECT_EQ(controller->values().at("settingsSyncMethod"), ns::Value(int64_t{1}));
    EXPECT_TRUE(runs().empty());
}

TEST_F(SyncPaneTest, APullOfWhatDiffersComesBeforeThePushOfTheRest) {
    // The answer names a file, while the launcher takes short names: CorvaneProjects.plist must
    // become "projects" in the pull.
    launcher(R"({"needsPull": ["CorvaneProjects.plist"], "needsPush": [], "conflicts": [], "changedFiles": []})");
    controller->setSyncMethod(2, folder);
    // Read before the drain on purpose, while the transfers are still outstanding.
    EXPECT_TRUE(stored("syncFolderPath").asString().empty()) << "the new folder waits for the last transfer";
    cvtest::drainThreadQueues();
    // The kinds not pulled are pushed although needsPush is empty: four are checked, projects is
    // pulled and the other three are pushed.
    EXPECT_EQ(runs(), (Runs{"CHECK keywords projects smbs inbox", "PULL projects", "PUSH keywords smbs inbox"}));
    EXPECT_EQ(stored("settingsSyncMethod"), ns::Value(int64_t{2}));
}

TEST_F(SyncPaneTest, AnAnswerWithoutItsListsMovesNothing) {
    // Valid JSON, but with none of the expected lists. It must not be taken for "nothing differs",
    // which would push everything.
    launcher(R"({"log": "no folder"})");
    controller->setSyncMethod(2, folder);
    cvtest::drainThreadQueues();
    EXPECT_EQ(runs(), (Runs{"CHECK keywords projects smbs inbox"}));
    EXPECT_NE(stored("syncFolderPath"), ns::Value(folder));
}

TEST_F(SyncPaneTest, TheConflictSheetsButtonsDecide) {
    struct Case {
        long tag;
        Runs after;
        int64_t method;
    };
    // Tag 1 pulls all four kinds, tag 2 pushes them, and tag 0 moves nothing and switches the
    // method off, so 0 is stored and not the earlier 1.
    const std::vector<Case> cases{
        {1, {"PULL keywords projects smbs inbox"}, 2}, {2, {"PUSH keywords projects smbs inbox"}, 2}, {0, {}, 0}};
    for (const auto& c : cases) {
        // The script appends to its log, so the log is removed to keep one case's runs out of the
        // next.
        ns::removeItem(home->file("runs"));
        // Back to another method and no folder: after the first case, method 2 with this folder
        // would already be in force and start nothing.
        CVDefaults::sharedDefaults().setDefaultsInDictionary(
            {{"settingsSyncMethod", ns::Value(int64_t{1})}, {"syncFolderPath", ns::Value("")}});
        launcher(R"({"needsPull": [], "needsPush": [], "conflicts": ["CorvaneKeywords.plist"], "changedFiles": []})");
        controller->setSyncMethod(2, folder);
        // This drain lets the answer to the CHECK arrive and open the sheet; the one after the
        // button lets the chosen transfer finish.
        cvtest::drainThreadQueues();
        ASSERT_TRUE(controller->syncFolderActionsWindow->isSheet()) << c.tag;
        controller->syncFolderWindowButtonAction(c.tag);
        cvtest::drainThreadQueues();
        Runs expected{"CHECK keywords projects smbs inbox"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(runs(), expected) << c.tag;
        EXPECT_EQ(stored("settingsSyncMethod").integerValue(), c.method) << c.tag;
        EXPECT_FALSE(controller->syncFolderActionsWindow->isSheet());
    }
}

// The sync tab's control with the identifier, or the label with the text.
std::shared_ptr<appkit::View> syncControl(const CVPreferencesController& controller, const std::string& name) {
    std::shared_ptr<appkit::View> found;
    // A std::function, since the lambda calls itself by name.
    std::function<void(const std::shared_ptr<appkit::View>&)> visit = [&](const std::shared_ptr<appkit::View>& v) {
        auto field = std::dynamic_pointer_cast<appkit::TextField>(v);
        // The first match wins, with a parent tried before its subviews. The walk goes on after it
        // but no longer changes the result.
        if (!found && (v->identifier() == name || (field && field->stringValue() == name))) found = v;
        for (const auto& sub : v->subviews()) visit(sub);
    };
    for (const auto& item : controller.tabView->tabViewItems())
        if (item.identifier == "Sync") visit(item.view);
    // Null when nothing matches, so callers check the result before using it.
    return found;
}

TEST_F(SyncPaneTest, TheFolderRowShowsOnlyWhileTheMethodIsTheSyncFolder) {
    launcher("{}");
    ASSERT_TRUE(controller->tabView->selectTabViewItemWithIdentifier("Sync"));
    const std::vector<std::string> folderControls{"Sync folder:", "syncFolderPath", "setAlternateSaveLocation:"};
    const std::vector<std::string> alwaysShown{"settingsSyncMethod", "testCheck:", "testPull:", "testPush:"};
    // An ASSERT in here leaves only this lambda; the test itself goes on with its next step.
    auto expectShown = [&](bool folderRow, const std::string& why) {
        for (const auto& name : folderControls) {
            auto control = syncControl(*controller, name);
            ASSERT_TRUE(control) << name;
            // Hidden ancestors count too, so the pane may hide the controls one by one or through
            // a view around them.
            EXPECT_EQ(!control->isHiddenOrHasHiddenAncestor(), folderRow) << name << ", " << why;
        }
        for (const auto& name : alwaysShown) {
            auto control = syncControl(*controller, name);
            ASSERT_TRUE(control) << name;
            EXPECT_FALSE(control->isHiddenOrHasHiddenAncestor()) << name << ", " << why;
        }
    };
    // The cast is used unchecked, so expectShown runs first and reports a missing control.
    auto methodShown = [&] {
        return std::dynamic_pointer_cast<appkit::PopUpButton>(syncControl(*controller, "settingsSyncMethod"))
            ->selectedTag();
    };
    // The stored method when the pane fills: none, off, an unknown method, the sync folder.
    struct Case {
        ns::Value method;
        bool folderRow;
        long selected;
    };
    // Method 1 is stored but not offered by the pane, so the menu must show it as off, with tag 0
    // and no folder row.
    const std::vector<Case> cases{{ns::Value(), false, 0},
                                  {ns::Value(int64_t{0}), false, 0},
                                  {ns::Value(int64_t{1}), false, 0},
                                  {ns::Value(int64_t{2}), true, 2}};
    for (const auto& c : cases) {
        CVDefaults::sharedDefaults().setDefaultsInDictionary(
            {{"settingsSyncMethod", c.method}, {"syncFolderPath", ns::Value(folder)}});
        // Lets the work that the store change left on the main run loop finish before the fill.
        ns::RunLoop::main().runUntilIdle();
        controller->initializeFromDefaults();
        const std::string why = "stored method " + c.method.description();
        expectShown(c.folderRow, why);
        EXPECT_EQ(methodShown(), c.selected) << why;
        // The folder field is filled even when its row is hidden, so the path is there once the
        // row appears.
        EXPECT_EQ(
            std::dynamic_pointer_cast<appkit::TextField>(syncControl(*controller, "syncFolderPath"))->stringValue(),
            folder)
            << why;
    }

    // Changes while the pane is open: the method turned off here, the sync folder chosen elsewhere,
    // and the sync folder chosen here with no folder set, its folder panel cancelled.
    controller->setSyncMethodAction(0);
    // No run loop turn comes before this check: a choice made in the pane must hide the row at
    // once.
    expectShown(false, "turned off in the pane");
    CVDefaults::sharedDefaults().setDefaultsInDictionary(
        {{"settingsSyncMethod", ns::Value(int64_t{2})}, {"syncFolderPath", ns::Value(folder)}});
    // A change from elsewhere gets a run loop turn but no new fill, so the pane has to update its
    // row and menu from the change alone.
    ns::RunLoop::main().runUntilIdle();
    expectShown(true, "chosen elsewhere");
    EXPECT_EQ(methodShown(), 2);
    // The folder is emptied as well, so that choosing the sync folder below must open the panel.
    CVDefaults::sharedDefaults().setDefaultsInDictionary(
        {{"settingsSyncMethod", ns::Value(int64_t{0})}, {"syncFolderPath", ns::Value("")}});
    ns::RunLoop::main().runUntilIdle();
    expectShown(false, "turned off elsewhere");
    appkit::OpenPanel::setAnswerHandler([](const appkit::OpenPanel&) { return std::nullopt; });
    controller->setSyncMethodAction(2);
    ns::RunLoop::main().runUntilIdle();
    appkit::OpenPanel::setAnswerHandler(nullptr);
    expectShown(false, "folder panel cancelled");
    // The menu has to return to off after the cancel and not stay on the entry just picked.
    EXPECT_EQ(methodShown(), 0);
}

// ---- Uninstall ---------------------------------------------------------------------------------------

TEST(PreferencesUninstall, RefusedEntriesFailWithoutTouchingAnything) {
    cvtest::TestHome home;
    ASSERT_TRUE(ns::createDirectory(home.file("keep/inner"), true));
    ASSERT_TRUE(ns::writeFileAtomically(home.file("target"), "x"));
    ASSERT_EQ(::symlink(home.file("target").c_str(), home.file("keep/link").c_str()), 0);
    // An entry is refused when it is empty, relative, the root, the home itself or has a ".."
    // part, even if it leads to an existing folder. "~/keep/.." would be the whole home.
    for (const std::string& bad : {std::string(), std::string("relative/path"), std::string("/"), std::string("~"),
                                   std::string("~/"), home.file("keep/../keep"), std::string("~/keep/..")}) {
        EXPECT_NE(CVPreferencesController::removeUninstallPaths({bad}), 0) << bad;
        EXPECT_TRUE(ns::fileExists(home.file("keep/inner"))) << bad;
    }
    EXPECT_EQ(CVPreferencesController::removeUninstallPaths({"~/keep/link"}), 0);
    EXPECT_TRUE(ns::fileExists(home.file("target"))) << "a link goes, not what it points to";
    // A folder goes with its contents, and a path that does not exist counts as removed and not as
    // a failure.
    EXPECT_EQ(CVPreferencesController::removeUninstallPaths({"~/keep", "~/missing"}), 0);
    EXPECT_FALSE(ns::fileExists(home.file("keep")));
}

TEST_F(PreferencesTest, UninstallRemovesTheListedPathsAndReportsAFailure) {
    ASSERT_TRUE(ns::writeFileAtomically(home->file("one"), "1"));
    ASSERT_TRUE(ns::writeFileAtomically(home->file("three"), "3"));
    // /proc entries cannot be removed, whoever asks.
    EXPECT_NE(CVPreferencesController::removeUninstallPaths({"~/one", "/proc/self/status", "~/three"}), 0);
    EXPECT_FALSE(ns::fileExists(home->file("one")));
    EXPECT_FALSE(ns::fileExists(home->file("three")));
    // Nothing to remove is a success.
    EXPECT_EQ(CVPreferencesController::removeUninstallPaths({}), 0);
}

TEST_F(PreferencesTest, TheUninstallQuestionTakesEveryKeyAndCancelsWithEscape) {
    controller->uninstall();
    ASSERT_TRUE(controller->uninstallWindow->isSheet());
    // The monitor catches key presses while the question is open, so it must exist as long as the
    // sheet does.
    EXPECT_TRUE(controller->isUninstallMonitorInstalled());
    appkit::sendEvent(appkit::Event::keyDown(0));  // "a": swallowed, the sheet stays
    EXPECT_TRUE(controller->uninstallWindow->isSheet());
    // 53 is the key code of Escape. It ends the sheet and must remove the monitor as well, which
    // would otherwise go on swallowing keys.
    appkit::sendEvent(appkit::Event::keyDown(53));
    EXPECT_FALSE(controller->uninstallWindow->isSheet());
    EXPECT_FALSE(controller->isUninstallMonitorInstalled());
}

// ---- Credits -----------------------------------------------------------------------------------------

TEST_F(PreferencesTest, CreditsCloseOnceAsWindowAndAsSheet) {
    // Clears the class's shared state, so that the count of version computations below starts
    // afresh.
    CVCreditsWindowController::resetForTesting();
    int closed = 0;
    auto asWindow = CVCreditsWindowController::initWithWindowNibName(kCVCreditsNibName);
    ASSERT_TRUE(asWindow);
    asWindow->showCreditsWithCloseHandler([&] { ++closed; });
    asWindow->window()->performClose();
    // A second close of the same window must not call the handler again, so the count stays at 1.
    asWindow->window()->close();
    EXPECT_EQ(closed, 1);

    auto asSheet = CVCreditsWindowController::initWithWindowNibName(kCVCreditsNibName);
    asSheet->showCreditsAsSheetForWindow(window, [&] { ++closed; });
    EXPECT_TRUE(asSheet->window()->isSheet());
    // Ending the sheet needs no sender, and it calls this controller's own handler once, taking
    // the shared count from 1 to 2.
    asSheet->endCredits(nullptr);
    EXPECT_FALSE(asSheet->window()->isSheet());
    EXPECT_EQ(closed, 2);
    // Two controllers have been shown by now, so the version line has to be kept by the class and
    // not by each controller.
    EXPECT_EQ(CVCreditsWindowController::versionInfoComputations(), 1) << "the version line is computed once";
    EXPECT_EQ(CVCreditsWindowController::versionInfo().rfind("Corvane ", 0), 0u);
}

}  // namespace

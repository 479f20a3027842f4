// The rebuild controller: its windows, the tool's command line, progress lines, the swap after a
// completed run of the real tool, and runs that fail, are killed or cancelled (no swap).
#include "corvane/BuildPaths.h"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/appkit/Application.h"
#include "src/database/CVDBSwap.h"
#include "src/database/ui/CVRebuildController.h"
#include "tests/src/database/cache/CacheTestSupport.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

using cachetest::CacheTest;

// Each test that starts a run puts a tool at toolPath(), either the real one or a shell script,
// creates a controller and lets finish() turn the main run loop until an end code appears. The row
// with LibraryID 999 marks the original database: while it can be read no swap has happened, and
// once it is gone the rebuilt file is in use.
class RebuildControllerTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        // A fatal assertion inside a helper leaves just that helper; the wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(reopenDatabase());
        cvdbtest::rawExec(databaseFile(), "insert into tagdata (LibraryID, tags) values (999, 'live')");
        toolFolder_ = ns::appendPathComponent(*CVapplicationScriptsPath(), "QuenbryScripts");
        ASSERT_TRUE(ns::createDirectory(toolFolder_, true));
        argumentsFile_ = ns::appendPathComponent(home_, "arguments.txt");
        parent_ = appkit::Window::make(appkit::makeRect(0, 0, 600, 400), "Preferences");
    }
    // The handlers are set globally and capture locals of the test by reference, so they are
    // removed before anything else can call them. Pending main thread work is then drained while
    // the base fixture is still up.
    void TearDown() override {
        appkit::setModalHandler(nullptr);
        appkit::OpenPanel::setAnswerHandler(nullptr);
        drainMainThread();
        CacheTest::TearDown();
    }

    std::string toolPath() const { return ns::appendPathComponent(toolFolder_, "CVRebuildTool"); }
    // create_symlink throws if something already stands at the path, so this must come before
    // another tool is installed.
    void useRealTool() {
        std::filesystem::create_symlink(std::string(CORVANE_BINARY_DIR) + "/bin/CVRebuildTool", toolPath());
    }
    // A tool made of a shell script body; it records its arguments, one a line.
    void useFakeTool(const std::string& body) {
        // The arguments are written ahead of the body, so they are recorded even when the body
        // exits with an error. The redirection truncates the file, leaving the arguments of the
        // latest run, and the quoting keeps an argument with spaces on one line.
        std::ofstream(toolPath()) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << argumentsFile_ << "'\n"
                                  << body << "\n";
        chmod(toolPath().c_str(), 0755);
    }
    // A missing file gives an empty list, which is how a tool that did not start shows up here.
    std::vector<std::string> toolArguments() const {
        std::vector<std::string> lines;
        std::ifstream in(argumentsFile_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Without a restore path the list has five entries, and the fourth is the path of the database
    // to build; the scripts below write to "$4" for that reason. A restore path adds two entries
    // ahead of "-db", so "$4" would then be the restored file.
    std::vector<std::string> expectedArguments(const std::string& options, const std::string& restore = "") const {
        std::vector<std::string> args{"-options", options};
        if (!restore.empty()) args.insert(args.end(), {"-restorePath", restore});
        args.insert(args.end(),
                    {"-db", ns::appendPathComponent(databaseFolder(), kCVRebuiltDatabaseFileName), CVmailV2Path()});
        return args;
    }

    std::shared_ptr<RebuildCorvaneController> newController() {
        return RebuildCorvaneController::newRebuildController(controller_);
    }
    // Runs the main thread until the run ended (pressing OK on an error sheet when one comes up).
    std::optional<long> finish(const std::shared_ptr<RebuildCorvaneController>& rebuild) {
        // The condition also acts: each time it is evaluated it dismisses an error sheet that is
        // up, since the run may not end before someone answers it. After 120 seconds the loop
        // gives up, and the empty code returned then fails the caller's comparison.
        ns::RunLoop::main().runUntil(
            [&] {
                if (parent_->attachedSheet() == rebuild->errorSheet())
                    pressTag(rebuild->errorSheet(), appkit::ModalResponseOK);
                return rebuild->finishedCode().has_value();
            },
            120);
        // Work posted to the main thread along with the end code has to run before callers look at
        // sheets and the database.
        drainMainThread();
        return rebuild->finishedCode();
    }
    // The assertion returns from this helper alone, so a missing button is reported as a failure
    // while the calling test goes on.
    static void pressTag(const std::shared_ptr<appkit::Window>& window, long tag) {
        auto button = std::dynamic_pointer_cast<appkit::Button>(window->viewWithTag(tag));
        ASSERT_TRUE(button) << "no button " << tag << " in " << window->title();
        button->performClick();
    }
    // Looks at the direct subviews of the content view; a button nested deeper is reported as
    // missing.
    static void pressTitled(const std::shared_ptr<appkit::Window>& window, const std::string& title) {
        for (const auto& view : window->contentView()->subviews())
            if (auto button = std::dynamic_pointer_cast<appkit::Button>(view); button && button->title() == title) {
                button->performClick();
                return;
            }
        ADD_FAILURE() << "no button " << title;
    }
    // Gives {"live"} while the original database is in use and an empty list once a file without
    // row 999 has replaced it.
    std::vector<std::string> liveTags() { return rows("select tags from tagdata where LibraryID = 999"); }

    std::string toolFolder_;
    std::string argumentsFile_;
    std::shared_ptr<appkit::Window> parent_;
};

TEST_F(RebuildControllerTest, TheRealToolRebuildsFollowsProgressAndTheRebuiltFileIsSwappedIn) {
    useRealTool();
    emlxgen::Options options;
    options.outputFolder = CVmailV2Path();
    options.mailboxes = {"INBOX", "Archive"};
    options.messagesPerMailbox = 5;
    options.plistTagShare = 1;
    options.libraryUUID = cvdbtest::kHostUUID;
    ns::Error error;
    auto messages = emlxgen::generate(options, &error);
    // Two mailboxes with five messages each make 10, the number that the progress maximum, the
    // final value and the row count must all reach.
    ASSERT_EQ(messages.size(), 10u) << error.message;

    auto rebuild = newController();
    std::vector<std::string> statuses;
    rebuild->rebuildForWindow(parent_, 0);
    EXPECT_EQ(parent_->attachedSheet(), rebuild->progressSheet());
    EXPECT_EQ(finish(rebuild), kCVRebuildCompleted);

    EXPECT_EQ(rebuild->numberOfMessages(), 10);
    EXPECT_EQ(rebuild->progress(), 10);
    // The count in the last status belongs to a single mailbox, hence 5 and not 10.
    EXPECT_NE(rebuild->statusString().find("(5 Messages)"), std::string::npos) << rebuild->statusString();
    auto bar = std::dynamic_pointer_cast<appkit::ProgressIndicator>(
        rebuild->progressSheet()->viewWithTag(kCVRebuildProgressBarTag));
    // Ten of ten messages gives a fraction of exactly 1.
    EXPECT_DOUBLE_EQ(bar->fractionDone(), 1.0);
    EXPECT_EQ(parent_->attachedSheet(), nullptr);

    // The rebuilt file is in use, the previous one kept as "CorvaneData_old.db".
    EXPECT_TRUE(liveTags().empty());
    EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"10"});
    // Finding the marker row in the set-aside file proves that it is the previous database and not
    // a copy of the new one.
    EXPECT_EQ(cvdbtest::rawColumn(ns::appendPathComponent(databaseFolder(), "CorvaneData_old.db"),
                                  "select tags from tagdata where LibraryID = 999"),
              std::vector<std::string>{"live"});
    // The swap moves the rebuilt file away from its temporary name, so nothing may be left there.
    EXPECT_FALSE(ns::fileExists(ns::appendPathComponent(databaseFolder(), kCVRebuiltDatabaseFileName)));
    // This read goes through the controller, which shows that it works on the new file without
    // being reopened by the test.
    EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, messages.front().libraryID).empty(), false);
    EXPECT_TRUE(cvdbtest::logContains("COMPLETED"));
}

TEST_F(RebuildControllerTest, RunsThatDoNotCompleteKeepTheLiveDatabase) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // none: no tool at all
        long code;
        // Text the log must contain after the run, tying the failure to its own cause and not just
        // to the end code.
        const char* logged;
    };
    // Puts a file where the rebuilt database belongs, so that a wrongly started swap would have
    // something to move and would damage the live data visibly.
    const std::string makesFile = "echo junk > \"$4\"; ";
    // A run counts as completed when the tool both prints progressComplete and exits with 0. The
    // first case has the line but exits with 1, the second exits with 0 but lacks the line, and
    // the third prints the line and then kills its own shell.
    const std::vector<Case> cases{
        {"non-zero exit", makesFile + "echo 'Error: cannot read folder'; echo progressComplete; exit 1",
         kCVRebuildFailed, "Error: cannot read folder"},
        {"no completion line", makesFile + "echo 'progressValue: 3'; exit 0", kCVRebuildFailed, "without completing"},
        {"killed", makesFile + "echo progressComplete; kill -9 $$", kCVRebuildKilled, "TERMINATED"},
        {"error output", makesFile + "echo 'disk on fire' >&2; exit 2", kCVRebuildFailed, "disk on fire"},
        {"missing tool", std::nullopt, kCVRebuildFailed, "could not be started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's script; removing a path that does not exist is no error. The
        // "missing tool" case depends on nothing being left here.
        std::filesystem::remove(toolPath());
        if (c.script) useFakeTool(*c.script);
        // Log lines of an earlier case could otherwise satisfy the check for this one.
        ns::SystemLog::clearCaptured();
        auto rebuild = newController();
        rebuild->rebuildForWindow(parent_, 0);
        EXPECT_EQ(finish(rebuild), c.code);
        EXPECT_TRUE(cvdbtest::logContains(c.logged));
        EXPECT_FALSE(cvdbtest::logContains("COMPLETED"));
        EXPECT_EQ(liveTags(), std::vector<std::string>{"live"});
        // The absence of a backup shows that the swap was not even begun.
        EXPECT_FALSE(ns::fileExists(CVDBCore::databaseBackupPath()));
        EXPECT_EQ(parent_->attachedSheet(), nullptr);
    }
}

TEST_F(RebuildControllerTest, ARebuiltFileWhoseLastRowsAreStillInItsLogIsSwappedInWhole) {
    // The tool's output as a writer leaves it when it ends without a checkpoint: rows in "-wal".
    const std::string made = ns::appendPathComponent(home_, "made.db");
    // The copy takes over the tables and also row 999, which makes the next step matter: the main
    // file of the copy still holds 'live'.
    cvdbtest::rawExec(databaseFile(), "VACUUM INTO '" + made + "'");
    // The delete and the new row stay in the "-wal" file. A swap that moved the main file alone
    // would bring row 999 back and lose row 5.
    cvdbtest::rawExecLeavingLog(
        made, "delete from tagdata; insert into tagdata (LibraryID, tags) values (5, 'from the log')");
    // SQLite finds the log by the database's name with "-wal" added, so both files have to be
    // renamed together.
    useFakeTool("mv '" + made + "' \"$4\"; mv '" + made + "-wal' \"$4-wal\"; echo progressComplete; exit 0");

    auto rebuild = newController();
    rebuild->rebuildForWindow(parent_, 0);
    EXPECT_EQ(finish(rebuild), kCVRebuildCompleted);
    EXPECT_TRUE(liveTags().empty());
    EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, 5), "from the log");
    // A log paired with the wrong database file could leave damaged pages; a sound file answers
    // with the single row "ok".
    EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(RebuildControllerTest, TheToolGetsItsOptionsRestorePathDatabaseAndFolderInOrder) {
    useFakeTool("exit 1");
    struct Case {
        const char* name;
        // Value passed to rebuildForWindow, which is not what the tool receives: 3 and 0 both
        // arrive as 6, while 8 and 8 | 16 | 32 = 56 both arrive as 14, that is 6 with the 8 added.
        int64_t options;
        std::optional<std::string> restore;
        std::vector<std::string> expected;
    };
    // The space in the name checks that the path reaches the tool as one argument.
    const std::string old = ns::appendPathComponent(home_, "old file.db");
    // The restore path is passed on when the 8 is among the options and a path is set. The 8
    // without a path still gives 14, and a path without the 8 is left out.
    const std::vector<Case> cases{
        {"start-up windows", 3, std::nullopt, expectedArguments("6")},
        {"restore", 8 | 16 | 32, old, expectedArguments("14", old)},
        {"restore without a file", 8, std::nullopt, expectedArguments("14")},
        {"restore path without the choice", 0, old, expectedArguments("6")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rebuild = newController();
        rebuild->setRestoreSourcePath(c.restore);
        rebuild->rebuildForWindow(parent_, c.options);
        EXPECT_EQ(finish(rebuild), kCVRebuildFailed);
        EXPECT_EQ(toolArguments(), c.expected);
        // Element 1 of the expected list is the text after "-options", so the controller's own
        // value is compared with what the tool was given.
        EXPECT_EQ(rebuild->options(), c.expected[1] == "14" ? 14 : 6);
    }
}

TEST_F(RebuildControllerTest, CancelStopsTheToolWithoutSwap) {
    // exec replaces the shell with sleep, so stopping the tool's process ends the sleep itself and
    // leaves no child holding the output open.
    useFakeTool("echo 'progressMessage: working'; exec sleep 60");
    auto rebuild = newController();
    // With no parent window the progress is shown in a window of its own instead of a sheet.
    rebuild->rebuildForWindow(nullptr, 0);
    EXPECT_TRUE(rebuild->progressWindow()->isVisible());
    // The status can come from the script alone, so seeing it proves that the tool is running
    // before Cancel is pressed.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return rebuild->statusString() == "working"; }, 60));
    pressTitled(rebuild->progressWindow(), "Cancel");
    EXPECT_EQ(finish(rebuild), kCVRebuildCancelled);
    EXPECT_TRUE(cvdbtest::logContains("CANCELLED"));
    EXPECT_FALSE(rebuild->progressWindow()->isVisible());
    EXPECT_EQ(liveTags(), std::vector<std::string>{"live"});
}

TEST_F(RebuildControllerTest, ProgressLinesSetTheBoundProperties) {
    auto rebuild = newController();
    struct Step {
        std::string line;
        int64_t maximum, value;
        std::string status;
    };
    // The steps build on each other in one controller, so every row lists all three properties. A
    // prefix is removed once, which keeps a second "progressMessage: " as text. A value that is no
    // number sets 0, while a line without the space after the colon, or with the prefix further
    // in, changes nothing.
    const std::vector<Step> steps{
        {"progressMaxValue: 250", 250, 0, ""},
        {"progressValue: 42", 250, 42, ""},
        {"progressMessage: INBOX (12 Messages)", 250, 42, "INBOX (12 Messages)"},
        {"progressMessage: progressMessage: odd name", 250, 42, "progressMessage: odd name"},
        {"progressValue: many", 250, 0, "progressMessage: odd name"},
        {"recoveryCount: 7", 250, 0, "progressMessage: odd name"},
        {"progressValue:12", 250, 0, "progressMessage: odd name"},
        {"Error: progressValue: 5", 250, 0, "progressMessage: odd name"},
        {"", 250, 0, "progressMessage: odd name"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        rebuild->handleTaskResponse(step.line);
        EXPECT_EQ(rebuild->numberOfMessages(), step.maximum);
        EXPECT_EQ(rebuild->progress(), step.value);
        EXPECT_EQ(rebuild->statusString(), step.status);
    }
    // A line that sets no property may still matter to the user: the error text goes to the log
    // whole.
    EXPECT_TRUE(cvdbtest::logContains("Error: progressValue: 5"));
    auto field =
        std::dynamic_pointer_cast<appkit::TextField>(rebuild->progressWindow()->viewWithTag(kCVRebuildStatusFieldTag));
    EXPECT_EQ(field->stringValue(), "progressMessage: odd name");
}

TEST_F(RebuildControllerTest, LinesSplitAcrossWritesAreJoinedAndNonUTF8LinesDropped) {
    // The pieces make "progressMaxValue: 7" and "progressMessage: Archive" once joined. The byte
    // 0xFF written by \377 cannot occur in UTF-8, so that line is dropped and the status stays
    // "Archive"; the value 5 after it shows that reading goes on.
    useFakeTool(
        "printf 'progressMax'; printf 'Value: 7\\nprogressMessage: A'; printf 'rchive\\n';"
        "printf 'progressMessage: \\377bad\\n'; printf 'progressValue: 5\\n'; exit 1");
    auto rebuild = newController();
    rebuild->rebuildForWindow(parent_, 0);
    EXPECT_EQ(finish(rebuild), kCVRebuildFailed);
    EXPECT_EQ(rebuild->numberOfMessages(), 7);
    EXPECT_EQ(rebuild->progress(), 5);
    EXPECT_EQ(rebuild->statusString(), "Archive");
}

TEST_F(RebuildControllerTest, StartUpWindowsStartARunOnlyWithTheBuildButton) {
    useFakeTool("exit 1");
    struct Case {
        const char* name;
        bool update;
        const char* button;
        bool runs;
        bool quits;
    };
    const std::vector<Case> cases{
        {"first build, not now", false, "Not Now", false, false},
        {"first build, build", false, "Build", true, false},
        {"update, rebuild", true, "Rebuild", true, false},
        {"update, quit", true, "Quit Mail", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the arguments of the previous case would look like a run of this one.
        std::filesystem::remove(argumentsFile_);
        // The application object is shared by all cases, so a request to quit would carry over.
        appkit::NSApp()->resetTerminationRequestsForTesting();
        auto rebuild = newController();
        // The handler stands in for the user while a window runs modally, so it must be set before
        // the window is run. The failing script can also bring up the error sheet, which is
        // answered with OK first.
        appkit::setModalHandler([&](appkit::Window& window) {
            if (&window == rebuild->errorSheet().get()) return pressTag(rebuild->errorSheet(), appkit::ModalResponseOK);
            EXPECT_TRUE(window.isVisible());
            pressTitled(std::static_pointer_cast<appkit::Window>(window.shared_from_this()), c.button);
        });
        // The window has been answered and closed by the time this call returns, as the next check
        // requires.
        c.update ? rebuild->runUpdateWindow() : rebuild->runBuildInitialWindow();
        EXPECT_FALSE((c.update ? rebuild->updateDatabaseWindow() : rebuild->buildInitialWindow())->isVisible());
        if (c.runs) {
            EXPECT_EQ(finish(rebuild), kCVRebuildFailed);
            EXPECT_EQ(toolArguments(), expectedArguments("6"));
        } else {
            // Gives a run that was wrongly scheduled the chance to start before its absence is
            // checked.
            drainMainThread();
            EXPECT_FALSE(rebuild->finishedCode());
            EXPECT_FALSE(ns::fileExists(argumentsFile_));
        }
        EXPECT_EQ(appkit::NSApp()->terminationRequested(), c.quits);
    }
}

TEST_F(RebuildControllerTest, OptionsSheetChoices) {
    useFakeTool("exit 1");
    const std::string old = ns::appendPathComponent(home_, "old.db");
    int rescans = 0;
    // The rescan callback may come from another thread, so the counter is locked here and in the
    // wait at the end.
    std::mutex rescanLock;
    CVDatabaseServicesSlot().update([&](CVDatabaseServices& services) {
        services.calendarRescan = [&] {
            std::lock_guard guard(rescanLock);
            ++rescans;
        };
    });
    struct Case {
        const char* name;
        long choice;
        const char* button;
        // Path the open panel returns; none means that the panel is cancelled.
        std::optional<std::string> picked;
        std::optional<std::vector<std::string>> arguments;  // none: no tool run
    };
    // Cancelling the panel does not cancel the rebuild: the tool still runs with 14, without a
    // restore path. The rescan choice starts no tool, and its effect is counted in rescans.
    const std::vector<Case> cases{
        {"rebuild", 0, "Continue", std::nullopt, expectedArguments("6")},
        {"restore", kCVRebuildOptionRestore, "Continue", old, expectedArguments("14", old)},
        {"restore, panel cancelled", kCVRebuildOptionRestore, "Continue", std::nullopt, expectedArguments("14")},
        {"rescan", kCVRebuildOptionRescanCalendar, "Continue", std::nullopt, std::nullopt},
        {"cancelled sheet", 0, "Cancel", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(argumentsFile_);
        appkit::OpenPanel::setAnswerHandler([&](const appkit::OpenPanel&) -> std::optional<std::vector<std::string>> {
            if (!c.picked) return std::nullopt;
            return std::vector<std::string>{*c.picked};
        });
        auto rebuild = newController();
        rebuild->showRebuildOptionsForWindow(parent_);
        ASSERT_EQ(parent_->attachedSheet(), rebuild->rebuildOptionsWindow());
        // Each new options sheet starts on tag 0, whatever the previous controller had selected.
        EXPECT_EQ(rebuild->radioContainer()->selectedTag(), 0);
        // The click goes through the button and its action, so the container's handling is tested
        // and not just its setter.
        for (const auto& radio : rebuild->radioContainer()->radioButtons())
            if (radio->tag() == c.choice) radio->performClick();
        EXPECT_EQ(rebuild->radioContainer()->selectedTag(), c.choice);
        pressTitled(rebuild->rebuildOptionsWindow(), c.button);
        if (c.arguments) {
            EXPECT_EQ(finish(rebuild), kCVRebuildFailed);
            EXPECT_EQ(toolArguments(), *c.arguments);
        } else {
            drainMainThread();
            EXPECT_FALSE(rebuild->finishedCode());
            EXPECT_FALSE(rebuild->progressWindow()->isVisible());
            EXPECT_EQ(parent_->attachedSheet(), nullptr);
        }
    }
    // The rescan may finish after its case has ended, so it is awaited. One of the five cases asks
    // for it, so the count must reach 1.
    ASSERT_TRUE(ns::RunLoop::main().runUntil(
        [&] {
            std::lock_guard guard(rescanLock);
            return rescans == 1;
        },
        30));
}

TEST_F(RebuildControllerTest, ImportChoiceReadsTheExportAndShowsTheCompletionSheetOnce) {
    // The row has LibraryID 5 while the export gives libId 1 for the same cvId, so the tags can
    // arrive here just by matching "T5". No row has "T9".
    cvdbtest::rawExec(databaseFile(), "insert into tagdata (LibraryID, CorvaneID, tags) values (5, 'T5', NULL)");
    const std::string file = ns::appendPathComponent(home_, "export.json");
    ASSERT_TRUE(
        ns::writeFileAtomically(file, R"({"tagdata": [{"libId": "1", "cvId": "T5", "tags": {"corvaneProject": "P"}},
                              {"libId": "2", "cvId": "T9", "tags": {"corvaneProject": "Q"}}]})"));
    appkit::OpenPanel::setAnswerHandler(
        [&](const appkit::OpenPanel&) { return std::optional(std::vector<std::string>{file}); });
    auto rebuild = newController();
    rebuild->showRebuildOptionsForWindow(parent_);
    for (const auto& radio : rebuild->radioContainer()->radioButtons())
        if (radio->tag() == kCVRebuildOptionImportJSON) radio->performClick();
    pressTag(rebuild->rebuildOptionsWindow(), appkit::ModalResponseContinue);
    // The import runs in the background, and the completion sheet on the parent is the sign that
    // it has ended.
    ASSERT_TRUE(
        ns::RunLoop::main().runUntil([&] { return parent_->attachedSheet() == rebuild->completionWindow(); }, 60));
    EXPECT_FALSE(ns::fileExists(argumentsFile_));
    const std::string message = rebuild->completionMessage();
    // Two entries are in the export and one has a matching row, so both numbers must appear in the
    // message.
    EXPECT_NE(message.find('2'), std::string::npos) << message;
    EXPECT_NE(message.find('1'), std::string::npos) << message;
    auto field = std::dynamic_pointer_cast<appkit::TextField>(
        rebuild->completionWindow()->viewWithTag(kCVRebuildMessageFieldTag));
    EXPECT_EQ(field->stringValue(), message);
    pressTag(rebuild->completionWindow(), appkit::ModalResponseOK);
    EXPECT_EQ(parent_->attachedSheet(), nullptr);
    // The written tags may still be in a queued operation, so the database has to settle before it
    // is read.
    waitForDatabase();
    // The spaces of the export are gone because the tags are stored as newly written JSON, not as
    // the original text.
    EXPECT_EQ(rows("select tags from tagdata where LibraryID = 5"),
              std::vector<std::string>{"{\"corvaneProject\":\"P\"}"});
}

TEST_F(RebuildControllerTest, CopyTagsCheckBoxKeepsThePickedDatabaseOrClearsItself) {
    const std::string old = ns::appendPathComponent(home_, "old.db");
    for (bool confirm : {true, false}) {
        SCOPED_TRACE(confirm);
        appkit::OpenPanel::setAnswerHandler(
            [&](const appkit::OpenPanel& panel) -> std::optional<std::vector<std::string>> {
                EXPECT_FALSE(panel.prompt().empty());
                if (!confirm) return std::nullopt;
                return std::vector<std::string>{old};
            });
        auto rebuild = newController();
        // An earlier path makes the cancelled case meaningful: the result has to be cleared, not
        // just left unset.
        rebuild->setRestoreSourcePath("/earlier/choice.db");
        auto checkBox =
            appkit::Button::make(appkit::ButtonType::Switch, "Copy tags", 0, rebuild.get(), "copyTagsOptionClicked:");
        rebuild->rebuildOptionsWindow()->contentView()->addSubview(checkBox);
        parent_->beginSheet(rebuild->rebuildOptionsWindow());
        checkBox->performClick();
        // The panel's answer is handled on the main thread, so path and check box are final after
        // draining.
        drainMainThread();
        EXPECT_EQ(rebuild->restoreSourcePath(), confirm ? std::optional<std::string>(old) : std::nullopt);
        EXPECT_EQ(checkBox->state(), confirm ? appkit::ControlState::On : appkit::ControlState::Off);
        // Frees the parent window, which the next round needs for its own sheet.
        parent_->endSheet(rebuild->rebuildOptionsWindow(), appkit::ModalResponseCancel);
    }
}

TEST_F(RebuildControllerTest, RadioGroupSelectsOneTagAndRefusesDuplicateTags) {
    auto group = CVRadioButtonContainerView::make();
    // The tags are out of order on purpose, so that the first button added and the lowest tag are
    // different buttons.
    for (long tag : {16, 4, 9}) {
        auto radio = appkit::Button::make(appkit::ButtonType::Radio, "r", tag, nullptr, "radioClicked:");
        group->addSubview(radio);
        radio->setTarget(group.get());
    }
    // Tag 1 would be the lowest, but a switch is no radio button and must not be selected or
    // counted.
    group->addSubview(appkit::Button::make(appkit::ButtonType::Switch, "not a radio", 1));
    group->awakeFromNib();
    // The lowest radio tag, 4, is selected at first, not the first button added, 16.
    EXPECT_EQ(group->selectedTag(), 4);
    // radioButtons() keeps the order of adding, so index 0 is the button with tag 16.
    group->radioButtons()[0]->performClick();
    EXPECT_EQ(group->selectedTag(), 16);
    // A tag that no button has clears the selection, which then reads as -1; the earlier 16 is not
    // kept.
    group->selectTag(77);
    EXPECT_EQ(group->selectedTag(), -1);
    // Adding a second button with tag 9 is accepted; the duplicate is refused when awakeFromNib
    // looks through the group.
    group->addSubview(appkit::Button::make(appkit::ButtonType::Radio, "again", 9, nullptr, "radioClicked:"));
    EXPECT_THROW(group->awakeFromNib(), std::logic_error);
}

}  // namespace

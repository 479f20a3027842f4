#pragma once
// RebuildCorvaneController — builds the tag database from the message files.
//
// It owns the windows through which the user builds a missing database, updates one that is too
// old, or rebuilds, restores, imports and rescans on request. A rebuild runs the rebuild tool
// ("QuenbryScripts/CVRebuildTool" in the host's Application Scripts folder) as a child process with
// an argument vector:
//     -options <(options AND 8) OR 6> [-restorePath <old database>] -db <rebuilt file> <mail folder>
// reads its standard output and error line by line as they come, follows the progress lines
// ("progressMaxValue: n", "progressValue: n", "progressMessage: text") and, when the tool exited
// with status 0 after printing "progressComplete", swaps the rebuilt file in. A tool that cannot be
// started, exits with another status or never reports completion leaves the live database alone:
// the failure is logged and shown in the error window (as a tool killed by a signal is).
//
// The windows show the properties statusString, numberOfMessages, progress and completionMessage;
// the controller sets the properties (from any thread) and the bound controls follow on the main
// thread. Windows, panels, the swap and the completion blocks run on the main thread; the run
// itself occupies one thread of the controller's private queue, waiting (not polling) for the tool
// to end or the user to cancel.
//
// A controller is a runtime object (class "RebuildCorvaneController") so its windows' buttons can
// target it; make it with newRebuildController. Each run uses a new controller.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/ProgressIndicator.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/Runtime.h"
#include "src/database/ui/CVRadioButtonContainerView.h"

class CVDBController;

namespace ns {
class OperationQueue;
}

// Option bits of a run.
inline constexpr int64_t kCVRebuildOptionSpotlight = 2;
inline constexpr int64_t kCVRebuildOptionAlways = 4;
inline constexpr int64_t kCVRebuildOptionRestore = 8;
inline constexpr int64_t kCVRebuildOptionRescanCalendar = 16;
inline constexpr int64_t kCVRebuildOptionImportJSON = 32;

// Codes of a run's completion block.
inline constexpr long kCVRebuildCompleted = 0;
inline constexpr long kCVRebuildCancelled = 1;
inline constexpr long kCVRebuildKilled = 2;  // the tool was killed by a signal
inline constexpr long kCVRebuildFailed = 3;  // not started, non-zero exit, or no "progressComplete"

// Return codes of the windows' buttons.
inline constexpr long kCVRebuildBuildCode = 2;
inline constexpr long kCVRebuildQuitCode = 0;

// Tags of the bound controls inside the windows.
inline constexpr long kCVRebuildStatusFieldTag = 100;
inline constexpr long kCVRebuildProgressBarTag = 101;
inline constexpr long kCVRebuildMessageFieldTag = 102;

// The tool's path: the host's Application Scripts folder + "QuenbryScripts/CVRebuildTool", links
// resolved; none without that folder. Whether the file exists is not checked here.
std::optional<std::string> CVrebuildToolPath();

class RebuildCorvaneController : public objc::Object {
public:
    static objc::Class cls();
    // A controller with its windows loaded, working on the database controller (none: the shared one).
    static std::shared_ptr<RebuildCorvaneController> newRebuildController(
        std::shared_ptr<CVDBController> database = nullptr);
    explicit RebuildCorvaneController(objc::Class cls);
    ~RebuildCorvaneController() override;

    // ---- Windows -------------------------------------------------------------------------------
    std::shared_ptr<appkit::Window> buildInitialWindow() const { return buildInitialWindow_; }
    std::shared_ptr<appkit::Window> updateDatabaseWindow() const { return updateDatabaseWindow_; }
    std::shared_ptr<appkit::Window> rebuildOptionsWindow() const { return rebuildOptionsWindow_; }
    std::shared_ptr<CVRadioButtonContainerView> radioContainer() const { return radioContainer_; }
    std::shared_ptr<appkit::Window> progressWindow() const { return progressWindow_; }
    std::shared_ptr<appkit::Window> progressSheet() const { return progressSheet_; }
    std::shared_ptr<appkit::Window> errorSheet() const { return errorSheet_; }
    std::shared_ptr<appkit::Window> completionWindow() const { return completionWindow_; }

    // ---- Properties (thread safe) ----------------------------------------------------------------
    bool shouldCancel() const;
    std::string rootEmlxPath() const;
    std::string databasePath() const;
    std::optional<std::string> restoreSourcePath() const;
    void setRestoreSourcePath(std::optional<std::string> path);
    int64_t options() const;
    void setOptions(int64_t options);
    std::string statusString() const;
    void setStatusString(std::string status);
    int64_t numberOfMessages() const;
    void setNumberOfMessages(int64_t count);
    int64_t progress() const;
    void setProgress(int64_t value);
    std::string completionMessage() const;
    void setCompletionMessage(std::string message);
    // The code the last run of rebuildForWindow ended with (after its swap); none before.
    std::optional<long> finishedCode() const;

    // ---- Entries ---------------------------------------------------------------------------------
    // The first-build window, run modally: Build (2) starts a rebuild with options 3 and no window.
    void runBuildInitialWindow();
    // The update window, run modally: Rebuild (2) as above, Quit (0) asks the host to quit.
    void runUpdateWindow();
    // After a damaged database was set aside: the progress window, while every message's tags are
    // read again from its file into the new database (CVDBMaintenance::rebuildFromMessageFiles);
    // nothing to answer. The window closes and finishedCode becomes 0 once every tag is saved.
    void rebuildFromMessageFiles();
    // A new file's first reading of the message files: the progress window shows how far it is (its
    // title "… N of M messages"), and closes once the reading has ended. Main thread.
    void showFirstReadingProgress(std::size_t done, std::size_t total, bool ended);
    // The options sheet on the window (nothing without one); Continue starts the selected choice.
    void showRebuildOptionsForWindow(const std::shared_ptr<appkit::Window>& window);
    // Shows progress (a sheet on the window, else the progress window) and runs the tool; a run that
    // completes swaps the rebuilt file in.
    void rebuildForWindow(const std::shared_ptr<appkit::Window>& window, int64_t options);
    // Starts the tool on the private queue; the block gets the run's code on the main thread.
    void rebuildWithCompletionBlock(std::function<void(long code)> completion);
    // The JSON import of an export file; its completion sheet is shown on the parent window, and
    // `done` (optional) then gets the number of records in the file, of records saved, the values
    // skipped (CVJSONImport::skippedValues) and the number of records that matched no message, on
    // the main thread. False (nothing changed, `done` not called) when the file cannot be read or
    // there is no database queue.
    using ImportDone =
        std::function<void(std::size_t records, std::size_t saved, const ns::Array& skipped, std::size_t unmatched)>;
    bool importTagsFromJsonFileAtURL(const std::string& path, const std::shared_ptr<appkit::Window>& parentWindow,
                                     ImportDone done = {});

    // ---- Tool output -----------------------------------------------------------------------------
    void handleTaskResponse(const std::string& line);
    void handleTaskError(const std::string& line);

    // ---- Window plumbing and actions -----------------------------------------------------------
    void runModalWindow(const std::shared_ptr<appkit::Window>& window, std::function<void(long)> completion);
    void beginSheet(const std::shared_ptr<appkit::Window>& sheet, const std::shared_ptr<appkit::Window>& parent,
                    std::function<void(long)> completion);
    void endSheet(const std::shared_ptr<appkit::Window>& sheet, long returnCode);
    void endSheetAction(objc::Object* sender);
    void endModalWindowAction(objc::Object* sender);
    void cancel(objc::Object* sender);
    void copyTagsOptionClicked(objc::Object* sender);
    void supportButtonAction(objc::Object* sender);

    // The support site opened by the error window's support button.
    static constexpr const char* kSupportURL = "https://support.quenbry.example/corvane";

private:
    void loadWindows();
    void refreshBoundControls();
    void propertiesChanged();
    void runTool(std::function<void(long)> completion, bool restore);
    void finishRun(long code, const std::function<void(long)>& completion);
    std::shared_ptr<RebuildCorvaneController> self();
    static std::shared_ptr<appkit::Window> windowOf(objc::Object* sender);

    std::shared_ptr<CVDBController> database_;
    std::shared_ptr<ns::OperationQueue> queue_;

    std::shared_ptr<appkit::Window> buildInitialWindow_;
    std::shared_ptr<appkit::Window> updateDatabaseWindow_;
    std::shared_ptr<appkit::Window> rebuildOptionsWindow_;
    std::shared_ptr<CVRadioButtonContainerView> radioContainer_;
    std::shared_ptr<appkit::Window> progressWindow_;
    std::shared_ptr<appkit::Window> progressSheet_;
    std::shared_ptr<appkit::Window> errorSheet_;
    std::shared_ptr<appkit::Window> completionWindow_;

    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    bool shouldCancel_ = false;
    bool refreshQueued_ = false;
    std::string rootEmlxPath_;
    std::string databasePath_;
    std::optional<std::string> restoreSourcePath_;
    int64_t options_ = 0;
    std::string statusString_;
    int64_t numberOfMessages_ = 0;
    int64_t progress_ = 0;
    std::string completionMessage_;
    std::optional<long> finishedCode_;
    bool sawComplete_ = false;
    // While the window follows a reading in the host (not the tool): the title it shows before "N of M".
    std::string readingTitle_;
};

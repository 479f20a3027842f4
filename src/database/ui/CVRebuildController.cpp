/*
 * Shows the windows of a tag database rebuild, runs the separate rebuild tool and swaps in the
 * database it made. rebuildForWindow sets the paths and shows progress; runTool then waits on a
 * serial queue while the tool's output lines set properties, which are copied to the controls on
 * the main thread. mutex_ guards these properties and the flags for cancelling and completion, and
 * changed_ wakes the waiting run. A run ends in a completion block on the main thread, after an
 * error window if the tool failed. Readings inside the host and JSON imports share the windows and
 * properties but not the tool.
 */
#include "src/database/ui/CVRebuildController.h"

#include <any>
#include <regex>

#include "platform/appkit/Application.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDBMaintenance.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/database/CVDBSwap.h"
#include "src/database/CVDatabaseServices.h"
#include "src/database/CVJSONImport.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

// Keys of what a window carries for its end.
const char kModalWindowCompletionKey[] = "quenbry.Corvane.modalWindowCompletion";
const char kModalSheetCompletionKey[] = "quenbry.Corvane.modalSheetCompletion";
const char kSheetParentKey[] = "quenbry.Corvane.sheetParent";
const char kControllerRetainKey[] = "quenbry.Corvane.controllerRetain";

using CodeBlock = std::function<void(long)>;

// Reads a value that a window carries. any_cast matches the exact type only, so T must be the type
// that was stored: here a CodeBlock, a shared window pointer or a shared controller pointer. An
// empty any, as left by clearing a key, and a value of another type both give nullopt.
template <class T>
std::optional<T> associated(const objc::Object* object, const char* key) {
    std::any value = objc::objc_getAssociatedObject(object, key);
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    return std::nullopt;
}

std::string localized(const std::string& key, const std::string& fallback) {
    std::string text = CVPluginLocalizedString(key);
    return text == key ? fallback : text;
}

// The format's number placeholders (%ld, %d, %lu, %@ ...) filled in order with the numbers; the
// text itself is never used as a printf format.
std::string fillNumbers(const std::string& format, const std::vector<long>& numbers) {
    static const std::regex placeholder("%(\\d+\\$)?(l{0,2}[diu]|@)");
    std::string out;
    std::size_t next = 0;
    auto begin = std::sregex_iterator(format.begin(), format.end(), placeholder);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += format.substr(last, it->position() - last);
        std::size_t index = next++;
        // A numbered placeholder counts from one, so %2$ld becomes index 1: "%2$ld of %1$ld" with
        // 5 and 3 gives "3 of 5". %0$ld wraps round to the largest index and so stays as it
        // stands, like each placeholder past the last number. The running counter moves on for
        // numbered ones too.
        if ((*it)[1].matched) index = std::stoul((*it)[1].str()) - 1;
        out += index < numbers.size() ? std::to_string(numbers[index]) : it->str();
        last = it->position() + it->length();
    }
    return out + format.substr(last);
}

std::shared_ptr<appkit::TextField> label(std::string text, long tag = 0) {
    return appkit::TextField::make(std::move(text), false, tag);
}

}  // namespace

std::optional<std::string> CVrebuildToolPath() {
    // Without a scripts folder there is no path, and runTool then ends the run as failed.
    auto scripts = CVapplicationScriptsPath();
    if (!scripts) return std::nullopt;
    return ns::resolveSymlinks(ns::appendPathComponent(*scripts, "QuenbryScripts/CVRebuildTool"));
}

objc::Class RebuildCorvaneController::cls() {
    using C = RebuildCorvaneController;
    static objc::Class cls =
        objc::ClassBuilder("RebuildCorvaneController", "NSObject")
            .instancesAre<C>()
            .method("endSheetAction:", [](C* self, objc::Object* sender) { self->endSheetAction(sender); })
            .method("endModalWindowAction:", [](C* self, objc::Object* sender) { self->endModalWindowAction(sender); })
            .method("cancel:", [](C* self, objc::Object* sender) { self->cancel(sender); })
            .method("copyTagsOptionClicked:",
                    [](C* self, objc::Object* sender) { self->copyTagsOptionClicked(sender); })
            .method("supportButtonAction:", [](C* self, objc::Object* sender) { self->supportButtonAction(sender); })
            .registerClass();
    return cls;
}

std::shared_ptr<RebuildCorvaneController> RebuildCorvaneController::newRebuildController(
    std::shared_ptr<CVDBController> database) {
    auto controller = objc::createInstance<RebuildCorvaneController>(cls());
    // The windows must be built before the controller is handed out, since refreshBoundControls
    // uses them without checking for null.
    controller->database_ = database ? std::move(database) : CVDBController::sharedInstance();
    controller->loadWindows();
    return controller;
}

RebuildCorvaneController::RebuildCorvaneController(objc::Class cls) : Object(cls) {
    queue_ = std::make_shared<ns::OperationQueue>();
    // One operation at a time: runTool blocks its operation until the tool has ended or the run is
    // cancelled, so a second run asked for meanwhile waits its turn.
    queue_->setMaxConcurrentOperationCount(1);
    queue_->setName("quenbry.Corvane.rebuildQueue");
}

RebuildCorvaneController::~RebuildCorvaneController() = default;

std::shared_ptr<RebuildCorvaneController> RebuildCorvaneController::self() {
    // shared_from_this works only on an object already held by a shared_ptr, so this must not be
    // called from the constructor or the destructor.
    return std::static_pointer_cast<RebuildCorvaneController>(shared_from_this());
}

// ---- Window definitions --------------------------------------------------------------------------

void RebuildCorvaneController::loadWindows() {
    using appkit::Button;
    using appkit::ButtonType;
    using appkit::makeRect;
    objc::Object* target = this;
    // A button's tag doubles as the answer: endSheetAction and endModalWindowAction pass it on as
    // the code that the window's block compares.
    auto push = [target](const std::string& title, long tag, const std::string& action) {
        return Button::make(ButtonType::MomentaryPushIn, title, tag, target, action);
    };

    buildInitialWindow_ = appkit::Window::make(makeRect(0, 0, 480, 200), "Build the Corvane Database");
    buildInitialWindow_->contentView()->addSubview(
        label("Corvane needs to build its tag database from your messages. This may take a while.",
              kCVRebuildMessageFieldTag));
    buildInitialWindow_->contentView()->addSubview(push("Build", kCVRebuildBuildCode, "endModalWindowAction:"));
    buildInitialWindow_->contentView()->addSubview(push("Not Now", 1, "endModalWindowAction:"));

    updateDatabaseWindow_ = appkit::Window::make(makeRect(0, 0, 480, 200), "Update the Corvane Database");
    updateDatabaseWindow_->contentView()->addSubview(
        label("The Corvane tag database is too old and must be rebuilt.", kCVRebuildMessageFieldTag));
    updateDatabaseWindow_->contentView()->addSubview(push("Rebuild", kCVRebuildBuildCode, "endModalWindowAction:"));
    updateDatabaseWindow_->contentView()->addSubview(push("Quit Mail", kCVRebuildQuitCode, "endModalWindowAction:"));

    rebuildOptionsWindow_ = appkit::Window::make(makeRect(0, 0, 420, 260), "Re-index Tags");
    radioContainer_ = CVRadioButtonContainerView::make();
    // The tags are the option values that showRebuildOptionsForWindow puts into options_, with 0
    // for a plain rebuild. They must differ, because the container's awakeFromNib throws on a
    // repeated tag.
    for (auto [title, tag] : {std::pair<const char*, long>{"Rebuild the tag database", 0},
                              {"Rebuild and restore tags from an old database", kCVRebuildOptionRestore},
                              {"Rescan calendar links", kCVRebuildOptionRescanCalendar},
                              {"Import tags from a JSON export", kCVRebuildOptionImportJSON}}) {
        auto radio = Button::make(ButtonType::Radio, title, tag, nullptr, "radioClicked:");
        radioContainer_->addSubview(radio);
        radio->setTarget(radioContainer_.get());
    }
    rebuildOptionsWindow_->contentView()->addSubview(radioContainer_);
    rebuildOptionsWindow_->contentView()->addSubview(
        push("Continue", appkit::ModalResponseContinue, "endSheetAction:"));
    rebuildOptionsWindow_->contentView()->addSubview(push("Cancel", appkit::ModalResponseCancel, "endSheetAction:"));

    // The window and the sheet get the same tagged controls, so refreshBoundControls can fill both
    // alike, whichever of them is on screen.
    auto progressContent = [&](const std::shared_ptr<appkit::Window>& window) {
        window->contentView()->addSubview(label("", kCVRebuildStatusFieldTag));
        window->contentView()->addSubview(appkit::ProgressIndicator::make(kCVRebuildProgressBarTag));
        window->contentView()->addSubview(push("Cancel", appkit::ModalResponseCancel, "cancel:"));
    };
    progressWindow_ = appkit::Window::make(makeRect(0, 0, 420, 120), "Rebuilding the Corvane Database");
    progressContent(progressWindow_);
    progressSheet_ = appkit::Window::make(makeRect(0, 0, 420, 120), "Rebuilding the Corvane Database");
    progressContent(progressSheet_);

    errorSheet_ = appkit::Window::make(makeRect(0, 0, 420, 160), "Rebuild Failed");
    errorSheet_->contentView()->addSubview(
        label("The tag database could not be rebuilt. Your tag database was not changed.", kCVRebuildMessageFieldTag));
    errorSheet_->contentView()->addSubview(push("Support", 0, "supportButtonAction:"));
    errorSheet_->contentView()->addSubview(push("OK", appkit::ModalResponseOK, "endSheetAction:"));

    completionWindow_ = appkit::Window::make(makeRect(0, 0, 420, 140), "Import Complete");
    completionWindow_->contentView()->addSubview(label("", kCVRebuildMessageFieldTag));
    completionWindow_->contentView()->addSubview(push("OK", appkit::ModalResponseOK, "endSheetAction:"));

    for (const auto& window : {buildInitialWindow_, updateDatabaseWindow_, rebuildOptionsWindow_, progressWindow_,
                               progressSheet_, errorSheet_, completionWindow_})
        window->awakeFromNib();
    radioContainer_->selectTag(0);
}

// ---- Properties and their bound controls ---------------------------------------------------------

#define CV_PROPERTY_GET(type, name, field)        \
    type RebuildCorvaneController::name() const { \
        std::lock_guard guard(mutex_);            \
        return field;                             \
    }
// Each getter copies its field under mutex_, so a caller on another thread gets a whole value that
// later changes do not touch. Two getters in a row may still see different moments.
CV_PROPERTY_GET(bool, shouldCancel, shouldCancel_)
CV_PROPERTY_GET(std::string, rootEmlxPath, rootEmlxPath_)
CV_PROPERTY_GET(std::string, databasePath, databasePath_)
CV_PROPERTY_GET(std::optional<std::string>, restoreSourcePath, restoreSourcePath_)
CV_PROPERTY_GET(int64_t, options, options_)
CV_PROPERTY_GET(std::string, statusString, statusString_)
CV_PROPERTY_GET(int64_t, numberOfMessages, numberOfMessages_)
CV_PROPERTY_GET(int64_t, progress, progress_)
CV_PROPERTY_GET(std::string, completionMessage, completionMessage_)
CV_PROPERTY_GET(std::optional<long>, finishedCode, finishedCode_)
#undef CV_PROPERTY_GET

void RebuildCorvaneController::setRestoreSourcePath(std::optional<std::string> path) {
    std::lock_guard guard(mutex_);
    restoreSourcePath_ = std::move(path);
}
void RebuildCorvaneController::setOptions(int64_t options) {
    std::lock_guard guard(mutex_);
    options_ = options;
}
void RebuildCorvaneController::setStatusString(std::string status) {
    {
        // The lock ends with the inner block, because propertiesChanged may take mutex_ itself.
        // The setters of the count, the progress and the completion message have the same shape.
        std::lock_guard guard(mutex_);
        statusString_ = std::move(status);
    }
    propertiesChanged();
}
void RebuildCorvaneController::setNumberOfMessages(int64_t count) {
    {
        std::lock_guard guard(mutex_);
        numberOfMessages_ = count;
    }
    propertiesChanged();
}
void RebuildCorvaneController::setProgress(int64_t value) {
    {
        std::lock_guard guard(mutex_);
        progress_ = value;
    }
    propertiesChanged();
}
void RebuildCorvaneController::setCompletionMessage(std::string message) {
    {
        std::lock_guard guard(mutex_);
        completionMessage_ = std::move(message);
    }
    propertiesChanged();
}

// Controls belong to the main thread: property changes from the tool's reading threads are
// gathered into one refresh there.
void RebuildCorvaneController::propertiesChanged() {
    if (ns::Thread::isMainThread()) {
        refreshBoundControls();
        return;
    }
    {
        std::lock_guard guard(mutex_);
        // One refresh takes the newest values of all the bound properties, so while one is waiting
        // further changes add nothing: 500 progress lines before the main thread gets to it cost
        // one refresh.
        if (refreshQueued_) return;
        refreshQueued_ = true;
    }
    // A weak reference, so a waiting refresh does not keep the controller alive.
    std::weak_ptr<objc::Object> weak = weak_from_this();
    ns::performOnMainThread(
        [weak] {
            if (auto strong = std::static_pointer_cast<RebuildCorvaneController>(weak.lock()))
                strong->refreshBoundControls();
        },
        false);
}

void RebuildCorvaneController::refreshBoundControls() {
    std::string status, completion;
    int64_t maximum, value;
    {
        std::lock_guard guard(mutex_);
        // Cleared under the same lock that copies the values. A change made after this copy finds
        // the flag down and queues a new refresh, so the last value is not lost.
        refreshQueued_ = false;
        status = statusString_;
        completion = completionMessage_;
        maximum = numberOfMessages_;
        value = progress_;
    }
    // From here the copies are used and mutex_ is free, so the threads that set properties need
    // not wait for the controls.
    for (const auto& window : {progressWindow_, progressSheet_}) {
        if (auto field = std::dynamic_pointer_cast<appkit::TextField>(window->viewWithTag(kCVRebuildStatusFieldTag)))
            field->setStringValue(status);
        if (auto bar =
                std::dynamic_pointer_cast<appkit::ProgressIndicator>(window->viewWithTag(kCVRebuildProgressBarTag))) {
            bar->setMaxValue(static_cast<double>(maximum));
            bar->setDoubleValue(static_cast<double>(value));
        }
    }
    if (auto field =
            std::dynamic_pointer_cast<appkit::TextField>(completionWindow_->viewWithTag(kCVRebuildMessageFieldTag)))
        field->setStringValue(completion);
    std::string readingTitle;
    {
        std::lock_guard guard(mutex_);
        // With 40 of 100 messages done, the window's title becomes "Reading the Corvane Database:
        // 40 of 100 messages". While this is empty the window keeps the title it has.
        readingTitle = readingTitle_;
    }
    // A reading in the host names how far it is in its title, which the window list shows.
    if (!readingTitle.empty())
        progressWindow_->setTitle(readingTitle + ": " + std::to_string(value) + " of " + std::to_string(maximum) +
                                  " messages");
}

// ---- Windows with completion blocks --------------------------------------------------------------

std::shared_ptr<appkit::Window> RebuildCorvaneController::windowOf(objc::Object* sender) {
    auto* view = dynamic_cast<appkit::View*>(sender);
    return view ? view->window() : nullptr;
}

void RebuildCorvaneController::runModalWindow(const std::shared_ptr<appkit::Window>& window, CodeBlock completion) {
    if (!window) return;
    // The block must be in place before the session starts, because runModalForWindow returns only
    // when the session is over and the button actions look for the block meanwhile.
    objc::objc_setAssociatedObject(window.get(), kModalWindowCompletionKey, completion);
    appkit::runModalForWindow(window);
    window->orderOut();
    // A block that holds the controller, which owns the window, would keep both alive; clearing it
    // breaks the ring.
    objc::objc_setAssociatedObject(window.get(), kModalWindowCompletionKey, std::any());
}

void RebuildCorvaneController::beginSheet(const std::shared_ptr<appkit::Window>& sheet,
                                          const std::shared_ptr<appkit::Window>& parent, CodeBlock completion) {
    // Without a parent nothing is shown and completion is not called, so callers that must go on
    // have to do so by themselves.
    if (!sheet || !parent) return;
    if (completion) objc::objc_setAssociatedObject(sheet.get(), kModalSheetCompletionKey, completion);
    objc::objc_setAssociatedObject(sheet.get(), kSheetParentKey, parent);
    // Sheet and controller now hold each other, which keeps the controller alive while the sheet
    // is up even if its creator lets go. The end handler below must clear the keys to undo this.
    objc::objc_setAssociatedObject(sheet.get(), kControllerRetainKey, self());
    parent->beginSheet(sheet, [sheet](long code) {
        // sheetDidEnd: the controller stays alive through its block, then lets go of the sheet.
        auto controller = associated<std::shared_ptr<RebuildCorvaneController>>(sheet.get(), kControllerRetainKey);
        auto block = associated<CodeBlock>(sheet.get(), kModalSheetCompletionKey);
        if (block && *block) (*block)(code);
        for (const char* key : {kModalSheetCompletionKey, kSheetParentKey, kControllerRetainKey})
            objc::objc_setAssociatedObject(sheet.get(), key, std::any());
    });
}

void RebuildCorvaneController::endSheet(const std::shared_ptr<appkit::Window>& sheet, long returnCode) {
    if (!sheet) return;
    // Windows belong to the main thread; from elsewhere the call is queued there and returns
    // before the sheet has ended.
    if (!ns::Thread::isMainThread()) {
        CVLogAlways("endSheet:withReturnCode:");
        auto controller = self();
        ns::performOnMainThread([controller, sheet, returnCode] { controller->endSheet(sheet, returnCode); }, false);
        return;
    }
    auto parent = associated<std::shared_ptr<appkit::Window>>(sheet.get(), kSheetParentKey);
    sheet->orderOut();
    // Ending the sheet at its parent is what runs the handler given in beginSheet, with returnCode
    // as its code. Once that handler has cleared the keys, a second call finds no parent and only
    // orders the sheet out.
    if (parent && *parent) (*parent)->endSheet(sheet, returnCode);
}

void RebuildCorvaneController::endSheetAction(objc::Object* sender) {
    auto window = windowOf(sender);
    auto* button = dynamic_cast<appkit::Button*>(sender);
    if (!window || !button) return;
    const long tag = button->tag();
    // errorSheet_ is shown both ways, so how it was opened is read from the window: a parent means
    // a sheet, whose block runs from the end handler; otherwise it is a modal session, whose block
    // is called here before the session stops.
    if (associated<std::shared_ptr<appkit::Window>>(window.get(), kSheetParentKey)) {
        endSheet(window, tag);
        return;
    }
    if (auto block = associated<CodeBlock>(window.get(), kModalWindowCompletionKey); block && *block) (*block)(tag);
    appkit::stopModalWithCode(tag);
}

void RebuildCorvaneController::endModalWindowAction(objc::Object* sender) {
    auto window = windowOf(sender);
    auto* button = dynamic_cast<appkit::Button*>(sender);
    if (!window || !button) return;
    if (auto block = associated<CodeBlock>(window.get(), kModalWindowCompletionKey); block && *block)
        (*block)(button->tag());
    // The button's code reaches the caller through the block; the session's own result, always 1
    // here, is not read by runModalWindow.
    appkit::stopModalWithCode(1);
}

void RebuildCorvaneController::cancel(objc::Object*) {
    {
        std::lock_guard guard(mutex_);
        // Only a flag is set here. The waiting runTool sees it, terminates the tool and reports
        // the cancelled run.
        shouldCancel_ = true;
    }
    changed_.notify_all();
}

void RebuildCorvaneController::copyTagsOptionClicked(objc::Object* sender) {
    auto window = windowOf(sender);
    // A shared reference, since the panel's answer may come after this method has returned. It is
    // null for a sender that is no button, and the handler checks for that.
    auto checkBox = std::dynamic_pointer_cast<appkit::Button>(sender ? sender->shared_from_this() : nullptr);
    auto panel = appkit::OpenPanel::openPanel();
    panel->setMessage(
        localized("SELECT_CORVANE_DATABASE_FOR_RESTORE", "Select an old Corvane database to restore tags from"));
    panel->setPrompt(localized("RESTORE_BUTTON", "Restore"));
    auto controller = self();
    panel->beginSheetModalForWindow(window, [controller, panel, checkBox](long result) {
        if (result == appkit::ModalResponseOK && panel->URL()) {
            controller->setRestoreSourcePath(panel->URL());
        } else {
            // Any other answer unticks the box and forgets an earlier path, so the two keep saying
            // the same.
            if (checkBox) checkBox->setState(appkit::ControlState::Off);
            controller->setRestoreSourcePath(std::nullopt);
        }
    });
}

void RebuildCorvaneController::supportButtonAction(objc::Object*) { CVLogAlways("Support: %s", kSupportURL); }

// ---- Entries -------------------------------------------------------------------------------------

void RebuildCorvaneController::runBuildInitialWindow() {
    auto controller = self();
    runModalWindow(buildInitialWindow_, [controller](long code) {
        if (code == kCVRebuildBuildCode) controller->rebuildForWindow(nullptr, 3);
    });
}

void RebuildCorvaneController::rebuildFromMessageFiles() {
    {
        std::lock_guard guard(mutex_);
        readingTitle_ = "Rebuilding the Corvane Database";
    }
    setStatusString(localized("READING_TAGS_AGAIN_LABEL", "Reading your tags again from your messages…"));
    // Until the first progress report brings the true total, the bar stands at 0 of 100.
    setNumberOfMessages(100);
    setProgress(0);
    // Nothing to answer: the window only shows how far the reading has come, and it shows whether
    // anyone is at the host or not.
    progressWindow_->orderFrontRegardless();
    auto controller = self();
    // The callbacks hold the controller, so the reading can report after the caller has dropped
    // it. The counts go through the locked setters, which pass the refresh to the main thread when
    // called elsewhere.
    const bool started = CVDBMaintenance::rebuildFromMessageFiles(
        database_,
        [controller](std::size_t done, std::size_t total) {
            controller->setNumberOfMessages(static_cast<int64_t>(total));
            controller->setProgress(static_cast<int64_t>(done));
        },
        [controller](std::size_t) {
            // The window is closed on the main thread, and finishedCode_ is set last, so whoever
            // sees the code finds the window already ordered out.
            ns::DispatchQueue::main()->async([controller] {
                controller->progressWindow_->orderOut();
                CVLogAlways("COMPLETED");
                std::lock_guard guard(controller->mutex_);
                controller->finishedCode_ = kCVRebuildCompleted;
            });
        });
    // A reading that did not start closes the window here and leaves finishedCode_ as it was.
    if (!started) progressWindow_->orderOut();
}

void RebuildCorvaneController::showFirstReadingProgress(std::size_t done, std::size_t total, bool ended) {
    // The end clears the title's prefix, so later refreshes leave the window's title alone. The
    // counts of this last call are not shown.
    if (ended) {
        progressWindow_->orderOut();
        std::lock_guard guard(mutex_);
        readingTitle_.clear();
        return;
    }
    {
        std::lock_guard guard(mutex_);
        readingTitle_ = "Reading the Corvane Database";
    }
    setStatusString(localized("READING_TAGS_LABEL", "Reading your tags from your messages…"));
    setNumberOfMessages(static_cast<int64_t>(total));
    setProgress(static_cast<int64_t>(done));
    // Repeated calls bring the window forward only when it is not on screen, so it does not jump
    // in front of others at each step.
    if (!progressWindow_->isVisible()) progressWindow_->orderFrontRegardless();
}

void RebuildCorvaneController::runUpdateWindow() {
    auto controller = self();
    runModalWindow(updateDatabaseWindow_, [controller](long code) {
        if (code == kCVRebuildBuildCode)
            controller->rebuildForWindow(nullptr, 3);
        else if (code == kCVRebuildQuitCode)
            appkit::NSApp()->terminate(controller.get());
    });
}

void RebuildCorvaneController::showRebuildOptionsForWindow(const std::shared_ptr<appkit::Window>& window) {
    if (!window) return;
    radioContainer_->selectTag(0);
    auto controller = self();
    beginSheet(rebuildOptionsWindow_, window, [controller, window](long code) {
        if (code != appkit::ModalResponseContinue) return;
        const long choice = controller->radioContainer_->selectedTag();
        // selectedTag answers -1 when no button is on. As a bit pattern that would set every
        // option, so it is raised to 0 first; the choice itself then falls to the last branch.
        controller->setOptions(controller->options() | std::max<long>(choice, 0));
        if (choice == kCVRebuildOptionRescanCalendar) {
            // The scan runs on a background queue, so the main thread stays free. rescan may be
            // unset, and then just the two log lines appear.
            ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([] {
                CVLogAlways("started scanning for calendar items");
                if (const auto rescan = CVDatabaseServicesSlot().get()->calendarRescan) rescan();
                CVLogAlways("finished scanning for calendar items");
            });
        } else if (choice == kCVRebuildOptionImportJSON) {
            auto panel = appkit::OpenPanel::openPanel();
            panel->setTitle(localized("SELECT_CORVANE_JSON_FOR_RESTORE", "Select a Corvane JSON export"));
            panel->setAllowedFileTypes({"json"});
            panel->beginSheetModalForWindow(window, [controller, panel, window](long result) {
                if (result == appkit::ModalResponseOK && panel->URL())
                    controller->importTagsFromJsonFileAtURL(*panel->URL(), window);
            });
        } else if (choice == kCVRebuildOptionRestore) {
            auto panel = appkit::OpenPanel::openPanel();
            panel->setMessage(localized("SELECT_CORVANE_DATABASE_FOR_RESTORE",
                                        "Select an old Corvane database to restore tags from"));
            panel->setPrompt(localized("RESTORE_BUTTON", "Restore"));
            panel->beginSheetModalForWindow(window, [controller, panel, window](long result) {
                // The path is set before the rebuild starts, because runTool reads it later on the
                // queue's thread.
                controller->setRestoreSourcePath(result == appkit::ModalResponseOK ? panel->URL() : std::nullopt);
                controller->rebuildForWindow(window, controller->options());
            });
        } else {
            controller->rebuildForWindow(window, controller->options());
        }
    });
}

void RebuildCorvaneController::rebuildForWindow(const std::shared_ptr<appkit::Window>& window, int64_t options) {
    {
        // The paths must be stored before the run is queued: the tool is told to build at
        // databasePath_, and the block below has that file swapped in only after a completed run.
        std::lock_guard guard(mutex_);
        rootEmlxPath_ = ns::expandTilde(CVmailV2Path());
        databasePath_ = ns::expandTilde(std::string("~/Library/Mail/Quenbry/") + kCVRebuiltDatabaseFileName);
        options_ = options;
    }
    // The progress sheet gets no block, so its end only clears what it carries; the run's outcome
    // comes through the completion block below.
    if (window)
        beginSheet(progressSheet_, window, nullptr);
    else
        progressWindow_->orderFrontRegardless();
    auto controller = self();
    rebuildWithCompletionBlock([controller, window](long code) {
        if (window)
            controller->endSheet(controller->progressSheet_, appkit::ModalResponseStop);
        else
            controller->progressWindow_->orderOut();
        if (code == kCVRebuildCancelled) {
            CVLogAlways("CANCELLED");
        } else if (code == kCVRebuildCompleted) {
            CVLogAlways("COMPLETED");
            // Reached only for a completed run: after a cancelled, killed or failed one no swap is
            // asked for, and the open database stays in use.
            CVDBCore::swapAndReloadFromDatabasePath(*controller->database_, controller->databasePath());
        }
        std::lock_guard guard(controller->mutex_);
        controller->finishedCode_ = code;
    });
}

void RebuildCorvaneController::rebuildWithCompletionBlock(CodeBlock completion) {
    bool restore;
    {
        std::lock_guard guard(mutex_);
        // The restore choice is taken now and travels in the lambda, since the run may wait in the
        // queue behind another.
        restore = (options_ & kCVRebuildOptionRestore) != 0;
        // Of the caller's options only the restore bit survives; the Spotlight and Always bits are
        // added for every run of the tool. So the 3 passed by the two modal windows matters here
        // only through that bit.
        options_ = (options_ & kCVRebuildOptionRestore) | kCVRebuildOptionSpotlight | kCVRebuildOptionAlways;
    }
    auto controller = self();
    queue_->addOperation([controller, completion, restore]() mutable {
        controller->runTool(completion, restore);
        // The controller owns this queue: its last reference must not go away on the queue's own
        // thread, so it is let go on the main thread.
        ns::DispatchQueue::main()->async([last = std::move(controller), done = std::move(completion)] {});
    });
}

void RebuildCorvaneController::runTool(CodeBlock completion, bool restore) {
    setStatusString(localized("COUNTING_MESSAGES_LABEL", "Counting messages…"));
    setNumberOfMessages(100);
    setProgress(0);

    std::vector<std::string> arguments{"-options", std::to_string(options())};
    // The restore pair is left out without the option, without a path or with an empty one. A full
    // command line reads -options, the number, -restorePath, the old database, -db, the database
    // to build, and last rootEmlxPath_ without a flag.
    if (auto source = restoreSourcePath(); restore && source && !source->empty()) {
        arguments.push_back("-restorePath");
        arguments.push_back(*source);
    }
    arguments.push_back("-db");
    arguments.push_back(databasePath());
    arguments.push_back(rootEmlxPath());

    auto toolPath = CVrebuildToolPath();
    if (!toolPath) {
        CVLogAlways("The rebuild tool cannot be found: no Application Scripts folder");
        // finishRun leads to the completion block, so an early return must go through it;
        // otherwise the progress display would stay open and finishedCode_ would not be set.
        finishRun(kCVRebuildFailed, completion);
        return;
    }
    auto task = std::make_shared<ns::Task>(*toolPath, arguments);
    std::weak_ptr<objc::Object> weak = weak_from_this();
    // Makes a line handler out of a member function. It holds the controller weakly, so lines that
    // come after the controller is gone are dropped.
    auto forController = [weak](auto member) {
        return [weak, member](const std::string& line) {
            // A line that is not UTF-8 text is dropped.
            if (!ns::isValidUTF8(line)) return;
            if (auto strong = std::static_pointer_cast<RebuildCorvaneController>(weak.lock()))
                ((*strong).*member)(line);
        };
    };
    // The handlers go in before launch, so that no early line and no quick exit is missed.
    task->onStdoutLine(forController(&RebuildCorvaneController::handleTaskResponse));
    task->onStderrLine(forController(&RebuildCorvaneController::handleTaskError));
    // Shared, not a plain local variable: after a cancel runTool returns while the tool may still
    // be ending, and the termination handler can then still write to it.
    auto finished = std::make_shared<bool>(false);
    task->onTermination([weak, finished] {
        // The waiting run holds the controller, so a controller that is gone has no one waiting.
        auto controller = std::static_pointer_cast<RebuildCorvaneController>(weak.lock());
        if (!controller) return;
        {
            // The flag changes under the mutex that runTool waits with; otherwise the change could
            // fall between its check and its sleep, and the wake-up would be lost.
            std::lock_guard guard(controller->mutex_);
            *finished = true;
        }
        controller->changed_.notify_all();
    });
    ns::Error error;
    if (!task->launch(&error)) {
        CVLogAlways("The rebuild tool %s could not be started: %s", toolPath->c_str(), error.message.c_str());
        finishRun(kCVRebuildFailed, completion);
        return;
    }

    bool cancelled;
    bool sawComplete;
    {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first sleep, so a cancel pressed before the launch,
        // or a tool that has ended at once, is seen without a wake-up.
        changed_.wait(lock, [&] { return *finished || shouldCancel_; });
        // A tool that has ended by the time the run wakes wins over a cancel: its result is judged
        // as usual.
        cancelled = shouldCancel_ && !*finished;
        sawComplete = sawComplete_;
    }
    if (cancelled) {
        // The run does not wait for the tool to exit. A cancel is the user's own wish, so the
        // error window is skipped and the completion block gets its code directly.
        task->terminate();
        if (completion) ns::DispatchQueue::main()->async([completion] { completion(kCVRebuildCancelled); });
        return;
    }
    // A signal is tested first, because a process ended by one has no exit status of its own.
    if (task->terminatedBySignal()) {
        finishRun(kCVRebuildKilled, completion);
    } else if (task->terminationStatus() != 0 || !sawComplete) {
        // Status 0 is not enough: a tool that exits with 0 but never printed progressComplete has
        // not said that its work is done, and so counts as failed.
        CVLogAlways("The rebuild tool ended with status %d%s", task->terminationStatus(),
                    sawComplete ? "" : " without completing");
        finishRun(kCVRebuildFailed, completion);
    } else if (completion) {
        // Posted, not called, because this is the queue's thread and the block closes windows and
        // asks for the swap.
        ns::DispatchQueue::main()->async([completion] { completion(kCVRebuildCompleted); });
    }
}

// A run that did not complete: the progress display closes and the error window tells the user,
// whose answer ends the run.
void RebuildCorvaneController::finishRun(long code, const CodeBlock& completion) {
    auto controller = self();
    ns::DispatchQueue::main()->async([controller, code, completion] {
        // Read before the progress sheet is ended, because the sheet's end handler clears this key
        // and the error sheet needs the same parent.
        auto parent = associated<std::shared_ptr<appkit::Window>>(controller->progressSheet_.get(), kSheetParentKey)
                          .value_or(nullptr);
        if (parent)
            controller->endSheet(controller->progressSheet_, appkit::ModalResponseStop);
        else
            controller->progressWindow_->orderOut();
        CVLogAlways(code == kCVRebuildKilled ? "TERMINATED" : "FAILED");
        // Without a parent, end can be reached twice: from the OK button during the session and
        // from the call after it. The shared flag lets completion through once.
        auto called = std::make_shared<bool>(false);
        CodeBlock end = [completion, code, called](long) {
            if (*called) return;
            *called = true;
            // The run's code is passed on, not the code of the button, which end ignores.
            if (completion) completion(code);
        };
        if (parent) {
            controller->beginSheet(controller->errorSheet_, parent, end);
        } else {
            controller->runModalWindow(controller->errorSheet_, end);
            end(0);  // the session may end without a button (no user to press one)
        }
    });
}

// ---- Tool output ---------------------------------------------------------------------------------

void RebuildCorvaneController::handleTaskResponse(const std::string& line) {
    // rfind with start 0 tests just the beginning of the line. An error line is only logged;
    // whether the run failed is decided by how the tool exits and by progressComplete.
    if (line.rfind("Error:", 0) == 0) {
        CVLogAlways("%s", line.c_str());
        return;
    }
    if (line == "progressComplete") {
        std::lock_guard guard(mutex_);
        sawComplete_ = true;
        return;
    }
    struct Key {
        const char* prefix;
        void (RebuildCorvaneController::*setInteger)(int64_t);
    };
    // A null setter marks the key whose value is text. For example, "progressMaxValue: 1200" sets
    // the bar's maximum to 1200, and "progressMessage: Reading" makes "Reading" the status line. A
    // line that fits no key is ignored.
    static const Key keys[] = {{"progressMaxValue: ", &RebuildCorvaneController::setNumberOfMessages},
                               {"progressValue: ", &RebuildCorvaneController::setProgress},
                               {"progressMessage: ", nullptr}};
    for (const Key& key : keys) {
        const std::string prefix = key.prefix;
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string value = line.substr(prefix.size());
        if (key.setInteger)
            (this->*key.setInteger)(ns::leadingInteger(value));
        else
            setStatusString(value);
        return;
    }
}

void RebuildCorvaneController::handleTaskError(const std::string& line) { CVLogAlways("%s", line.c_str()); }

// ---- JSON import ---------------------------------------------------------------------------------

bool RebuildCorvaneController::importTagsFromJsonFileAtURL(const std::string& path,
                                                           const std::shared_ptr<appkit::Window>& parentWindow,
                                                           ImportDone done) {
    // The handlers hold the controller, so a caller such as importTags may drop its own reference
    // as soon as this returns.
    auto controller = self();
    CVJSONImport::Handlers handlers;
    handlers.status = [controller](const std::string& status) { controller->setStatusString(status); };
    // The import reports these through handlers of their own; completion hands on whatever they
    // hold by then, an empty array and 0 when neither was called.
    auto skipped = std::make_shared<ns::Array>();
    auto unmatched = std::make_shared<std::size_t>(0);
    handlers.skipped = [skipped](const ns::Array& values) { *skipped = values; };
    handlers.unmatched = [unmatched](std::size_t count) { *unmatched = count; };
    handlers.completion = [controller, parentWindow, done, skipped, unmatched](std::size_t records, std::size_t saved) {
        const std::string format =
            localized("IMPORT_COMPLETE_FORMAT_STRING", "Imported tags: %ld records in the file, %ld messages updated.");
        // With 120 records and 95 saved, the default format gives "Imported tags: 120 records in
        // the file, 95 messages updated."
        controller->setCompletionMessage(fillNumbers(format, {static_cast<long>(records), static_cast<long>(saved)}));
        // Without a parent window beginSheet returns at once: a caller like importTags gets no
        // window and hears the result through done alone.
        controller->beginSheet(controller->completionWindow_, parentWindow, nullptr);
        if (done) done(records, saved, *skipped, *unmatched);
    };
    return CVJSONImport::importTagsFromJsonFile(*database_, path, handlers);
}

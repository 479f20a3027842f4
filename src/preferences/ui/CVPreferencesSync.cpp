// The settings-sync section of the preference pane: a new method or folder is stored only once the
// files have been compared (CHECK) and the last transfer has ended; until then the settings keep
// the old values.
#include <algorithm>

#include "platform/appkit/OpenPanel.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/preferences/CVSettingSyncManager.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/tagdata/CVKeywordListFile.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

using Names = std::vector<std::string>;
// The full set that a comparison covers; handleCheckAnswer subtracts the pulled ones from it to
// find what is left to push.
const Names kAllFiles{"keywords", "projects", "smbs", "inbox"};

// The identifiers of the file names an answer lists.
Names identifiersOf(const ns::Value& fileNames) {
    // The sync answers speak of file names while performSync takes identifiers. A name that
    // files() does not know yields nothing, so it is neither pulled nor pushed.
    Names out;
    for (const auto& name : fileNames.asArray())
        for (const auto& [identifier, file] : CVSettingSyncManager::files())
            if (name.isString() && name.asString() == file) out.push_back(identifier);
    return out;
}

std::string describe(const ns::Value& value) {
    std::string out;
    // For the log: two entries a and b give "(a, b)", and an empty array gives "()".
    for (const auto& v : value.asArray()) out += (out.empty() ? "" : ", ") + v.stringValue();
    return "(" + out + ")";
}

void writeListsWithoutPush() {
    // The comparison reads files, so the lists held in memory have to be on disk first. False
    // keeps these writes from starting a sync of their own ahead of the CHECK.
    CVKeywordListFile::synchronouslyWriteKeywordsToDiskAndSync(false);
    ProjectManager::sharedInstance().synchronouslyWriteProjectsToDiskAndSync(false);
}

ns::Dictionary syncValues(int64_t method, const std::string& folder) {
    // Folder and method travel as one dictionary, so old and new settings can be compared as a
    // whole and stored together.
    return {{"syncFolderPath", ns::Value(folder)}, {"settingsSyncMethod", ns::Value(method)}};
}

std::shared_ptr<appkit::OpenPanel> folderPanel() {
    auto panel = appkit::OpenPanel::openPanel();
    panel->setCanChooseFiles(false);
    panel->setCanChooseDirectories(true);
    return panel;
}

}  // namespace

// Brings the defaults, the pane's values and its baseline to the same state; the view and the
// helper are told last, when the new values can already be read.
void CVPreferencesController::storeSyncValues(const ns::Dictionary& values) {
    CVDefaults::sharedDefaults().setDefaultsInDictionary(values);
    for (const auto& [key, value] : values) {
        values_[key] = value;
        baseline_[key] = value;
    }
    showSyncSettings();
    notifyCorvaneHelperOfPreferenceChange();
}

void CVPreferencesController::setSyncMethodAction(int64_t method) {
    auto& defaults = CVDefaults::sharedDefaults();
    // Read before anything changes, because a cancelled folder panel has to bring this value back.
    const ns::Value oldMethod = defaults.defaultForKey("settingsSyncMethod");
    // Method 2 is the one that needs a folder and a comparison; every other method is stored at
    // once.
    if (method != 2) {
        defaults.setDefault(ns::Value(method), "settingsSyncMethod");
        values_["settingsSyncMethod"] = ns::Value(method);
        baseline_["settingsSyncMethod"] = ns::Value(method);
        ++shouldHideSyncFolderViewChanges;
        showSyncSettings();
        return;
    }
    const std::string folder = defaults.stringForKey("syncFolderPath");
    // A folder chosen earlier is used again without asking.
    if (!folder.empty()) {
        setSyncMethod(2, folder);
        return;
    }
    auto panel = folderPanel();
    // The sheet ends after this method has returned, so the callback holds the controller and the
    // panel alive until then.
    auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
    panel->beginSheetModalForWindow(paneWindow(), [self, panel, oldMethod](long result) {
        if (result == appkit::ModalResponseOK && panel->URL()) {
            // Nothing is stored here: setSyncMethod keeps the old values until the comparison has
            // been answered.
            self->setSyncMethod(2, *panel->URL());
            return;
        }
        // Cancelled: the pop-up and the setting show the old method again.
        self->setValue("settingsSyncMethod", oldMethod);
        CVDefaults::sharedDefaults().setDefault(oldMethod, "settingsSyncMethod");
        self->baseline_["settingsSyncMethod"] = oldMethod;
    });
}

void CVPreferencesController::setAlternateSaveLocation() {
    const std::string old = CVDefaults::sharedDefaults().stringForKey("syncFolderPath");
    auto panel = folderPanel();
    if (!old.empty()) panel->setDirectory(old);
    auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
    // Choosing a folder here also selects method 2, whatever method was set before.
    panel->beginSheetModalForWindow(paneWindow(), [self, panel, old](long result) {
        if (result == appkit::ModalResponseOK && panel->URL()) {
            self->setSyncMethod(2, *panel->URL());
            return;
        }
        if (!old.empty()) CVDefaults::sharedDefaults().setDefault(ns::Value(old), "syncFolderPath");
    });
}

// Starts the change but does not complete it: the old values are written back now, and the new
// ones are stored by handleCheckAnswer or by the transfers it starts. When method and folder both
// equal the stored ones, no comparison runs.
void CVPreferencesController::setSyncMethod(int64_t method, const std::string& folder) {
    auto& defaults = CVDefaults::sharedDefaults();
    const std::string oldFolder = defaults.stringForKey("syncFolderPath");
    const int64_t oldMethod = defaults.integerForKey("settingsSyncMethod");
    const ns::Dictionary newValues = syncValues(method, folder);
    ns::Dictionary kept = syncValues(oldMethod, oldFolder);
    CVLog(kLogSettingsSync, "ORIGINAL PATH: %s, NEWPATH: %s", oldFolder.c_str(), folder.c_str());
    if (method != oldMethod || folder != oldFolder) {
        // Has to precede the CHECK, or the folder would be compared with outdated keyword and
        // project files.
        writeListsWithoutPush();
        auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
        CVSettingSyncManager::manager().performSync(
            "CHECK", folder, kAllFiles,
            [self, newValues, kept](const std::optional<ns::Error>& error, const ns::Dictionary& answer) {
                self->handleCheckAnswer(newValues, kept, error, answer);
            });
    }
    // Puts the pane back on the old values while the comparison is under way. This has to happen
    // before the answer's handler stores the new ones, since the reverse order would undo them.
    if (!(ns::Value(newValues) == ns::Value(kept))) storeSyncValues(kept);
}

// Sorts the answer into cases. An error changes nothing, conflicts are put to the user, files to
// pull are fetched before the final push, and with nothing to pull the final push starts directly.
void CVPreferencesController::handleCheckAnswer(const ns::Dictionary& newValues, const ns::Dictionary& keptValues,
                                                const std::optional<ns::Error>& error, const ns::Dictionary& answer) {
    // A key missing from the answer reads as a null value, so the later steps need no test of
    // their own.
    auto field = [&](const char* key) { return answer.count(key) ? answer.at(key) : ns::Value(); };
    CVLog(kLogSettingsSync, "error: %s\n\tresult: %s\n\tLog: %s", error ? error->message.c_str() : "(null)",
          describe(field("changedFiles")).c_str(), field("log").stringValue().c_str());
    // An answer without its three lists is no comparison: nothing moves, the old values stay.
    if (error) return;
    const std::string folder = newValues.at("syncFolderPath").asString();
    const bool differs = !(ns::Value(newValues) == ns::Value(keptValues));
    auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
    auto& manager = CVSettingSyncManager::manager();
    const Names pull = identifiersOf(field("needsPull"));
    const Names push = identifiersOf(field("needsPush"));
    const bool conflicts = !field("conflicts").asArray().empty();

    // The push of everything this computer holds; it leaves out what the pull is bringing in, so it
    // never replaces a copy in the folder that the pull has yet to read.
    Names rest;
    // With pull holding "projects", rest becomes "keywords", "smbs" and "inbox".
    for (const auto& id : kAllFiles)
        if (std::find(pull.begin(), pull.end(), id) == pull.end()) rest.push_back(id);
    // Captures copies, because it may run from the pull's completion, after this method has
    // returned.
    auto finalPush = [self, folder, rest, newValues, differs] {
        // When the pull covered all four there is nothing left to push, and the change can be
        // stored straight away.
        if (rest.empty()) {
            if (differs) self->storeSyncValues(newValues);
            return;
        }
        CVSettingSyncManager::manager().performSync(
            "PUSH", folder, rest,
            [self, newValues, differs](const std::optional<ns::Error>& e, const ns::Dictionary& a) {
                CVLog(kLogSettingsSync, "PUSHED FINISHED ChangedFiles: %s",
                      describe(a.count("changedFiles") ? a.at("changedFiles") : ns::Value()).c_str());
                // The new method and folder count only once the push has succeeded; after an error
                // the old settings stay in force.
                if (!e && differs) self->storeSyncValues(newValues);
            });
    };
    // The pull starts even when there are conflicts, but then its completion does not go on to the
    // final push, because the answer on the sheet decides. A failed pull ends the chain, and the
    // settings stay as they were.
    if (!pull.empty())
        manager.performSync("PULL", folder, pull,
                            [finalPush, conflicts](const std::optional<ns::Error>& e, const ns::Dictionary& a) {
                                CVLog(kLogSettingsSync, "PULLED FINISHED ChangedFiles: %s",
                                      describe(a.count("changedFiles") ? a.at("changedFiles") : ns::Value()).c_str());
                                if (!e && !conflicts) finalPush();
                            });
    // The outcome of this push is merely logged; storing the new settings hangs on the final push
    // or on the sheet.
    if (!push.empty())
        manager.performSync("PUSH", folder, push, [](const std::optional<ns::Error>&, const ns::Dictionary& a) {
            CVLog(kLogSettingsSync, "PUSH FINISHED ChangedFiles: %s",
                  describe(a.count("changedFiles") ? a.at("changedFiles") : ns::Value()).c_str());
        });
    if (conflicts) {
        // Tag 1 takes the folder's copies of all four files, tag 2 overwrites the folder with this
        // computer's, and tag 0 keeps the old settings.
        showExistingSyncRulesAsSheetForWindow(paneWindow(), [self, folder, newValues, keptValues, differs](long tag) {
            if (tag == 1) {
                CVSettingSyncManager::manager().performSync(
                    "PULL", folder, kAllFiles,
                    [self, newValues](const std::optional<ns::Error>& e, const ns::Dictionary& a) {
                        CVLog(kLogSettingsSync, "PULLED FINISHED ChangedFiles: %s",
                              describe(a.count("changedFiles") ? a.at("changedFiles") : ns::Value()).c_str());
                        if (!e) self->storeSyncValues(newValues);
                    });
            } else if (tag == 2) {
                CVSettingSyncManager::manager().performSync(
                    "PUSH", folder, kAllFiles,
                    [self, newValues, differs](const std::optional<ns::Error>& e, const ns::Dictionary& a) {
                        CVLog(kLogSettingsSync, "PUSHED FINISHED! ChangedFiles: %s",
                              describe(a.count("changedFiles") ? a.at("changedFiles") : ns::Value()).c_str());
                        if (!e && differs) self->storeSyncValues(newValues);
                    });
            } else if (tag == 0) {
                // If there was no folder before, going back to the old method could leave a folder
                // sync without a folder, so the method becomes 0 and the folder view is told to
                // update.
                ns::Dictionary kept = keptValues;
                if (kept["syncFolderPath"].asString().empty()) {
                    kept["settingsSyncMethod"] = ns::Value(int64_t{0});
                    ++self->shouldHideSyncFolderViewChanges;
                }
                if (!(ns::Value(newValues) == ns::Value(kept))) self->storeSyncValues(kept);
            }
        });
        // Without this return a conflict with no files to pull would start the final push while
        // the question is still open.
        return;
    }
    // With files to pull, finalPush is called by the pull's completion instead.
    if (pull.empty()) finalPush();
}

void CVPreferencesController::showExistingSyncRulesAsSheetForWindow(const std::shared_ptr<appkit::Window>& window,
                                                                    std::function<void(long)> completion) {
    // Kept until syncFolderWindowButtonAction delivers the tag; a second call before that replaces
    // the handler.
    completionHandler_ = std::move(completion);
    if (window && syncFolderActionsWindow) window->beginSheet(syncFolderActionsWindow);
}

void CVPreferencesController::syncFolderWindowButtonAction(long tag) {
    if (syncFolderActionsWindow) {
        if (auto parent = syncFolderActionsWindow->sheetParent()) parent->endSheet(syncFolderActionsWindow, tag);
        syncFolderActionsWindow->orderOut();
    }
    // The handler is taken out of the member before it runs, so it may open the sheet again with a
    // new completion, and a second click finds nothing to call.
    auto handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    if (handler) handler(tag);
}

namespace {
CVSettingSyncCompletion logTest() {
    // Used by the three test actions below: it writes the result to the log and stores no setting.
    return [](const std::optional<ns::Error>& error, const ns::Dictionary& a) {
        CVLog(kLogSettingsSync, "error %s result %s log%s", error ? error->message.c_str() : "(null)",
              describe(a.count("changedFiles") ? a.at("changedFiles") : ns::Value()).c_str(),
              (a.count("log") ? a.at("log") : ns::Value()).stringValue().c_str());
    };
}
}  // namespace

void CVPreferencesController::testCheck() {
    CVKeywordListFile::synchronouslyWriteKeywordsToDiskAndSync(false);
    // No folder is passed, unlike in setSyncMethod, and two of the four identifiers are compared.
    CVSettingSyncManager::manager().performSync("CHECK", std::nullopt, {"keywords", "projects"}, logTest());
}

void CVPreferencesController::testPull() {
    CVKeywordListFile::synchronouslyWriteKeywordsToDiskAndSync(false);
    CVSettingSyncManager::pullFiles({"keywords", "projects"}, logTest());
}

void CVPreferencesController::testPush() {
    CVKeywordListFile::synchronouslyWriteKeywordsToDiskAndSync(false);
    CVSettingSyncManager::pushFiles({"keywords", "projects"}, logTest());
}

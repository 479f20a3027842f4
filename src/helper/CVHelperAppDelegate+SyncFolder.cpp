// The settings-sync folder mirror: a file-event stream on the folder the user chose; a shared
// file there that changed and differs from this computer's copy is announced to the plug-in,
// which pulls it through the launcher script.
#include <map>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/fsevents/FSEvents.h"
#include "src/helper/CVHelperAppDelegate.h"

namespace {

constexpr const char* kHelperAppDelegateSyncFolderLogKey = "logSettingsSync";

void helperAppDelegateSyncFolderSystemLog(const std::string& message) {
    ns::SystemLog::log(kCVHelperBundleID, "", message);
}

// Built on the first call and then shared by reference. The match is exact, letter case included,
// and a name not listed here is never announced by syncFilesDidChange.
const std::map<std::string, std::string>& fileNameCommandMappings() {
    static const std::map<std::string, std::string> mappings = {
        {"CorvaneKeywords.plist", "CorvaneHelperDidUpdateKeywordsFile"},
        {"CorvaneProjects.plist", "CorvaneHelperDidUpdateProjectFile"},
        {"CorvaneInboxRules.plist", "CorvaneHelperDidUpdateInboxRulesFile"},
        {"CorvaneSmartMailboxes.plist", "CorvaneHelperDidUpdateSmartMailboxesFile"},
    };
    return mappings;
}

// A settings file's bytes; nullopt when missing or unreadable (then it never compares equal).
std::optional<std::string> contents(const std::string& path) {
    return ns::readRegularFile(path, ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList, .followLinks = true});
}

}  // namespace

// __func__ and __LINE__ expand where the macro is used, so the log names the calling place rather
// than a helper function. The message text is built even when the log key is off, because
// logForKey tests the key only after receiving it.
#define HELPER_LOG(message) logForKey(kHelperAppDelegateSyncFolderLogKey, __func__, __LINE__, (message))

std::string CVHelperAppDelegate::notificationForSyncFile(const std::string& fileName) {
    auto it = fileNameCommandMappings().find(fileName);
    return it == fileNameCommandMappings().end() ? "" : it->second;
}

// Decides whether the mirror is on: the method setting must read 2 and the path must not be empty.
// Callers that start the watcher or push pass true and make a missing folder. The event path
// passes false, so handling a change never brings a deleted folder back.
std::optional<std::string> CVHelperAppDelegate::activeSyncFolderPath(bool create) {
    if (defaultForKey("settingsSyncMethod").integerValue() != 2) return std::nullopt;
    const std::string path = defaultForKey("syncFolderPath").stringValue();
    if (path.empty()) return std::nullopt;
    bool isDirectory = false;
    if (ns::fileExists(path, &isDirectory)) {
        // A plain file at that path is reported and left alone, even when `create` is true.
        if (isDirectory) return path;
        helperAppDelegateSyncFolderSystemLog("File existing at SyncFolderPath is not directory! <Path: " + path);
        return std::nullopt;
    }
    if (!create) return std::nullopt;
    ns::Error error;
    if (!ns::createDirectory(path, true, &error)) {
        helperAppDelegateSyncFolderSystemLog("Problem creating Sync Folder!\n\tpath: " + path +
                                             "\n\terror: " + error.message);
        return std::nullopt;
    }
    return path;
}

bool CVHelperAppDelegate::startSyncFolderWatcher() {
    const auto folder = activeSyncFolderPath(true);
    if (!folder) return false;
    // An unchanged path keeps the running stream, so a settings notice that leaves the folder
    // alone causes no gap in which changes could be missed.
    if (syncFolderStream_ && currentSyncFolderPath_ == folder) {
        HELPER_LOG("Already watching folder  " + *folder);
        return true;
    }
    // The old stream goes before the new one is made. If a later step fails, no watcher runs and
    // currentSyncFolderPath_ is empty.
    if (syncFolderStream_) stopSyncFolderWatcher();
    HELPER_LOG("starting up Sync Folder Watcher for Path: " + *folder);
    // The callback holds a bare `this`, so the stream must be invalidated before the delegate
    // goes; the destructor does that. File-level events give the full path of each changed file,
    // which syncFilesDidChange needs. Events caused by this process are ignored, and changes made
    // before the stream existed are not reported.
    auto stream = fsevents::FSEventStream::create(
        [this](fsevents::FSEventStream&, const std::vector<std::string>& paths, const std::vector<uint32_t>&) {
            HELPER_LOG("Sync Folder Item did Change calledBack");
            syncFilesDidChange(paths);
        },
        {*folder}, fsevents::kFSEventStreamEventIdSinceNow, 1.0,
        fsevents::kFSEventStreamCreateFlagUseCFTypes | fsevents::kFSEventStreamCreateFlagIgnoreSelf |
            fsevents::kFSEventStreamCreateFlagFileEvents);
    if (!stream) return false;
    // A stream has to be scheduled before it is started. The main run loop brings the callback to
    // the thread that the rest of the class uses.
    stream->scheduleWithRunLoop(ns::RunLoop::main());
    if (!stream->start()) {
        HELPER_LOG("failed to start the SyncFolder Listener\n");
        // The stream is not yet stored in the member, so stopSyncFolderWatcher could not reach it;
        // it is ended here.
        stream->invalidate();
        return false;
    }
    HELPER_LOG("Successfully set up SyncFolder Listener");
    syncFolderStream_ = std::move(stream);
    currentSyncFolderPath_ = *folder;
    return true;
}

// Also called when no stream runs, and then it only clears the path.
void CVHelperAppDelegate::stopSyncFolderWatcher() {
    if (syncFolderStream_) {
        HELPER_LOG("stopSyncFolderWatcher ");
        syncFolderStream_->invalidate();
        syncFolderStream_.reset();
    }
    currentSyncFolderPath_.reset();
}

// Asks for the folder again instead of using currentSyncFolderPath_, so events that arrive after
// the mirror was turned off or moved are dropped.
void CVHelperAppDelegate::syncFilesDidChange(const std::vector<std::string>& paths) {
    std::string listed;
    for (const auto& path : paths) listed += "\n\t" + path;
    HELPER_LOG("syncFilesDidChange:(" + listed + "\n) returning");
    const auto folder = activeSyncFolderPath(false);
    if (!folder) return;
    HELPER_LOG("syncFilesDidChange " + *folder);
    for (const std::string& path : paths) {
        // With the folder "/S", the path "/S/CorvaneProjects.plist" has the stem "/S" and goes on,
        // while "/S/old/CorvaneProjects.plist" has the stem "/S/old" and is skipped.
        const std::string stem = ns::deletingLastPathComponent(path);
        HELPER_LOG("syncFilesDidChange Stem " + stem);
        // Compared as text: only files directly inside the folder as the setting names it.
        if (stem != *folder) continue;
        const std::string fileName = path.substr(path.rfind('/') + 1);
        const std::string notification = notificationForSyncFile(fileName);
        HELPER_LOG("syncFilesDidChange " + notification);
        helperAppDelegateSyncFolderSystemLog("syncFilesDidChange " + notification);
        // The name is tested first, so the two copies are read and compared only for a file that
        // has a notification.
        if (notification.empty() || !shouldPullSyncFile(fileName)) continue;
        if (postNotification)
            postNotification(notification);
        else
            ns::DistributedNotificationCenter::defaultCenter().post(notification);
    }
}

bool CVHelperAppDelegate::shouldPullSyncFile(const std::string& fileName) {
    helperAppDelegateSyncFolderSystemLog("shouldPullSyncFile " + fileName);
    const auto folder = activeSyncFolderPath(false);
    if (!folder) return false;
    const auto local = contents(quenbryFolder() + "/" + fileName);
    const auto shared = contents(*folder + "/" + fileName);
    // Only two readable, byte-equal copies stop the pull. A computer that has no local copy yet
    // therefore gets the announcement.
    if (local && shared && *local == *shared) {
        HELPER_LOG("source and target files are identical! " + fileName);
        return false;
    }
    return true;
}

// True only when the shared copy was written. False covers an inactive mirror and a failure, but
// also the ordinary case of equal copies.
bool CVHelperAppDelegate::pushSyncFile(const std::string& fileName) {
    const auto folder = activeSyncFolderPath(true);
    if (!folder) return false;
    const std::string source = quenbryFolder() + "/" + fileName, target = *folder + "/" + fileName;
    HELPER_LOG("copy file://" + source + " to file://" + target);
    const auto bytes = contents(source);
    // A missing target reads as nullopt, which differs from any bytes, so the first push goes
    // through. Testing `bytes` first avoids reading the target when the source could not be read.
    if (bytes && bytes == contents(target)) {
        HELPER_LOG("source and target files are identical! " + fileName);
        return false;
    }
    if (!bytes) {
        helperAppDelegateSyncFolderSystemLog("error The file \"" + fileName + "\" couldn't be opened.");
        return false;
    }
    // A temporary file in the folder, renamed over the old copy: a reader on another computer
    // never sees the file missing or half written.
    ns::Error error;
    // The two notes bracket the replacement, and the closing one is made before `copied` is
    // tested, so a failed write is closed as well.
    fsevents::FSEventsNoteOwnChangeBegins(target);
    const bool copied = ns::replaceFile(target, *bytes, {}, &error);
    fsevents::FSEventsNoteOwnChange(target);
    if (!copied) {
        helperAppDelegateSyncFolderSystemLog("error " + error.message);
        return false;
    }
    HELPER_LOG("copy success");
    return true;
}

void CVHelperAppDelegate::syncFileWasSaved(const std::string& fileName) {
    const int64_t method = defaultForKey("settingsSyncMethod").integerValue();
    if (fileName == "CorvaneProjects.plist") HELPER_LOG("Projects did Change " + std::to_string(method));
    if (fileName == "CorvaneInboxRules.plist") HELPER_LOG("Rules did Change " + std::to_string(method));
    if (fileName == "CorvaneSmartMailboxes.plist") HELPER_LOG("SMBs did Change " + std::to_string(method));
    // The log lines above appear for every method, but only method 2 pushes.
    if (method != 2) return;
    static const std::map<std::string, std::string> kBeforePush = {
        {"CorvaneKeywords.plist", "keywords did Change Notification"},
        {"CorvaneProjects.plist", "copy Changed Projects"},
        {"CorvaneInboxRules.plist", "copy Changed Rules"},
        {"CorvaneSmartMailboxes.plist", "copy Changed SMB"},
    };
    // This table only chooses a log text. A name missing from it is still handed to pushSyncFile.
    if (auto it = kBeforePush.find(fileName); it != kBeforePush.end()) HELPER_LOG(it->second);
    pushSyncFile(fileName);
}

#undef HELPER_LOG

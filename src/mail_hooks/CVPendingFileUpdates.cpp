#include "src/mail_hooks/CVPendingFileUpdates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CorvaneData.h"

namespace {

std::mutex gPendingFileUpdatesLock;
std::optional<ns::ObserverToken> gObserver;

// The files waiting until they may be written: library id → path and cause; under gWaitingLock.
struct WaitingFile {
    std::string path;
    std::string cause;
};
std::mutex gWaitingLock;
std::map<uint64_t, WaitingFile> gWaiting;

// The same request a save makes once its records are in the database: the host updates the files.
void queueFileUpdates(const mail::MessageList& messages) {
    const ns::Dictionary flags{{kCVTagsWereSavedToCVLibraryFlag, ns::Value(int64_t{1})}};
    if (CV_OSVersion() >= 12)
        mail::LibraryMessages::queueMessagesChanged(messages, flags, true);
    else
        mail::LibraryMessages::queueMessagesChangedLegacy(messages, flags);
}

// Why this process may not write the file at path (it is replaced by a file written beside it, so
// its folder must take a new file too); none when it may.
std::optional<std::string> whyNotWritable(const std::string& path) {
    const std::string folder = ns::deletingLastPathComponent(path);
    for (const auto& [entry, mode] : {std::pair{folder, W_OK | X_OK}, std::pair{path, W_OK}})
        if (::faccessat(AT_FDCWD, entry.c_str(), mode, AT_EACCESS) != 0)
            return std::string(std::strerror(errno)) + (entry == folder ? " (its folder)" : "");
    return std::nullopt;
}

}  // namespace

std::size_t CVFinishPendingFileUpdates() {
    auto controller = CVDBController::sharedInstance();
    if (!controller) return 0;
    mail::MessageList messages;
    for (uint64_t id : CVDBCore::pendingFileUpdateIDs(*controller)) {
        auto message = mail::LibraryMessages::messageWithLibraryID(id);
        auto record = message ? CVDataLibrary::tagDataForMessage(message) : nullptr;
        if (!record) {
            CVDBCore::clearPendingFileUpdate(*controller, id);
            continue;
        }
        record->addInternalFlag(kCVInternalFlag_saveToFile);
        messages.push_back(message);
    }
    if (messages.empty()) return 0;
    CVLogAlways("finishing %zu message-file updates left pending", messages.size());
    queueFileUpdates(messages);
    return messages.size();
}

bool CVMessageFileMayBeWritten(uint64_t libraryID, const std::string& path) {
    const auto why = whyNotWritable(path);
    std::lock_guard guard(gWaitingLock);
    if (!why) {
        if (auto found = gWaiting.find(libraryID); found != gWaiting.end()) {
            gWaiting.erase(found);
            CVLogAlways("message file %s may be written again: its tags are written now", path.c_str());
        }
        return true;
    }
    // Said once for each file and cause: every later save of the message asks again.
    WaitingFile& waiting = gWaiting[libraryID];
    if (waiting.path != path || waiting.cause != *why)
        CVLogAlways(
            "message file %s cannot be written: %s; its tags are written once it can be (the message's next "
            "save, or idle)",
            path.c_str(), why->c_str());
    waiting = {path, *why};
    return false;
}

std::size_t CVRetryWaitingMessageFiles() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard guard(gWaitingLock);
        for (const auto& [id, waiting] : gWaiting)
            if (!whyNotWritable(waiting.path)) ids.push_back(id);
    }
    mail::MessageList messages;
    for (uint64_t id : ids) {
        auto message = mail::LibraryMessages::messageWithLibraryID(id);
        auto record = message ? CVDataLibrary::tagDataForMessage(message) : nullptr;
        if (!record) {
            // The message is gone: nothing waits for its file any more.
            std::lock_guard guard(gWaitingLock);
            gWaiting.erase(id);
            continue;
        }
        record->addInternalFlag(kCVInternalFlag_saveToFile);
        messages.push_back(message);
    }
    if (!messages.empty()) queueFileUpdates(messages);
    return messages.size();
}

std::vector<std::string> CVWaitingMessageFiles() {
    std::lock_guard guard(gWaitingLock);
    std::vector<std::string> lines;
    for (const auto& [id, waiting] : gWaiting)
        lines.push_back("message file " + waiting.path + " is not written (" + waiting.cause + ")");
    return lines;
}

void CVObservePendingFileUpdatesAtLaunch(bool observe) {
    std::lock_guard guard(gPendingFileUpdatesLock);
    auto& center = ns::NotificationCenter::defaultCenter();
    if (gObserver) center.removeObserver(*std::exchange(gObserver, std::nullopt));
    if (observe)
        gObserver = center.addObserver("MVMailApplicationDidFinishLaunchingNotification",
                                       [](const ns::Notification&) { CVFinishPendingFileUpdates(); });
}

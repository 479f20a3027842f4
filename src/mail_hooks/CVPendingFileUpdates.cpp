#include "src/mail_hooks/CVPendingFileUpdates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFLibraryFiles.h"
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

// The files a file update could not write, and why: library id → path and cause; under
// gNotWrittenLock.
std::mutex gNotWrittenLock;
std::map<uint64_t, WaitingFile> gNotWritten;
// The updates asked for again in a row, by library id; under gNotWrittenLock.
std::map<uint64_t, int> gUpdatesAgain;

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

void handAgain(CVDBController& controller, const std::vector<uint64_t>& ids);

}  // namespace

std::size_t CVFinishPendingFileUpdates() {
    auto controller = CVDBController::sharedInstance();
    if (!controller) return 0;
    const std::vector<uint64_t> ids = CVDBCore::pendingFileUpdateIDs(*controller);
    if (ids.empty()) return 0;
    CVLogAlways("finishing %zu message-file updates left pending", ids.size());
    handAgain(*controller, ids);
    return ids.size();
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

void CVNoteMessageFileNotWritten(uint64_t libraryID, const std::string& path, const std::string& cause) {
    if (libraryID == 0) return;
    std::lock_guard guard(gNotWrittenLock);
    gNotWritten[libraryID] = {path, cause};
}

void CVNoteMessageFileWritten(uint64_t libraryID) {
    std::lock_guard guard(gNotWrittenLock);
    if (!gNotWritten.empty()) gNotWritten.erase(libraryID);
}

void CVUpdateMessageFileAgain(uint64_t libraryID, const std::string& path) {
    if (libraryID == 0) return;
    {
        std::lock_guard guard(gNotWrittenLock);
        if (++gUpdatesAgain[libraryID] > kCVMostFileUpdatesAgain) {
            gUpdatesAgain.erase(libraryID);
            gNotWritten[libraryID] = {path, "another file took its place each time it was written"};
            return;
        }
    }
    auto message = mail::LibraryMessages::messageWithLibraryID(libraryID);
    if (!message) return;
    queueFileUpdates({message});
}

void CVNoteMessageFilePutInPlace(uint64_t libraryID) {
    std::lock_guard guard(gNotWrittenLock);
    if (!gUpdatesAgain.empty()) gUpdatesAgain.erase(libraryID);
}

namespace {

// The marked files that do not wait for their mode to allow a write (those idle says apart).
std::vector<uint64_t> unwrittenIDs(CVDBController& controller) {
    std::vector<uint64_t> ids = CVDBCore::pendingFileUpdateIDs(controller);
    if (ids.empty()) return ids;
    std::lock_guard guard(gWaitingLock);
    std::erase_if(ids, [](uint64_t id) { return gWaiting.count(id) != 0; });
    return ids;
}

// Hands the marked files to the file update again. A record whose tags its row may not hold is
// saved first: its commit asks for the file update itself.
void handAgain(CVDBController& controller, const std::vector<uint64_t>& ids) {
    mail::MessageList messages;
    for (uint64_t id : ids) {
        auto message = mail::LibraryMessages::messageWithLibraryID(id);
        auto record = message ? CVDataLibrary::tagDataForMessage(message) : nullptr;
        if (!record) {
            CVDBCore::clearPendingFileUpdate(controller, id);
            continue;
        }
        // Its file cannot be read: its tags are not known, and its change waits for the file.
        if (record->internalFlags() & kCVInternalFlag_rereadFromFile) continue;
        if (!record->holdsOnlyCommittedTags()) {
            // Saved now, even when a save of it waits on another thread's queue (a thread that
            // runs its queue only when it ends): that save then finds nothing left to do.
            if (record->shouldSaveToDestination(kCVSaveDestinationDatabase))
                record->addInternalFlag(kCVInternalFlag_saveToFile);
            else
                record->queueSaveToDatabase(true, true, false);
            CVDBCore::saveTagData(controller, record);
            continue;
        }
        record->addInternalFlag(kCVInternalFlag_saveToFile);
        messages.push_back(message);
    }
    if (!messages.empty()) queueFileUpdates(messages);
}

}  // namespace

void CVWaitForMessageFileWrites(double seconds) {
    auto controller = CVDBController::sharedInstance();
    if (!controller || !controller->mainDatabase()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t before = 0;
    bool handed = false;
    for (;;) {
        // The saves committed (their marks with them; the queues that hand them on were waited for
        // by the tag saves' waiter before this one), the updates they asked for written, and the
        // marks of the files written cleared.
        CVDBCore::waitUntilAllOperationsAreFinished(*controller);
        mail::LibraryFiles::waitForFileUpdates();
        CVDBCore::waitUntilAllOperationsAreFinished(*controller);
        const std::vector<uint64_t> ids = unwrittenIDs(*controller);
        if (ids.empty() || (handed && ids.size() >= before) || std::chrono::steady_clock::now() >= deadline) return;
        before = ids.size();
        handed = true;
        // Said, since every update a commit asks for should have written its file by now: one that
        // did not was cut short or refused.
        CVLogAlways("%zu message files whose tag change is due are handed to the file update again (message %llu%s)",
                    ids.size(), static_cast<unsigned long long>(ids.front()), ids.size() > 1 ? " and others" : "");
        handAgain(*controller, ids);
    }
}

std::vector<std::string> CVUnwrittenMessageFiles() {
    auto controller = CVDBController::sharedInstance();
    if (!controller || !controller->mainDatabase()) return {};
    const std::vector<uint64_t> ids = unwrittenIDs(*controller);
    if (ids.empty()) return {};
    // Why each waits, grouped; the first few files named.
    std::map<std::string, std::size_t> causes;
    std::vector<std::string> named;
    for (uint64_t id : ids) {
        std::string path, cause;
        {
            std::lock_guard guard(gNotWrittenLock);
            if (auto found = gNotWritten.find(id); found != gNotWritten.end()) {
                path = found->second.path;
                cause = found->second.cause;
            }
        }
        if (cause.empty()) {
            auto record = CVDataLibrary::residentTagDataForLibraryID(id);
            if (record && (record->internalFlags() & kCVInternalFlag_rereadFromFile))
                cause = "its file cannot be read";
            else if (record && !record->holdsOnlyCommittedTags())
                cause = "its tag change waits for the tag database";
            else
                cause = "its update has not ended";
        }
        ++causes[cause];
        if (named.size() < 3) named.push_back(path.empty() ? "message " + std::to_string(id) : path);
    }
    std::string why;
    for (const auto& [cause, count] : causes)
        why += (why.empty() ? "" : "; ") + (causes.size() > 1 ? std::to_string(count) + ": " : "") + cause;
    std::string files;
    for (const auto& name : named) files += (files.empty() ? "" : ", ") + name;
    if (ids.size() > named.size()) files += " and " + std::to_string(ids.size() - named.size()) + " more";
    const bool one = ids.size() == 1;
    return {std::to_string(ids.size()) + (one ? " message file is" : " message files are") + " not written with " +
            (one ? "its" : "their") + " tags (" + why + "): " + files};
}

void CVObservePendingFileUpdatesAtLaunch(bool observe) {
    std::lock_guard guard(gPendingFileUpdatesLock);
    auto& center = ns::NotificationCenter::defaultCenter();
    if (gObserver) center.removeObserver(*std::exchange(gObserver, std::nullopt));
    if (observe)
        gObserver = center.addObserver("MVMailApplicationDidFinishLaunchingNotification",
                                       [](const ns::Notification&) { CVFinishPendingFileUpdates(); });
}

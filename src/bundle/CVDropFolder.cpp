/*
 * Turns property lists found in the drop folder into message keywords, then deletes them. Files
 * arrive by two routes, the event stream and a scan of the whole folder, and both end in
 * CVApplyDropFile, which checks everything before it changes anything. Only the scan can queue
 * messages for the server, and it starts the remote update once for the whole batch. The stream
 * and the busy flag are plain globals, so all of this has to stay on the main thread.
 */
#include "src/bundle/CVDropFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/fsevents/FSEvents.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/bundle/CVBundleServices.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

// Replaces just the leading character: with HOME set to /Users/a, "~/Library/Mail" becomes
// "/Users/a/Library/Mail". Without HOME the tilde is dropped.
std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

// Lets folder paths be compared as text whether or not they were given with a final slash. A lone
// "/" is kept.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A path without a slash has no parent here and gives an empty string, so a bare file name does
// not match a named drop folder.
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : withoutTrailingSlash(path.substr(0, slash));
}

// A regular file directly inside the drop folder, not a link, owned by the user.
bool isTrustedDropFile(const CVDropFolderPaths& paths, const std::string& entryPath) {
    struct stat st {};
    if (parentOf(entryPath) != withoutTrailingSlash(paths.dropFolder)) return false;
    // lstat looks at the entry itself, so a symbolic link fails the regular-file test even when it
    // points to a regular file.
    if (::lstat(entryPath.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == paths.owner;
}

// Whether path names the message file of libraryID inside the mail data folder, reached through
// real folders only: no "." or ".." steps, no symbolic link anywhere below the mail folder.
bool isMessageFileOf(const CVDropFolderPaths& paths, const std::string& path, int64_t libraryID) {
    const std::string root = withoutTrailingSlash(paths.mailDataFolder);
    // The comparison includes the slash after the root, so "/M2/1.emlx" does not count as inside
    // "/M". At least one character must follow that slash.
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size() + 1, root + "/") != 0)
        return false;
    std::string walked = root;
    size_t start = root.size() + 1;
    // Walks one path component per round. With root "/M" and path "/M/V2/12.emlx", the first round
    // checks the folder "/M/V2" and the second the file itself. The bound is inclusive so that a
    // trailing slash yields one more, empty step, which is refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string step = path.substr(start, end - start);
        if (step.empty() || step == "." || step == "..") return false;
        walked += "/" + step;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        // The last component must be a regular file of the owner and carry the id in its name: for
        // 12 that is "12.emlx" or "12.partial.emlx".
        if (end == path.size()) {
            if (!S_ISREG(st.st_mode) || st.st_uid != paths.owner) return false;
            const std::string id = std::to_string(libraryID);
            return step == id + ".emlx" || step == id + ".partial.emlx";
        }
        if (!S_ISDIR(st.st_mode)) return false;
        start = end + 1;
    }
    return false;
}

// The row id a drop list names: a number, or a text of decimal digits only ("3abc" names no
// message rather than message 3), or the name of a partial message file ("3.partial", which the
// helper writes for 3.partial.emlx); 0 when it names none.
int64_t wholeLibraryID(const ns::Value& value) {
    // Returned as it stands, negative or zero included; the caller refuses ids that are not
    // positive.
    if (value.isInteger()) return value.integerValue();
    std::string text = value.asString();
    constexpr std::string_view kPartial = ".partial";
    if (text.size() > kPartial.size() && text.compare(text.size() - kPartial.size(), kPartial.size(), kPartial) == 0)
        text.resize(text.size() - kPartial.size());
    // Eighteen digits always fit in 64 bits, whose signed maximum has nineteen, so stoll below
    // cannot go out of range. A bare ".partial" keeps its letters and fails the digit test.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoll(text);
}

// A successful removal is noted as the process's own change, because the event stream is created
// with the flag that ignores those.
void removeDropFile(const std::string& path) {
    if (ns::FileManager::removeItem(path)) fsevents::FSEventsNoteOwnChange(path);
}

bool gImportBusy = false;
std::shared_ptr<fsevents::FSEventStream> gStream;

// The timer is armed only after the import has finished, so rounds do not overlap, and the
// interval is read again each time, so a changed setting counts from the next round.
void recurrentlyProcess(const CVDropFolderPaths& paths) {
    CVProcessPendingOpenMetaTags(paths);
    const ns::Value setting = CVDefaults::sharedDefaults().defaultForKey("openMetaPollingInterval");
    const double interval = setting.isNull() ? 60.0 : static_cast<double>(setting.integerValue());
    ns::RunLoop::main().addTimer(interval, false, [paths] { recurrentlyProcess(paths); });
}

}  // namespace

CVDropFolderPaths CVDropFolderDefaultPaths() {
    // The tilde has to be expanded here because isMessageFileOf compares paths as plain text and
    // walks them with lstat.
    return {CVopenMetaPathCreateIfNeeded(), expandTilde(CVmailV2Path()), ::getuid()};
}

bool CVApplyDropFile(const CVDropFolderPaths& paths, const std::string& entryPath, bool queueForServer) {
    if (!isTrustedDropFile(paths, entryPath)) {
        CVLogAlways("drop folder: left alone, not a regular file of the user directly inside: %s", entryPath.c_str());
        return false;
    }
    // A drop list is small: a larger file is refused before it is read whole on the main thread.
    const std::optional<ns::Value> read =
        ns::readPropertyListFile(entryPath, ns::ReadOptions{ns::ReadLimit::kDropFile, false});
    // A file that could not be read counts as an empty dictionary, so it fails the shape test
    // below and is removed.
    const ns::Dictionary& drop = read ? read->asDictionary() : ns::Value().asDictionary();
    const auto libraryID = drop.find("LibraryID");
    const auto tags = drop.find("Tags");
    const auto filePath = drop.find("FilePath");
    // "FilePath" may be missing, but when present it must be a string.
    bool shaped = libraryID != drop.end() && (libraryID->second.isString() || libraryID->second.isInteger()) &&
                  tags != drop.end() && tags->second.isArray() &&
                  (filePath == drop.end() || filePath->second.isString());
    std::vector<std::string> keywords;
    if (shaped) {
        for (const ns::Value& tag : tags->second.asArray()) {
            // One tag that is not a string spoils the whole file; no partial list of keywords is
            // applied.
            if (!tag.isString()) shaped = false;
            keywords.push_back(tag.asString());
        }
    }
    const int64_t id = shaped ? wholeLibraryID(libraryID->second) : 0;
    if (!shaped || id <= 0) {
        CVLogAlways("drop folder: not a drop file, removed without effect: %s", entryPath.c_str());
        removeDropFile(entryPath);
        return false;
    }
    // Checked before the keywords are set, so a file with a wrong path leaves the message
    // unchanged too.
    if (filePath != drop.end() && !isMessageFileOf(paths, filePath->second.asString(), id)) {
        CVLogAlways("drop folder: FilePath is not the message file of %lld, removed without effect: %s",
                    static_cast<long long>(id), entryPath.c_str());
        removeDropFile(entryPath);
        return false;
    }
    bool queued = false;
    // When no message has this id the keywords are skipped, but the steps after this block still
    // run: the named file is stamped and the drop file deleted, so it is not tried again.
    if (mail::LibraryMessageRef message = mail::LibraryMessages::messageWithLibraryID(static_cast<uint64_t>(id), 0)) {
        auto services = CVBundleServicesSlot().get();
        // An absent member is passed on as an empty function, which makes CVCallBundleService log
        // it instead of calling it. Capturing by reference is fine because the call runs before
        // this statement ends.
        CVCallBundleService("setMessageKeywords", services->setMessageKeywords ? std::function<void()>([&] {
                                services->setMessageKeywords(message, keywords);
                            })
                                                                               : std::function<void()>());
        if (queueForServer) {
            CVCallBundleService("queueMessageForRemoteUpdate",
                                services->queueMessageForRemoteUpdate
                                    ? std::function<void()>([&] { services->queueMessageForRemoteUpdate(message); })
                                    : std::function<void()>());
            // Tells that the queue service was there and was called, not that the server has been
            // updated.
            queued = static_cast<bool>(services->queueMessageForRemoteUpdate);
        }
    }
    if (filePath != drop.end()) {
        // In the metadata attributes' own encoding, so the helper and the rebuild read it back.
        filetags::setTimeStamp(filePath->second.asString());  // failure ignored
    }
    removeDropFile(entryPath);
    return queued;
}

void CVProcessPendingOpenMetaTags(const CVDropFolderPaths& paths) {
    // Guards against an import entered again on the same thread while a service call is running;
    // it is not a lock between threads.
    if (gImportBusy) return;
    const bool queueForServer = CVDefaults::sharedDefaults().boolForKey("saveOpenMetaTagsToIMAP");
    gImportBusy = true;
    bool queued = false;
    for (const std::string& name : ns::FileManager::contentsOfDirectory(paths.dropFolder)) {
        // A dot name is a request still being written; its rename brings it back.
        if (name.empty() || name[0] == '.') continue;
        // The call stands left of "||" on purpose: the other way round, the first queued file
        // would short-circuit the rest and they would not be applied.
        queued = CVApplyDropFile(paths, withoutTrailingSlash(paths.dropFolder) + "/" + name, queueForServer) || queued;
    }
    if (queued) CVCallBundleService("startRemoteUpdate", CVBundleServicesSlot().get()->startRemoteUpdate);
    gImportBusy = false;
}

bool CVStartOpenMetaWatcher(const CVDropFolderPaths& paths) {
    if (gStream) return true;
    auto stream = fsevents::FSEventStream::create(
        [paths](fsevents::FSEventStream&, const std::vector<std::string>& changed, const std::vector<uint32_t>& flags) {
            for (size_t i = 0; i < changed.size(); ++i) {
                CVNSLog(" emlx: " + changed[i] + "  " + std::to_string(flags[i]));
                // Removals (ours or anyone's) leave nothing to read.
                struct stat st {};
                // An event reports only that a path changed, so the file may be gone by now, for
                // instance when an import has already handled it.
                if (::lstat(changed[i].c_str(), &st) != 0) continue;
                if (ns::lastPathComponent(changed[i]).rfind('.', 0) == 0) continue;
                // Files applied from the stream are not queued for the server; that happens only
                // in an import.
                CVApplyDropFile(paths, changed[i], false);
            }
        },
        {paths.dropFolder}, fsevents::kFSEventStreamEventIdSinceNow, 3.0,
        fsevents::kFSEventStreamCreateFlagUseCFTypes | fsevents::kFSEventStreamCreateFlagIgnoreSelf |
            fsevents::kFSEventStreamCreateFlagFileEvents);
    if (!stream) {
        CVNSLog("my_FSEventStreamCreate: ERROR: FSEventStreamCreate() => NULL\n");
        return false;
    }
    stream->scheduleWithRunLoop(ns::RunLoop::main());
    // The stream is already on the run loop here, so a failed start has to invalidate it. gStream
    // stays empty, which lets a later call try again.
    if (!stream->start()) {
        CVNSLog("failed to start the FSEventStream\n");
        stream->invalidate();
        return false;
    }
    gStream = stream;
    CVLog(kLogOpenMetaListener, "Successfully set up OpenMeta Listener");
    return true;
}

// The stream reports only changes from now on, so files already waiting need the one import. It
// runs after the stream has started, so a file that arrives in between is not missed. Without a
// stream, polling does both jobs.
void CVStartDropFolder(const CVDropFolderPaths& paths) {
    if (CVStartOpenMetaWatcher(paths))
        ns::RunLoop::main().performOnNextTurn([paths] { CVProcessPendingOpenMetaTags(paths); });
    else
        ns::RunLoop::main().performOnNextTurn([paths] { recurrentlyProcess(paths); });
}

void CVStopOpenMetaWatcherForTesting() {
    if (gStream) gStream->invalidate();
    gStream.reset();
}

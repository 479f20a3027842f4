/*
 * Reads, checks and guards the copies of a list file in the support, settings-sync and sync-backup
 * folders. A read tells an absent copy from one that is there but is no array; in
 * readLocalOrBackup the second kind is either set aside or reported as a reason that the caller
 * hands to holdWrites. The holds sit in one mutex-guarded map keyed by file name. A writer has to
 * ask writesHeld itself, since neither refreshBackup nor queueWrite looks at that map. Reading
 * checks no more than the root's type, so entries still need a pass through
 * entriesWithNamedTitles.
 */
#include "src/tagdata/CVListFileCopies.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CVTagValueRules.h"

namespace CVListFileCopies {

namespace {

// A missing folder passes through as nullopt, which readCopy accepts as "no file", so callers can
// chain the two without a check.
std::optional<std::string> inFolder(const std::optional<std::string>& folder, const std::string& fileName) {
    if (!folder) return std::nullopt;
    return ns::appendPathComponent(*folder, fileName);
}

}  // namespace

CopyRead readCopy(const std::optional<std::string>& path) {
    CopyRead read;
    if (!path) return read;
    ns::Error error;
    auto value = ns::readPropertyListFile(*path, ns::ReadOptions{ns::ReadLimit::kListFile, true}, &error);
    if (value && value->isArray()) {
        // Taken, not copied: a list of 200,000 keywords is some million values.
        read.list = std::move(*value->mutableArray());
        return read;
    }
    // With no value, the error code counts even when fileExists says no: a path that cannot be
    // reached may fail with a code other than ENOENT. Taken for an absent file, it would give the
    // caller no reason to hold its writes.
    if (value)
        read.unreadable = *path + ": not a list";
    else if (ns::fileExists(*path) || error.code != ENOENT)
        read.unreadable = error.message.empty() ? *path + ": cannot be read" : error.message;
    return read;
}

std::optional<ns::Array> readArray(const std::optional<std::string>& path) { return readCopy(path).list; }

bool setAsideUnreadable(const std::string& path, const std::string& why) {
    const std::time_t now = std::time(nullptr);
    std::tm at{};
    gmtime_r(&now, &at);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &at);
    // The stamp is UTC, to the second. link() fails on a name that is already taken, so an earlier
    // set-aside copy is not overwritten; a second call for the same path within that second
    // returns false.
    const std::string aside = path + ".unreadable-" + stamp;
    // A second name first, then the first name dropped: a kill in between leaves both names.
    if (::link(path.c_str(), aside.c_str()) != 0) {
        CVLogAlways("%s: it could not be set aside as %s (%s)", why.c_str(), aside.c_str(), std::strerror(errno));
        return false;
    }
    ::unlink(path.c_str());
    CVLogAlways("%s: it is kept as %s", why.c_str(), aside.c_str());
    return true;
}

std::optional<ns::Array> readLocalOrBackup(const std::optional<std::string>& localPath, std::string* unreadable,
                                           bool* fromLocal) {
    CopyRead local = readCopy(localPath);
    if (fromLocal) *fromLocal = local.list.has_value();
    // *unreadable is not touched on this return, so a caller that tests it should pass in an empty
    // string.
    if (local.list || !localPath) return std::move(local.list);
    CopyRead backup = readCopy(*localPath + ".backup");
    std::string why;
    if (backup.list) {
        // An absent local file needs no setting aside, and one that was set aside leaves the
        // reason empty, so writing may go on. If setting aside fails, the backup's list is still
        // returned, but with a reason, because the next write would replace the unread file.
        if (!local.unreadable.empty() && !setAsideUnreadable(*localPath, local.unreadable)) why = local.unreadable;
    } else {
        // Two unread copies give both reasons joined by "; ". Two absent copies leave the reason
        // empty: there is nothing to protect, and the caller can start from an initial list.
        why = local.unreadable;
        if (!backup.unreadable.empty()) why += (why.empty() ? "" : "; ") + backup.unreadable;
    }
    if (unreadable) *unreadable = why;
    return std::move(backup.list);
}

namespace {

struct Hold {
    std::string why;
    bool skipLogged = false;
};
std::mutex gHoldsLock;
std::map<std::string, Hold>& holds() {
    // Allocated once and not freed, so a thread still running while the process exits does not
    // meet a destroyed map.
    static auto* kept = new std::map<std::string, Hold>();
    return *kept;
}

}  // namespace

void holdWrites(const std::string& fileName, const std::string& why) {
    CVLogAlways("%s cannot be read (%s): the file is kept as it is, and %s is not written until it reads again",
                fileName.c_str(), why.c_str(), fileName.c_str());
    std::lock_guard guard(gHoldsLock);
    // A new hold replaces the old one with skipLogged false, so the next skipped write is logged
    // again, with the new reason.
    holds()[fileName] = Hold{why, false};
}

bool writesHeld(const std::string& fileName) {
    std::lock_guard guard(gHoldsLock);
    const auto it = holds().find(fileName);
    if (it == holds().end()) return false;
    if (!it->second.skipLogged) {
        it->second.skipLogged = true;
        CVLogAlways("A change of %s was not written: its file cannot be read (%s) and is kept as it is",
                    fileName.c_str(), it->second.why.c_str());
    }
    return true;
}

void releaseWrites(const std::string& fileName) {
    std::lock_guard guard(gHoldsLock);
    holds().erase(fileName);
}

std::optional<ns::Array> readInitialList(const std::string& resourceName) {
    auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
    if (!bundle) return std::nullopt;
    const std::string path = bundle->pathForResource(resourceName, "plist");
    if (path.empty()) return std::nullopt;
    return readArray(path);
}

ns::Array entriesWithNamedTitles(ns::Array entries, const std::string& list, const std::string& what) {
    ns::Array kept;
    kept.reserve(entries.size());
    std::map<std::string, std::string> seen;  // upper-cased composed title -> the title kept
    for (ns::Value& entry : entries) {
        // Copied out here because the entry's dictionary is moved from below, while the title is
        // still needed after that.
        const ns::Value title = entry.isDictionary() ? entry["title"] : ns::Value();
        const std::string why = !title.isString() ? "an entry without a title" : CVNameRefusal(title.asString(), what);
        if (!why.empty()) {
            CVLogAlways("%s: an entry left out, as a script could not set it: %s", list.c_str(), why.c_str());
            continue;
        }
        ns::Dictionary checked = std::move(*entry.mutableDictionary());
        const std::string composed = CVComposedName(title.asString());
        if (composed != title.asString()) {
            CVLogAlways("%s: the %s \"%s\" is kept in composed form", list.c_str(), what.c_str(), composed.c_str());
            checked["title"] = composed;
        }
        // Names are one name whatever their letter case, as every look-up of the lists compares them.
        const auto [first, isNew] = seen.emplace(ns::toUpper(composed), composed);
        // emplace leaves the map alone when the key exists, so the first entry wins with its
        // spelling and its other keys: "Work", "WORK", "Home" gives "Work" and "Home". Refused
        // entries never get this far and so do not block a later entry.
        if (!isNew) {
            CVLogAlways(
                "%s: the %s \"%s\" left out: the same name as \"%s\" before it (letter case and "
                "composition aside)",
                list.c_str(), what.c_str(), composed.c_str(), first->second.c_str());
            continue;
        }
        // A keyword's colour is one of the eight colour numbers; any other value shows none.
        if (what == "keyword" && checked.count("colorNum")) {
            const ns::Value& color = checked["colorNum"];
            // 7 stays; 8, -1 or a text becomes 0. The log call comes before the assignment because
            // color refers to the value being replaced.
            if (!color.isInteger() || color.integerValue() < 0 || color.integerValue() > 7) {
                CVLogAlways("%s: the keyword \"%s\" has the colour number %s, not one from 0 to 7: it has no colour",
                            list.c_str(), composed.c_str(), ns::toJSON(color).c_str());
                checked["colorNum"] = int64_t{0};
            }
        }
        kept.push_back(ns::Value(std::move(checked)));
    }
    return kept;
}

std::optional<std::string> localPath(const std::string& fileName) {
    return inFolder(CVquenbryPathCreateIfNeeded(), fileName);
}

std::optional<std::string> syncPath(const std::string& fileName) {
    return inFolder(CVquenbrySyncSettingsPathCreateIfNeeded(), fileName);
}

std::optional<std::string> syncBackupPath(const std::string& fileName) {
    return inFolder(CVsyncBackupPathCreateIfNeeded(), fileName);
}

void refreshBackup(const std::string& localPath) {
    // The whole file is parsed before the old backup is removed. Call this before writing the
    // local file; afterwards the backup would merely repeat the new contents.
    if (!ns::fileExists(localPath) || !readArray(localPath)) return;
    const std::string backup = localPath + ".backup";
    ns::removeItem(backup);
    ns::copyItem(localPath, backup);
}

void queueWrite(const std::string& selector, const std::string& taskName, std::function<void()> write) {
    // Held by the invocation's call: released when the write has run, or with the invocation when it
    // never runs.
    auto hold = std::make_shared<ns::SuddenTerminationHold>();
    mail::MCWorkerThread::addInvocationToQueue(mail::MCMonitoredInvocation::invocationWithSelector(
        selector,
        [write = std::move(write), hold]() mutable {
            if (write) write();
            // Let go as soon as the write is done, since the invocation object may live on after
            // its call.
            hold.reset();
        },
        taskName, 13, false));
}

// The error is not looked at; an answer without "changedFiles" is logged as "(null)".
void logPushFinished(const std::optional<ns::Error>&, const ns::Dictionary& answer) {
    const auto it = answer.find("changedFiles");
    const std::string changed = it == answer.end() ? "(null)" : it->second.description();
    CVLog("logSettingsSync", "PUSHED FINISHED! ChangedFiles: %s", changed.c_str());
}

}  // namespace CVListFileCopies

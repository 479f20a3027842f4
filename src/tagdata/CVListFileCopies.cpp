#include "src/tagdata/CVListFileCopies.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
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

std::optional<std::string> inFolder(const std::optional<std::string>& folder, const std::string& fileName) {
    if (!folder) return std::nullopt;
    return ns::appendPathComponent(*folder, fileName);
}

}  // namespace

std::optional<ns::Array> readArray(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    const auto value = ns::readPropertyListFile(*path);
    if (!value || !value->isArray()) return std::nullopt;
    return value->asArray();
}

std::optional<ns::Array> readLocalOrBackup(const std::optional<std::string>& localPath) {
    std::optional<ns::Array> list = readArray(localPath);
    if (!list && localPath) list = readArray(*localPath + ".backup");
    return list;
}

std::optional<ns::Array> readInitialList(const std::string& resourceName) {
    auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
    if (!bundle) return std::nullopt;
    const std::string path = bundle->pathForResource(resourceName, "plist");
    if (path.empty()) return std::nullopt;
    return readArray(path);
}

ns::Array entriesWithNamedTitles(const ns::Array& entries, const std::string& list, const std::string& what) {
    ns::Array kept;
    for (const ns::Value& entry : entries) {
        const ns::Value title = entry.isDictionary() ? entry["title"] : ns::Value();
        const std::string why = !title.isString() ? "an entry without a title" : CVNameRefusal(title.asString(), what);
        if (why.empty()) {
            kept.push_back(entry);
            continue;
        }
        CVLogAlways("%s: an entry left out, as a script could not set it: %s", list.c_str(), why.c_str());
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
    if (!ns::fileExists(localPath)) return;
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
            hold.reset();
        },
        taskName, 13, false));
}

void logPushFinished(const std::optional<ns::Error>&, const ns::Dictionary& answer) {
    const auto it = answer.find("changedFiles");
    const std::string changed = it == answer.end() ? "(null)" : it->second.description();
    CVLog("logSettingsSync", "PUSHED FINISHED! ChangedFiles: %s", changed.c_str());
}

}  // namespace CVListFileCopies

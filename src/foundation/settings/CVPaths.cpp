/*
 * Works out the folders the plug-in uses below the user's Library and picks the host's mail folder
 * by system release. Most public functions hand a lambda to remembered(), which runs it and stores
 * the result in one process-wide map, so each caller needs its own key. Functions returning a
 * plain string start from libraryOrTilde() and so always have a path, while those returning an
 * optional yield nullopt if HOME is missing when they compute. The debug folder is reached only
 * through debugConfigFolder(), so paths built straight from libraryOrTilde() stay put in a debug
 * configuration.
 */
#include "src/foundation/settings/CVPaths.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"

namespace {

// Guards only the map and is not held while a path is computed.
std::mutex gRememberedMutex;
std::map<std::string, std::string> gRemembered;

// Computes a path once per process; a computation that yields nothing is tried again next time.
template <class F>
std::optional<std::string> remembered(const std::string& name, F compute) {
    {
        std::lock_guard<std::mutex> lock(gRememberedMutex);
        auto it = gRemembered.find(name);
        // A hit skips the computation, so a folder deleted while the process runs is not made
        // again by a remembered function.
        if (it != gRemembered.end()) return it->second;
    }
    // Runs unlocked because the mutex is not recursive: a computation may itself call a remembered
    // function. Two threads may both compute; emplace below then keeps the first entry.
    std::optional<std::string> path = compute();
    if (path) {
        std::lock_guard<std::mutex> lock(gRememberedMutex);
        gRemembered.emplace(name, *path);
    }
    return path;
}

// Makes a folder when nothing exists at the path; failures are not reported.
const std::string& createIfMissing(const std::string& path) {
    if (!ns::fileExists(path)) ns::createDirectory(path, true);
    // This is the caller's own string, often a temporary, so it must be copied within the same
    // expression, as the callers do by building an optional from it.
    return path;
}

std::string libraryOrTilde() {
    auto library = CVuserLibraryPath();
    return library ? *library : ns::expandTilde("~/Library");
}

std::string productVersion() {
    auto plist = ns::readPropertyListFile(ns::systemPath("/System/Library/CoreServices/SystemVersion.plist"));
    // An empty version matches no release below and ends at "Mail/V2".
    if (!plist) return "";
    return (*plist)["ProductVersion"].stringValue();
}

// "major.minor" of the running system.
std::string majorMinorVersion() {
    std::string version = productVersion();
    // Parts that are absent stay 0: "10.13.6" gives "10.13", "11" gives "11.0" and an empty
    // version "0.0".
    long parts[2] = {0, 0};
    size_t start = 0;
    for (int i = 0; i < 2 && start <= version.size(); ++i) {
        size_t dot = version.find('.', start);
        parts[i] = std::strtol(
            version.substr(start, dot == std::string::npos ? std::string::npos : dot - start).c_str(), nullptr, 10);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]);
}

std::string mailFolderForRelease(const std::string& release, bool byPrefix) {
    // By prefix, a full version such as "10.13.6" matches "10.13"; the exact comparison needs the
    // version already cut to major.minor.
    auto matches = [&](const char* r) { return byPrefix ? release.rfind(r, 0) == 0 : release == r; };
    if (matches("10.13")) return "Mail/V5";
    if (matches("10.12")) return "Mail/V4";
    if (matches("10.11")) return "Mail/V3";
    return "Mail/V2";
}

// The debug folder Library/Mail/DebugConfigs/CV_<bug>, made from "Template" the first time;
// nullopt outside a debug configuration.
std::optional<std::string> debugConfigFolder(const std::string& library) {
    if (!CVDefaults::useDebugConfigs()) return std::nullopt;
    auto bug = CVgitBugNumString();
    if (!bug) return std::nullopt;
    std::string configs = library + "/Mail/DebugConfigs";
    std::string folder = configs + "/CV_" + *bug;
    // Copied only while the folder is absent, so later changes in it survive. The copy's result is
    // not checked; callers then create the folder empty if it is still missing.
    if (!ns::fileExists(folder)) ns::copyItem(configs + "/Template", folder);
    return folder;
}

std::optional<std::string> baseFolder() {
    auto library = CVuserLibraryPath();
    if (!library) return std::nullopt;
    if (auto debug = debugConfigFolder(*library)) return debug;
    return *library + "/Mail/Quenbry";
}

}  // namespace

std::optional<std::string> CVuserLibraryPath() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return ns::homeDirectory() + "/Library";
}

std::optional<std::string> CVapplicationScriptsPath() {
    auto library = CVuserLibraryPath();
    if (!library) return std::nullopt;
    return *library + "/Application Scripts/com.apple.mail";
}

std::string CVmailV2Path() {
    // Dereferencing needs a lambda that always returns a value, as this one does.
    return *remembered("mailV2", [] {
        return std::optional<std::string>(libraryOrTilde() + "/" + mailFolderForRelease(productVersion(), true));
    });
}

std::string CVmailV2MailDataPath() {
    return *remembered("mailData", [] {
        return std::optional<std::string>(libraryOrTilde() + "/" + mailFolderForRelease(majorMinorVersion(), false) +
                                          "/MailData");
    });
}

std::string CVdatabasePathCreateIfNeeded() {
    return *remembered("database",
                       [] { return std::optional<std::string>(createIfMissing(libraryOrTilde() + "/Mail/Quenbry")); });
}

std::optional<std::string> CVquenbryPathCreateIfNeeded() {
    return remembered("support", []() -> std::optional<std::string> {
        auto base = baseFolder();
        if (!base) return std::nullopt;
        return createIfMissing(*base);
    });
}

std::optional<std::string> CVsmartMailboxViewingAttributesPath() {
    // Only the parent is remembered, so this subfolder is checked, and remade if deleted, on every
    // call.
    auto support = CVquenbryPathCreateIfNeeded();
    if (!support) return std::nullopt;
    return createIfMissing(*support + "/SmartMailboxViewingAttributes");
}

std::optional<std::string> CVsyncBackupPathCreateIfNeeded() {
    return remembered("syncBackup", []() -> std::optional<std::string> {
        auto base = baseFolder();
        if (!base) return std::nullopt;
        return createIfMissing(*base + "/CVSettingsBackup");
    });
}

std::optional<std::string> CVquenbrySyncSettingsPathCreateIfNeeded() {
    return remembered("syncSettings", []() -> std::optional<std::string> {
        auto library = CVuserLibraryPath();
        if (!library) return std::nullopt;
        // Does not use baseFolder(), because the debug folder serves as is while the normal one
        // gets a "SettingsSync" subfolder.
        if (auto debug = debugConfigFolder(*library)) return createIfMissing(*debug);
        return createIfMissing(*library + "/Mail/Quenbry/SettingsSync");
    });
}

std::string CVexternalProjectPathCreateIfNeeded() {
    return *remembered("externalProjects", [] {
        return std::optional<std::string>(createIfMissing(libraryOrTilde() + "/Mail/Quenbry/ExternalProjects"));
    });
}

std::string CVopenMetaPathCreateIfNeeded() {
    return *remembered("openMeta", [] {
        return std::optional<std::string>(createIfMissing(libraryOrTilde() + "/Mail/Quenbry/OpenMetaUpdates"));
    });
}

std::optional<std::string> CVHelperLauncherPath() {
    auto scripts = CVapplicationScriptsPath();
    if (!scripts) return std::nullopt;
    std::string path = ns::resolveSymlinks(*scripts + "/QuenbryScripts/CorvaneHelperLauncher");
    // Looked up afresh each time, so a script installed later is found without a restart.
    if (!ns::fileExists(path)) return std::nullopt;
    return path;
}

// Needed after HOME changes, since stored paths still point to the old home; folders on disk stay.
void CVResetRememberedPathsForTesting() {
    std::lock_guard<std::mutex> lock(gRememberedMutex);
    gRemembered.clear();
}

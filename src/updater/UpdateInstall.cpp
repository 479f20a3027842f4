#include "src/updater/UpdateInstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p.substr(p.rfind('/') + 1);
}

std::string folderOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
}

std::string withoutExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool isRealDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string bundleIdentifierAt(const std::string& path) {
    auto info = ns::readPropertyListFile(path + "/Contents/Info.plist");
    return info ? (*info)["CFBundleIdentifier"].stringValue() : "";
}

bool copyFailure(ns::Error* error, const std::string& message) {
    return ns::setError(error, kCVUpdateErrorDomain, kCVUpdateFileCopyFailure, message);
}

}  // namespace

CVServiceSlot<CVUpdaterServices>& CVUpdaterServicesSlot() {
    static auto* slot = new CVServiceSlot<CVUpdaterServices>("CVUpdaterServices");
    return *slot;
}

std::optional<CVUpdateCandidate> CVFindUpdateInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                      const std::string& hostName) {
    const std::string folderName = lastComponent(targetBundlePath);
    const std::string extension = extensionOf(folderName);
    const std::string hostWithExtension = extension.empty() ? hostName : hostName + "." + extension;
    const std::string targetIdentifier = bundleIdentifierAt(targetBundlePath);
    std::optional<CVUpdateCandidate> fallback;
    std::optional<CVUpdateCandidate> taken;

    std::function<bool(const std::string&)> walk = [&](const std::string& dir) {
        for (const std::string& name : ns::contentsOfDirectory(dir)) {
            const std::string path = dir + "/" + name;
            const std::string ext = extensionOf(name);
            if (name == folderName || name == hostWithExtension) {
                taken = CVUpdateCandidate{path, ext == "pkg" || ext == "mpkg"};
                return true;
            }
            if (ext == "pkg" || ext == "mpkg") {
                if (withoutExtension(name) == withoutExtension(folderName)) {
                    taken = CVUpdateCandidate{path, true};
                    return true;
                }
                fallback = CVUpdateCandidate{path, true};
            } else if (isRealDirectory(path) && !targetIdentifier.empty() &&
                       bundleIdentifierAt(path) == targetIdentifier) {
                taken = CVUpdateCandidate{path, false};
                return true;
            }
            // Links are not followed, so the walk stays inside the download.
            if (isRealDirectory(path) && walk(path)) return true;
        }
        return false;
    };
    walk(folder);
    return taken ? taken : fallback;
}

std::optional<std::string> CVInstallSourceInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                   const std::string& hostName, ns::Error* error) {
    auto found = CVFindUpdateInFolder(folder, targetBundlePath, hostName);
    if (!found || found->isPackage) {
        if (found) CVLogAlways("no installer for the package %s", found->path.c_str());
        ns::setError(error, kCVUpdateErrorDomain, kCVUpdateMissingUpdate,
                     "Couldn't find an appropriate update in the downloaded package.");
        return std::nullopt;
    }
    return found->path;
}

bool CVUPcopyPath(const std::string& newPath, const std::string& oldPath, const std::string& temporaryName,
                  ns::Error* error) {
    CVLogAlways("Installing... %s to %s  ", newPath.c_str(), oldPath.c_str());
    struct stat st {};
    if (::lstat(oldPath.c_str(), &st) != 0)
        return copyFailure(
            error, "Couldn't copy " + newPath + " over " + oldPath + " because there is no file at " + oldPath + ".");
    const std::string oldFolder = folderOf(oldPath);
    const std::string temporaryPath = folderOf(newPath) + "/" + temporaryName;
    if (::access(oldPath.c_str(), W_OK) != 0 || ::access(oldFolder.c_str(), W_OK) != 0) {
        CVLogAlways("not writable: %s in %s", oldPath.c_str(), oldFolder.c_str());
        return copyFailure(error, "Couldn't copy " + newPath + " to " + oldPath + ".");
    }
    CVLogAlways("Moving the old copy to the temporary backup location %s to %s", oldPath.c_str(),
                temporaryPath.c_str());
    ns::Error moveError;
    if (!ns::moveItem(oldPath, temporaryPath, &moveError)) {
        CVLogAlways("Couldn't move %s to temporary path %s. error: %ld", oldPath.c_str(), temporaryPath.c_str(),
                    moveError.code);
        return copyFailure(error, "Couldn't move " + oldPath + " to " + temporaryPath + ".");
    }
    CVLogAlways("Success backing up!");
    CVLogAlways("Moving the new version to the bundles location %s to %s", newPath.c_str(), oldFolder.c_str());
    auto copy = CVUpdaterServicesSlot().get()->copyItem;
    ns::Error copyError;
    const bool copied = copy ? copy(newPath, oldPath, &copyError) : ns::copyItem(newPath, oldPath, &copyError);
    if (!copied) {
        CVLogAlways("Couldn't copy %s to %s  -- replacing old version from temporary location", newPath.c_str(),
                    oldPath.c_str());
        // A partial copy goes first, so the old version can take its name again.
        ns::removeItem(oldPath);
        if (!ns::moveItem(temporaryPath, oldPath))
            CVLogAlways("Couldn't put %s back from %s", oldPath.c_str(), temporaryPath.c_str());
        return copyFailure(error, "Couldn't copy " + newPath + " to " + oldPath + ".");
    }
    CVLogAlways("Success Installing!");
    return true;
}

std::pair<double, double> CVUpdateAlertSize(const std::string& releaseNotes) {
    static const std::regex comment(R"(<!--\{(\d{1,6}),(\d{1,6})\}-->)");
    std::smatch match;
    if (std::regex_search(releaseNotes, match, comment)) return {std::stod(match[1]), std::stod(match[2])};
    return {800, 600};
}

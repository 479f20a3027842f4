/*
 * Finds the update inside an unpacked download, checks it against the installed bundle and puts it
 * in that bundle's place. CVCheckedUpdateInFolder calls CVInstallSourceInFolder, which has
 * CVFindUpdateInFolder pick a candidate and expands it if it is a package. CVUPcopyPath is the
 * separate installing step: it moves the old bundle aside, copies the new one in and restores the
 * old one if the copy fails. The services slot can replace the writability test, the copying and
 * the tool paths.
 */
#include "src/updater/UpdateInstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <regex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/softwareupdate/ArchiveUnpack.h"
#include "platform/softwareupdate/AuthenticatedCopy.h"
#include "platform/softwareupdate/Package.h"
#include "platform/softwareupdate/VersionComparator.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is returned.
    // "/a/b//" gives "b", and "/" gives an empty string.
    return p.substr(p.rfind('/') + 1);
}

std::string folderOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    // "/a/b/" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result can be joined
    // with a name in each case.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// Only the last dot counts, so "a.tar.gz" gives "gz". A leading dot marks a hidden name and not an
// extension, so ".hidden" gives an empty string.
std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
}

// Follows the same dot rules as extensionOf: "a.tar.gz" gives "a.tar", and ".hidden" comes back
// unchanged.
std::string withoutExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool isRealDirectory(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a link to a directory answers false.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string bundleIdentifierAt(const std::string& path) {
    auto info = ns::readPropertyListFile(path + "/Contents/Info.plist");
    // An unreadable property list gives an empty identifier, which the search below must not treat
    // as a match.
    return info ? (*info)["CFBundleIdentifier"].stringValue() : "";
}

// Sets the error and hands back setError's result, so a failing copy can report and return in one
// statement.
bool copyFailure(ns::Error* error, const std::string& message) {
    return ns::setError(error, kCVUpdateErrorDomain, kCVUpdateFileCopyFailure, message);
}

bool isWritable(const std::string& path) {
    auto writable = CVUpdaterServicesSlot().get()->isWritable;
    return writable ? writable(path) : ::access(path.c_str(), W_OK) == 0;
}

// The copier that came with the running helper, beside its executable.
std::string copierBesideHelper() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink reports failure as -1 and adds no terminating zero, so the string is built from the
    // returned length.
    if (n <= 0) return "";
    const std::string self(buffer, static_cast<size_t>(n));
    // A helper at /opt/x/helper gives /opt/x/cv-authenticated-copy.
    return self.substr(0, self.rfind('/')) + "/cv-authenticated-copy";
}

// A new hidden folder name beside the package for its expansion.
std::string expansionFolderFor(const std::string& package) {
    // For /d/Corvane.pkg the first try is /d/.Corvane.pkg-1, then -2 if that name is taken. The
    // leading dot keeps the expansion out of a later search, which skips hidden names.
    const std::string base = folderOf(package) + "/." + lastComponent(package) + "-";
    struct stat st {};
    for (int n = 1;; ++n)
        if (const std::string path = base + std::to_string(n); ::lstat(path.c_str(), &st) != 0) return path;
}

}  // namespace

CVServiceSlot<CVUpdaterServices>& CVUpdaterServicesSlot() {
    // The slot is allocated once and not deleted, so it remains usable while other static objects
    // are destroyed at exit.
    static auto* slot = new CVServiceSlot<CVUpdaterServices>("CVUpdaterServices");
    return *slot;
}

// Walks the download depth first and stops at the first sure match: the target's folder name, the
// host's name with the target's extension, a package with the target's base name, or a directory
// with the target's identifier. Any other package is kept as a fallback, used if the walk ends
// without a match.
std::optional<CVUpdateCandidate> CVFindUpdateInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                      const std::string& hostName) {
    const std::string folderName = lastComponent(targetBundlePath);
    const std::string extension = extensionOf(folderName);
    // For the target Corvane.mailbundle and the host Mail this is "Mail.mailbundle".
    const std::string hostWithExtension = extension.empty() ? hostName : hostName + "." + extension;
    const std::string targetIdentifier = bundleIdentifierAt(targetBundlePath);
    std::optional<CVUpdateCandidate> fallback;
    std::optional<CVUpdateCandidate> taken;

    // A std::function rather than a plain lambda, because the body calls itself by name. True
    // means a match was taken and ends the walk at each level above.
    std::function<bool(const std::string&)> walk = [&](const std::string& dir) {
        for (const std::string& name : ns::contentsOfDirectory(dir)) {
            if (name.front() == '.') continue;
            const std::string path = dir + "/" + name;
            const std::string ext = extensionOf(name);
            if (name == folderName || name == hostWithExtension) {
                taken = CVUpdateCandidate{path, ext == "pkg" || ext == "mpkg"};
                return true;
            }
            if (ext == "pkg" || ext == "mpkg") {
                // For Corvane.mailbundle, Corvane.pkg is taken at once.
                if (withoutExtension(name) == withoutExtension(folderName)) {
                    taken = CVUpdateCandidate{path, true};
                    return true;
                }
                // A package with another name does not end the walk. A later one replaces it, so
                // the last one met remains.
                fallback = CVUpdateCandidate{path, true};
            } else if (isRealDirectory(path) && !targetIdentifier.empty() &&
                       bundleIdentifierAt(path) == targetIdentifier) {
                // A bundle renamed in the download is still found by its identifier. The condition
                // demands a non-empty target identifier, since two unreadable property lists would
                // otherwise compare as equal.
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

// Turns the candidate into the path of a bundle ready to copy: a plain bundle is returned where it
// lies, a package is expanded first. Each failure fills in the error before nullopt is returned.
std::optional<std::string> CVInstallSourceInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                   const std::string& hostName, ns::Error* error) {
    auto found = CVFindUpdateInFolder(folder, targetBundlePath, hostName);
    if (!found) {
        ns::setError(error, kCVUpdateErrorDomain, kCVUpdateMissingUpdate,
                     "Couldn't find an appropriate update in the downloaded package.");
        return std::nullopt;
    }
    std::string why;
    if (!found->isPackage) {
        // Installed, the bundle stands alone: a link that only stays inside the download would
        // reach whatever is beside or above the installed bundle.
        if (auto leaving = softwareupdate::linkLeavingFolder(found->path)) {
            CVLogAlways("Refusing the bundle %s: %s", found->path.c_str(), leaving->c_str());
            ns::setError(error, kCVUpdateErrorDomain, kCVUpdateMissingUpdate,
                         "The bundle " + lastComponent(found->path) + " holds a " + *leaving);
            return std::nullopt;
        }
        return found->path;
    }
    // The expansion goes beside the package, inside the download, so removing the download removes
    // it too.
    auto contents = softwareupdate::expandPackage(found->path, expansionFolderFor(found->path), &why);
    if (!contents) {
        CVLogAlways("Couldn't expand the package %s: %s", found->path.c_str(), why.c_str());
        ns::setError(error, kCVUpdateErrorDomain, kCVUpdateMissingUpdate,
                     "Couldn't expand the package " + lastComponent(found->path) + ": " + why);
        return std::nullopt;
    }
    CVLogAlways("package %s holds %s %s", found->path.c_str(), contents->identifier.c_str(), contents->version.c_str());
    return contents->bundlePath;
}

// Returns a source after comparing the bundle actually found with the installed one. The reason
// for a refusal is written to why, which may be null.
std::optional<std::string> CVCheckedUpdateInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                   const std::string& hostName, std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return std::nullopt;
    };
    auto installed = ns::Bundle::bundleWithPath(targetBundlePath);
    if (!installed) return fail("no bundle at " + targetBundlePath);
    ns::Error error;
    auto source = CVInstallSourceInFolder(folder, targetBundlePath, hostName, &error);
    if (!source) return fail(error.message);
    auto found = ns::Bundle::bundleWithPath(*source);
    // Needed even after a successful search, because a match by name or a package was accepted
    // there without comparing identifiers.
    if (!found || found->bundleIdentifier() != installed->bundleIdentifier())
        return fail("the update is not a bundle of " + installed->bundleIdentifier());
    // Equal builds are refused as well: 120 over 120 compares as 0. The version is read from the
    // bundle itself, so a feed that announces a higher build than the archive holds does not get
    // through.
    if (softwareupdate::compareVersions(found->version(), installed->version()) <= 0)
        return fail("the update's build " + found->version() + " is not newer than " + installed->version());
    return source;
}

// Replaces oldPath with newPath. If the user may write there, the old bundle is first moved next
// to newPath under temporaryName, and after success it is still there for the caller to deal with.
// Otherwise the authenticated copier does the work and no backup is made here.
bool CVUPcopyPath(const std::string& newPath, const std::string& oldPath, const std::string& temporaryName,
                  ns::Error* error) {
    CVLogAlways("Installing... %s to %s  ", newPath.c_str(), oldPath.c_str());
    struct stat st {};
    if (::lstat(oldPath.c_str(), &st) != 0)
        return copyFailure(
            error, "Couldn't copy " + newPath + " over " + oldPath + " because there is no file at " + oldPath + ".");
    const std::string oldFolder = folderOf(oldPath);
    const std::string temporaryPath = folderOf(newPath) + "/" + temporaryName;
    // Both must be writable: moving the bundle away changes its parent folder's entries, and
    // moving a directory to another parent also needs write permission on the directory itself.
    if (!isWritable(oldPath) || !isWritable(oldFolder)) {
        CVLogAlways("not writable by the user: %s in %s; copying with an administrator's rights", oldPath.c_str(),
                    oldFolder.c_str());
        const auto services = CVUpdaterServicesSlot().get();
        softwareupdate::AuthenticatedCopyOptions options;
        // An empty copier path means the one beside the helper; an empty pkexec path leaves the
        // option's default in place.
        options.copierPath = services->copierPath.empty() ? copierBesideHelper() : services->copierPath;
        if (!services->pkexecPath.empty()) options.pkexecPath = services->pkexecPath;
        std::string why;
        if (softwareupdate::authenticatedCopy(newPath, oldPath, options, &why)) {
            CVLogAlways("Success Installing!");
            return true;
        }
        CVLogAlways("Couldn't copy %s over %s with an administrator's rights: %s", newPath.c_str(), oldPath.c_str(),
                    why.c_str());
        return copyFailure(error, "Couldn't copy " + newPath + " to " + oldPath + ": " + why + ".");
    }
    CVLogAlways("Moving the old copy to the temporary backup location %s to %s", oldPath.c_str(),
                temporaryPath.c_str());
    ns::Error moveError;
    // The move frees the name for the new bundle. If it fails, nothing has been copied yet and the
    // call ends here.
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
        // If the old version cannot be put back, that is logged with its backup path, while the
        // caller still receives the copy error.
        if (!ns::moveItem(temporaryPath, oldPath))
            CVLogAlways("Couldn't put %s back from %s", oldPath.c_str(), temporaryPath.c_str());
        return copyFailure(error, "Couldn't copy " + newPath + " to " + oldPath + ".");
    }
    CVLogAlways("Success Installing!");
    return true;
}

// Release notes can set the alert's size with an HTML comment holding two numbers in braces:
// {640,480} gives 640 by 480. The first such comment counts. Spaces or a number of seven digits
// prevent a match, and the size is then 800 by 600.
std::pair<double, double> CVUpdateAlertSize(const std::string& releaseNotes) {
    static const std::regex comment(R"(<!--\{(\d{1,6}),(\d{1,6})\}-->)");
    std::smatch match;
    // The pattern admits one to six digits for each number, so stod can neither fail to parse nor
    // overflow.
    if (std::regex_search(releaseNotes, match, comment)) return {std::stod(match[1]), std::stod(match[2])};
    return {800, 600};
}

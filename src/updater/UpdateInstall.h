#pragma once
// The update helper's own install steps, apart from the framework that drives them: finding the
// new version inside the download folder (a bundle, or our installer package holding one),
// copying it over the installed plug-in with the old one kept aside (through the authenticated
// copy where the user cannot write there), and the size of the release-notes alert.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/Error.h"
#include "src/foundation/CVServices.h"

// Errors of the update framework.
inline constexpr const char* kCVUpdateErrorDomain = "CorvaneUpdateErrorDomain";
inline constexpr long kCVUpdateFileCopyFailure = 10;
inline constexpr long kCVUpdateMissingUpdate = 11;

struct CVUpdaterServices {
    // Copies a bundle folder to a path that does not exist yet (ns::copyItem unless replaced).
    std::function<bool(const std::string& from, const std::string& to, ns::Error* error)> copyItem{};
    // Whether the user may write at path (access(2) unless replaced).
    std::function<bool(const std::string& path)> isWritable{};
    // The authenticated copy's copier (beside the running helper unless given) and pkexec
    // (/usr/bin/pkexec unless given).
    std::string copierPath;
    std::string pkexecPath;
};
CVServiceSlot<CVUpdaterServices>& CVUpdaterServicesSlot();

// What the walk of the download folder found.
struct CVUpdateCandidate {
    std::string path;
    bool isPackage = false;
};

// Walks the download folder (depth first, names in order, links and hidden entries passed over: a
// package is expanded into a hidden folder beside it) for the update of the bundle at
// targetBundlePath: an entry named as the target's folder or as hostName with the target's
// extension wins at once; a package ("pkg", "mpkg") named as the target wins, another is kept as the
// fallback (the last one met); a bundle with the target's identifier wins. nullopt when nothing fits.
std::optional<CVUpdateCandidate> CVFindUpdateInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                      const std::string& hostName);

// The bundle to install from the download folder: the bundle found, or the payload of the package
// found, expanded (with the archive's entry checks) into a new hidden folder beside the package.
// Either way every link inside the bundle must resolve inside it. Nothing found: "Couldn't find an
// appropriate update in the downloaded package."; a package that cannot be expanded or a bundle
// with a link leading out names why; all with kCVUpdateMissingUpdate.
std::optional<std::string> CVInstallSourceInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                   const std::string& hostName, ns::Error* error = nullptr);

// The update in an unpacked download, checked before the host is asked to quit: the bundle to
// install (CVInstallSourceInFolder) carries the target's identifier and a version newer than the
// installed one (softwareupdate::compareVersions, build number included). nullopt with *why.
std::optional<std::string> CVCheckedUpdateInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                   const std::string& hostName, std::string* why);

// Puts the new version in place of the old one: the old one moves into the new version's folder
// under temporaryName, the new one is copied to the old one's path; a failed copy puts the old one
// back. Where the user cannot write the old version or its folder, the framework's authenticated
// copy does the job instead (softwareupdate::authenticatedCopy). Errors carry
// kCVUpdateFileCopyFailure.
bool CVUPcopyPath(const std::string& newPath, const std::string& oldPath, const std::string& temporaryName,
                  ns::Error* error = nullptr);

// The release-notes alert's size: the first "<!--{w,h}-->" comment in the notes, else 800 x 600.
std::pair<double, double> CVUpdateAlertSize(const std::string& releaseNotes);

#pragma once
// The update helper's own install steps, apart from the framework that drives them: finding the
// new version inside the download folder, copying it over the installed plug-in with the old one
// kept aside, and the size of the release-notes alert.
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
};
CVServiceSlot<CVUpdaterServices>& CVUpdaterServicesSlot();

// What the walk of the download folder found.
struct CVUpdateCandidate {
    std::string path;
    bool isPackage = false;
};

// Walks the download folder (depth first, names in order, links not followed) for the update of the
// bundle at targetBundlePath: an entry named as the target's folder or as hostName with the target's
// extension wins at once; a package ("pkg", "mpkg") named as the target wins, another is kept as the
// fallback (the last one met); a bundle with the target's identifier wins. nullopt when nothing fits.
std::optional<CVUpdateCandidate> CVFindUpdateInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                      const std::string& hostName);

// The bundle to install from the download folder. Packages have no installer here, so a download
// holding only packages fails as one holding nothing: "Couldn't find an appropriate update in the
// downloaded package." (kCVUpdateMissingUpdate).
std::optional<std::string> CVInstallSourceInFolder(const std::string& folder, const std::string& targetBundlePath,
                                                   const std::string& hostName, ns::Error* error = nullptr);

// Puts the new version in place of the old one: the old one moves into the new version's folder
// under temporaryName, the new one is copied to the old one's path; a failed copy puts the old one
// back. There is no privileged copy: an old version or folder that is not writable fails. Errors
// carry kCVUpdateFileCopyFailure.
bool CVUPcopyPath(const std::string& newPath, const std::string& oldPath, const std::string& temporaryName,
                  ns::Error* error = nullptr);

// The release-notes alert's size: the first "<!--{w,h}-->" comment in the notes, else 800 x 600.
std::pair<double, double> CVUpdateAlertSize(const std::string& releaseNotes);

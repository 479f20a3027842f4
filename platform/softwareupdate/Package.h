#pragma once
// Our installer package: a ".pkg" (or ".mpkg") file that is an archive as unpackArchive reads it
// (a gzip'd tar as createPackage writes it, or a zip), holding at its top the manifest
// "PackageInfo.plist" and the bundle it installs:
//
//   PackageInfo.plist     { PayloadBundle = "Corvane.mailbundle"; CFBundleIdentifier = "quenbry.Corvane";
//                           CFBundleVersion = "6.0b101"; }
//   Corvane.mailbundle/…
//
// A package travels inside the signed update archive; it is expanded only after that archive's
// signature has been checked, and with the same entry checks.
#include <optional>
#include <string>

namespace softwareupdate {

inline constexpr const char* kPackageManifestName = "PackageInfo.plist";

struct PackageContents {
    std::string bundlePath;  // the payload, inside the expansion folder
    std::string identifier;
    std::string version;
};

// Unpacks the package into `destination`, which must not exist yet, and reads its manifest (a
// property list within ns::ReadLimit::kPropertyList): the payload must be a folder of the package
// reached without links, whose links all resolve inside it (linkLeavingFolder) and whose Info.plist
// carries the manifest's identifier and version. nullopt with *why naming the cause otherwise (a
// manifest missing, over its limit or unreadable each says so); the destination is removed again.
std::optional<PackageContents> expandPackage(const std::string& packagePath, const std::string& destination,
                                             std::string* why = nullptr);

// Writes a package of the bundle at bundlePath (its folder name is the payload's; links inside are
// kept as links). False with *why when the bundle has no identifier or version or cannot be read.
bool createPackage(const std::string& bundlePath, const std::string& packagePath, std::string* why = nullptr);

}  // namespace softwareupdate

/*
 * Turns an archive into a checked bundle folder, and a bundle folder into such an archive.
 * Expanding unpacks into a fresh folder, reads the manifest at its top, walks to the payload it
 * names and accepts it only when the payload's own Info.plist agrees; on disagreement the unpacked
 * folder is deleted. Creating runs the other way: identifier and version are read from the bundle,
 * written as the manifest entry, and the tree is added after it under the bundle's folder name.
 * The first failing step sets the reason and the callers pass it up unchanged.
 */
#include "platform/softwareupdate/Package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/softwareupdate/ArchiveUnpack.h"

namespace softwareupdate {

namespace {

bool packageFail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

std::optional<ns::Value> readPlist(const std::string& path, ns::Error* error = nullptr) {
    return ns::readPropertyListFile(
        path, ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList, .followLinks = false}, error);
}

// Uses lstat, so a link that points to a folder is answered with false, as is a missing path.
bool isRealDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The payload's folder below `root`, each step a folder of its own (no link on the way).
std::optional<std::string> payloadFolder(const std::string& root, const std::string& relative) {
    auto steps = stepsInsideFolder(relative);
    if (!steps) return std::nullopt;
    std::string path = root;
    // Each prefix is tested before the next step is appended: for "a/b" first root/a, then
    // root/a/b. Testing only the full path would let a link at "a" lead out of the package
    // unnoticed.
    for (const std::string& step : *steps) {
        path += "/" + step;
        if (!isRealDirectory(path)) return std::nullopt;
    }
    return path;
}

// The failing returns use the comma operator: packageFail stores the reason, its false is dropped,
// and nullopt is what gets returned.
std::optional<PackageContents> readExpanded(const std::string& destination, std::string* why) {
    ns::Error error;
    const auto manifest = readPlist(destination + "/" + kPackageManifestName, &error);
    if (!manifest) {
        // The numeric codes are compared only within the POSIX domain, since the same number in
        // another domain means another error.
        const bool posix = error.domain == ns::kPOSIXErrorDomain;
        if (posix && error.code == ENOENT) return packageFail(why, "the package has no manifest"), std::nullopt;
        if (posix && error.code == EFBIG)
            return packageFail(why, "the package's manifest is over its limit of " +
                                        std::to_string(ns::ReadLimit::kPropertyList) + " bytes"),
                   std::nullopt;
        return packageFail(why, "the package's manifest cannot be read: " + error.message), std::nullopt;
    }
    if (!manifest->isDictionary()) return packageFail(why, "the package's manifest is not a dictionary"), std::nullopt;
    PackageContents contents;
    contents.identifier = (*manifest)["CFBundleIdentifier"].stringValue();
    contents.version = (*manifest)["CFBundleVersion"].stringValue();
    auto payload = payloadFolder(destination, (*manifest)["PayloadBundle"].stringValue());
    if (!payload) return packageFail(why, "the package's manifest names no bundle inside it"), std::nullopt;
    contents.bundlePath = *payload;
    // Installed, the bundle stands alone: its links must resolve inside it, not just inside the package.
    if (auto leaving = linkLeavingFolder(contents.bundlePath))
        return packageFail(why, "the package's bundle holds a " + *leaving), std::nullopt;
    // The manifest is only a claim, so it is compared with what the bundle says of itself. The
    // empty test matters because a missing identifier on both sides would otherwise compare equal
    // and pass.
    const auto info = readPlist(contents.bundlePath + "/Contents/Info.plist");
    if (!info || contents.identifier.empty() || (*info)["CFBundleIdentifier"].stringValue() != contents.identifier ||
        (*info)["CFBundleVersion"].stringValue() != contents.version)
        return packageFail(why, "the package's bundle is not the one its manifest names"), std::nullopt;
    return contents;
}

struct PackageWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Writes one complete entry, header first and then data. `link` is used only for links and `data`
// only for regular files; the other kinds ignore them.
bool addEntry(archive* a, const std::string& name, mode_t type, mode_t perm, const std::string& data,
              const std::string& link, std::string* why) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), perm);
    if (type == AE_IFLNK) archive_entry_set_symlink(entry.get(), link.c_str());
    // The size has to be set before the header goes out, because a tar header states how many
    // bytes follow it.
    if (type == AE_IFREG) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
        return packageFail(why, "cannot add " + name + ": " + archive_error_string(a));
    // The call returns the count written, or a negative value on error, so one comparison catches
    // both a short write and a failure.
    if (type == AE_IFREG && archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
        return packageFail(why, "cannot write " + name);
    return true;
}

// Adds the folder at `path` as `name` and everything below it, links as links.
bool addTree(archive* a, const std::string& path, const std::string& name, std::string* why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return packageFail(why, "cannot read " + path);
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        // readlink adds no terminating zero, so the string is built from the returned length.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) return packageFail(why, "cannot read the link " + path);
        return addEntry(a, name, AE_IFLNK, 0755, "", std::string(target, static_cast<size_t>(n)), why);
    }
    if (S_ISREG(st.st_mode)) {
        // The file is held in memory whole, and the entry's size comes from these bytes rather
        // than from st_size. Header and data therefore agree even if the file changed after the
        // lstat.
        auto bytes = ns::readRegularFile(path, ns::ReadOptions{.maxBytes = kMaxUnpackedBytes, .followLinks = false});
        if (!bytes) return packageFail(why, "cannot read " + path);
        // Modes are reduced to two: any execute bit gives 0755, otherwise 0644. So 0700 is stored
        // as 0755 and 0600 as 0644, and owner-only access is not kept.
        return addEntry(a, name, AE_IFREG, (st.st_mode & 0111) ? 0755 : 0644, *bytes, "", why);
    }
    if (!S_ISDIR(st.st_mode)) return packageFail(why, "not a file, folder or link: " + path);
    // The folder's entry precedes those of its children, so a reader meets the parent first. The
    // recursion extends the disk path and the archive name in step, and the first failing child
    // ends it.
    if (!addEntry(a, name, AE_IFDIR, 0755, "", "", why)) return false;
    for (const std::string& child : ns::contentsOfDirectory(path))
        if (!addTree(a, path + "/" + child, name + "/" + child, why)) return false;
    return true;
}

}  // namespace

std::optional<PackageContents> expandPackage(const std::string& packagePath, const std::string& destination,
                                             std::string* why) {
    std::string reason;
    // A failed unpack returns before the removal below, so a folder that already stood at
    // `destination` is not deleted from here.
    if (!unpackArchive(packagePath, destination, &reason)) return packageFail(why, "package: " + reason), std::nullopt;
    auto contents = readExpanded(destination, why);
    if (!contents) ns::removeItem(destination);
    return contents;
}

bool createPackage(const std::string& bundlePath, const std::string& packagePath, std::string* why) {
    const std::string bundle = ns::removingTrailingSlashes(bundlePath);
    const auto info = readPlist(bundle + "/Contents/Info.plist");
    const std::string identifier = info ? (*info)["CFBundleIdentifier"].stringValue() : "";
    const std::string version = info ? (*info)["CFBundleVersion"].stringValue() : "";
    // Tested before the writer opens its file, so an unsuitable bundle leaves whatever is at
    // packagePath untouched.
    if (!isRealDirectory(bundle) || identifier.empty() || version.empty())
        return packageFail(why, "no bundle with an identifier and a version at " + bundle);
    const std::string name = ns::lastPathComponent(bundle);
    const ns::Data manifest = ns::dataFromPropertyList(ns::Value(ns::Dictionary{
        {"PayloadBundle", ns::Value(name)},
        {"CFBundleIdentifier", ns::Value(identifier)},
        {"CFBundleVersion", ns::Value(version)},
    }));
    // Format and filter are chosen before the file is opened, as libarchive requires. The deleter
    // frees the writer on every return.
    std::unique_ptr<archive, PackageWriteFree> writer(archive_write_new());
    if (!writer || archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), packagePath.c_str()) != ARCHIVE_OK)
        return packageFail(why, "cannot write " + packagePath);
    // The && keeps the manifest first in the archive and skips the tree when the manifest could
    // not be added.
    const bool written = addEntry(writer.get(), kPackageManifestName, AE_IFREG, 0644,
                                  std::string(manifest.begin(), manifest.end()), "", why) &&
                         addTree(writer.get(), bundle, name, why);
    // Close comes first in the condition so that it runs even after a failed entry. Its result
    // counts too: the last buffered data and the gzip trailer are written there, so a full disk
    // may show up only now. Either failure deletes the partial package.
    if (archive_write_close(writer.get()) != ARCHIVE_OK || !written) {
        ::unlink(packagePath.c_str());
        // When an entry failed, *why already names it and must not be overwritten by the general
        // message.
        return written ? packageFail(why, "cannot finish " + packagePath) : false;
    }
    return true;
}

}  // namespace softwareupdate

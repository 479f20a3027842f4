#include "platform/softwareupdate/AuthenticatedCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/softwareupdate/ArchiveUnpack.h"

namespace softwareupdate {

namespace {

bool copyFail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// Absolute, without ".", ".." or empty steps, without a trailing slash or control characters.
bool isPlainAbsolutePath(const std::string& path) {
    if (path.size() < 2 || path.size() > PATH_MAX - 64 || path[0] != '/' || path.back() == '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (step.empty() || step == "." || step == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// The path as it stands names itself: no link anywhere on the way.
bool isLinkFree(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), std::free);
    return resolved && path == resolved.get();
}

bool isInside(const std::string& path, const std::string& folder) { return path.rfind(folder + "/", 0) == 0; }

std::string bundleIdentifierOf(const std::string& bundle) {
    struct stat st {};
    if (::lstat((bundle + "/Contents").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    const auto info =
        ns::readPropertyListFile(bundle + "/Contents/Info.plist",
                                 ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList, .followLinks = false});
    return info ? (*info)["CFBundleIdentifier"].stringValue() : "";
}

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Closer {
    void operator()(int* fd) const {
        if (*fd >= 0) ::close(*fd);
        delete fd;
    }
};
using Descriptor = std::unique_ptr<int, Closer>;
Descriptor descriptor(int fd) { return Descriptor(new int(fd)); }

struct Copy {
    bool chown = false;  // give every entry the owner below (only root may)
    uid_t uid = 0;
    gid_t gid = 0;
    uid_t caller = 0;  // every entry copied must be this user's
    uint64_t entries = 0;
    uint64_t bytes = 0;
    std::string why;
    bool refused = false;  // an entry that is not the caller's, rather than a failed copy
};

bool copyFile(int from, int to, Copy& copy) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        copy.bytes += static_cast<uint64_t>(n);
        if (copy.bytes > kMaxUnpackedBytes) return false;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The entry's own permission bits: no set-id bit survives the copy.
mode_t permissionsOf(const struct stat& st) { return st.st_mode & 0777; }

// Copies the entry `name` of the folder `fromDir` (`path` in messages) to `toName` in `toDir`, links
// as links, nothing followed; only folders, regular files and links, and only the caller's. Run as
// root for a user, the copier must not read for them what they could not read: so each entry is
// opened once relative to its opened folder without following it, and what was checked on that
// descriptor is what gets copied.
bool copyEntry(int fromDir, const std::string& name, const std::string& path, int toDir, const std::string& toName,
               Copy& copy) {
    if (++copy.entries > kMaxArchiveEntries) return copyFail(&copy.why, "too many entries");
    Descriptor entry = descriptor(::openat(fromDir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (*entry < 0 || ::fstat(*entry, &st) != 0) return copyFail(&copy.why, "cannot read " + path);
    if (st.st_uid != copy.caller) {
        copy.refused = true;
        return copyFail(&copy.why, "not the caller's: " + path);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(*entry, "", target, sizeof target - 1);
        if (n < 0 || ::symlinkat(std::string(target, static_cast<size_t>(n)).c_str(), toDir, toName.c_str()) != 0)
            return copyFail(&copy.why, "cannot copy the link " + path);
        if (copy.chown) ::fchownat(toDir, toName.c_str(), copy.uid, copy.gid, AT_SYMLINK_NOFOLLOW);
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        // Opened for reading only once it is known to be the caller's regular file, and only if the
        // name still holds that very file.
        Descriptor in = descriptor(::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (*in < 0 || ::fstat(*in, &opened) != 0 || !sameEntry(opened, st))
            return copyFail(&copy.why, "cannot read " + path);
        Descriptor out =
            descriptor(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (*out < 0 || !copyFile(*in, *out, copy)) return copyFail(&copy.why, "cannot copy " + path);
        if (copy.chown) ::fchown(*out, copy.uid, copy.gid);
        ::fchmod(*out, permissionsOf(opened));
        return true;
    }
    if (!S_ISDIR(st.st_mode)) return copyFail(&copy.why, "not a file, folder or link: " + path);
    Descriptor in = descriptor(::openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (*in < 0 || ::fstat(*in, &opened) != 0 || !sameEntry(opened, st) || ::mkdirat(toDir, toName.c_str(), 0700) != 0)
        return copyFail(&copy.why, "cannot copy " + path);
    Descriptor out = descriptor(::openat(toDir, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int listing = ::dup(*in);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (*out < 0 || !dir) {
        if (dir)
            ::closedir(dir);
        else if (listing >= 0)
            ::close(listing);
        return copyFail(&copy.why, "cannot copy " + path);
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent* child = ::readdir(dir);
        if (!child) {
            if (errno != 0) ok = copyFail(&copy.why, "cannot list " + path);
            break;
        }
        const std::string childName = child->d_name;
        if (childName != "." && childName != "..")
            ok = copyEntry(*in, childName, path + "/" + childName, *out, childName, copy);
    }
    ::closedir(dir);
    if (copy.chown) ::fchown(*out, copy.uid, copy.gid);
    ::fchmod(*out, permissionsOf(opened));
    return ok;
}

// Exchanges two entries of the folder in one step where the file system can; else two renames,
// undone on failure.
bool exchange(int dir, const std::string& a, const std::string& b) {
    if (::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    const std::string aside = a + ".aside";
    if (::renameat(dir, b.c_str(), dir, aside.c_str()) != 0) return false;
    if (::renameat(dir, a.c_str(), dir, b.c_str()) != 0) {
        ::renameat(dir, aside.c_str(), dir, b.c_str());
        return false;
    }
    return ::renameat(dir, aside.c_str(), dir, a.c_str()) == 0;
}

// Removes the entry of the folder and everything below it; no link is followed.
void removeAt(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR) return;
    const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* listing = inner >= 0 ? ::fdopendir(inner) : nullptr) {
        while (const dirent* entry = ::readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                removeAt(::dirfd(listing), entry->d_name);
        ::closedir(listing);
    } else if (inner >= 0) {
        ::close(inner);
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// The folder at `path` itself, opened: the descriptor's path as the kernel names it must be that
// path, so a link put on the way meanwhile is caught, and what follows works on the descriptor.
Descriptor openFolder(const std::string& path) {
    Descriptor fd = descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (*fd < 0) return fd;
    char opened[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(*fd)).c_str(), opened, sizeof opened - 1);
    if (n < 0 || std::string(opened, static_cast<size_t>(n)) != path) return descriptor(-1);
    return fd;
}

// Whether the caller may act on an entry of this owner: their own, or root's (the system folders a
// privileged copy exists for); never another user's, whose folder only that user may change.
bool mayActOn(const struct stat& st, uid_t caller) { return st.st_uid == caller || st.st_uid == 0; }

// The folder at `path`, opened one step at a time from "/" without following a link, each step
// looked at on its descriptor: none may be another user's. -1 with *why naming the step otherwise
// (*refused set when it is another user's).
Descriptor openFolderOfCaller(const std::string& path, uid_t caller, std::string* why, bool* refused) {
    Descriptor folder = descriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string reached;
    for (size_t start = 1; *folder >= 0 && start < path.size();) {
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string step = path.substr(start, slash - start);
        reached += "/" + step;
        const int how = slash == path.size() ? O_RDONLY : O_PATH;  // only the last one is read
        Descriptor next = descriptor(::openat(*folder, step.c_str(), how | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (*next < 0 || ::fstat(*next, &st) != 0) {
            copyFail(why, "cannot open " + reached);
            return descriptor(-1);
        }
        if (!mayActOn(st, caller)) {
            *refused = true;
            copyFail(why, "another user's folder: " + reached);
            return descriptor(-1);
        }
        folder = std::move(next);
        start = slash + 1;
    }
    if (*folder < 0) copyFail(why, "cannot open /");
    return folder;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Only root can change the file, nor the folder it is in.
bool onlyRootCanChange(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> replaceBundleProblem(const std::string& source, const std::string& destination,
                                                uid_t caller) {
    for (const std::string* path : {&source, &destination})
        if (!isPlainAbsolutePath(*path)) return "not a plain absolute path: " + *path;
    for (const std::string* path : {&source, &destination})
        if (!isLinkFree(*path)) return "missing, or reached through a link: " + *path;
    if (source == destination || isInside(source, destination) || isInside(destination, source))
        return "one path is inside the other";
    struct stat from {
    }, to{};
    if (::lstat(source.c_str(), &from) != 0 || !S_ISDIR(from.st_mode)) return "not a folder: " + source;
    if (from.st_uid != caller) return "not the caller's: " + source;
    if (::lstat(destination.c_str(), &to) != 0 || !S_ISDIR(to.st_mode)) return "not a folder: " + destination;
    if (lowercase(ns::pathExtension(destination)) != "mailbundle") return "not a mail bundle: " + destination;
    const std::string identifier = bundleIdentifierOf(destination);
    if (identifier.empty()) return "no bundle identifier: " + destination;
    if (bundleIdentifierOf(source) != identifier) return "not a bundle of " + identifier + ": " + source;
    return std::nullopt;
}

bool replaceBundle(const std::string& source, const std::string& destination, uid_t caller, std::string* why,
                   bool* refused) {
    if (refused) *refused = false;
    const std::string folder = ns::deletingLastPathComponent(destination);
    const std::string name = ns::lastPathComponent(destination);
    const std::string staging = "." + name + ".new-" + std::to_string(::getpid());
    Descriptor from = openFolder(ns::deletingLastPathComponent(source));
    if (*from < 0) return copyFail(why, "cannot open the folders of " + source + " and " + destination);
    // Run as root for a user, the copy may only replace what that user could have replaced with
    // root's help: nothing in another user's folders, whose owner never asked.
    bool otherUsers = false;
    Descriptor to = openFolderOfCaller(folder, caller, why, &otherUsers);
    if (*to < 0) {
        if (refused) *refused = otherUsers;
        return false;
    }
    struct stat old {};
    if (::fstatat(*to, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(old.st_mode))
        return copyFail(why, "no bundle at " + destination);
    if (!mayActOn(old, caller)) {
        if (refused) *refused = true;
        return copyFail(why, "another user's bundle: " + destination);
    }
    Copy copy;
    copy.chown = ::geteuid() == 0;
    copy.uid = old.st_uid;
    copy.gid = old.st_gid;
    copy.caller = caller;
    if (!copyEntry(*from, ns::lastPathComponent(source), source, *to, staging, copy)) {
        removeAt(*to, staging);
        if (refused) *refused = copy.refused;
        return copyFail(why, copy.refused ? copy.why : "cannot copy " + source + ": " + copy.why);
    }
    if (!exchange(*to, staging, name)) {
        const std::string reason = std::strerror(errno);
        removeAt(*to, staging);
        return copyFail(why, "cannot put the copy in place of " + destination + ": " + reason);
    }
    // The old version now has the hidden name.
    removeAt(*to, staging);
    return true;
}

bool authenticatedCopy(const std::string& source, const std::string& destination,
                       const AuthenticatedCopyOptions& options, std::string* why) {
    if (auto problem = replaceBundleProblem(source, destination, ::getuid())) return copyFail(why, *problem);
    const std::string folder = ns::deletingLastPathComponent(destination);
    if (::access(options.pkexecPath.c_str(), X_OK) != 0)
        return copyFail(why, "administrator rights are needed to write " + folder +
                                 ", and polkit is not installed (no " + options.pkexecPath + ")");
    if (options.copierPath.empty() || !onlyRootCanChange(options.copierPath) ||
        !onlyRootCanChange(ns::deletingLastPathComponent(options.copierPath)))
        return copyFail(why, "the copier " + options.copierPath + " is missing or can be changed by others than root");
    ns::TaskOptions task;
    task.timeoutSeconds = 600;  // the administrator types a password meanwhile
    const ns::TaskResult run = ns::Task::run(options.pkexecPath, {options.copierPath, source, destination}, task);
    if (run.exitStatus == 0 && !run.signalled && run.launched) return true;
    if (!run.launched) return copyFail(why, "cannot start " + options.pkexecPath);
    if (run.exitStatus == 126 && !run.signalled)
        return copyFail(why, "the administrator's authentication was dismissed");
    if (run.exitStatus == 127 && !run.signalled)
        return copyFail(why, "not authorized to write " + folder + ": " + trimmed(run.stderr));
    return copyFail(why, "the copier failed: " + trimmed(run.stderr));
}

}  // namespace softwareupdate

/*
 * Wraps POSIX calls and std::filesystem into free functions for files, folders, path strings and
 * extended attributes, keeping no state of its own between calls. Failures come back as a false,
 * empty or nullopt result, with an Error in the POSIX domain filled in where the function takes
 * one and the caller passed it. A move builds on the copy and the removal when a plain rename
 * cannot do the job, and the path functions share one rule for trailing slashes. Attribute reads
 * and lists by path or by descriptor run through two templates that differ only in the system call
 * handed to them.
 */
#include "platform/foundation/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/SystemRoot.h"

namespace fs = std::filesystem;

namespace ns::FileManager {

namespace {

// The code is a parameter, not read from errno here, so checks made without a system call can
// report ENOENT or EEXIST through it too.
bool posixError(Error* error, int code, const std::string& what) {
    return setError(error, kPOSIXErrorDomain, code, what + ": " + std::strerror(code));
}

bool fsError(Error* error, const std::error_code& ec, const std::string& what) {
    return setError(error, kPOSIXErrorDomain, ec.value(), what + ": " + ec.message());
}

// Linux keeps ordinary applications' attributes in the "user." namespace. Callers pass and receive
// names without it: it is added before each system call and cut off again when listing.
const std::string kXattrPrefix = "user.";

}  // namespace

// Uses stat, which follows symbolic links: a link to a folder counts as a folder, and a link whose
// target is gone counts as missing.
bool fileExists(const std::string& path, bool* isDirectory) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        if (isDirectory) *isDirectory = false;
        return false;
    }
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

// With intermediates an existing folder is a success; without them mkdir fails with EEXIST, and
// the parent must already exist. The mode 0777 is narrowed by the process's umask.
bool createDirectory(const std::string& path, bool intermediates, Error* error) {
    std::error_code ec;
    if (intermediates) {
        fs::create_directories(path, ec);
        if (ec) return fsError(error, ec, "Cannot create folder " + path);
        bool isDir = false;
        // No error from create_directories is not taken as proof of a folder: the path is looked
        // at again, and anything there that is not a folder, or a link to one, is reported as
        // EEXIST.
        if (!fileExists(path, &isDir) || !isDir) return posixError(error, EEXIST, "Cannot create folder " + path);
        return true;
    }
    if (::mkdir(path.c_str(), 0777) != 0) return posixError(error, errno, "Cannot create folder " + path);
    return true;
}

bool removeItem(const std::string& path, Error* error) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link can still be removed. The check
    // is needed because remove_all treats a missing path as success with nothing removed.
    if (!fs::exists(fs::symlink_status(path, ec))) return posixError(error, ENOENT, "Cannot remove " + path);
    fs::remove_all(path, ec);
    if (ec) return fsError(error, ec, "Cannot remove " + path);
    return true;
}

bool moveItem(const std::string& from, const std::string& to, Error* error) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) return posixError(error, ENOENT, "Cannot move " + from);
    // This check has to stay even with RENAME_NOREPLACE below, since the fallback to plain rename
    // would replace an existing file.
    if (fs::exists(fs::symlink_status(to, ec))) return posixError(error, EEXIST, "Cannot move to " + to);
    // RENAME_NOREPLACE keeps an item created meanwhile at the destination from being overwritten.
    int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // EINVAL can mean that the file system does not support the flag, ENOSYS that the kernel lacks
    // the call. If rename fails as well, errno now holds its reason, which the lines below
    // examine.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) result = ::rename(from.c_str(), to.c_str());
    if (result == 0) return true;
    if (errno != EXDEV) return posixError(error, errno, "Cannot move " + from + " to " + to);
    // Another file system: copy, then remove the original.
    if (!copyItem(from, to, error)) return false;
    // Reached only after the whole copy succeeded, so the original is never removed before its
    // replacement exists. A false from here means the copy is already in place at the destination.
    return removeItem(from, error);
}

bool copyItem(const std::string& from, const std::string& to, Error* error) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) return posixError(error, ENOENT, "Cannot copy " + from);
    if (fs::exists(fs::symlink_status(to, ec))) return posixError(error, EEXIST, "Cannot copy to " + to);
    // Folders are copied with their contents, and links are recreated as links instead of being
    // followed, so a link to a parent folder cannot make the copy run in circles.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return fsError(error, ec, "Cannot copy " + from + " to " + to);
    return true;
}

// Returns bare names, sorted by byte value because the system promises no order. An empty result
// stands for an empty folder as well as a failure; only the error tells them apart.
std::vector<std::string> contentsOfDirectory(const std::string& path, Error* error) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms of the constructor and increment avoid exceptions. An error in
    // mid-listing ends the loop, and the names gathered so far are dropped below.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        fsError(error, ec, "Cannot read folder " + path);
        return {};
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The kernel's own name of the file that path opens, read back through /proc: one look-up of the
// path instead of one per component (as realpath makes). Empty when it cannot be had that way (no
// such file, no /proc, a name too long), and for a name the kernel marks as removed, which a file
// removed between the open and the read would carry: then the component-wise resolution answers.
std::string resolvedThroughDescriptor(const std::string& path) {
    if (path.empty()) return "";
    // O_PATH only locates the file, so no read permission on it is needed and opening a FIFO or
    // device has no side effects.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return "";
    char link[PATH_MAX + 1];
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(self, link, sizeof link);
    ::close(fd);
    // readlink cuts a long name silently and adds no terminator, so a completely filled buffer is
    // treated as too long. A name without a leading slash, such as "pipe:[123]", is not a path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link || link[0] != '/') return "";
    const std::string_view name(link, static_cast<size_t>(n));
    constexpr std::string_view kRemoved = " (deleted)";
    // A file whose real name ends in " (deleted)" is turned away here too, which costs only the
    // slower resolution in resolveSymlinks.
    if (name.size() >= kRemoved.size() && name.substr(name.size() - kRemoved.size()) == kRemoved) return "";
    return std::string(name);
}

}  // namespace

// Gives the path back unchanged when neither way resolves it, for instance when the file does not
// exist, so the result is not proof of existence.
std::string resolveSymlinks(const std::string& path) {
    std::string resolved = resolvedThroughDescriptor(path);
    if (!resolved.empty()) return resolved;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical.string();
}

std::optional<std::string> readFile(const std::string& path, Error* error) {
    return readRegularFile(path, ReadOptions{}, error);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, Error* error) {
    return replaceFile(path, bytes, {}, error);
}

std::string temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. Trailing slashes go so that callers can
    // add "/" and a name without doubling it.
    return removingTrailingSlashes(tmp && *tmp ? tmp : "/tmp");
}

std::string makeTemporaryDirectory(const std::string& prefix) {
    std::string pattern = temporaryDirectory() + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in the string's own buffer, so after success pattern
    // holds the real name. The folder is open to its owner only, and removing it is left to the
    // caller.
    if (!::mkdtemp(pattern.data())) return "";
    return pattern;
}

// Stops at one character so that the root survives: "///" becomes "/", "a//" becomes "a", and an
// empty path stays empty.
std::string removingTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Joins with exactly one slash: "/a/" and "//b" give "/a/b". Slashes at the end of the component
// are kept, and a component made only of slashes adds nothing.
std::string appendPathComponent(const std::string& path, const std::string& component) {
    if (path.empty()) return component;
    if (component.empty()) return path;
    std::string result = removingTrailingSlashes(path);
    size_t start = component.find_first_not_of('/');
    if (start == std::string::npos) return result;
    if (result != "/") result += '/';
    return result + component.substr(start);
}

std::string lastPathComponent(const std::string& path) {
    std::string p = removingTrailingSlashes(path);
    if (p == "/") return p;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/a//b" is cut at its last slash to "/a/" and then trimmed to "/a". "/b" gives "/", while a lone
// name such as "b" gives an empty string.
std::string deletingLastPathComponent(const std::string& path) {
    std::string p = removingTrailingSlashes(path);
    if (p == "/") return p;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    p.resize(slash);
    return removingTrailingSlashes(std::move(p));
}

std::string pathExtension(const std::string& path) {
    std::string name = lastPathComponent(path);
    size_t dot = name.rfind('.');
    // A dot at the start marks a hidden file, not an extension, and a dot at the end has nothing
    // after it: ".profile" and "name." both give "", while "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

std::string deletingPathExtension(const std::string& path) {
    std::string ext = pathExtension(path);
    if (ext.empty()) return path;
    std::string p = removingTrailingSlashes(path);
    // The extra 1 is the dot: "/a/b.txt/" is trimmed to 8 characters, then 8 - 3 - 1 leaves
    // "/a/b". The trimming must come first, as the extension was measured without trailing
    // slashes.
    p.resize(p.size() - ext.size() - 1);
    return p;
}

std::string expandTilde(const std::string& path) {
    if (path == "~") return homeDirectory();
    // Only the caller's own home is expanded; "~name/x" passes through unchanged. substr(1) keeps
    // the slash, so "~/x" becomes the home folder followed by "/x".
    if (path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
    return path;
}

// Most attributes and lists are short: a first try into this much stack costs one call; only a
// longer one asks for its size.
constexpr std::size_t kXattrFirstTry = 4096;

namespace {

// An attribute read through `get` (getxattr on a path or fgetxattr on a descriptor); `where` names
// the file in the error.
template <typename Get>
std::optional<std::string> getXattrWith(Get get, const std::string& where, const std::string& name, Error* error) {
    const std::string key = kXattrPrefix + name;
    char first[kXattrFirstTry];
    ssize_t got = get(key.c_str(), first, sizeof first);
    // An attribute that exists with no bytes gives an empty string, distinct from the nullopt of a
    // failure.
    if (got >= 0) return std::string(first, static_cast<size_t>(got));
    for (;;) {
        // Tests errno from the latest failed read, the first try or the one at the loop's end. A
        // value of 5000 bytes fails the first try with ERANGE, is measured, then read into a
        // buffer of that size; other errors leave the loop.
        if (errno != ERANGE) break;
        ssize_t size = get(key.c_str(), nullptr, 0);
        if (size < 0) break;
        std::string value(static_cast<size_t>(size), '\0');
        ssize_t n = get(key.c_str(), value.data(), value.size());
        if (n < 0) continue;  // ERANGE: grew between the two calls
        // The value may have shrunk since it was measured, so the string is cut to what was
        // actually read.
        value.resize(static_cast<size_t>(n));
        return value;
    }
    // Saved before the message is built, since the allocations that takes may change errno.
    const int failure = errno;
    posixError(error, failure, "Cannot read attribute " + name + " of " + where);
    return std::nullopt;
}

// The same for the list of names, through `list` (listxattr or flistxattr).
template <typename List>
std::vector<std::string> listXattrWith(List list, const std::string& where, Error* error) {
    // Splits the kernel's list, in which each name ends in a zero byte, and keeps the "user." ones
    // without their prefix. From "user.a", "security.b" and "user.c" it returns "a" and "c".
    auto namesIn = [](const char* names, size_t length) {
        std::vector<std::string> out;
        for (size_t start = 0; start < length;) {
            const char* end = static_cast<const char*>(std::memchr(names + start, '\0', length - start));
            // Should the last name lack its zero byte, it runs to the end of the buffer and the
            // loop then stops.
            const size_t stop = end ? static_cast<size_t>(end - names) : length;
            std::string_view full(names + start, stop - start);
            if (full.substr(0, kXattrPrefix.size()) == kXattrPrefix) out.emplace_back(full.substr(kXattrPrefix.size()));
            start = stop + 1;
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    char first[kXattrFirstTry];
    ssize_t got = list(first, sizeof first);
    if (got >= 0) return namesIn(first, static_cast<size_t>(got));
    for (;;) {
        if (errno != ERANGE) break;
        ssize_t size = list(nullptr, 0);
        if (size < 0) break;
        std::string buf(static_cast<size_t>(size), '\0');
        ssize_t n = list(buf.data(), buf.size());
        if (n < 0) continue;  // ERANGE: grew between the two calls
        return namesIn(buf.data(), static_cast<size_t>(n));
    }
    const int failure = errno;
    posixError(error, failure, "Cannot list attributes of " + where);
    return {};
}

}  // namespace

std::optional<std::string> getXattr(const std::string& path, const std::string& name, Error* error) {
    return getXattrWith(
        [&](const char* key, void* value, size_t size) { return ::getxattr(path.c_str(), key, value, size); }, path,
        name, error);
}

// Reads from the open file itself, so the answer stays with that file even if its path is renamed
// or replaced meanwhile.
std::optional<std::string> getXattrOfOpenFile(int fd, const std::string& name, Error* error) {
    return getXattrWith([&](const char* key, void* value, size_t size) { return ::fgetxattr(fd, key, value, size); },
                        "file " + std::to_string(fd), name, error);
}

bool setXattr(const std::string& path, const std::string& name, std::string_view value, Error* error) {
    const std::string key = kXattrPrefix + name;
    FileWriteTurn turn(path);  // not while a replacement carries the attributes to a new file
    // Flag 0 creates the attribute or replaces its present value.
    if (::setxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
        return posixError(error, errno, "Cannot set attribute " + name + " of " + path);
    }
    return true;
}

// The write goes to the descriptor; path serves only to name the file in the error. No
// FileWriteTurn is taken here, unlike in setXattr.
bool setXattrOfOpenFile(int fd, const std::string& path, const std::string& name, std::string_view value,
                        Error* error) {
    const std::string key = kXattrPrefix + name;
    if (::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0)
        return posixError(error, errno, "Cannot set attribute " + name + " of " + path);
    return true;
}

bool removeXattrOfOpenFile(int fd, const std::string& path, const std::string& name, Error* error) {
    const std::string key = kXattrPrefix + name;
    if (::fremovexattr(fd, key.c_str()) != 0)
        return posixError(error, errno, "Cannot remove attribute " + name + " of " + path);
    return true;
}

bool removeXattr(const std::string& path, const std::string& name, Error* error) {
    const std::string key = kXattrPrefix + name;
    FileWriteTurn turn(path);  // not while a replacement carries the attributes to a new file
    // Removing an attribute that is not there is a failure, reported with ENODATA, so callers who
    // do not mind its absence must check the code.
    if (::removexattr(path.c_str(), key.c_str()) != 0) {
        return posixError(error, errno, "Cannot remove attribute " + name + " of " + path);
    }
    return true;
}

// The names can be handed straight to getXattr. An empty list means either no such attributes or a
// failure, which only the error distinguishes.
std::vector<std::string> listXattr(const std::string& path, Error* error) {
    return listXattrWith([&](char* list, size_t size) { return ::listxattr(path.c_str(), list, size); }, path, error);
}

std::vector<std::string> listXattrOfOpenFile(int fd, Error* error) {
    return listXattrWith([&](char* list, size_t size) { return ::flistxattr(fd, list, size); },
                         "file " + std::to_string(fd), error);
}

}  // namespace ns::FileManager

#include "platform/foundation/FileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/foundation/SystemLog.h"

namespace ns {

namespace {

std::optional<std::string> refuse(Error* error, int code, const std::string& path, const std::string& why,
                                  bool logged) {
    const std::string message = "Cannot read " + path + ": " + why;
    // A missing file is an everyday answer; what is refused for its kind or size is worth a line.
    if (logged) SystemLog::log("com.apple.Foundation", "FileReading", message);
    setError(error, kPOSIXErrorDomain, code, message);
    return std::nullopt;
}

std::string limitText(size_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, const ReadOptions& options, Error* error) {
    return readRegularFile(path, options, error, nullptr);
}

int openRegularFile(const std::string& path, bool followLinks, Error* error, struct stat* opened) {
    return openRegularFileAt(AT_FDCWD, path, followLinks, error, opened);
}

int openRegularFileAt(int folder, const std::string& path, bool followLinks, Error* error, struct stat* opened,
                      const std::string& folderPath) {
    auto refused = [&](int code, const std::string& why, bool logged) {
        refuse(error, code, folderPath.empty() ? path : folderPath + "/" + path, why, logged);
        return -1;
    };
    // Looked at before opening, as opening some devices has effects of its own.
    struct stat st {};
    if (::fstatat(folder, path.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return refused(errno, std::strerror(errno), false);
    if (S_ISLNK(st.st_mode)) return refused(ELOOP, "is a symbolic link", true);
    if (!S_ISREG(st.st_mode)) return refused(EINVAL, "not a regular file", true);

    // The path may have been swapped since: O_NONBLOCK keeps a FIFO from waiting for a writer and
    // the opened file is looked at once more.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::openat(folder, path.c_str(), flags);
    if (fd < 0) {
        const int code = errno;
        if (code == ELOOP && !followLinks) return refused(ELOOP, "is a symbolic link", true);
        if (code == ENXIO) return refused(EINVAL, "not a regular file", true);
        return refused(code, std::strerror(code), false);
    }
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return refused(code, std::strerror(code), false);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused(EINVAL, "not a regular file", true);
    }
    if (opened) *opened = st;
    return fd;
}

std::optional<std::string> readRegularFile(const std::string& path, const ReadOptions& options, Error* error,
                                           const std::function<void(int fd, const struct stat& st)>& whileOpen) {
    struct stat st {};
    const int fd = openRegularFile(path, options.followLinks, error, &st);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > options.maxBytes)
        return refuse(error, EFBIG, path, "larger than the " + limitText(options.maxBytes) + " such a file may have",
                      true);

    std::string contents;
    contents.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(error, errno, path, std::strerror(errno), true);
        if (n == 0) break;
        // Files of the kernel report size 0, and a file may grow while it is read.
        if (contents.size() + static_cast<size_t>(n) > options.maxBytes)
            return refuse(error, EFBIG, path,
                          "larger than the " + limitText(options.maxBytes) + " such a file may have", true);
        contents.append(buffer, static_cast<size_t>(n));
        // A short read that ends the file at the length it showed is its end: no read just to see
        // nothing more comes. (A file that grew or shrank since, or one of the kernel's, is read to
        // a read of nothing.)
        if (static_cast<size_t>(n) < sizeof buffer && contents.size() == static_cast<size_t>(st.st_size)) break;
    }
    if (whileOpen) whileOpen(fd, st);
    return contents;
}

}  // namespace ns

namespace ns {

std::string pathOfDescriptor(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return "";
    return std::string(target, static_cast<size_t>(n));
}

std::string modeText(const struct stat& st) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

std::string unsafeOwnershipReason(int fd, bool rootMayOwn) {
    const uid_t me = ::getuid();
    struct stat st {};
    const std::string path = pathOfDescriptor(fd);
    if (path.empty() || ::fstat(fd, &st) != 0) return "cannot be examined";
    if (st.st_uid != me && !(rootMayOwn && st.st_uid == 0))
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by other users (mode " + modeText(st) + ")";
    // Every folder above the resolved path, up to the root.
    std::string at = path;
    while (at != "/") {
        const size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
        if (::stat(at.c_str(), &st) != 0) return at + " cannot be examined";
        if (st.st_uid != me && st.st_uid != 0)
            return at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return at + " is writable by other users (mode " + modeText(st) + ")";
    }
    return "";
}

}  // namespace ns

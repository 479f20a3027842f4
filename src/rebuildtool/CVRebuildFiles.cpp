#include "src/rebuildtool/CVRebuildFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

namespace {

// Removed (or replaced by a file) between being listed and being looked at.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

void addFailure(std::vector<CVListingFailure>* failures, const std::string& path, int error) {
    if (failures && !vanished(error)) failures->push_back({path, error});
}

// One listing of a folder: opened, looked at through the open descriptor (which folder it is),
// watched when asked, then read.
void listFolder(const std::string& folder, bool followLink, std::set<std::pair<dev_t, ino_t>>& seen,
                CVRebuildPathList& out, std::vector<CVListingFailure>* failures, const CVFolderWatcher& watch) {
    // A folder below the root is opened as what the listing found: a link that took its place
    // since is not followed.
    const int fd =
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // Not (or no longer) a folder: nothing to list.
        if (errno != ENOTDIR && errno != ELOOP) addFailure(failures, folder, errno);
        return;
    }
    // With each name the type the listing gives (DT_UNKNOWN where the file system does not say).
    // The folder is closed before the walk goes deeper: one descriptor at a time.
    std::vector<std::pair<std::string, unsigned char>> names;
    {
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat info;
        if (::fstat(fd, &info) != 0) return addFailure(failures, folder, errno);
        if (!seen.insert({info.st_dev, info.st_ino}).second) return;
        // Watched before it is read: a file made there after the reading comes as an event.
        if (watch) watch(folder, {info.st_dev, info.st_ino});
        alignas(dirent64) char buffer[32 * 1024];
        for (;;) {
            const ssize_t length = ::getdents64(fd, buffer, sizeof buffer);
            if (length < 0) addFailure(failures, folder, errno);
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                const std::string_view name = entry->d_name;
                if (name != "." && name != "..") names.emplace_back(std::string(name), entry->d_type);
            }
        }
    }
    for (const auto& [name, type] : names) {
        std::string path = folder.back() == '/' ? folder + name : folder + "/" + name;
        auto dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".emlx") == 0) {
            out.add(path, type == DT_REG);
            continue;
        }
        if (type == DT_DIR) {
            listFolder(path, false, seen, out, failures, watch);
            continue;
        }
        if (type != DT_UNKNOWN) continue;  // a file, or a link (not followed)
        struct stat item;
        if (lstat(path.c_str(), &item) != 0)
            addFailure(failures, path, errno);
        else if (S_ISDIR(item.st_mode))
            listFolder(path, false, seen, out, failures, watch);
    }
}

}  // namespace

CVRebuildPathList emlxFileListInDirectory(const std::string& folder, std::vector<CVListingFailure>* failures,
                                          const CVFolderWatcher& watch) {
    CVRebuildPathList out;
    std::set<std::pair<dev_t, ino_t>> seen;
    if (!folder.empty()) listFolder(folder, true, seen, out, failures, watch);
    return out;
}

std::vector<std::string> emlxFilesInDirectory(const std::string& folder, std::vector<CVListingFailure>* failures) {
    return emlxFileListInDirectory(folder, failures).paths();
}

bool CVIsEmlxPath(const std::string& path) {
    static const std::string suffix = ".emlx";
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

CVMessageFileState CVOpenMessageFile(const std::string& path, int* fd, int64_t* size, int* error,
                                     bool listedAsRegular) {
    *fd = -1;
    *size = -1;
    auto failed = [error](int e) {
        if (error) *error = e;
        return vanished(e) ? CVMessageFileState::gone : CVMessageFileState::unreadable;
    };
    if (listedAsRegular) return CVOpenListedMessageFileAt(AT_FDCWD, path.c_str(), fd, error);
    // Looked at before opening: opening some devices has effects of its own.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return failed(errno);
    if (!S_ISREG(info.st_mode)) return CVMessageFileState::notAFile;
    // The path may be swapped for a FIFO after the look: O_NONBLOCK keeps that open from waiting
    // for a writer, and the open file is looked at once more.
    int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened < 0) return errno == ENXIO ? CVMessageFileState::notAFile : failed(errno);
    if (::fstat(opened, &info) != 0) {
        const int e = errno;
        ::close(opened);
        return failed(e);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(opened);
        return CVMessageFileState::notAFile;
    }
    *fd = opened;
    *size = static_cast<int64_t>(info.st_size);
    return CVMessageFileState::regular;
}

CVMessageFileState CVOpenListedMessageFileAt(int folderFD, const char* name, int* fd, int* error) {
    *fd = -1;
    // The folder's listing said what it is; should it have been swapped since, O_NONBLOCK keeps a
    // FIFO from holding the open, and its reader finds nothing to read.
    const int opened = ::openat(folderFD, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened >= 0) {
        *fd = opened;
        return CVMessageFileState::regular;
    }
    const int e = errno;
    if (e == ENXIO) return CVMessageFileState::notAFile;
    if (error) *error = e;
    return vanished(e) ? CVMessageFileState::gone : CVMessageFileState::unreadable;
}

CVMessageFileState CVMessageFileStateAtPath(const std::string& path, int* error) {
    int fd = -1;
    int64_t size = 0;
    const CVMessageFileState state = CVOpenMessageFile(path, &fd, &size, error);
    if (fd >= 0) ::close(fd);
    return state;
}

#include "src/rebuildtool/CVRebuildFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

namespace {

// Removed (or replaced by a file) between being listed and being looked at.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

void addFailure(std::vector<CVListingFailure>* failures, const std::string& path, int error) {
    if (failures && !vanished(error)) failures->push_back({path, error});
}

void listFolder(const std::string& folder, std::set<std::pair<dev_t, ino_t>>& seen, CVRebuildPathList& out,
                std::vector<CVListingFailure>* failures) {
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) return addFailure(failures, folder, errno);
    if (!S_ISDIR(info.st_mode)) return;
    if (!seen.insert({info.st_dev, info.st_ino}).second) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return addFailure(failures, folder, errno);
    // With each name the type the listing gives (DT_UNKNOWN where the file system does not say).
    std::vector<std::pair<std::string, unsigned char>> names;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0) addFailure(failures, folder, errno);
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(std::move(name), entry->d_type);
    }
    closedir(dir);
    for (const auto& [name, type] : names) {
        std::string path = folder.back() == '/' ? folder + name : folder + "/" + name;
        auto dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".emlx") == 0) {
            out.add(path, type == DT_REG);
            continue;
        }
        if (type == DT_DIR) {
            listFolder(path, seen, out, failures);
            continue;
        }
        if (type != DT_UNKNOWN) continue;  // a file, or a link (not followed)
        struct stat item;
        if (lstat(path.c_str(), &item) != 0)
            addFailure(failures, path, errno);
        else if (S_ISDIR(item.st_mode))
            listFolder(path, seen, out, failures);
    }
}

}  // namespace

CVRebuildPathList emlxFileListInDirectory(const std::string& folder, std::vector<CVListingFailure>* failures) {
    CVRebuildPathList out;
    std::set<std::pair<dev_t, ino_t>> seen;
    if (!folder.empty()) listFolder(folder, seen, out, failures);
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
    if (listedAsRegular) {
        // The folder's listing said what it is; should it have been swapped since, O_NONBLOCK keeps
        // a FIFO from holding the open, and its reader finds nothing to read.
        const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (opened < 0) return errno == ENXIO ? CVMessageFileState::notAFile : failed(errno);
        *fd = opened;
        return CVMessageFileState::regular;
    }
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

CVMessageFileState CVMessageFileStateAtPath(const std::string& path, int* error) {
    int fd = -1;
    int64_t size = 0;
    const CVMessageFileState state = CVOpenMessageFile(path, &fd, &size, error);
    if (fd >= 0) ::close(fd);
    return state;
}

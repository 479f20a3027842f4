#include "src/rebuildtool/CVRebuildFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <utility>

namespace {

void listFolder(const std::string& folder, std::set<std::pair<dev_t, ino_t>>& seen, std::vector<std::string>& out) {
    struct stat info;
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (!seen.insert({info.st_dev, info.st_ino}).second) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(dir);
    for (const std::string& name : names) {
        std::string path = folder.back() == '/' ? folder + name : folder + "/" + name;
        auto dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".emlx") == 0) {
            out.push_back(path);
            continue;
        }
        struct stat item;
        if (lstat(path.c_str(), &item) == 0 && S_ISDIR(item.st_mode)) listFolder(path, seen, out);
    }
}

}  // namespace

std::vector<std::string> emlxFilesInDirectory(const std::string& folder) {
    std::vector<std::string> out;
    std::set<std::pair<dev_t, ino_t>> seen;
    if (!folder.empty()) listFolder(folder, seen, out);
    return out;
}

bool CVIsEmlxPath(const std::string& path) {
    static const std::string suffix = ".emlx";
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

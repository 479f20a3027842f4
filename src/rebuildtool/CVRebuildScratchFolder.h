#pragma once
// A private scratch folder for one working file (the rebuild tool's copy of the older database).
//
// The folder is made with mkdtemp (mode 0700, a unique name) under TMPDIR, or under /tmp when
// TMPDIR is unset or unusable, never in the current folder. It is removed with everything in it
// when the object goes away, on every way out. While it exists, SIGTERM, SIGINT and SIGHUP (how the
// rebuild controller cancels a run) first remove the working file, its SQLite side files and the
// folder, then end the process as they would have. Only SIGKILL can leave it behind. One at a time.
#include <string>

class CVRebuildScratchFolder {
public:
    // prefix: start of the folder's name; fileName: the working file's name inside it.
    CVRebuildScratchFolder(const std::string& prefix, const std::string& fileName);
    ~CVRebuildScratchFolder();
    CVRebuildScratchFolder(const CVRebuildScratchFolder&) = delete;
    CVRebuildScratchFolder& operator=(const CVRebuildScratchFolder&) = delete;

    // False when no folder could be made (see error()).
    bool ok() const { return !folder_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& folder() const { return folder_; }
    // The working file's full path; "" when !ok().
    const std::string& filePath() const { return filePath_; }

private:
    std::string folder_;
    std::string filePath_;
    std::string error_;
};

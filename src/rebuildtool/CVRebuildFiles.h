#pragma once
// Finding message files under the host's mail folder.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/rebuildtool/CVRebuildPathList.h"

// A folder or entry that exists but could not be listed or looked at, with the errno value.
struct CVListingFailure {
    std::string path;
    int error = 0;
};

// Every entry under folder whose extension is exactly "emlx" (so "123.partial.emlx" counts and
// "x.emlx.bak" or "X.EMLX" do not), as full paths, in listing order; other folders are listed the
// same way, depth first. Symbolic links to folders are not descended into and no folder is listed
// twice, so the walk always ends. A folder that cannot be listed contributes nothing and, unless it
// vanished meanwhile, is added to *failures (as is an entry that cannot be looked at, such as one
// whose path is too long): the files below it would be missing from the rebuild.
std::vector<std::string> emlxFilesInDirectory(const std::string& folder,
                                              std::vector<CVListingFailure>* failures = nullptr);
// Told of each folder the listing is about to read, with its device and inode.
using CVFolderWatcher = std::function<void(const std::string& folder, std::pair<dev_t, ino_t> identity)>;

// The same listing held compactly (what the tool queues: a library of a million files). With
// `watch`, each folder listed is handed to it first, right before it is read (the tool watches it
// for file events there: no second walk, and nothing made after the reading is missed).
CVRebuildPathList emlxFileListInDirectory(const std::string& folder, std::vector<CVListingFailure>* failures = nullptr,
                                          const CVFolderWatcher& watch = {});

// True when the path's text ends in ".emlx" (case-sensitive): the test the file-event callback
// applies to reported paths.
bool CVIsEmlxPath(const std::string& path);

// What is at a message file's path, found without blocking: an open that could wait (a FIFO, a
// device) is never made to wait, and only a regular file is a message file.
enum class CVMessageFileState {
    regular,     // a regular file that can be opened for reading
    gone,        // nothing there any more (removed or moved during the scan)
    notAFile,    // a folder, FIFO, device or socket: no message to read
    unreadable,  // there, but it cannot be opened (permissions, path too long, I/O error); see *error
};
CVMessageFileState CVMessageFileStateAtPath(const std::string& path, int* error = nullptr);

// The same look, leaving a regular file open for reading: *fd is its descriptor (the caller closes
// it) and *size its size; -1 for every other state. A path the folder listing found to be a regular
// file (listedAsRegular) is only opened: its size is left at -1, for the reader to learn.
CVMessageFileState CVOpenMessageFile(const std::string& path, int* fd, int64_t* size, int* error = nullptr,
                                     bool listedAsRegular = false);
// A file the folder listing found to be a regular file, opened by its name in its folder, which
// folderFD holds open: the walk along the folder's path is made once for its files, not for each.
// Otherwise as CVOpenMessageFile with listedAsRegular.
CVMessageFileState CVOpenListedMessageFileAt(int folderFD, const char* name, int* fd, int* error = nullptr);

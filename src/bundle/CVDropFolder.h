#pragma once
// The file-tag drop folder: the helper application drops one property list per message
// ({"LibraryID", "Tags", "FilePath"}) into Library/Mail/Quenbry/OpenMetaUpdates; the plug-in sets the
// tags as the message's keywords, stamps the message file and deletes the drop file. A file-event
// stream on the folder applies files as they arrive; when it cannot run, the folder is polled every
// "openMetaPollingInterval" seconds (60 when unset). Everything runs on the main thread.
//
// The folder is writable by anything that runs as the user, so only what is plainly a drop file is
// trusted: regular files directly inside the folder and owned by the user. Anything else there is
// logged and left alone. A drop file that is not a dictionary of the expected shape, or whose
// "FilePath" is not that message's own file inside the mail data folder (reached without symbolic
// links), changes nothing and is deleted.
#include <cstdint>
#include <string>
#include <sys/types.h>

inline constexpr const char* kCVTimeStampAttribute = "com.apple.metadata:kMDItemCorvaneTimeStamp";

struct CVDropFolderPaths {
    std::string dropFolder;      // the folder watched
    std::string mailDataFolder;  // the host's mail folder; stamped files must lie inside it
    uid_t owner = 0;             // the only owner whose drop files are handled
};

// The folders of this process (drop folder created when missing) and the user's id.
CVDropFolderPaths CVDropFolderDefaultPaths();

// Applies one entry of the drop folder. With queueForServer, a message whose keywords were set is
// also queued for the server (through the bundle's services). Answers whether it was queued.
bool CVApplyDropFile(const CVDropFolderPaths& paths, const std::string& entryPath, bool queueForServer);

// Imports every entry of the drop folder once; starts the remote update when something was queued.
// A call made while an import runs returns at once.
void CVProcessPendingOpenMetaTags(const CVDropFolderPaths& paths);

// Starts the event stream on the drop folder (latency 3 s) on the main run loop; false when it
// cannot run. Made at most once per process.
bool CVStartOpenMetaWatcher(const CVDropFolderPaths& paths);

// The launch-finished step: the watcher, then on a following turn one import (watcher running) or
// the polling (not running).
void CVStartDropFolder(const CVDropFolderPaths& paths);

// Invalidates the event stream so a test can start one on its own folder.
void CVStopOpenMetaWatcherForTesting();

/*
 * Makes a temporary folder for one file and sees to its removal, both when the object ends and
 * when a cancel signal arrives. The constructor makes the folder, copies the paths into fixed
 * global buffers and only then installs the handler, which reads nothing but those globals. The
 * destructor puts the earlier signal actions back and deletes the folder. Since the globals serve
 * one object, two must not live at once.
 */
#include "src/rebuildtool/CVRebuildScratchFolder.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/foundation/FileManager.h"

namespace {

constexpr int kCancelSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The empty suffix stands for the working file itself.
constexpr const char* kSideFileSuffixes[] = {"", "-journal", "-wal", "-shm"};
constexpr size_t kSideFiles = sizeof kSideFileSuffixes / sizeof kSideFileSuffixes[0];

// What the signal handler removes, prepared beforehand: a handler may only make system calls.
char gFolder[PATH_MAX];
char gFiles[kSideFiles][PATH_MAX];
volatile sig_atomic_t gArmed = 0;
struct sigaction gPrevious[sizeof kCancelSignals / sizeof kCancelSignals[0]];

void removeScratchFromHandler(int signal) {
    if (gArmed) {
        // The files go first because rmdir takes only an empty folder; unlink on a side file that
        // was not made simply fails.
        for (const char* file : gFiles) ::unlink(file);
        ::rmdir(gFolder);
    }
    // SA_RESETHAND restored the default action; the signal ends the process once this returns.
    ::raise(signal);
}

std::string makeFolder(const std::string& parent, const std::string& prefix) {
    // mkdtemp writes the unique name over the six X's in place, so it needs a string it may
    // change.
    std::string pattern = ns::appendPathComponent(parent, prefix + "XXXXXX");
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace

CVRebuildScratchFolder::CVRebuildScratchFolder(const std::string& prefix, const std::string& fileName) {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir) folder_ = makeFolder(tmpdir, prefix);
    if (folder_.empty()) folder_ = makeFolder("/tmp", prefix);
    if (folder_.empty()) {
        error_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return;
    }
    filePath_ = ns::appendPathComponent(folder_, fileName);
    // "-journal" is the longest suffix, and ">=" keeps room for the closing null: with a PATH_MAX
    // of 4096, a path of 4087 bytes still fits and 4088 is refused.
    if (filePath_.size() + std::strlen("-journal") >= PATH_MAX) {
        error_ = "the temporary folder's path is too long";
        ::rmdir(folder_.c_str());
        folder_.clear();
        filePath_.clear();
        return;
    }

    std::strcpy(gFolder, folder_.c_str());
    for (size_t i = 0; i < kSideFiles; ++i) std::strcpy(gFiles[i], (filePath_ + kSideFileSuffixes[i]).c_str());
    // Set once every path is in place, so the handler cannot act on half-filled buffers.
    gArmed = 1;
    struct sigaction action {};
    action.sa_handler = removeScratchFromHandler;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kCancelSignals); ++i) {
        sigaction(kCancelSignals[i], nullptr, &gPrevious[i]);
        // A signal the process was started to ignore stays ignored.
        if (gPrevious[i].sa_handler != SIG_IGN) sigaction(kCancelSignals[i], &action, nullptr);
    }
}

CVRebuildScratchFolder::~CVRebuildScratchFolder() {
    // Without a folder no handler was installed, so there are no saved actions to put back.
    if (folder_.empty()) return;
    for (size_t i = 0; i < std::size(kCancelSignals); ++i) sigaction(kCancelSignals[i], &gPrevious[i], nullptr);
    gArmed = 0;
    std::error_code ignored;
    // The error_code form reports a failed removal there instead of throwing a filesystem error
    // out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
}

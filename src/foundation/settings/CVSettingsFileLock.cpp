/*
 * Takes an exclusive flock in the constructor and gives it up in the destructor, with a per-thread
 * count deciding which object on a thread really opens the lock file.
 */
#include "src/foundation/settings/CVSettingsFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/FileManager.h"
#include "src/foundation/settings/CVLogger.h"

namespace {
thread_local int gHeld = 0;
}

CVSettingsFileLock::CVSettingsFileLock(const std::string& settingsPath) {
    if (gHeld++ > 0) {
        nested_ = true;
        return;
    }
    const std::string path = settingsPath + ".lock";
    ns::createDirectory(ns::deletingLastPathComponent(path), true);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        // Writing unlocked is what happened before the lock existed; say so and go on.
        CVLogAlways("Could not open the settings lock %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    // flock waits until the other holder lets go; a signal can break off the wait with EINTR, so
    // it is tried again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
}

CVSettingsFileLock::~CVSettingsFileLock() {
    // Nested and failed objects count down too, since the constructor counted them before either
    // early return.
    --gHeld;
    if (nested_ || fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

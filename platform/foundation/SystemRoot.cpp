/*
 * Builds paths under the emulated system's root, reading the environment afresh on each call, so a
 * changed variable counts from the next lookup.
 */
#include "corvane/BuildPaths.h"
#include "platform/foundation/SystemRoot.h"

#include <cstdlib>

#include "platform/foundation/FileManager.h"

namespace ns {

std::string systemRoot() {
    const char* env = std::getenv("CORVANE_SYSTEM_ROOT");
    if (env && *env) return removingTrailingSlashes(env);
    return removingTrailingSlashes(CORVANE_DEFAULT_SYSTEM_ROOT);
}

std::string systemPath(const std::string& absolutePath) {
    std::string root = systemRoot();
    // Supplies the missing slash: "etc" under "/r" becomes "/r/etc".
    if (absolutePath.empty() || absolutePath[0] != '/') return root + "/" + absolutePath;
    return root + absolutePath;
}

std::string hostMainBundlePath() { return systemPath("/Applications/Mail.app"); }

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    return removingTrailingSlashes(home && *home ? home : "/");
}

}  // namespace ns

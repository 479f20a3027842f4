#pragma once
// The running applications as the platform lists them. A program that counts as an application
// (the host, the helper, the update helper) registers itself with its bundle identifier; the
// registry is a folder of small files under ~/Library/Caches, so other processes see it, and
// entries of processes that have ended are skipped.
#include <string>
#include <vector>

namespace ns {

struct RunningApplication {
    std::string bundleIdentifier;
    int processIdentifier = 0;
};

class Workspace {
public:
    // Running applications, in no particular order.
    static std::vector<RunningApplication> runningApplications();
    // Registers a process (the calling one by default) as a running application.
    static bool registerRunningApplication(const std::string& bundleIdentifier, int processIdentifier = 0);
    static void unregisterRunningApplication(const std::string& bundleIdentifier, int processIdentifier = 0);
    // The registry folder: ~/Library/Caches/corvane-running-applications.
    static std::string registryFolder();

    // Opens a URL with the application of its scheme. No such application runs here, so the URL is
    // kept, in order, for whoever asks what was opened. False for an empty URL.
    static bool openURL(const std::string& url);
    static std::vector<std::string> openedURLs();
    static void resetOpenedURLsForTesting();
};

}  // namespace ns

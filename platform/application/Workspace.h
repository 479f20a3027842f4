#pragma once
// The running applications as the platform lists them. A program that counts as an application
// (the host, the helper, the update helper) registers itself with its bundle identifier; the
// registry is a folder of small files under ~/Library/Caches, so other processes see it, and
// entries of processes that have ended are skipped and removed.
#include <cstdint>
#include <string>
#include <vector>

namespace ns {

class NotificationCenter;

// The workspace's notices of applications that start and end (notificationCenter() below). User
// info: "NSApplicationBundleIdentifier" (text) and "NSApplicationProcessIdentifier" (integer).
inline constexpr const char* kNSWorkspaceDidLaunchApplicationNotification =
    "NSWorkspaceDidLaunchApplicationNotification";
inline constexpr const char* kNSWorkspaceDidTerminateApplicationNotification =
    "NSWorkspaceDidTerminateApplicationNotification";

struct RunningApplication {
    std::string bundleIdentifier;
    int processIdentifier = 0;
    bool finishedLaunching = false;  // listed from its start; finished once it has set itself up
};

class Workspace {
public:
    // Running applications, in no particular order.
    static std::vector<RunningApplication> runningApplications();
    // The same, from the registry folder given (another home's).
    static std::vector<RunningApplication> runningApplicationsIn(const std::string& registryFolder);
    // Registers a process (the calling one by default) as a running application.
    static bool registerRunningApplication(const std::string& bundleIdentifier, int processIdentifier = 0);
    static void unregisterRunningApplication(const std::string& bundleIdentifier, int processIdentifier = 0);
    // Marks a registered process (the calling one by default) as finished launching: what it set up
    // at launch (watchers, observers) is in place. False when it is not registered.
    static bool noteFinishedLaunching(const std::string& bundleIdentifier, int processIdentifier = 0);
    // The registry folder: ~/Library/Caches/corvane-running-applications.
    static std::string registryFolder();

    // Opens a URL in its default application. Headless: no browser starts; the URL is written to
    // the system log ("open <url>") and kept in order for tests. False for an empty URL.
    static bool openURL(const std::string& url);
    static std::vector<std::string> openedURLs();
    // Shows an item in the file manager. Headless: the path is written to the system log
    // ("reveal <path>") and kept in order for tests. False (logged) for a path that is empty,
    // relative or names nothing.
    static bool selectFile(const std::string& path);
    static std::vector<std::string> revealedPaths();
    // Forgets the opened URLs and the revealed paths.
    static void resetOpenedURLsForTesting();

    // The quit Apple event ('aevt'/'quit') to the application with that bundle identifier, sent
    // without waiting for a reply. Headless: the request is recorded (for tests) and written to the
    // system log; no process is signalled. The status of the step that failed, or 0: -50 (paramErr)
    // when no address can be made from the identifier (empty), -600 (procNotFound) when no
    // running application in the registry has it.
    static int32_t sendQuitAppleEvent(const std::string& bundleIdentifier, int timeoutTicks);
    static std::vector<RunningApplication> quitRequests();
    // Really asks the application to quit and waits up to timeoutSeconds for its answer: the host
    // mail program ("com.apple.mail") gets "quit" on its control socket
    // (~/Library/Mail/mailhost.sock) and answers when it has taken it; any other application gets
    // SIGTERM. 0 when asked, -50 for an empty identifier, -600 when no such application runs or the
    // host's socket cannot be reached, -1712 (errAETimeout) when the host did not answer in time.
    static int32_t quitApplication(const std::string& bundleIdentifier, double timeoutSeconds);
    static void resetQuitRequestsForTesting();

    // The shared workspace's notification centre. Its first use starts following the registry:
    // an application registered later is announced as launched, and any application found running
    // is announced as terminated when its process ends (followed by a pidfd, so a crash counts and
    // a zombie does not pass for a live process). Notices are posted on the main run loop.
    static NotificationCenter& notificationCenter();
    // Stops following (and forgets what was followed); the next notificationCenter() starts again.
    static void stopFollowingApplicationsForTesting();
};

}  // namespace ns

// CorvaneHelper: runs beside the mail host (see src/helper/CVHelperAppDelegate.h).
//
//   CorvaneHelper [-CV<key> <value>]...
//
// Started by the launcher script's "relaunch"; ends on SIGTERM (a relaunch), when the host ends
// (unless kept at login), when the plug-in is missing or announces its uninstall.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/foundation/OptionPairs.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "src/helper/CVHelperAppDelegate.h"

namespace {

std::string selfPath() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

}  // namespace

int main(int argc, char** argv) {
    // Settings only, "-CV<key> <value>" pairs: anything else is answered with the usage before the
    // helper registers or touches a file.
    constexpr const char* kUsage =
        "usage: CorvaneHelper [-CV<key> <value>]...\n"
        "  Runs beside the mail host (started by CorvaneHelperLauncher relaunch) until SIGTERM.\n";
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (const char* problem = ns::optionPairProblem(arg, i + 1 >= argc)) {
            std::fprintf(stderr, "CorvaneHelper: %s %s\n%s", problem, arg.c_str(), kUsage);
            return 2;
        }
    }
    // SIGTERM and SIGINT end the run loop through one thread that waits for them, so the helper
    // leaves the running-applications registry as it goes. One that comes while the helper is still
    // starting ends the loop as soon as it runs; the thread goes on waiting, as the signals stay
    // blocked for every other thread.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    if (!ns::Thread::startDetached("signal waiter", [stopping] {
            for (;;) {
                int signal = 0;
                if (sigwait(&stopping, &signal) == 0) ns::RunLoop::main().requestStop();
            }
        })) {
        // Nothing could end the helper in order: it does not start.
        std::fputs("CorvaneHelper: cannot start a thread to wait for SIGTERM and SIGINT\n", stderr);
        return 1;
    }

    ns::ProcessInfo::setArguments(argc, argv);
    ns::Thread::markMainThread();
    const std::string self = selfPath();
    const std::string contents = ns::deletingLastPathComponent(ns::deletingLastPathComponent(self));
    const auto info = ns::readPropertyListFile(contents + "/Info.plist");
    const std::string version = info ? (*info)["CFBundleVersion"].stringValue() : "";
    ns::Workspace::registerRunningApplication(kCVHelperBundleID);

    CVHelperAppDelegate delegate(self, version, [] { ns::RunLoop::main().requestStop(); });
    if (delegate.applicationDidFinishLaunching()) {
        auto& center = ns::DistributedNotificationCenter::defaultCenter();
        center.addObserver("CorvanePreferencesDidChange",
                           [&delegate](const ns::Notification&) { delegate.preferencesDidChange(); });
        const std::pair<const char*, const char*> saved[] = {
            {"CorvaneKeywordListWasSaved", "CorvaneKeywords.plist"},
            {"CorvaneProjectListWasSaved", "CorvaneProjects.plist"},
            {"CorvaneInboxRulesWereSaved", "CorvaneInboxRules.plist"},
            {"CorvaneSmartMailboxesWereSaved", "CorvaneSmartMailboxes.plist"},
        };
        for (const auto& [name, file] : saved)
            center.addObserver(name, [&delegate, file = std::string(file)](const ns::Notification&) {
                delegate.syncFileWasSaved(file);
            });
        center.addObserver("CorvaneWillUninstall",
                           [&delegate](const ns::Notification&) { delegate.corvaneWillUninstall(); });
        // Its watchers and observers are in place: a change made from now on is seen.
        ns::Workspace::noteFinishedLaunching(kCVHelperBundleID);
        ns::RunLoop::main().run();
    }
    delegate.stopSyncFolderWatcher();
    ns::Workspace::unregisterRunningApplication(kCVHelperBundleID);
    return 0;
}

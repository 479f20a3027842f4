/*
 * Runs the helper script that checks for updates. Each check is a process of its own, and gRunning
 * holds its task meanwhile; the termination handler logs a failure and lets the task go.
 * CVCheckForUpdatesDaily starts a background check and arms a timer that calls it again.
 */
#include "src/bundle/CVUpdateCheck.h"

#include <memory>
#include <mutex>
#include <set>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

// Running checks stay here until they end, so their completion can still be reported.
std::mutex gRunningLock;
std::set<std::shared_ptr<ns::Task>> gRunning;

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) text += (i ? "\" \"" : "") + arguments[i];
    return text;
}

}  // namespace

std::vector<std::string> CVUpdaterArguments(bool background) {
    if (background) return {"updater", "-background"};
    return {"updater"};
}

void CVCheckForUpdatesInBackground(bool background) {
    if (!CVapplicationScriptsPath()) return;
    const auto script = CVHelperLauncherPath();
    const std::vector<std::string> arguments = CVUpdaterArguments(background);
    CVLogBug(1197, "Checking for updates in background...");
    if (!script) {
        CVLogAlways("Couldn't check for Corvane Updates - Could not find CorvaneUpdaterLauncher %s",
                    (*CVapplicationScriptsPath() + "/QuenbryScripts/CorvaneHelperLauncher").c_str());
        return;
    }
    auto task = std::make_shared<ns::Task>(*script, arguments);
    // A strong capture would let the task keep itself alive through its own handler.
    std::weak_ptr<ns::Task> weak = task;
    task->onTermination([weak, arguments] {
        auto finished = weak.lock();
        if (!finished) return;
        if (finished->terminatedBySignal() || finished->terminationStatus() != 0)
            CVLogAlways("CorvaneUpdaterLauncher Error!  Launch Args: \"%s\" \n Error: exit status %d",
                        joined(arguments).c_str(), finished->terminationStatus());
        CVLogBug(1197, "Checking for updates in background... Finished");
        std::lock_guard guard(gRunningLock);
        gRunning.erase(finished);
    });
    {
        // Inserted before the launch, so that even a process that ends at once finds its task
        // still held.
        std::lock_guard guard(gRunningLock);
        gRunning.insert(task);
    }
    ns::Error error;
    if (!task->launch(&error)) {
        {
            // With no process running, the task has to be let go here.
            std::lock_guard guard(gRunningLock);
            gRunning.erase(task);
        }
        CVLogAlways("Couldn't check for Corvane Updates - Could not find CorvaneUpdaterLauncher %s", script->c_str());
    }
}

void CVCheckForUpdatesDaily() {
    CVCheckForUpdatesInBackground(true);
    // Each run arms the next timer, so a second call from outside would start a second chain of
    // daily checks.
    ns::RunLoop::main().addTimer(86400, false, [] { CVCheckForUpdatesDaily(); });
}
